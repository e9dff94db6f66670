// Dictionary functions. Dictionaries are shared and changed in place (set,
// unset, merge), so a dictionary is never allowed to hold itself.

#include "platform/template/funcs.h"

namespace platform::template_::internal_ {

namespace {

using P = Param;

// A map argument may be nil (a nil literal or a missing value): it reads as
// empty and cannot be written.
const std::map<std::string, Value>& Items(const Value& v) {
  static const auto* empty = new std::map<std::string, Value>();
  return v.kind() == Value::Kind::kMap ? v.map().items : *empty;
}

bool IsNilMap(const Value& v) { return v.kind() != Value::Kind::kMap || v.map().is_nil; }

Status NilMap() { return Status::Error("assignment to entry in nil map"); }

Status Store(Call& c, Map& m, const std::string& key, const Value& v) {
  if (m.is_nil) return NilMap();
  if (v.Holds(&m)) return Status::Error("cannot store a dictionary inside itself");
  auto [it, added] = m.items.insert_or_assign(key, v);
  (void)it;
  if (added) return c.ReserveList(1);
  return Status();
}

// Deep merge of `src` into `dst`, key by key, as the reference library's
// merge does. A nil source value goes in only with `overwrite`. A map merges
// into a map that is not empty (after the merge) and otherwise takes the
// key's place like any other value: with `overwrite` always, without it
// when the key is absent or its value empty (nil, false, zero, empty).
Status MergeInto(Call& c, Map& dst, const Map& src, bool overwrite, int depth) {
  if (depth > kMaxValueDepth) return Status::Error("values nested too deeply to merge");
  for (const auto& [k, sv] : src.items) {
    auto it = dst.items.find(k);
    bool present = it != dst.items.end();
    if (sv.is_nil()) {
      if (!overwrite) continue;
      Status st = Store(c, dst, k, Value::Nil());
      if (!st.ok()) return st;
      continue;
    }
    if (present && sv.kind() == Value::Kind::kMap && it->second.kind() == Value::Kind::kMap) {
      Value dv = it->second;
      if (!dv.map().is_nil && dv.map_ptr() != sv.map_ptr()) {
        Status st = MergeInto(c, dv.map(), sv.map(), overwrite, depth + 1);
        if (!st.ok()) return st;
      }
      if (dv.size() != 0) continue;
    }
    if (overwrite || !present || IsEmpty(it->second)) {
      Status st = Store(c, dst, k, sv);
      if (!st.ok()) return st;
    }
  }
  return Status();
}

void DefMerge(FuncMap& m, const std::string& name, bool overwrite) {
  auto f = [overwrite](Call& c) -> Result<Value> {
    Value dst = c.args[0];
    for (size_t i = 1; i < c.args.size(); ++i) {
      if (IsNilMap(c.args[i])) continue;
      // A nil destination becomes a new map once there is something to
      // merge into it.
      if (IsNilMap(dst)) dst = Value::NewMap();
      Status st = MergeInto(c, dst.map(), c.args[i].map(), overwrite, 0);
      if (!st.ok()) return st;
    }
    if (dst.kind() != Value::Kind::kMap) return Value::NilMap();
    return dst;
  };
  Def(m, name, {P::kMap, P::kMap}, f, true);
  std::string must = "must" + std::string(1, static_cast<char>(name[0] - 32)) + name.substr(1);
  Def(m, must, {P::kMap, P::kMap}, f, true);
}

}  // namespace

void AddDictFuncs(FuncMap& m) {
  Def(
      m, "dict", {P::kAny},
      [](Call& c) -> Result<Value> {
        Status st = c.ReserveList(c.args.size() / 2 + 1);
        if (!st.ok()) return st;
        std::map<std::string, Value> items;
        for (size_t i = 0; i < c.args.size(); i += 2) {
          std::string key = ToText(c.args[i]);
          items[key] = i + 1 < c.args.size() ? c.args[i + 1] : Value::String("");
        }
        return Value::NewMap(std::move(items));
      },
      true);
  Def(m, "get", {P::kMap, P::kString}, [](Call& c) -> Result<Value> {
    const auto& items = Items(c.args[0]);
    auto it = items.find(c.args[1].str());
    if (it == items.end()) return Value::String("");
    return it->second;
  });
  Def(m, "set", {P::kMap, P::kString, P::kAny}, [](Call& c) -> Result<Value> {
    if (IsNilMap(c.args[0])) return NilMap();
    Status st = Store(c, c.args[0].map(), c.args[1].str(), c.args[2]);
    if (!st.ok()) return st;
    return c.args[0];
  });
  Def(m, "unset", {P::kMap, P::kString}, [](Call& c) -> Result<Value> {
    if (IsNilMap(c.args[0])) return Value::NilMap();
    c.args[0].map().items.erase(c.args[1].str());
    return c.args[0];
  });
  Def(m, "hasKey", {P::kMap, P::kString}, [](Call& c) -> Result<Value> {
    return Value::Bool(Items(c.args[0]).count(c.args[1].str()) != 0);
  });
  Def(
      m, "pluck", {P::kString, P::kMap},
      [](Call& c) -> Result<Value> {
        std::vector<Value> out;
        for (size_t i = 1; i < c.args.size(); ++i) {
          const auto& items = Items(c.args[i]);
          auto it = items.find(c.args[0].str());
          if (it != items.end()) out.push_back(it->second);
        }
        Status st = c.ReserveList(out.size());
        if (!st.ok()) return st;
        return Value::NewList(std::move(out));
      },
      true);
  Def(
      m, "dig", {P::kAny},
      [](Call& c) -> Result<Value> {
        if (c.args.size() < 3) return Status::Error("dig needs at least three arguments");
        const Value& dict = c.args.back();
        const Value& def = c.args[c.args.size() - 2];
        if (dict.kind() != Value::Kind::kMap || dict.map().elem != ElemType::kAny) {
          return Status::Error("interface conversion: interface {} is " + dict.TypeName() +
                               ", not map[string]interface {}");
        }
        Value cur = dict;
        for (size_t i = 0; i + 2 < c.args.size(); ++i) {
          if (c.args[i].kind() != Value::Kind::kString) {
            return Status::Error("interface conversion: interface {} is " + c.args[i].TypeName() +
                                 ", not string");
          }
          if (cur.kind() != Value::Kind::kMap || cur.map().elem != ElemType::kAny) {
            return Status::Error("interface conversion: interface {} is " + cur.TypeName() +
                                 ", not map[string]interface {}");
          }
          const auto& items = cur.map().items;
          auto it = items.find(c.args[i].str());
          if (it == items.end()) return def;
          Value next = it->second;
          cur = next;
        }
        return cur;
      },
      true);
  DefMerge(m, "merge", false);
  DefMerge(m, "mergeOverwrite", true);
  Def(
      m, "keys", {P::kMap},
      [](Call& c) -> Result<Value> {
        std::vector<std::string> out;
        for (const auto& d : c.args) {
          for (const auto& [k, v] : Items(d)) out.push_back(k);
        }
        Status st = c.ReserveList(out.size());
        if (!st.ok()) return st;
        return StringList(std::move(out));
      },
      true);
  Def(m, "values", {P::kMap}, [](Call& c) -> Result<Value> {
    std::vector<Value> out;
    for (const auto& [k, v] : Items(c.args[0])) out.push_back(v);
    Status st = c.ReserveList(out.size());
    if (!st.ok()) return st;
    return Value::NewList(std::move(out));
  });
  Def(
      m, "pick", {P::kMap, P::kString},
      [](Call& c) -> Result<Value> {
        const auto& items = Items(c.args[0]);
        std::map<std::string, Value> out;
        for (size_t i = 1; i < c.args.size(); ++i) {
          auto it = items.find(c.args[i].str());
          if (it != items.end()) out[it->first] = it->second;
        }
        Status st = c.ReserveList(out.size());
        if (!st.ok()) return st;
        return Value::NewMap(std::move(out));
      },
      true);
  Def(
      m, "omit", {P::kMap, P::kString},
      [](Call& c) -> Result<Value> {
        std::map<std::string, Value> out = Items(c.args[0]);
        for (size_t i = 1; i < c.args.size(); ++i) out.erase(c.args[i].str());
        Status st = c.ReserveList(out.size());
        if (!st.ok()) return st;
        return Value::NewMap(std::move(out));
      },
      true);
}

}  // namespace platform::template_::internal_
