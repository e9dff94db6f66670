#ifndef AGENT_CMD_AGENT_CLOSE_STACK_H_
#define AGENT_CMD_AGENT_CLOSE_STACK_H_

// The close functions of the sub-agents' wiring: they run in the reverse
// order of registration when the stack goes out of scope, on every return
// (unless dismissed, once the wiring has handed its closing to its caller).

#include <functional>
#include <utility>
#include <vector>

namespace agent::cmd::agent {

// Closes what a wiring step opened.
using CloseFunc = std::function<void()>;

class CloseStack {
 public:
  CloseStack() = default;
  CloseStack(const CloseStack&) = delete;
  CloseStack& operator=(const CloseStack&) = delete;
  ~CloseStack() {
    for (auto it = funcs_.rbegin(); it != funcs_.rend(); ++it) {
      if (*it) (*it)();
    }
  }
  // Registers `f` to run before everything registered earlier.
  void Push(CloseFunc f) { funcs_.push_back(std::move(f)); }
  // Forgets everything registered so far without running it: the step
  // succeeded and its caller now owns the closing.
  void Dismiss() { funcs_.clear(); }

 private:
  std::vector<CloseFunc> funcs_;
};

}  // namespace agent::cmd::agent

#endif  // AGENT_CMD_AGENT_CLOSE_STACK_H_
