#include "agent/pkg/event/stream/replay.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <string_view>
#include <utility>

namespace agent::pkg::event::stream {
namespace {

using platform::Status;

// The most a reused buffer may exceed its request by: about the allocator's
// rounding, which each footprint counts.
constexpr size_t kReuseSlack = 32;

// Reads metadata.namespace and metadata.name of the JSON object the events
// carry, written by our own encoder, without building it: one pass, no
// recursion, stopping where the metadata object ends. Not a validator: what
// it cannot follow names nothing. Names are kept as written (escapes and
// all); the same object is always written the same way.
class MetadataScan {
 public:
  explicit MetadataScan(std::string_view text) : t_(text) {}

  // True when the top-level object has a metadata object read to its end.
  bool Run() {
    if (!Take('{')) return false;
    while (true) {
      std::string_view key;
      if (!Key(&key)) return false;
      SkipSpace();
      if (key == "metadata" && Peek() == '{') return Metadata();
      if (!SkipValue() || !Next()) return false;
    }
  }
  std::string_view name() const { return name_; }
  std::string_view object_namespace() const { return ns_; }

 private:
  static bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void SkipSpace() {
    while (i_ < t_.size() && Space(t_[i_])) ++i_;
  }
  char Peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
  bool Take(char c) {
    SkipSpace();
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  // A string's text between its quotes, the opening one at i_.
  bool String(std::string_view* out) {
    if (Peek() != '"') return false;
    const size_t begin = ++i_;
    while (true) {
      // memchr is what makes this fast; a quote is escaped when an odd
      // number of backslashes stands before it.
      i_ = t_.find('"', i_);
      if (i_ == std::string_view::npos) return false;
      size_t slashes = 0;
      while (i_ - slashes > begin && t_[i_ - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) break;
      ++i_;
    }
    *out = t_.substr(begin, i_ - begin);
    ++i_;
    return true;
  }
  // `"key":` of the object's next member.
  bool Key(std::string_view* key) {
    SkipSpace();
    return String(key) && Take(':');
  }
  // Past the ',' between members; false at the object's end or a fault.
  bool Next() { return Take(','); }
  // One value of any kind; nested values are followed by counting brackets.
  bool SkipValue() {
    SkipSpace();
    int depth = 0;
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == '"') {
        std::string_view ignored;
        if (!String(&ignored)) return false;
        if (depth == 0) return true;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return true;  // a number or literal ended by its container
        if (--depth == 0) {
          ++i_;
          return true;
        }
      } else if (depth == 0 && (c == ',' || Space(c))) {
        return true;  // the end of a number or literal
      }
      ++i_;
    }
    return false;  // the input ended inside the object
  }
  // The metadata object, its '{' at i_.
  bool Metadata() {
    ++i_;
    SkipSpace();
    if (Peek() == '}') return true;
    while (true) {
      std::string_view key;
      if (!Key(&key)) return false;
      SkipSpace();
      std::string_view* field = key == "name" ? &name_ : key == "namespace" ? &ns_ : nullptr;
      if (field != nullptr && Peek() == '"') {
        if (!String(field)) return false;
      } else if (field != nullptr) {
        *field = {};
        if (!SkipValue()) return false;
      } else if (!SkipValue()) {
        return false;
      }
      if (Take('}')) return true;
      if (!Next()) return false;
    }
  }

  std::string_view t_;
  size_t i_ = 0;
  std::string_view name_;
  std::string_view ns_;
};

// ReplayKey written to `key`, whose buffer is reused.
void BuildReplayKey(const ingest::Event& ev, std::string_view identity, std::string* key) {
  key->clear();
  const auto& gvr = ev.resource_type();
  std::string_view ns, name;
  if (identity.empty()) {
    MetadataScan scan(ev.object_json());
    if (!scan.Run() || scan.name().empty()) return;
    ns = scan.object_namespace();
    name = scan.name();
  }
  key->reserve(ev.cluster_id().size() + gvr.group().size() + gvr.version().size() +
               gvr.resource().size() + 6 + identity.size() + ns.size() + name.size());
  // NUL cannot occur in a resource's or an object's name: the parts stay
  // apart.
  key->append(ev.cluster_id());
  for (std::string_view part : {std::string_view(gvr.group()), std::string_view(gvr.version()),
                                std::string_view(gvr.resource())}) {
    key->push_back('\0');
    key->append(part);
  }
  key->push_back('\0');
  if (!identity.empty()) {
    // A control character never stands raw in JSON text, so this key never
    // equals one read from an object's namespace and name.
    key->push_back('\1');
    key->append(identity);
    return;
  }
  key->append(ns);
  key->push_back('\0');
  key->append(name);
}

}  // namespace

std::string ReplayKey(const ingest::Event& ev, std::string_view identity) {
  std::string key;
  BuildReplayKey(ev, identity, &key);
  return key;
}

std::string ObjectIdentity(std::string_view ns, std::string_view name) {
  if (name.empty()) return {};
  // NUL stands in no namespace or name: "a" in "bc" is not "ab" in "c".
  std::string id;
  id.reserve(ns.size() + 1 + name.size());
  id.append(ns);
  id.push_back('\0');
  id.append(name);
  return id;
}

size_t ReplayBuffer::Footprint(size_t serialized, size_t key) {
  // The list node holding the entry, its share of the index's slots, and
  // the allocator's header and rounding of each allocation.
  constexpr size_t kOverhead = sizeof(Entry) + 2 * sizeof(void*) + kIndexBytesPerEntry + 64;
  return serialized + key + kOverhead;
}

size_t ReplayBuffer::Footprint(const ingest::PutEventsRequest& req, std::string_view identity) {
  return Footprint(req.ByteSizeLong(), ReplayKey(req.event(), identity).size());
}

void ReplayBuffer::Add(const ingest::PutEventsRequest& req, uint64_t seq,
                       std::string_view identity) {
  if (max_bytes_ == 0) return;
  BuildReplayKey(req.event(), identity, &key_);
  Keep(req.ByteSizeLong(), seq, [&](uint8_t* out) { req.SerializeWithCachedSizesToArray(out); });
}

void ReplayBuffer::Add(const ingest::PutEventsRequest& req, std::string_view serialized,
                       uint64_t seq, std::string_view identity) {
  if (max_bytes_ == 0) return;
  BuildReplayKey(req.event(), identity, &key_);
  Keep(serialized.size(), seq,
       [&](uint8_t* out) { std::memcpy(out, serialized.data(), serialized.size()); });
}

template <typename WriteFn>
void ReplayBuffer::Keep(size_t size, uint64_t seq, const WriteFn& write) {
  const std::string_view key = key_;
  const size_t footprint = Footprint(size, key.size());
  if (footprint > max_bytes_) {
    Clear();
    return;
  }
  // The object's earlier request leaves; its view goes from the index
  // first.
  const size_t hash = key.empty() ? 0 : std::hash<std::string_view>{}(key);
  if (!key.empty()) {
    if (auto found = index_.find(IndexKey{key, hash}); found != index_.end()) {
      const Entries::iterator earlier = found->second;
      index_.erase(found);
      Erase(earlier, false);
    }
  }
  // Room first. At the bound (a stream of distinct objects) the oldest
  // entry's list node and buffer take the new request, which saves an
  // allocation and a free of each per request.
  Entries spare;
  while (bytes_ + footprint > max_bytes_) {
    const auto oldest = entries_.begin();
    if (spare.empty()) {
      RemoveFromIndex(oldest);
      bytes_ -= Footprint(oldest->blob.size() - oldest->key_size, oldest->key_size);
      spare.splice(spare.end(), entries_, oldest);
    } else {
      Erase(oldest);
    }
  }
  if (spare.empty()) spare.emplace_back();
  Entry& e = spare.front();
  // One allocation (or none, reused): the request, then its key. A buffer
  // much larger than the request would hold memory the bound does not
  // count, and one grown by resize would double: those are made anew.
  const size_t need = size + key.size();
  if (e.blob.capacity() < need || e.blob.capacity() > need + kReuseSlack) {
    std::string fresh;
    fresh.reserve(need);
    e.blob.swap(fresh);
  }
  e.blob.resize(need);
  write(reinterpret_cast<uint8_t*>(e.blob.data()));
  std::copy(key.begin(), key.end(), e.blob.begin() + static_cast<std::ptrdiff_t>(size));
  e.key_size = static_cast<uint32_t>(key.size());
  e.seq = seq;
  e.hash = hash;
  bytes_ += footprint;
  entries_.splice(entries_.end(), spare);
  if (!key.empty()) index_.emplace(IndexKey{e.key(), hash}, std::prev(entries_.end()));
}

std::optional<ingest::PutEventsRequest> ReplayBuffer::Take(uint64_t seq) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->seq != seq) continue;
    ingest::PutEventsRequest req;
    // Written by Add from a request: it parses.
    const bool parsed = it->Parse(&req);
    Erase(it);
    if (!parsed) return std::nullopt;
    return req;
  }
  return std::nullopt;
}

void ReplayBuffer::TakeThrough(uint64_t seq) {
  // Kept in the order of their numbers.
  while (!entries_.empty() && entries_.front().seq <= seq) Erase(entries_.begin());
}

bool ReplayBuffer::Get(uint64_t seq, ingest::PutEventsRequest* req, std::string* key) const {
  for (const Entry& e : entries_) {
    if (e.seq != seq) continue;
    if (!e.Parse(req)) return false;
    *key = e.key();
    return true;
  }
  return false;
}

Status ReplayBuffer::ForEach(
    const std::function<Status(const ingest::PutEventsRequest&, uint64_t)>& fn) const {
  return ForEachIn(0, UINT64_MAX, fn);
}

Status ReplayBuffer::ForEachIn(
    uint64_t first, uint64_t last,
    const std::function<Status(const ingest::PutEventsRequest&, uint64_t)>& fn) const {
  ingest::PutEventsRequest req;
  // Advanced before the call: `fn` may Take the request it was given.
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto cur = it++;
    if (cur->seq < first) continue;
    if (cur->seq > last) break;
    if (!cur->Parse(&req)) continue;
    if (Status s = fn(req, cur->seq); !s.ok()) return s;
  }
  return Status();
}

Status ReplayBuffer::ForEachSerialized(
    const std::function<Status(std::string_view, uint64_t)>& fn) const {
  // Advanced before the call, as in ForEachIn.
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto cur = it++;
    const std::string_view blob(cur->blob);
    if (Status s = fn(blob.substr(0, blob.size() - cur->key_size), cur->seq); !s.ok()) return s;
  }
  return Status();
}

std::vector<uint64_t> ReplayBuffer::Numbers() const {
  std::vector<uint64_t> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.seq);
  return out;
}

void ReplayBuffer::Clear() {
  entries_.clear();
  // Its memory too: a buffer that was full may stay empty.
  index_ = {};
  bytes_ = 0;
}

void ReplayBuffer::RemoveFromIndex(Entries::iterator it) {
  // The one live entry of its key is the one the index names.
  if (it->key_size != 0) index_.erase(IndexKey{it->key(), it->hash});
}

void ReplayBuffer::Erase(Entries::iterator it, bool unindex) {
  if (unindex) RemoveFromIndex(it);
  bytes_ -= Footprint(it->blob.size() - it->key_size, it->key_size);
  entries_.erase(it);
}

}  // namespace agent::pkg::event::stream
