#ifndef PLATFORM_KUBE_TESTING_FAKE_CLIENT_H_
#define PLATFORM_KUBE_TESTING_FAKE_CLIENT_H_

// An in-memory API server behind the kube::Client interface, for unit tests
// of code above the client: resource versions, label selectors, watches with
// replay from a resource version, conflicts and not-found errors; raw paths
// (discovery) answered by a function the test gives.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/kube/client.h"

namespace platform::kube::testing {

class FakeClient : public kube::Client {
 public:
  // Only served resources answer; others are NotFound like on a server
  // without the kind.
  void Serve(const kube::GroupVersionResource& gvr, const std::string& kind, bool namespaced);
  // Puts an object in place without going through Create (uid and resource
  // version are set).
  void Seed(const kube::GroupVersionResource& gvr, kube::Unstructured obj);
  // Write calls made so far, as "verb resource ns/name".
  std::vector<std::string> writes() const;
  // Objects of a resource now.
  std::vector<kube::Unstructured> Objects(const kube::GroupVersionResource& gvr) const;
  // The next call of `verb` ("list", "delete", ...) on `gvr` fails with `err`.
  void FailNext(const std::string& verb, const kube::GroupVersionResource& gvr, Status err);
  int list_calls() const { return list_calls_; }
  // Answers GetRaw; without it every raw path is NotFound.
  void ServeRaw(std::function<Result<std::string>(const std::string& path)> f);
  // Answers GetRawAccept; without it GetRaw answers, as plain JSON.
  void ServeRawAccept(
      std::function<Result<kube::RawResponse>(const std::string& path, const std::string& accept)>
          f);
  // The configuration config() returns.
  void SetConfig(kube::ClientConfig config) { config_ = std::move(config); }
  // The options of every Delete so far, in order.
  std::vector<kube::DeleteOptions> delete_options() const;

  Result<kube::Unstructured> Get(const Context& ctx, const kube::GroupVersionResource& gvr,
                                 const std::string& ns, const std::string& name,
                                 const kube::GetOptions& opts = {},
                                 const std::string& subresource = "") override;
  Result<kube::UnstructuredList> List(const Context& ctx, const kube::GroupVersionResource& gvr,
                                      const std::string& ns,
                                      const kube::ListOptions& opts = {}) override;
  Result<std::string> ListPages(const Context& ctx, const kube::GroupVersionResource& gvr,
                                const std::string& ns, const kube::ListOptions& opts,
                                const kube::PageFunc& page) override;
  Result<std::unique_ptr<kube::WatchStream>> Watch(const Context& ctx,
                                                   const kube::GroupVersionResource& gvr,
                                                   const std::string& ns,
                                                   const kube::ListOptions& opts) override;
  Result<kube::Unstructured> Create(const Context& ctx, const kube::GroupVersionResource& gvr,
                                    const std::string& ns, const kube::Unstructured& obj,
                                    const kube::CreateOptions& opts = {}) override;
  Result<kube::Unstructured> Update(const Context& ctx, const kube::GroupVersionResource& gvr,
                                    const std::string& ns, const kube::Unstructured& obj,
                                    const kube::UpdateOptions& opts = {}) override;
  Result<kube::Unstructured> UpdateStatus(const Context& ctx, const kube::GroupVersionResource& gvr,
                                          const std::string& ns, const kube::Unstructured& obj,
                                          const kube::UpdateOptions& opts = {}) override;
  Result<kube::Unstructured> Patch(const Context& ctx, const kube::GroupVersionResource& gvr,
                                   const std::string& ns, const std::string& name,
                                   kube::PatchType type, std::string_view data,
                                   const kube::PatchOptions& opts = {},
                                   const std::string& subresource = "") override;
  Status Delete(const Context& ctx, const kube::GroupVersionResource& gvr, const std::string& ns,
                const std::string& name, const kube::DeleteOptions& opts = {}) override;
  Status DeleteCollection(const Context& ctx, const kube::GroupVersionResource& gvr,
                          const std::string& ns, const kube::DeleteOptions& opts,
                          const kube::ListOptions& list_opts) override;
  Result<kube::Unstructured> CreateSubresource(const Context& ctx,
                                               const kube::GroupVersionResource& gvr,
                                               const std::string& ns, const std::string& name,
                                               const std::string& subresource,
                                               const kube::Unstructured& body,
                                               const kube::CreateOptions& opts = {}) override;
  Result<std::string> GetRaw(const Context& ctx, const std::string& path) override;
  Result<kube::RawResponse> GetRawAccept(const Context& ctx, const std::string& path,
                                         const std::string& accept) override;
  const kube::ClientConfig& config() const override { return config_; }

  struct Event {
    int64_t rv;
    kube::GroupVersionResource gvr;
    kube::WatchEvent ev;
  };
  struct Resource {
    std::string kind;
    bool namespaced;
    std::map<std::string, kube::Unstructured> objects;
  };
  class Stream;

 private:
  Status Check(const std::string& verb, const kube::GroupVersionResource& gvr);
  Result<kube::Unstructured> Write(const std::string& verb, const kube::GroupVersionResource& gvr,
                                   const std::string& ns, kube::Unstructured obj, bool status);
  void EmitLocked(const kube::GroupVersionResource& gvr, const std::string& type,
                  const kube::Unstructured& obj);

  kube::ClientConfig config_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<kube::GroupVersionResource, Resource> resources_;
  std::vector<Event> history_;
  std::vector<std::string> writes_;
  std::map<std::pair<std::string, kube::GroupVersionResource>, Status> fail_next_;
  int64_t rv_ = 100;
  int uid_ = 0;
  std::atomic<int> list_calls_{0};
  std::function<Result<std::string>(const std::string&)> raw_;
  std::function<Result<kube::RawResponse>(const std::string&, const std::string&)> raw_accept_;
  std::vector<kube::DeleteOptions> delete_options_;
};

}  // namespace platform::kube::testing

#endif  // PLATFORM_KUBE_TESTING_FAKE_CLIENT_H_
