#ifndef INFORMER_PKG_CACHE_TESTING_FAKE_LISTER_WATCHER_H_
#define INFORMER_PKG_CACHE_TESTING_FAKE_LISTER_WATCHER_H_

// A lister-watcher the tests drive: listings are queued answers, watches are
// channels the test sends events on.

#include <deque>
#include <mutex>

#include "informer/pkg/cache/handler.h"
#include "informer/pkg/cache/lister_watcher.h"
#include "informer/pkg/internal/testing/test_object.h"

namespace informer::pkg::cache::testing {

class FakeListerWatcher : public ListerWatcher {
 public:
  // The answer of every later List (until changed).
  void SetList(std::vector<ObjectPtr> items) {
    std::lock_guard l(mu_);
    list_ = std::move(items);
  }
  void FailWatch(platform::Status err) {
    std::lock_guard l(mu_);
    watch_err_ = std::move(err);
  }
  void FailList(platform::Status err) {
    std::lock_guard l(mu_);
    list_err_ = std::move(err);
  }
  // Closes each new watch right after it opened.
  void CloseWatchesAtOnce(bool v) {
    std::lock_guard l(mu_);
    close_at_once_ = v;
  }

  // While held, a List takes its answer, then waits until released (or
  // its stop signal ends) before it returns: a slow listing.
  void HoldLists(bool hold) {
    std::lock_guard l(mu_);
    hold_lists_ = hold;
    cv_.notify_all();
  }
  // Waits until `n` listings have taken their answer while held.
  bool WaitHeldLists(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return held_lists_ >= n; });
  }

  platform::Result<std::shared_ptr<cache::List>> List(const ListOptions& opts) override {
    std::unique_lock l(mu_);
    ++lists_;
    cv_.notify_all();
    if (!list_err_.ok()) return list_err_;
    auto answer = std::make_shared<cache::List>(
        platform::kube::GroupVersionKind{"test.example", "v1", "ThingList"}, list_);
    if (hold_lists_) {
      ++held_lists_;
      cv_.notify_all();
      while (hold_lists_ && !opts.stop_ch.Done()) cv_.wait_for(l, std::chrono::milliseconds(5));
    }
    return answer;
  }

  platform::Result<std::shared_ptr<cache::Watch>> Watch(const ListOptions& opts) override {
    std::lock_guard l(mu_);
    ++watches_;
    cv_.notify_all();
    if (!watch_err_.ok()) return watch_err_;
    auto w = std::make_shared<ChannelWatch>(1000);
    if (close_at_once_) w->Stop();
    current_ = w;
    stops_.push_back(opts.stop_ch);
    return std::shared_ptr<cache::Watch>(w);
  }

  // Sends on the current watch; false when there is none or it is closed.
  bool Send(std::string type, ObjectPtr obj) {
    std::shared_ptr<ChannelWatch> w;
    {
      std::lock_guard l(mu_);
      w = current_;
    }
    return w && w->ResultChan().Send(WatchEvent{std::move(type), std::move(obj), {}});
  }
  // Ends the current watch stream from the server side.
  void CloseWatch() {
    std::lock_guard l(mu_);
    if (current_) current_->Stop();
  }

  int lists() {
    std::lock_guard l(mu_);
    return lists_;
  }
  int watches() {
    std::lock_guard l(mu_);
    return watches_;
  }
  // Waits until at least `n` watches were opened.
  bool WaitWatches(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return watches_ >= n; });
  }
  bool WaitLists(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return lists_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ObjectPtr> list_;
  platform::Status list_err_, watch_err_;
  bool close_at_once_ = false;
  bool hold_lists_ = false;
  int held_lists_ = 0;
  std::shared_ptr<ChannelWatch> current_;
  std::vector<platform::Context> stops_;
  int lists_ = 0, watches_ = 0;
};

// Records every notification as text ("add a=1", "update a=1>2", "delete a").
class RecordingHandler : public ResourceEventHandler {
 public:
  void OnAdd(const ObjectPtr& obj, bool initial) override {
    Record("add " + Name(obj) + "=" + internal::testing::ValueOf(obj) +
           (initial ? " initial" : ""));
  }
  void OnUpdate(const ObjectPtr& o, const ObjectPtr& n) override {
    Record("update " + Name(n) + "=" + internal::testing::ValueOf(o) + ">" +
           internal::testing::ValueOf(n));
  }
  void OnDelete(const ObjectPtr& obj) override { Record("delete " + Name(obj)); }

  std::vector<std::string> events() {
    std::lock_guard l(mu_);
    return events_;
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return events_.size() >= n; });
  }

 private:
  static std::string Name(const ObjectPtr& obj) { return obj ? obj->GetName() : "<nil>"; }
  void Record(std::string e) {
    std::lock_guard l(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

}  // namespace informer::pkg::cache::testing

#endif  // INFORMER_PKG_CACHE_TESTING_FAKE_LISTER_WATCHER_H_
