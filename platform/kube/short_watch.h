#ifndef PLATFORM_KUBE_SHORT_WATCH_H_
#define PLATFORM_KUBE_SHORT_WATCH_H_

// The one rule for a short watch: one its server ended so soon that opening
// the next at once could hammer the server, so the loop waits before it.
// Each watch loop sets its own bounds: the list-and-watch loop (ends sooner
// than its `short_watch` having delivered nothing: a second for the
// manager's informers and the observers, any length for the updater's
// watcher, which runs on it) and the control-plane informer (ends within
// ten seconds, whatever it delivered).

#include <chrono>

namespace platform::kube {

// One watch loop's bounds of the rule.
struct ShortWatch {
  // A watch that ended sooner than this after it opened is short ...
  std::chrono::steady_clock::duration within = std::chrono::seconds(1);
  // ... unless it delivered an event, when this is set.
  bool unless_delivered = true;

  // Whether a watch that ended by itself after `lasted`, having delivered
  // an event or not, is short.
  bool Of(std::chrono::steady_clock::duration lasted, bool delivered) const {
    return lasted < within && !(unless_delivered && delivered);
  }
};

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_SHORT_WATCH_H_
