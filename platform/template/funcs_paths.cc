// Slash-separated path functions (the os forms are the same: the agent runs
// where the separator is "/") and the URL functions, which split a URL into
// its parts and join parts back into a URL as Go's net/url does.

#include <map>
#include <optional>

#include "platform/template/format.h"
#include "platform/template/funcs.h"

namespace platform::template_::internal_ {

namespace {

using P = Param;

// The shortest path equal to `p` by purely lexical processing: repeated
// slashes, "." elements and ".." elements with a parent are removed.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back to the last slash past `dotdot`, which goes too.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string BasePath(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t i = p.rfind('/');
  if (i != std::string_view::npos) p.remove_prefix(i + 1);
  return std::string(p);
}

std::string DirPath(std::string_view p) {
  size_t i = p.rfind('/');
  return CleanPath(i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1));
}

std::string ExtPath(std::string_view p) {
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

// The parts of a URL that escape differently.
enum class Part { kPath, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool In(std::string_view set, unsigned char c) {
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether `c` is written %-escaped in `part`.
bool ShouldEscape(unsigned char c, Part part) {
  if (IsAlnum(c)) return false;
  // Hosts keep the sub-delimiters, the port's ":", the brackets of IP
  // literals and the few characters no host may hold anyway.
  if ((part == Part::kHost || part == Part::kZone) && In("!$&'()*+,;=:[]<>\"", c)) return false;
  if (In("-_.~", c)) return false;
  if (In("$&+,/:;=?@", c)) {
    switch (part) {
      case Part::kPath:
        return c == '?';
      case Part::kUserPassword:
        return c == '@' || c == '/' || c == '?' || c == ':';
      case Part::kQueryComponent:
        return true;
      case Part::kFragment:
        return false;
      default:
        break;
    }
  }
  return !(part == Part::kFragment && In("!()*", c));
}

std::string Escape(std::string_view s, Part part) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c == ' ' && part == Part::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, part)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Status EscapeError(std::string_view s) { return Status::Error("invalid URL escape " + GoQuote(s)); }

// Decodes %-escapes, refusing malformed ones and, in hosts, escapes of
// ASCII bytes and bytes a host may not hold.
Result<std::string> Unescape(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return EscapeError(s.substr(i, 3));
      }
      if (part == Part::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return EscapeError(s.substr(i, 3));
      }
      if (part == Part::kZone) {
        unsigned char v = Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]);
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Part::kHost)) {
          return EscapeError(s.substr(i, 3));
        }
      }
      i += 3;
    } else {
      if ((part == Part::kHost || part == Part::kZone) && c < 0x80 && c != '+' &&
          ShouldEscape(c, part)) {
        return Status::Error("invalid character " + GoQuote(s.substr(i, 1)) + " in host name");
      }
      ++i;
    }
  }
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && part == Part::kQueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

struct UserInfo {
  std::string user;
  std::optional<std::string> password;

  std::string Text() const {
    std::string s = Escape(user, Part::kUserPassword);
    if (password) s += ":" + Escape(*password, Part::kUserPassword);
    return s;
  }
};

struct URL {
  std::string scheme, opaque, host, path, raw_query, fragment;
  std::optional<UserInfo> user;
  bool force_query = false, omit_host = false;
};

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Go's netip address parser, for its verdict on the inside of a bracketed
// host: "" when `in` is an address (`is4` when a plain IPv4 one), else the
// reason ("ParseAddr(\"::g\"): each colon-separated field must have at
// least one digit (at \"g\")").
class AddrParser {
 public:
  explicit AddrParser(std::string_view in) : in_(in) {}

  std::string Parse(bool& is4) {
    is4 = false;
    for (char c : in_) {
      if (c == '.') {
        uint8_t fields[4];
        is4 = true;
        return Fields4(0, in_.size(), fields);
      }
      if (c == ':') return Parse6();
      if (c == '%') return Error("missing IPv6 address");
    }
    return Error("unable to parse IP");
  }

 private:
  std::string Error(std::string_view msg, std::optional<std::string_view> at = std::nullopt) {
    std::string e = "ParseAddr(" + GoQuote(in_) + "): " + std::string(msg);
    if (at && !at->empty()) e += " (at " + GoQuote(*at) + ")";
    return e;
  }

  std::string Fields4(size_t off, size_t end, uint8_t* fields) {
    std::string_view s = in_.substr(off, end - off);
    int val = 0, pos = 0, digits = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c >= '0' && c <= '9') {
        if (digits == 1 && val == 0) return Error("IPv4 field has octet with leading zero");
        val = val * 10 + (c - '0');
        ++digits;
        if (val > 255) return Error("IPv4 field has value >255");
      } else if (c == '.') {
        if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
          return Error("IPv4 field must have at least one digit", s.substr(i));
        }
        if (pos == 3) return Error("IPv4 address too long");
        fields[pos++] = static_cast<uint8_t>(val);
        val = digits = 0;
      } else {
        return Error("unexpected character", s.substr(i));
      }
    }
    if (pos < 3) return Error("IPv4 address too short");
    fields[3] = static_cast<uint8_t>(val);
    return "";
  }

  std::string Parse6() {
    std::string_view s = in_;
    size_t zone_at = s.find('%');
    size_t zone_len = 0;
    if (zone_at != std::string_view::npos) {
      zone_len = s.size() - zone_at - 1;
      if (zone_len == 0) return Error("zone must be a non-empty string");
      s = s.substr(0, zone_at);
    }
    uint8_t ip[16] = {};
    int ellipsis = -1;
    if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
      ellipsis = 0;
      s.remove_prefix(2);
      if (s.empty()) return "";
    }
    int i = 0;
    while (i < 16) {
      size_t off = 0;
      uint32_t acc = 0;
      for (; off < s.size() && IsHex(s[off]); ++off) {
        acc = (acc << 4) + Unhex(s[off]);
        if (off > 3) return Error("each group must have 4 or less digits", s);
      }
      if (off == 0) return Error("each colon-separated field must have at least one digit", s);
      if (off < s.size() && s[off] == '.') {
        if (ellipsis < 0 && i != 12) {
          return Error("embedded IPv4 address must replace the final 2 fields of the address", s);
        }
        if (i + 4 > 16) {
          return Error("too many hex fields to fit an embedded IPv4 at the end of the address", s);
        }
        size_t end = in_.size() - (zone_len > 0 ? zone_len + 1 : 0);
        std::string e = Fields4(end - s.size(), end, ip + i);
        if (!e.empty()) return e;
        s = {};
        i += 4;
        break;
      }
      ip[i] = static_cast<uint8_t>(acc >> 8);
      ip[i + 1] = static_cast<uint8_t>(acc);
      i += 2;
      s.remove_prefix(off);
      if (s.empty()) break;
      if (s[0] != ':') return Error("unexpected character, want colon", s);
      if (s.size() == 1) return Error("colon must be followed by more characters", s);
      s.remove_prefix(1);
      if (s[0] == ':') {
        if (ellipsis >= 0) return Error("multiple :: in address", s);
        ellipsis = i;
        s.remove_prefix(1);
        if (s.empty()) break;
      }
    }
    if (!s.empty()) return Error("trailing garbage after address", s);
    if (i < 16 && ellipsis < 0) return Error("address string too short");
    if (i >= 16 && ellipsis >= 0) return Error("the :: must expand to at least one field of zeros");
    return "";
  }

  std::string_view in_;
};

Result<std::string> ParseHost(std::string_view host) {
  // A bracket opens an IP literal only at the start.
  if (host.find('[', 1) != std::string_view::npos) return Status::Error("invalid IP-literal");
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Status::Error("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Status::Error("invalid port " + GoQuote(colon_port) + " after host");
    }
    // A "%25" starts the zone of a scoped address, which escapes more freely.
    size_t zone = host.substr(0, i).find("%25");
    std::string addr, out;
    if (zone != std::string_view::npos) {
      Result<std::string> h1 = Unescape(host.substr(0, zone), Part::kHost);
      if (!h1.ok()) return h1;
      Result<std::string> h2 = Unescape(host.substr(zone, i - zone), Part::kZone);
      if (!h2.ok()) return h2;
      Result<std::string> h3 = Unescape(host.substr(i), Part::kHost);
      if (!h3.ok()) return h3;
      addr = h1->substr(1) + *h2;
      out = *h1 + *h2 + *h3;
    } else {
      Result<std::string> h = Unescape(host, Part::kHost);
      if (!h.ok()) return h;
      out = std::move(h).value();
      addr = std::move(Unescape(host.substr(1, i - 1), Part::kHost)).value();
    }
    // Brackets hold IPv6 addresses only.
    bool is4 = false;
    std::string bad = AddrParser(addr).Parse(is4);
    if (!bad.empty()) return Status::Error("invalid host: " + bad);
    if (is4) return Status::Error("invalid IP-literal");
    return out;
  }
  if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return Status::Error("invalid port " + GoQuote(colon_port) + " after host");
    }
  }
  return Unescape(host, Part::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (!IsAlnum(c) && !In("-._:~!$&'()*+,;=%@", c)) return false;
  }
  return true;
}

Status ParseAuthority(std::string_view authority, URL& u) {
  size_t at = authority.rfind('@');
  Result<std::string> host =
      ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.status();
  u.host = std::move(host).value();
  if (at == std::string_view::npos) return Status();
  std::string_view info = authority.substr(0, at);
  if (!ValidUserinfo(info)) return Status::Error("net/url: invalid userinfo");
  UserInfo user;
  size_t colon = info.find(':');
  Result<std::string> name = Unescape(info.substr(0, colon), Part::kUserPassword);
  if (!name.ok()) return name.status();
  user.user = std::move(name).value();
  if (colon != std::string_view::npos) {
    Result<std::string> pass = Unescape(info.substr(colon + 1), Part::kUserPassword);
    if (!pass.ok()) return pass.status();
    user.password = std::move(pass).value();
  }
  u.user = std::move(user);
  return Status();
}

// Everything but the fragment.
Status ParseNoFragment(std::string_view raw, URL& u) {
  for (unsigned char c : raw) {
    if (c < ' ' || c == 0x7f) return Status::Error("net/url: invalid control character in URL");
  }
  if (raw == "*") {
    u.path = "*";
    return Status();
  }
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Status::Error("missing protocol scheme");
      for (size_t k = 0; k < i; ++k) {
        char l = raw[k];
        u.scheme += (l >= 'A' && l <= 'Z') ? static_cast<char>(l + 32) : l;
      }
      rest = raw.substr(i + 1);
    }
    break;
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos && q + 1 == rest.size()) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque.
      u.opaque = std::string(rest);
      return Status();
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Status::Error("first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    Status st = ParseAuthority(authority.substr(0, slash), u);
    if (!st.ok()) return st;
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.omit_host = true;
  }
  Result<std::string> path = Unescape(rest, Part::kPath);
  if (!path.ok()) return path.status();
  u.path = std::move(path).value();
  return Status();
}

Result<URL> ParseURL(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view main = raw.substr(0, hash);
  URL u;
  Status st = ParseNoFragment(main, u);
  if (!st.ok()) return Status::Error("parse " + GoQuote(main) + ": " + st.message());
  if (hash != std::string_view::npos) {
    Result<std::string> frag = Unescape(raw.substr(hash + 1), Part::kFragment);
    if (!frag.ok()) return Status::Error("parse " + GoQuote(raw) + ": " + frag.status().message());
    u.fragment = std::move(frag).value();
  }
  return u;
}

// The host without its port and the brackets of an IP literal.
std::string Hostname(std::string_view host) {
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

std::string URLText(const URL& u) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    if ((!u.scheme.empty() || !u.host.empty() || u.user) &&
        !(u.omit_host && u.host.empty() && !u.user)) {
      if (!u.host.empty() || !u.path.empty() || u.user) out += "//";
      if (u.user) out += u.user->Text() + "@";
      out += Escape(u.host, Part::kHost);
    }
    std::string path = u.path == "*" ? "*" : Escape(u.path, Part::kPath);
    if (!path.empty() && path[0] != '/' && !u.host.empty()) out += '/';
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) {
      // A colon in the first segment would read as a scheme.
      out += "./";
    }
    out += path;
  }
  if (u.force_query || !u.raw_query.empty()) out += "?" + u.raw_query;
  if (!u.fragment.empty()) out += "#" + Escape(u.fragment, Part::kFragment);
  return out;
}

Result<Value> URLParse(Call& c) {
  Result<URL> u = ParseURL(c.args[0].str());
  if (!u.ok()) return Status::Error("unable to parse url: " + u.status().message());
  std::map<std::string, Value> d;
  d["scheme"] = Value::String(u->scheme);
  d["host"] = Value::String(u->host);
  d["hostname"] = Value::String(Hostname(u->host));
  d["path"] = Value::String(u->path);
  d["query"] = Value::String(u->raw_query);
  d["opaque"] = Value::String(u->opaque);
  d["fragment"] = Value::String(u->fragment);
  d["userinfo"] = Value::String(u->user ? u->user->Text() : "");
  size_t total = 0;
  for (const auto& [k, v] : d) total += v.size();
  Status st = c.ReserveList(d.size());
  if (st.ok()) st = c.Reserve(total);
  if (!st.ok()) return st;
  return Value::NewMap(std::move(d));
}

// The text under `key`, "" when there is none.
Result<std::string> MetaValue(const Map& d, const std::string& key) {
  auto it = d.items.find(key);
  if (it == d.items.end()) return std::string();
  const Value& v = it->second;
  if (v.kind() == Value::Kind::kString) return v.str();
  // A nil value has no type to name.
  if (v.is_nil())
    return Status::Error("runtime error: invalid memory address or nil pointer dereference");
  return Status::Error("unable to parse " + key + " key, must be of type string, but " +
                       v.TypeName() + " found");
}

Result<Value> URLJoin(Call& c) {
  static const Map* empty = new Map;
  const Map& d = c.args[0].kind() == Value::Kind::kMap ? c.args[0].map() : *empty;
  URL u;
  std::string* fields[] = {&u.scheme, &u.host, &u.path, &u.raw_query, &u.opaque, &u.fragment};
  const char* keys[] = {"scheme", "host", "path", "query", "opaque", "fragment"};
  for (size_t i = 0; i < 6; ++i) {
    Result<std::string> v = MetaValue(d, keys[i]);
    if (!v.ok()) return v.status();
    *fields[i] = std::move(v).value();
  }
  Result<std::string> info = MetaValue(d, "userinfo");
  if (!info.ok()) return info.status();
  if (!info->empty()) {
    // Read as the user part of a URL, so that ":" splits off a password.
    Result<URL> parsed = ParseURL("proto://" + *info + "@host");
    if (!parsed.ok()) {
      return Status::Error("unable to parse userinfo in dict: " + parsed.status().message());
    }
    u.user = parsed->user;
  }
  // The parts are values already within the limits; escaping at most
  // triples them.
  std::string out = URLText(u);
  Status st = c.Reserve(out.size());
  if (!st.ok()) return st;
  return Value::String(std::move(out));
}

template <typename F>
void DefPath(FuncMap& m, const std::string& name, F f) {
  for (const std::string& n :
       {name, "os" + std::string(1, static_cast<char>(name[0] - 32)) + name.substr(1)}) {
    Def(m, n, {P::kString}, [f](Call& c) -> Result<Value> {
      Status st = c.Reserve(c.args[0].size() + 1);
      if (!st.ok()) return st;
      return f(c.args[0].str());
    });
  }
}

}  // namespace

void AddPathFuncs(FuncMap& m) {
  DefPath(m, "base", [](const std::string& s) { return Value::String(BasePath(s)); });
  DefPath(m, "dir", [](const std::string& s) { return Value::String(DirPath(s)); });
  DefPath(m, "clean", [](const std::string& s) { return Value::String(CleanPath(s)); });
  DefPath(m, "ext", [](const std::string& s) { return Value::String(ExtPath(s)); });
  DefPath(m, "isAbs", [](const std::string& s) { return Value::Bool(!s.empty() && s[0] == '/'); });
  Def(m, "urlParse", {P::kString}, URLParse);
  Def(m, "urlJoin", {P::kMap}, URLJoin);
}

}  // namespace platform::template_::internal_
