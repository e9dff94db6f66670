#ifndef PLATFORM_KUBE_CLIENT_H_
#define PLATFORM_KUBE_CLIENT_H_

// The REST verbs of the Kubernetes API over unstructured objects, addressed
// by group-version-resource, namespace and name (empty namespace: cluster
// scoped or all namespaces).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context/clock.h"
#include "platform/context/context.h"
#include "platform/kube/config.h"
#include "platform/kube/gvk.h"
#include "platform/kube/list_stream.h"
#include "platform/kube/options.h"
#include "platform/kube/unstructured.h"
#include "platform/kube/watch_event_type.h"
#include "platform/kube/watch_list_support.h"
#include "platform/status/status.h"

namespace platform::kube {

struct WatchEvent {
  WatchEvent() = default;
  // A decoded event.
  WatchEvent(std::string event_type, Unstructured event_object)
      : type(std::move(event_type)), object(std::move(event_object)) {}

  // One of the kWatch* values.
  std::string type;
  // The object; for ERROR the Status object.
  Unstructured object;
  // Not OK when the object could not be decoded (nested deeper than the
  // reader takes, say): `object` then holds only its identity
  // (IdentityObject of object_identity.h) and this names it, and the watch
  // goes on past it.
  Status decode_error;
};

// An open watch. Next blocks until an event arrives, the stream ends or the
// context or Stop ends it.
class WatchStream {
 public:
  virtual ~WatchStream() = default;
  // The next event; nullopt when the server ended the stream (time-out) or
  // Stop was called. An ERROR event is returned as an event; a broken stream
  // as an error.
  virtual Result<std::optional<WatchEvent>> Next() = 0;
  // Ends the watch; a blocked Next returns promptly. Safe from any thread.
  virtual void Stop() = 0;
  // Calls `ready` once, on any thread (at once on this one when it is so
  // already), when Next has something to return without waiting for the
  // server: an event, the end, an error or Stop. `ready` must not block or
  // call the stream. One call at a time, between calls of Next. This
  // default calls it at once: such a stream's Next may block.
  virtual void WhenReady(std::function<void()> ready) { ready(); }
  // Calls `ready` once, on any thread (at once on this one when it is so
  // already), when Opened has its answer without waiting for the server.
  // `ready` must not block or call the stream. This default calls it at
  // once: a stream Client::Watch returns is open.
  virtual void WhenOpened(std::function<void()> ready) { ready(); }
  // Whether the server took the watch, waiting for its answer if need be:
  // OK, or the error Client::Watch returns for it (then the stream is done
  // with). Called before Next.
  virtual Status Opened() { return Status(); }
};

// A raw answer with its content type.
struct RawResponse {
  std::string body;
  std::string content_type;
};

// A page handler of ListPages: gets each page in turn (the items may be moved
// out); a non-OK status ends the listing with that status.
using PageFunc = std::function<Status(UnstructuredList& page)>;

// The API server's REST verbs; safe from any thread. Each call ends when its
// context does; requests are also bounded by a time-out, a watch is not.
class Client {
 public:
  virtual ~Client() = default;

  // The object `name` (or its `subresource`); a NotFound error when absent.
  virtual Result<Unstructured> Get(const Context& ctx, const GroupVersionResource& gvr,
                                   const std::string& ns, const std::string& name,
                                   const GetOptions& opts = {},
                                   const std::string& subresource = "") = 0;
  // One list call (one page when opts.limit is set). An item that cannot
  // be decoded is skipped, and told to opts.on_undecodable.
  virtual Result<UnstructuredList> List(const Context& ctx, const GroupVersionResource& gvr,
                                        const std::string& ns, const ListOptions& opts = {}) = 0;
  // Lists page by page (each parsed as it arrives, sized by its bytes within
  // opts.limit), handing each page to `page` before taking in the next, so
  // only one page is held at a time. Returns the last page's resourceVersion.
  virtual Result<std::string> ListPages(const Context& ctx, const GroupVersionResource& gvr,
                                        const std::string& ns, const ListOptions& opts,
                                        const PageFunc& page) = 0;
  // Lists like ListPages, handing on each item instead of each page; the
  // API client parses each page item by item as it arrives, so no page is
  // held whole. This default goes through ListPages. Returns the
  // resourceVersion of the last page.
  virtual Result<std::string> ListItems(const Context& ctx, const GroupVersionResource& gvr,
                                        const std::string& ns, const ListOptions& opts,
                                        const ItemFunc& item);
  // Opens a watch and returns once the server has answered its head. The
  // stream lives until the server ends it (opts.timeout_seconds asks it to),
  // Stop is called, or `ctx` ends: `ctx` bounds the whole stream, not only
  // the opening, and ending it makes a blocked Next return the context's
  // error. A stream that asked for bookmarks and hears nothing for 90 s is
  // ended as if the server had (Next gives nullopt). A non-200 answer is an
  // error here, not an event.
  virtual Result<std::unique_ptr<WatchStream>> Watch(const Context& ctx,
                                                     const GroupVersionResource& gvr,
                                                     const std::string& ns,
                                                     const ListOptions& opts) = 0;
  // Opens a watch as Watch does but returns at once, before the server's
  // answer: the stream's WhenOpened tells when it has come, and Opened what
  // it was, so that the wait holds no thread. This default is Watch.
  virtual Result<std::unique_ptr<WatchStream>> StartWatch(const Context& ctx,
                                                          const GroupVersionResource& gvr,
                                                          const std::string& ns,
                                                          const ListOptions& opts) {
    return Watch(ctx, gvr, ns, opts);
  }
  // Namespace from `ns` (the object's metadata.namespace is not consulted).
  virtual Result<Unstructured> Create(const Context& ctx, const GroupVersionResource& gvr,
                                      const std::string& ns, const Unstructured& obj,
                                      const CreateOptions& opts = {}) = 0;
  // PUT of the whole object `obj`, by its metadata.name; a Conflict error
  // when its resourceVersion is stale. Returns the stored object.
  virtual Result<Unstructured> Update(const Context& ctx, const GroupVersionResource& gvr,
                                      const std::string& ns, const Unstructured& obj,
                                      const UpdateOptions& opts = {}) = 0;
  // PUT of the status subresource.
  virtual Result<Unstructured> UpdateStatus(const Context& ctx, const GroupVersionResource& gvr,
                                            const std::string& ns, const Unstructured& obj,
                                            const UpdateOptions& opts = {}) = 0;
  // Applies `data` (of the kind `type`) to the object `name` or its
  // `subresource`. Returns the stored object.
  virtual Result<Unstructured> Patch(const Context& ctx, const GroupVersionResource& gvr,
                                     const std::string& ns, const std::string& name, PatchType type,
                                     std::string_view data, const PatchOptions& opts = {},
                                     const std::string& subresource = "") = 0;
  // Deletes the object `name`; a NotFound error when it is already gone.
  virtual Status Delete(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns,
                        const std::string& name, const DeleteOptions& opts = {}) = 0;
  // Deletes every object that `list_opts` selects in `ns`.
  virtual Status DeleteCollection(const Context& ctx, const GroupVersionResource& gvr,
                                  const std::string& ns, const DeleteOptions& opts,
                                  const ListOptions& list_opts) = 0;
  // POST to a subresource of a named object (e.g. serviceaccounts/token) with
  // `body`; the answer as an object.
  virtual Result<Unstructured> CreateSubresource(const Context& ctx,
                                                 const GroupVersionResource& gvr,
                                                 const std::string& ns, const std::string& name,
                                                 const std::string& subresource,
                                                 const Unstructured& body,
                                                 const CreateOptions& opts = {}) = 0;
  // GET of a fixed server path such as "/version" or "/apis"; the body.
  virtual Result<std::string> GetRaw(const Context& ctx, const std::string& path) = 0;
  // The same asking for the media types `accept`. This default asks GetRaw,
  // so it answers plain JSON.
  virtual Result<RawResponse> GetRawAccept(const Context& ctx, const std::string& path,
                                           const std::string& accept) {
    (void)accept;
    auto body = GetRaw(ctx, path);
    if (!body.ok()) return body.status();
    return RawResponse{std::move(*body), "application/json"};
  }

  // The configuration the client was made from; lives as long as it.
  virtual const ClientConfig& config() const = 0;
  // What the client has learnt of its server's streamed listings, shared by
  // every loop over it; null when its watches cannot stream a listing (this
  // default: a fake's scripted watches), and then its loops only list.
  virtual std::shared_ptr<WatchListSupport> watch_list_support() const { return nullptr; }
};

// A client of the API server of `config`. All clients of the process share
// one HTTP/2 connection pool. `clock` times the rate limit and the bound of
// each page read item by item.
Result<std::shared_ptr<Client>> NewClient(const ClientConfig& config,
                                          std::shared_ptr<Clock> clock = RealClock());

// The URL path of a resource collection or object: validates and
// percent-encodes the namespace, name and subresource. `name` empty means the
// collection.
Result<std::string> ResourcePath(const GroupVersionResource& gvr, const std::string& ns,
                                 const std::string& name, const std::string& subresource = "");
// Refuses names that would change the meaning of a URL path: "", ".", "..",
// and names with "/" or "%".
Status ValidatePathSegment(const std::string& what, const std::string& value);

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_CLIENT_H_
