#ifndef PLATFORM_MANAGER_PREDICATE_H_
#define PLATFORM_MANAGER_PREDICATE_H_

// Filters on events before they reach a controller's queue.

#include <functional>
#include <vector>

#include "platform/manager/event.h"

namespace platform::manager {

// Each function decides whether its kind of event passes; an empty one lets
// every event of that kind through.
struct Predicate {
  std::function<bool(const CreateEvent&)> create;
  std::function<bool(const UpdateEvent&)> update;
  std::function<bool(const DeleteEvent&)> delete_;
  std::function<bool(const GenericEvent&)> generic;
};

// A predicate with the same test for every kind of event, on the event's
// (new) object.
Predicate NewPredicateFuncs(std::function<bool(const kube::Object&)> f);
// Updates pass only when metadata.generation changed.
Predicate GenerationChangedPredicate();
// Updates pass only when the labels changed.
Predicate LabelChangedPredicate();
// Updates pass only when the annotations changed.
Predicate AnnotationChangedPredicate();
// Updates pass only when the resource version changed (not on resyncs).
Predicate ResourceVersionChangedPredicate();
// Passes when any of `ps` passes.
Predicate Or(std::vector<Predicate> ps);

bool PassesAll(const std::vector<Predicate>& ps, const CreateEvent& e);
bool PassesAll(const std::vector<Predicate>& ps, const UpdateEvent& e);
bool PassesAll(const std::vector<Predicate>& ps, const DeleteEvent& e);
bool PassesAll(const std::vector<Predicate>& ps, const GenericEvent& e);

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_PREDICATE_H_
