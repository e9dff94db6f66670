/*
 * Joins the two ways to write a runnable, so that both can be called through Start or Run: a plain
 * runnable's Run calls its blocking Start, and a task runnable's Start drives its Run to the end.
 * Each class leaves the other half pure virtual, so the two defaults can't end up calling each
 * other.
 */
#include "platform/manager/runnable.h"

#include <utility>

#include "platform/thread/name.h"

namespace platform::manager {

thread::Task<Status> Runnable::Run(const Context& ctx) {
  // A pool thread may still carry the name of earlier work, so it is renamed before Start takes it
  // over.
  thread::SetThreadName(Name().empty() ? "runnable" : Name());
  co_return Start(ctx);
}

Status TaskRunnable::Start(const Context& ctx) { return thread::RunInline(Run(ctx)); }

std::shared_ptr<Runnable> RunnableFunc(RunFunc f, bool need_leader_election) {
  class Impl : public Runnable {
   public:
    Impl(RunFunc f, bool leader) : f_(std::move(f)), leader_(leader) {}
    Status Start(const Context& ctx) override { return f_(ctx); }
    bool NeedLeaderElection() const override { return leader_; }

   private:
    RunFunc f_;
    bool leader_;
  };
  return std::make_shared<Impl>(std::move(f), need_leader_election);
}

std::shared_ptr<Runnable> TaskRunnableFunc(TaskFunc f, bool need_leader_election) {
  class Impl : public TaskRunnable {
   public:
    Impl(TaskFunc f, bool leader) : f_(std::move(f)), leader_(leader) {}
    thread::Task<Status> Run(const Context& ctx) override { return f_(ctx); }
    bool NeedLeaderElection() const override { return leader_; }

   private:
    TaskFunc f_;
    bool leader_;
  };
  return std::make_shared<Impl>(std::move(f), need_leader_election);
}

}  // namespace platform::manager
