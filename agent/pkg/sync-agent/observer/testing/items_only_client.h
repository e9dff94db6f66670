/*
 * A fake client that hands out listed objects only through ListItems, while both ways of taking a
 * whole page fail at once. A test that receives objects through it therefore shows that the code
 * under test lists item by item.
 */
#ifndef AGENT_PKG_SYNC_AGENT_OBSERVER_TESTING_ITEMS_ONLY_CLIENT_H_
#define AGENT_PKG_SYNC_AGENT_OBSERVER_TESTING_ITEMS_ONLY_CLIENT_H_

#include <string>

#include "platform/kube/testing/fake_client.h"

namespace agent::pkg::sync_agent::observer::testing {

// Serves lists only item by item: a page taken whole fails, as one too
// large to hold would.
class ItemsOnlyClient : public platform::kube::testing::FakeClient {
 public:
  platform::Result<platform::kube::UnstructuredList> List(
      const platform::Context&, const platform::kube::GroupVersionResource&, const std::string&,
      const platform::kube::ListOptions&) override {
    return platform::Status::Error("a page taken whole");
  }
  platform::Result<std::string> ListPages(const platform::Context&,
                                          const platform::kube::GroupVersionResource&,
                                          const std::string&, const platform::kube::ListOptions&,
                                          const platform::kube::PageFunc&) override {
    return platform::Status::Error("a page taken whole");
  }
  platform::Result<std::string> ListItems(const platform::Context& ctx,
                                          const platform::kube::GroupVersionResource& gvr,
                                          const std::string& ns,
                                          const platform::kube::ListOptions& opts,
                                          const platform::kube::ItemFunc& item) override {
    // The qualified name matters: a plain List would call the override above and fail.
    auto page = FakeClient::List(ctx, gvr, ns, opts);
    if (!page.ok()) return page.status();
    for (auto& i : page->items) {
      // The first item the callback refuses ends the listing with its status, and the items after
      // it are not offered.
      if (platform::Status s = item(i); !s.ok()) return s;
    }
    // The version is returned only once every item of the page was taken.
    return page->resource_version;
  }
};

}  // namespace agent::pkg::sync_agent::observer::testing

#endif  // AGENT_PKG_SYNC_AGENT_OBSERVER_TESTING_ITEMS_ONLY_CLIENT_H_
