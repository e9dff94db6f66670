#include "platform/manager/compact.h"

#include <cmath>
#include <cstring>
#include <string>

#include "platform/kube/gojson.h"

namespace platform::manager {
namespace internal_ {

// A reader over one encoded value; `ok` turns false at the first fault and
// stays so.
class Reader {
 public:
  Reader(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}

  bool ok() const { return ok_; }
  bool AtEnd() const { return p_ == end_; }

  void Read(kube::Json& out, int depth) {
    if (depth > kMaxDepth || !Need(1)) return Fault();
    std::uint8_t b = *p_++;
    std::uint8_t major = b >> 5, info = b & 31;
    switch (major) {
      case 0:
        out = Arg(info);
        return;
      case 1: {
        std::uint64_t n = Arg(info);
        if (n > static_cast<std::uint64_t>(INT64_MAX)) return Fault();
        out = -1 - static_cast<std::int64_t>(n);
        return;
      }
      case 3:
        out = Text(info);
        return;
      case 4: {
        std::uint64_t n = Arg(info);
        // Each element takes at least one byte.
        if (!ok_ || n > static_cast<std::uint64_t>(end_ - p_)) return Fault();
        out = kube::Json::array();
        auto& a = out.get_ref<kube::Json::array_t&>();
        a.resize(n);
        for (auto& e : a) Read(e, depth + 1);
        return;
      }
      case 5: {
        std::uint64_t n = Arg(info);
        if (!ok_ || n > static_cast<std::uint64_t>(end_ - p_) / 2) return Fault();
        out = kube::Json::object();
        auto& o = out.get_ref<kube::Json::object_t&>();
        for (std::uint64_t i = 0; i < n && ok_; ++i) {
          if (!Need(1) || (*p_ >> 5) != 3) return Fault();
          std::uint8_t kinfo = *p_++ & 31;
          std::string key = Text(kinfo);
          // Keys come sorted, as the encoder wrote them from a sorted map.
          auto it = o.emplace_hint(o.end(), std::move(key), nullptr);
          Read(it->second, depth + 1);
        }
        return;
      }
      case 7:
        return Simple(out, info);
      default:
        return Fault();
    }
  }

 private:
  // Objects come from outside, bounded so when read: all of them decode.
  static constexpr int kMaxDepth = kube::kMaxJSONDepth;

  void Fault() { ok_ = false; }
  bool Need(std::uint64_t n) {
    if (ok_ && n <= static_cast<std::uint64_t>(end_ - p_)) return true;
    Fault();
    return false;
  }
  std::uint64_t Big(int n) {
    if (!Need(n)) return 0;
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | *p_++;
    return v;
  }
  std::uint64_t Arg(std::uint8_t info) {
    if (info < 24) return info;
    if (info > 27) {
      Fault();
      return 0;
    }
    return Big(1 << (info - 24));
  }
  std::string Text(std::uint8_t info) {
    std::uint64_t n = Arg(info);
    if (!Need(n)) return {};
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
  void Simple(kube::Json& out, std::uint8_t info) {
    switch (info) {
      case 20:
        out = false;
        return;
      case 21:
        out = true;
        return;
      case 22:
        out = nullptr;
        return;
      case 25: {  // half precision
        auto h = static_cast<std::uint16_t>(Big(2));
        int e = (h >> 10) & 31, m = h & 1023;
        double v = e == 0    ? std::ldexp(m, -24)
                   : e != 31 ? std::ldexp(m + 1024, e - 25)
                             : (m == 0 ? INFINITY : NAN);
        out = (h & 0x8000) ? -v : v;
        return;
      }
      case 26: {
        auto u = static_cast<std::uint32_t>(Big(4));
        float f;
        std::memcpy(&f, &u, sizeof f);
        out = static_cast<double>(f);
        return;
      }
      case 27: {
        std::uint64_t u = Big(8);
        double d;
        std::memcpy(&d, &u, sizeof d);
        out = d;
        return;
      }
      default:
        return Fault();
    }
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  bool ok_ = true;
};

}  // namespace internal_

std::vector<std::uint8_t> EncodeCompact(const kube::Json& j) {
  auto bytes = kube::Json::to_cbor(j);
  bytes.shrink_to_fit();
  return bytes;
}

Result<kube::Json> DecodeCompact(const std::vector<std::uint8_t>& bytes) {
  internal_::Reader r(bytes.data(), bytes.data() + bytes.size());
  kube::Json out;
  r.Read(out, 0);
  if (!r.ok() || !r.AtEnd()) return Status::Error("malformed compact object encoding");
  return out;
}

}  // namespace platform::manager
