#ifndef AGENT_PKG_EVENT_STREAM_REPLAY_H_
#define AGENT_PKG_EVENT_STREAM_REPLAY_H_

// The replay buffer of an event stream: the latest requests written, sent
// again first on every new stream, since a write that succeeded may still
// sit unread in the transport when the stream ends.

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pb/agent/v1alpha1/ingest/ingest.pb.h"
#include "platform/status/status.h"

namespace agent::pkg::event::stream {

namespace ingest = qalm::agent::v1alpha1::ingest;

// The identity by which a later event of an object supersedes an earlier
// one: the cluster, the resource and the object's namespace and name, read
// from its JSON without building it. Empty when the JSON names no object
// (not an object, no metadata.name, not JSON): such a request is never
// superseded. With `identity` (what the sender knows the object to be,
// unique within the cluster and resource), that in place of the JSON's
// namespace and name: for objects that these do not tell apart. A key of an
// identity never equals one read from JSON.
std::string ReplayKey(const ingest::Event& ev, std::string_view identity = {});

// The identity of an object known by its namespace (empty for a cluster's
// object) and name, for a sender that has them at hand: the replay then
// keys the object by them without reading its JSON. Empty (the JSON is
// read) without a name.
std::string ObjectIdentity(std::string_view ns, std::string_view name);

// Requests kept in the order written, bounded by the memory they take (the
// oldest leave first; see Footprint) and by object: ingest keeps the latest state of each
// object, so a later request of an object takes the place of the earlier
// one, and a stream that sends the same objects again and again (the health
// extension's whole state every cycle) keeps one request each, not one a
// send. Any later event of an object supersedes its earlier one, a
// deletion included: replayed after the object was made again, the older
// deletion would come after the newer state. Kept serialized with its key
// in one allocation a request, and parsed one at a time when read. Not
// thread-safe.
class ReplayBuffer {
 public:
  // Keeps requests whose footprints add up to at most `max_bytes`; 0
  // keeps nothing.
  explicit ReplayBuffer(size_t max_bytes) : max_bytes_(max_bytes) {}

  // The memory `req` takes in a buffer, which its bound counts: the
  // serialized request, its key and the bookkeeping of its entry.
  static size_t Footprint(const ingest::PutEventsRequest& req, std::string_view identity = {});

  // Keeps `req`, numbered `seq` (higher than any number kept), as the
  // newest request; `identity` as in ReplayKey. A request larger than the
  // bound empties the buffer: what is kept is older than it, and replayed
  // without it an older state of its object would come last.
  void Add(const ingest::PutEventsRequest& req, uint64_t seq, std::string_view identity = {});
  // The same for `req` serialized already as `serialized`, which is copied
  // rather than made again.
  void Add(const ingest::PutEventsRequest& req, std::string_view serialized, uint64_t seq,
           std::string_view identity = {});

  // Takes the request numbered `seq` out; nothing when it is no longer
  // kept (superseded, or beyond the bound).
  std::optional<ingest::PutEventsRequest> Take(uint64_t seq);

  // Takes out every request numbered `seq` or lower: the service has them.
  void TakeThrough(uint64_t seq);

  // The request numbered `seq` and its key (as in ReplayKey, empty for
  // none); false when it is no longer kept.
  bool Get(uint64_t seq, ingest::PutEventsRequest* req, std::string* key) const;

  // Calls `fn` with each request kept, oldest first, and its number; stops
  // at the first error, which it returns. `fn` may Take the request it is
  // given, or one before it.
  platform::Status ForEach(
      const std::function<platform::Status(const ingest::PutEventsRequest&, uint64_t)>& fn) const;
  // The same for the requests numbered `first` to `last`; one request is
  // parsed at a time, so a caller holds no copy of the buffer.
  platform::Status ForEachIn(
      uint64_t first, uint64_t last,
      const std::function<platform::Status(const ingest::PutEventsRequest&, uint64_t)>& fn) const;
  // The same for every request, serialized, without parsing it.
  platform::Status ForEachSerialized(
      const std::function<platform::Status(std::string_view, uint64_t)>& fn) const;
  // The numbers of the requests kept, oldest first.
  std::vector<uint64_t> Numbers() const;

  void Clear();
  // Requests kept, and the sum of their footprints.
  size_t size() const { return entries_.size(); }
  size_t bytes() const { return bytes_; }
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    // The serialized request, then its ReplayKey (empty for none).
    std::string blob;
    uint32_t key_size;
    uint64_t seq;
    size_t hash;  // of the key, made once

    std::string_view key() const { return std::string_view(blob).substr(blob.size() - key_size); }
    bool Parse(ingest::PutEventsRequest* req) const {
      return req->ParseFromArray(blob.data(), static_cast<int>(blob.size() - key_size));
    }
  };
  using Entries = std::list<Entry>;

  // The footprint of a request of `serialized` bytes with a key of `key`.
  static size_t Footprint(size_t serialized, size_t key);
  // Keeps a request of `size` bytes, which `write(uint8_t*)` writes to the
  // array it is given, with the key in key_. A template, called only here,
  // so that the write is inlined rather than called through a function.
  template <typename WriteFn>
  void Keep(size_t size, uint64_t seq, const WriteFn& write);
  // Removes `it` from the list, the byte count and, with `unindex`, the
  // index (a caller that took it out already passes false).
  void Erase(Entries::iterator it, bool unindex = true);
  // Removes `it`'s key from the index, if it has one.
  void RemoveFromIndex(Entries::iterator it);

  // A key of the index: a view of an entry's key, with its hash, which
  // each request's key is hashed to once.
  struct IndexKey {
    std::string_view text;
    size_t hash;
  };
  struct IndexKeyHash {
    size_t operator()(const IndexKey& k) const { return k.hash; }
  };
  struct IndexKeyEq {
    bool operator()(const IndexKey& a, const IndexKey& b) const {
      return a.hash == b.hash && a.text == b.text;
    }
  };
  using Index = absl::flat_hash_map<IndexKey, Entries::iterator, IndexKeyHash, IndexKeyEq>;
  // The most bytes of the index one entry accounts for: a slot and its
  // control byte, with at least 7/16 of the slots in use.
  static constexpr size_t kIndexBytesPerEntry = (sizeof(Index::slot_type) + 1) * 16 / 7 + 1;

  size_t max_bytes_;
  // The key of the request being added: kept to reuse its buffer, so that
  // an Add allocates nothing at the bound.
  std::string key_;
  Entries entries_;
  // From the key of each named request (a view of its entry's) to its
  // entry: one live request per key.
  Index index_;
  size_t bytes_ = 0;
};

}  // namespace agent::pkg::event::stream

#endif  // AGENT_PKG_EVENT_STREAM_REPLAY_H_
