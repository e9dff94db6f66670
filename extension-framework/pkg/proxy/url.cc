/*
 * Splits a proxy URL into scheme, credentials, host and remainder, and joins these parts back into
 * text. ParseURL consumes its input from the left, so each step sees only what the steps before it
 * left over, and it keeps host and port together in one string. Hostname and Port divide that
 * string on demand. Nothing is percent-decoded, so String writes credentials back as they were
 * parsed.
 */
#include "extension-framework/pkg/proxy/url.h"

#include <cctype>

namespace extension_framework::pkg::proxy {

using platform::Result;
using platform::Status;

std::string URL::String(bool with_userinfo) const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  // Without a scheme, host or credentials the slashes are left out, so a bare "/path" comes back
  // as "/path".
  if (!host.empty() || has_userinfo || !scheme.empty()) out += "//";
  if (with_userinfo && has_userinfo) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  return out + host + rest;
}

std::string URL::Hostname() const {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return close == std::string::npos ? host.substr(1) : host.substr(1, close - 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

std::string URL::Port() const {
  size_t close = host.rfind(']');
  size_t colon = host.rfind(':');
  // A colon before the closing bracket belongs to the IPv6 address: "[::1]" has no port,
  // "[::1]:80" has port "80".
  if (colon == std::string::npos || (close != std::string::npos && colon < close)) return "";
  return host.substr(colon + 1);
}

Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Status::Error("invalid URL: invalid control character in URL");
    }
  }
  URL u;
  std::string_view rest = text;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  size_t i = 0;
  while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '+' ||
                             rest[i] == '-' || rest[i] == '.')) {
    ++i;
  }
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return Status::Error("invalid URL: missing protocol scheme");
    if (std::isalpha(static_cast<unsigned char>(rest[0]))) {
      for (size_t k = 0; k < i; ++k) {
        u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(rest[k])));
      }
      rest.remove_prefix(i + 1);
    } else {
      return Status::Error("invalid URL: first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last "@" ends the credentials, so a password may contain one: "u:p@q@h" gives password
    // "p@q" and host "h".
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      u.has_userinfo = true;
      std::string_view info = authority.substr(0, at);
      size_t colon = info.find(':');
      u.username = std::string(info.substr(0, colon));
      if (colon != std::string_view::npos) u.password = std::string(info.substr(colon + 1));
      authority.remove_prefix(at + 1);
    }
    u.host = std::string(authority);
  }
  u.rest = std::string(rest);
  return u;
}

}  // namespace extension_framework::pkg::proxy
