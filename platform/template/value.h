#ifndef PLATFORM_TEMPLATE_VALUE_H_
#define PLATFORM_TEMPLATE_VALUE_H_

// The values a template computes with. They model the dynamic types a
// template sees in the reference language: JSON integers are int64 and other
// numbers float64, integer literals are int, maps range in key order. Lists
// and maps are shared by pointer so that passing them around costs nothing;
// maps are mutable (the dictionary functions change them in place, as the
// reference library does), lists are never changed once built.

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/status/status.h"

namespace platform::template_ {

class Value;

// The element type of a list or map; it only shows in type names.
enum class ElemType { kAny, kString, kInt, kList };

// A list of values ([]interface {} unless built as []string or []int).
struct List {
  List() = default;
  List(const List&) = default;
  List& operator=(const List&) = default;
  List(List&&) = default;
  List& operator=(List&&) = default;
  // Frees nested values without recursion, however deep they are.
  ~List();
  ElemType elem = ElemType::kAny;
  // A nil slice: prints as an empty list, encodes as JSON null.
  bool is_nil = false;
  std::vector<Value> items;
};

// A map keyed by text, iterated in key order.
struct Map {
  Map() = default;
  Map(const Map&) = default;
  Map& operator=(const Map&) = default;
  Map(Map&&) = default;
  Map& operator=(Map&&) = default;
  // Frees nested values without recursion, however deep they are.
  ~Map();
  ElemType elem = ElemType::kAny;
  // A nil map (what a missing value becomes as a map argument): empty,
  // refuses writes, encodes as JSON null.
  bool is_nil = false;
  std::map<std::string, Value> items;
};

// A value with named fields and methods (a parsed version, a certificate).
class Object {
 public:
  virtual ~Object() = default;
  // The type name as %T prints it.
  virtual std::string TypeName() const = 0;
  // The kind as kindOf reports it ("ptr", "struct").
  virtual std::string KindName() const = 0;
  // The field or niladic method `name`; false when there is none.
  virtual bool Field(std::string_view name, Value& out) const = 0;
  // The method `name` that takes arguments: the type name of each of its
  // parameters ("string", or an object's type name); false when there is
  // none.
  virtual bool Method(std::string_view name, std::vector<std::string>& params) const;
  // Calls the method `name` with arguments of the types Method gave; an
  // argument of an object type may be nil.
  virtual Result<Value> CallMethod(std::string_view name, const std::vector<Value>& args) const;
  // The text %v prints.
  virtual std::string Text() const = 0;
  // The struct's fields, unexported ones included, in order, as %#v and
  // the verbs other than %v, %s, %q, %x and %X print them; none for a
  // value that prints only as its text.
  virtual std::vector<std::pair<std::string, Value>> StructFields() const;
};

class Value {
 public:
  enum class Kind {
    kInvalid,
    kNil,
    kBool,
    kInt,
    kInt64,
    kUint64,
    kFloat64,
    kString,
    kList,
    kMap,
    kObject
  };

  // The invalid value: a missing map entry, printed as "<no value>".
  Value() = default;
  static Value Nil();
  static Value Bool(bool b);
  // A Go int (the type of integer literals, len and the like).
  static Value Int(int64_t i);
  static Value Int64(int64_t i);
  static Value Uint64(uint64_t u);
  // A uint8: a byte of a text, as `index` gives it. It computes and prints
  // as any unsigned integer; only its type differs.
  static Value Byte(uint8_t b);
  static Value Float(double f);
  static Value String(std::string s);
  static Value FromList(std::shared_ptr<const List> l);
  static Value FromMap(std::shared_ptr<Map> m);
  static Value FromObject(std::shared_ptr<const Object> o);
  // A new []interface {} / []string list.
  static Value NewList(std::vector<Value> items, ElemType elem = ElemType::kAny);
  // A new map[string]interface {}.
  static Value NewMap(std::map<std::string, Value> items = {}, ElemType elem = ElemType::kAny);
  // A nil []interface {} / map[string]interface {}.
  static Value NilList(ElemType elem = ElemType::kAny);
  static Value NilMap();
  // The JSON value as a template value; objects become maps.
  static Value FromJSON(const nlohmann::json& j);

  Kind kind() const { return kind_; }
  bool valid() const { return kind_ != Kind::kInvalid; }
  // Invalid or nil: what the reference calls a nil interface.
  bool is_nil() const { return kind_ == Kind::kInvalid || kind_ == Kind::kNil; }
  bool is_int() const { return kind_ == Kind::kInt || kind_ == Kind::kInt64; }
  bool is_number() const { return is_int() || kind_ == Kind::kUint64 || kind_ == Kind::kFloat64; }
  // A kUint64 of type uint8.
  bool is_byte() const { return byte_; }

  bool bool_value() const { return b_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return static_cast<uint64_t>(i_); }
  double float_value() const { return f_; }
  const std::string& str() const;
  const List& list() const { return *list_; }
  const std::shared_ptr<const List>& list_ptr() const { return list_; }
  Map& map() const { return *map_; }
  const std::shared_ptr<Map>& map_ptr() const { return map_; }
  const Object& object() const { return *obj_; }

  // The number of elements (texts: bytes); 0 for other kinds.
  size_t size() const;
  // Truth as if/with/and/or see it: non-zero, non-empty, non-nil.
  bool Truth() const;
  // The type name as %T prints it ("int64", "[]interface {}", "<nil>").
  std::string TypeName() const;
  // The kind as kindOf prints it ("int64", "slice", "map", "invalid").
  std::string KindName() const;
  // True when `v` is this map or holds it at any depth (a dictionary may
  // not be stored into itself).
  bool Holds(const Map* m) const;

 private:
  static Value Make(Kind k);
  static Value MakeInt(Kind k, int64_t i);

  Kind kind_ = Kind::kInvalid;
  bool b_ = false;
  bool byte_ = false;
  int64_t i_ = 0;
  double f_ = 0;
  std::shared_ptr<const std::string> s_;
  std::shared_ptr<const List> list_;
  std::shared_ptr<Map> map_;
  std::shared_ptr<const Object> obj_;
};

}  // namespace platform::template_

#endif  // PLATFORM_TEMPLATE_VALUE_H_
