#include "platform/kube/transfer.h"

namespace platform::kube {

std::atomic<int64_t> g_unread{0};
std::atomic<int64_t> g_held{0};

std::string MiB(size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

void FinishTransfer(Transfer* t, Status err) {
  std::lock_guard<std::mutex> l(t->mu);
  if (t->done) return;
  t->done = true;
  // Its caller gave up (a deadline is a failure to answer in time).
  t->cancelled = err.Is(Canceled());
  t->error = std::move(err);
  t->head = true;
  t->RecordOnce();
  t->cv.notify_all();
  t->NotifyHead();
  t->NotifyReader();
}

}  // namespace platform::kube
