#ifndef PLATFORM_MANAGER_TESTING_CONFIGMAP_CACHE_H_
#define PLATFORM_MANAGER_TESTING_CONFIGMAP_CACHE_H_

// The set-up that the controller framework's tests share: ConfigMaps served
// by a fake API server and read through an informer cache.

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "platform/context/context.h"
#include "platform/context/testing/eventually.h"
#include "platform/kube/rest_mapper.h"
#include "platform/kube/testing/fake_client.h"
#include "platform/log/kv.h"
#include "platform/manager/cache.h"
#include "platform/manager/scheme.h"
#include "platform/manager/testing/configmaps.h"

namespace platform::manager::testing {

// A fake API server serving ConfigMaps, a mapper and scheme for them and an
// informer cache over it, with a context that TearDown cancels. StartCache
// runs the cache on its own thread; a fixture that runs more threads on
// ctx_ cancels and joins them before calling TearDown.
class ConfigMapCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = std::make_shared<kube::testing::FakeClient>();
    api_->Serve(kCMs, "ConfigMap", true);
    mapper_ = std::make_shared<kube::StaticRESTMapper>();
    mapper_->Add(kCM, "configmaps", true);
    scheme_ = std::make_shared<Scheme>();
    cache_ = std::make_shared<InformerCache>(api_, mapper_, scheme_, log_::KVLogger());
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  // Runs the cache until ctx_ is cancelled; with `wait_for_sync`, returns
  // once it has synced.
  void StartCache(bool wait_for_sync = true) {
    cache_thread_ = std::thread([this] { (void)cache_->Start(ctx_); });
    if (wait_for_sync) {
      ASSERT_TRUE(platform::testing::Eventually([&] { return cache_->WaitForCacheSync(ctx_); }));
    }
  }

  void TearDown() override {
    cancel_();
    if (cache_thread_.joinable()) cache_thread_.join();
  }

  std::shared_ptr<kube::testing::FakeClient> api_;
  std::shared_ptr<kube::StaticRESTMapper> mapper_;
  std::shared_ptr<Scheme> scheme_;
  std::shared_ptr<InformerCache> cache_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::thread cache_thread_;
};

}  // namespace platform::manager::testing

#endif  // PLATFORM_MANAGER_TESTING_CONFIGMAP_CACHE_H_
