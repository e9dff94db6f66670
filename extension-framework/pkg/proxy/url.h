#ifndef EXTENSION_FRAMEWORK_PKG_PROXY_URL_H_
#define EXTENSION_FRAMEWORK_PKG_PROXY_URL_H_

// The parts of a URL that the proxy settings use.

#include <string>
#include <string_view>

#include "platform/status/status.h"

namespace extension_framework::pkg::proxy {

struct URL {
  // Lower-cased.
  std::string scheme;
  std::string username;
  std::string password;
  bool has_userinfo = false;
  // "host" or "host:port" ("[v6]:port" for IPv6).
  std::string host;
  // Path, query and fragment as given.
  std::string rest;

  // "scheme://[user:pass@]host rest"; with `with_userinfo` false the
  // credentials are left out.
  std::string String(bool with_userinfo = true) const;
  // The host without port or brackets.
  std::string Hostname() const;
  // The port, or "".
  std::string Port() const;
};

// Parses a URL leniently, the way proxy settings are usually written. The
// error never quotes the input, which may hold credentials.
platform::Result<URL> ParseURL(std::string_view text);

}  // namespace extension_framework::pkg::proxy

#endif  // EXTENSION_FRAMEWORK_PKG_PROXY_URL_H_
