#include "platform/template/value.h"

#include <cmath>
#include <set>
#include <utility>

namespace platform::template_ {

namespace {

const char* ElemName(ElemType e) {
  switch (e) {
    case ElemType::kString:
      return "string";
    case ElemType::kInt:
      return "int";
    case ElemType::kList:
      return "[]interface {}";
    case ElemType::kAny:
      break;
  }
  return "interface {}";
}

}  // namespace

bool Object::Method(std::string_view, std::vector<std::string>&) const { return false; }

std::vector<std::pair<std::string, Value>> Object::StructFields() const { return {}; }

Result<Value> Object::CallMethod(std::string_view name, const std::vector<Value>&) const {
  return Status::Error("no method " + std::string(name));
}

Value Value::Nil() { return Make(Kind::kNil); }

Value Value::Bool(bool b) {
  Value v = Make(Kind::kBool);
  v.b_ = b;
  return v;
}

Value Value::Int(int64_t i) { return MakeInt(Kind::kInt, i); }

Value Value::Int64(int64_t i) { return MakeInt(Kind::kInt64, i); }

Value Value::Uint64(uint64_t u) { return MakeInt(Kind::kUint64, static_cast<int64_t>(u)); }

Value Value::Byte(uint8_t b) {
  Value v = MakeInt(Kind::kUint64, b);
  v.byte_ = true;
  return v;
}

Value Value::Make(Kind k) {
  Value v;
  v.kind_ = k;
  return v;
}

Value Value::MakeInt(Kind k, int64_t i) {
  Value v = Make(k);
  v.i_ = i;
  return v;
}

Value Value::Float(double f) {
  Value v;
  v.kind_ = Kind::kFloat64;
  v.f_ = f;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.s_ = std::make_shared<const std::string>(std::move(s));
  return v;
}

Value Value::FromList(std::shared_ptr<const List> l) {
  Value v;
  v.kind_ = Kind::kList;
  v.list_ = std::move(l);
  return v;
}

Value Value::FromMap(std::shared_ptr<Map> m) {
  Value v;
  v.kind_ = Kind::kMap;
  v.map_ = std::move(m);
  return v;
}

Value Value::FromObject(std::shared_ptr<const Object> o) {
  Value v;
  v.kind_ = Kind::kObject;
  v.obj_ = std::move(o);
  return v;
}

Value Value::NewList(std::vector<Value> items, ElemType elem) {
  auto l = std::make_shared<List>();
  l->elem = elem;
  l->items = std::move(items);
  return FromList(std::move(l));
}

Value Value::NewMap(std::map<std::string, Value> items, ElemType elem) {
  auto m = std::make_shared<Map>();
  m->elem = elem;
  m->items = std::move(items);
  return FromMap(std::move(m));
}

Value Value::NilList(ElemType elem) {
  auto l = std::make_shared<List>();
  l->elem = elem;
  l->is_nil = true;
  return FromList(std::move(l));
}

Value Value::NilMap() {
  auto m = std::make_shared<Map>();
  m->is_nil = true;
  return FromMap(std::move(m));
}

Value Value::FromJSON(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Nil();
    case nlohmann::json::value_t::boolean:
      return Bool(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Int64(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Int64(static_cast<int64_t>(u));
      return Float(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float:
      return Float(j.get<double>());
    case nlohmann::json::value_t::string:
      return String(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      std::vector<Value> items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(FromJSON(e));
      return NewList(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      std::map<std::string, Value> items;
      for (const auto& [k, e] : j.items()) items.emplace_hint(items.end(), k, FromJSON(e));
      return NewMap(std::move(items));
    }
    default:
      break;
  }
  return Nil();
}

const std::string& Value::str() const {
  static const std::string kEmpty;
  return s_ ? *s_ : kEmpty;
}

size_t Value::size() const {
  switch (kind_) {
    case Kind::kString:
      return str().size();
    case Kind::kList:
      return list_->items.size();
    case Kind::kMap:
      return map_->items.size();
    default:
      return 0;
  }
}

bool Value::Truth() const {
  switch (kind_) {
    case Kind::kInvalid:
    case Kind::kNil:
      return false;
    case Kind::kBool:
      return b_;
    case Kind::kInt:
    case Kind::kInt64:
    case Kind::kUint64:
      return i_ != 0;
    case Kind::kFloat64:
      return f_ != 0;
    case Kind::kString:
    case Kind::kList:
    case Kind::kMap:
      return size() != 0;
    case Kind::kObject:
      return true;
  }
  return false;
}

std::string Value::TypeName() const {
  switch (kind_) {
    case Kind::kInvalid:
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kInt64:
      return "int64";
    case Kind::kUint64:
      return byte_ ? "uint8" : "uint64";
    case Kind::kFloat64:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return std::string("[]") + ElemName(list_->elem);
    case Kind::kMap:
      return std::string("map[string]") + ElemName(map_->elem);
    case Kind::kObject:
      return obj_->TypeName();
  }
  return "";
}

std::string Value::KindName() const {
  switch (kind_) {
    case Kind::kInvalid:
    case Kind::kNil:
      return "invalid";
    case Kind::kList:
      return "slice";
    case Kind::kMap:
      return "map";
    case Kind::kObject:
      return obj_->KindName();
    default:
      return TypeName();
  }
}

bool Value::Holds(const Map* m) const {
  std::set<const void*> seen;
  std::vector<const Value*> todo = {this};
  while (!todo.empty()) {
    const Value* v = todo.back();
    todo.pop_back();
    if (v->kind_ == Kind::kMap) {
      if (v->map_.get() == m) return true;
      if (!seen.insert(v->map_.get()).second) continue;
      for (const auto& [k, e] : v->map_->items) todo.push_back(&e);
    } else if (v->kind_ == Kind::kList) {
      if (!seen.insert(v->list_.get()).second) continue;
      for (const auto& e : v->list_->items) todo.push_back(&e);
    }
  }
  return false;
}

namespace {

// Containers whose last owner went away while another container was being
// freed; freeing them here, one at a time, keeps the stack flat.
thread_local std::vector<Value>* graveyard = nullptr;

template <typename Range, typename Get>
void Bury(Range& items, Get get) {
  auto is_container = [](const Value& v) {
    return v.kind() == Value::Kind::kList || v.kind() == Value::Kind::kMap;
  };
  if (graveyard != nullptr) {
    for (auto& it : items) {
      if (is_container(get(it))) graveyard->push_back(std::move(get(it)));
    }
    return;
  }
  std::vector<Value> grave;
  graveyard = &grave;
  for (auto& it : items) {
    if (is_container(get(it))) grave.push_back(std::move(get(it)));
  }
  while (!grave.empty()) {
    Value v = std::move(grave.back());
    grave.pop_back();
  }
  graveyard = nullptr;
}

}  // namespace

List::~List() {
  Bury(items, [](Value& v) -> Value& { return v; });
}

Map::~Map() {
  Bury(items, [](std::pair<const std::string, Value>& e) -> Value& { return e.second; });
}

}  // namespace platform::template_
