#include "platform/manager/predicate.h"

namespace platform::manager {

Predicate NewPredicateFuncs(std::function<bool(const kube::Object&)> f) {
  Predicate p;
  p.create = [f](const CreateEvent& e) { return e.object && f(*e.object); };
  p.update = [f](const UpdateEvent& e) { return e.object_new && f(*e.object_new); };
  p.delete_ = [f](const DeleteEvent& e) { return e.object && f(*e.object); };
  p.generic = [f](const GenericEvent& e) { return e.object && f(*e.object); };
  return p;
}

namespace {
Predicate OnUpdate(std::function<bool(const kube::Object&, const kube::Object&)> changed) {
  Predicate p;
  p.update = [changed](const UpdateEvent& e) {
    if (!e.object_old || !e.object_new) return false;
    return changed(*e.object_old, *e.object_new);
  };
  return p;
}
}  // namespace

Predicate GenerationChangedPredicate() {
  return OnUpdate([](const kube::Object& a, const kube::Object& b) {
    return a.GetGeneration() != b.GetGeneration();
  });
}

Predicate LabelChangedPredicate() {
  return OnUpdate(
      [](const kube::Object& a, const kube::Object& b) { return a.GetLabels() != b.GetLabels(); });
}

Predicate AnnotationChangedPredicate() {
  return OnUpdate([](const kube::Object& a, const kube::Object& b) {
    return a.GetAnnotations() != b.GetAnnotations();
  });
}

Predicate ResourceVersionChangedPredicate() {
  return OnUpdate([](const kube::Object& a, const kube::Object& b) {
    return a.GetResourceVersion() != b.GetResourceVersion();
  });
}

Predicate Or(std::vector<Predicate> ps) {
  Predicate p;
  p.create = [ps](const CreateEvent& e) {
    for (const auto& q : ps) {
      if (!q.create || q.create(e)) return true;
    }
    return false;
  };
  p.update = [ps](const UpdateEvent& e) {
    for (const auto& q : ps) {
      if (!q.update || q.update(e)) return true;
    }
    return false;
  };
  p.delete_ = [ps](const DeleteEvent& e) {
    for (const auto& q : ps) {
      if (!q.delete_ || q.delete_(e)) return true;
    }
    return false;
  };
  p.generic = [ps](const GenericEvent& e) {
    for (const auto& q : ps) {
      if (!q.generic || q.generic(e)) return true;
    }
    return false;
  };
  return p;
}

bool PassesAll(const std::vector<Predicate>& ps, const CreateEvent& e) {
  for (const auto& p : ps) {
    if (p.create && !p.create(e)) return false;
  }
  return true;
}
bool PassesAll(const std::vector<Predicate>& ps, const UpdateEvent& e) {
  for (const auto& p : ps) {
    if (p.update && !p.update(e)) return false;
  }
  return true;
}
bool PassesAll(const std::vector<Predicate>& ps, const DeleteEvent& e) {
  for (const auto& p : ps) {
    if (p.delete_ && !p.delete_(e)) return false;
  }
  return true;
}
bool PassesAll(const std::vector<Predicate>& ps, const GenericEvent& e) {
  for (const auto& p : ps) {
    if (p.generic && !p.generic(e)) return false;
  }
  return true;
}

}  // namespace platform::manager
