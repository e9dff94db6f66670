// List functions and the integer sequences (until, untilStep, seq).

#include "platform/template/funcs.h"

namespace platform::template_::internal_ {

namespace {

using P = Param;

Status NotAList(const char* what, const Value& v) {
  return Status::Error(std::string("Cannot ") + what + " on type " + v.KindName());
}

// A new []interface {} list, accounted for.
Result<Value> NewList(Call& c, std::vector<Value> items, ElemType elem = ElemType::kAny) {
  Status st = c.ReserveList(items.size());
  if (!st.ok()) return st;
  return Value::NewList(std::move(items), elem);
}

// Registers `name` and its must- form; both fail on a value that is not a
// list (the error is the same either way).
void DefList(FuncMap& m, const std::string& name, std::vector<Param> params, FuncImpl f,
             bool variadic = false) {
  Def(m, name, params, f, variadic);
  std::string must = "must" + std::string(1, static_cast<char>(name[0] - 32)) + name.substr(1);
  Def(m, must, params, f, variadic);
}

Result<bool> Contains(const std::vector<Value>& items, const Value& v, size_t& steps) {
  for (const auto& e : items) {
    Result<bool> r = DeepEqual(e, v, steps);
    if (!r.ok() || *r) return r;
  }
  return false;
}

// The integers from start towards stop by step, as untilStep gives them.
Result<std::vector<int64_t>> Steps(Call& c, int64_t start, int64_t stop, int64_t step) {
  std::vector<int64_t> out;
  if ((stop < start && step >= 0) || (stop >= start && step <= 0)) return out;
  // The count is computed first so that a long sequence fails before it
  // is built.
  __int128 span =
      stop < start ? static_cast<__int128>(start) - stop : static_cast<__int128>(stop) - start;
  __int128 st = step < 0 ? -static_cast<__int128>(step) : step;
  __int128 n = (span + st - 1) / st;
  __int128 after = static_cast<__int128>(start) + n * step;
  if (after > INT64_MAX || after < INT64_MIN) {
    // The step after the last passes the int64 range and wraps round, so
    // the loop goes on from the far end, as Go's does: follow it as far as
    // the list may grow.
    uint64_t v = static_cast<uint64_t>(start);
    auto before_stop = [&] {
      return stop < start ? static_cast<int64_t>(v) > stop : static_cast<int64_t>(v) < stop;
    };
    for (; before_stop(); v += static_cast<uint64_t>(step)) {
      if (out.size() >= c.limits().max_list_length) {
        return c.ReserveList(c.limits().max_list_length + 1);
      }
      out.push_back(static_cast<int64_t>(v));
    }
    Status s = c.ReserveList(out.size());
    if (!s.ok()) return s;
    return out;
  }
  if (n > static_cast<__int128>(c.limits().max_list_length)) {
    return c.ReserveList(n > static_cast<__int128>(SIZE_MAX) ? SIZE_MAX : static_cast<size_t>(n));
  }
  Status s = c.ReserveList(static_cast<size_t>(n));
  if (!s.ok()) return s;
  out.reserve(static_cast<size_t>(n));
  __int128 v = start;
  for (__int128 k = 0; k < n; ++k, v += step) out.push_back(static_cast<int64_t>(v));
  return out;
}

Value IntList(const std::vector<int64_t>& v) {
  std::vector<Value> items;
  items.reserve(v.size());
  for (int64_t i : v) items.push_back(Value::Int(i));
  return Value::NewList(std::move(items), ElemType::kInt);
}

}  // namespace

void AddListFuncs(FuncMap& m) {
  for (const char* name : {"list", "tuple"}) {
    Def(
        m, name, {P::kAny}, [](Call& c) { return NewList(c, c.args); }, true);
  }
  DefList(m, "first", {P::kAny}, [](Call& c) -> Result<Value> {
    const Value& l = c.args[0];
    if (l.kind() != Value::Kind::kList) return NotAList("find first", l);
    if (l.list().items.empty()) return Value::Nil();
    return l.list().items.front();
  });
  DefList(m, "last", {P::kAny}, [](Call& c) -> Result<Value> {
    const Value& l = c.args[0];
    if (l.kind() != Value::Kind::kList) return NotAList("find last", l);
    if (l.list().items.empty()) return Value::Nil();
    return l.list().items.back();
  });
  DefList(m, "rest", {P::kAny}, [](Call& c) -> Result<Value> {
    const Value& l = c.args[0];
    if (l.kind() != Value::Kind::kList) return NotAList("find rest", l);
    const auto& items = l.list().items;
    if (items.empty()) return Value::NilList();
    return NewList(c, std::vector<Value>(items.begin() + 1, items.end()));
  });
  DefList(m, "initial", {P::kAny}, [](Call& c) -> Result<Value> {
    const Value& l = c.args[0];
    if (l.kind() != Value::Kind::kList) return NotAList("find initial", l);
    const auto& items = l.list().items;
    if (items.empty()) return Value::NilList();
    return NewList(c, std::vector<Value>(items.begin(), items.end() - 1));
  });
  auto push = [](Call& c) -> Result<Value> {
    const Value& l = c.args[0];
    if (l.kind() != Value::Kind::kList) return NotAList("push", l);
    std::vector<Value> items = l.list().items;
    items.push_back(c.args[1]);
    return NewList(c, std::move(items));
  };
  DefList(m, "append", {P::kAny, P::kAny}, push);
  DefList(m, "push", {P::kAny, P::kAny}, push);
  DefList(m, "prepend", {P::kAny, P::kAny}, [](Call& c) -> Result<Value> {
    const Value& l = c.args[0];
    if (l.kind() != Value::Kind::kList) return NotAList("prepend", l);
    std::vector<Value> items;
    items.reserve(l.list().items.size() + 1);
    items.push_back(c.args[1]);
    items.insert(items.end(), l.list().items.begin(), l.list().items.end());
    return NewList(c, std::move(items));
  });
  Def(
      m, "concat", {P::kAny},
      [](Call& c) -> Result<Value> {
        size_t total = 0;
        for (const auto& l : c.args) {
          if (l.kind() != Value::Kind::kList) {
            return Status::Error("Cannot concat type " + l.KindName() + " as list");
          }
          total += l.list().items.size();
        }
        Status st = c.ReserveList(total);
        if (!st.ok()) return st;
        // Nothing to join gives a nil list, as appending to none does.
        if (total == 0) return Value::NilList();
        std::vector<Value> items;
        items.reserve(total);
        for (const auto& l : c.args) {
          items.insert(items.end(), l.list().items.begin(), l.list().items.end());
        }
        return Value::NewList(std::move(items));
      },
      true);
  DefList(m, "reverse", {P::kAny}, [](Call& c) -> Result<Value> {
    const Value& l = c.args[0];
    if (l.kind() != Value::Kind::kList) return NotAList("find reverse", l);
    return NewList(c, std::vector<Value>(l.list().items.rbegin(), l.list().items.rend()));
  });
  DefList(m, "uniq", {P::kAny}, [](Call& c) -> Result<Value> {
    const Value& l = c.args[0];
    if (l.kind() != Value::Kind::kList) return NotAList("find uniq", l);
    std::vector<Value> items;
    size_t steps = 0;
    for (const auto& e : l.list().items) {
      Result<bool> seen = Contains(items, e, steps);
      if (!seen.ok()) return seen.status();
      if (!*seen) items.push_back(e);
    }
    return NewList(c, std::move(items));
  });
  DefList(
      m, "without", {P::kAny, P::kAny},
      [](Call& c) -> Result<Value> {
        const Value& l = c.args[0];
        if (l.kind() != Value::Kind::kList) return NotAList("find without", l);
        std::vector<Value> omit(c.args.begin() + 1, c.args.end());
        std::vector<Value> items;
        size_t steps = 0;
        for (const auto& e : l.list().items) {
          Result<bool> drop = Contains(omit, e, steps);
          if (!drop.ok()) return drop.status();
          if (!*drop) items.push_back(e);
        }
        return NewList(c, std::move(items));
      },
      true);
  DefList(m, "has", {P::kAny, P::kAny}, [](Call& c) -> Result<Value> {
    const Value& l = c.args[1];
    if (l.is_nil()) return Value::Bool(false);
    if (l.kind() != Value::Kind::kList) return NotAList("find has", l);
    size_t steps = 0;
    Result<bool> r = Contains(l.list().items, c.args[0], steps);
    if (!r.ok()) return r.status();
    return Value::Bool(*r);
  });
  DefList(m, "compact", {P::kAny}, [](Call& c) -> Result<Value> {
    const Value& l = c.args[0];
    if (l.kind() != Value::Kind::kList) return NotAList("compact", l);
    std::vector<Value> items;
    for (const auto& e : l.list().items) {
      if (!IsEmpty(e)) items.push_back(e);
    }
    return NewList(c, std::move(items));
  });
  DefList(m, "chunk", {P::kInt, P::kAny}, [](Call& c) -> Result<Value> {
    int64_t size = c.args[0].int_value();
    const Value& l = c.args[1];
    if (l.kind() != Value::Kind::kList) return Status::Error("Cannot chunk type " + l.KindName());
    if (size < 1) return Status::Error("chunk size must be positive");
    const auto& items = l.list().items;
    std::vector<Value> chunks;
    for (size_t i = 0; i < items.size(); i += size) {
      size_t end = std::min(items.size(), i + static_cast<size_t>(size));
      chunks.push_back(Value::NewList(std::vector<Value>(items.begin() + i, items.begin() + end)));
    }
    Status st = c.ReserveList(items.size());
    if (!st.ok()) return st;
    return NewList(c, std::move(chunks), ElemType::kList);
  });
  // The library's slice, which replaces the language's own: lists only,
  // indices read leniently, indices after the second ignored, an empty list
  // gives nil. Unlike the library it never reads past a list's length.
  DefList(
      m, "slice", {P::kAny, P::kAny},
      [](Call& c) -> Result<Value> {
        const Value& l = c.args[0];
        if (l.is_nil()) {
          // The library fails on the missing type of nil.
          return Status::Error("runtime error: invalid memory address or nil pointer dereference");
        }
        if (l.kind() != Value::Kind::kList) {
          return Status::Error("list should be type of slice or array but " + l.KindName());
        }
        const auto& items = l.list().items;
        if (items.empty()) return Value::Nil();
        int64_t start = c.args.size() > 1 ? ToInt64(c.args[1]) : 0;
        int64_t end = c.args.size() > 2 ? ToInt64(c.args[2]) : static_cast<int64_t>(items.size());
        if (start < 0 || end < start || end > static_cast<int64_t>(items.size())) {
          return Status::Error("reflect.Value.Slice: slice index out of bounds");
        }
        return NewList(c, std::vector<Value>(items.begin() + start, items.begin() + end),
                       l.list().elem);
      },
      true);
  Def(m, "until", {P::kInt}, [](Call& c) -> Result<Value> {
    int64_t n = c.args[0].int_value();
    auto r = Steps(c, 0, n, n < 0 ? -1 : 1);
    if (!r.ok()) return r.status();
    return IntList(*r);
  });
  Def(m, "untilStep", {P::kInt, P::kInt, P::kInt}, [](Call& c) -> Result<Value> {
    auto r = Steps(c, c.args[0].int_value(), c.args[1].int_value(), c.args[2].int_value());
    if (!r.ok()) return r.status();
    return IntList(*r);
  });
  Def(
      m, "seq", {P::kInt},
      [](Call& c) -> Result<Value> {
        int64_t start = 1, end = 0, step = 1;
        switch (c.args.size()) {
          case 1:
            end = c.args[0].int_value();
            if (end < start) step = -1;
            break;
          case 2:
            start = c.args[0].int_value();
            end = c.args[1].int_value();
            if (end < start) step = -1;
            break;
          case 3:
            start = c.args[0].int_value();
            step = c.args[1].int_value();
            end = c.args[2].int_value();
            if (end < start && step > 0) return Value::String("");
            break;
          default:
            return Value::String("");
        }
        int64_t dir = end < start ? -1 : 1;
        // The bound past the end wraps round at the int64 limits, as Go's
        // does (so a sequence to the largest int64 is empty).
        auto r = Steps(c, start, static_cast<int64_t>(static_cast<uint64_t>(end) + dir), step);
        if (!r.ok()) return r.status();
        std::string out;
        for (size_t i = 0; i < r->size(); ++i) {
          if (i > 0) out += ' ';
          out += std::to_string((*r)[i]);
        }
        Status st = c.Reserve(out.size());
        if (!st.ok()) return st;
        return Value::String(std::move(out));
      },
      true);
}

}  // namespace platform::template_::internal_
