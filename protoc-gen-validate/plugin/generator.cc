#include "protoc-gen-validate/plugin/generator.h"

#include <google/protobuf/compiler/cpp/names.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <cctype>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "protoc-gen-validate/plugin/rule_plan.h"

namespace protoc_gen_validate::plugin {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::io::Printer;
namespace cpp = google::protobuf::compiler::cpp;

std::string StripProto(const std::string& name) {
  const std::string ext = ".proto";
  if (name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
    return name.substr(0, name.size() - ext.size());
  }
  return name;
}

// A C++ string literal holding exactly `s`; every byte outside printable
// ASCII becomes a three-digit octal escape.
std::string Literal(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c >= 0x20 && c < 0x7F && c != '?') {  // '?' would risk trigraphs
      out.push_back(ch);
    } else {
      const char oct[] = {'\\', static_cast<char>('0' + (c >> 6)),
                          static_cast<char>('0' + ((c >> 3) & 7)), static_cast<char>('0' + (c & 7)),
                          0};
      out += oct;
    }
  }
  out.push_back('"');
  return out;
}

std::string HeaderGuard(const std::string& base) {
  std::string guard;
  for (char c : base) {
    guard.push_back(std::isalnum(static_cast<unsigned char>(c))
                        ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                        : '_');
  }
  return guard + "_PB_VALIDATE_H_";
}

std::vector<std::string> PackageParts(const FileDescriptor* file) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : file->package()) {
    if (c == '.') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

void OpenNamespaces(Printer& p, const FileDescriptor* file) {
  for (const auto& part : PackageParts(file)) p.Print("namespace $ns$ {\n", "ns", part);
  p.Print("\n");
}

void CloseNamespaces(Printer& p, const FileDescriptor* file) {
  auto parts = PackageParts(file);
  p.Print("\n");
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    p.Print("}  // namespace $ns$\n", "ns", *it);
  }
}

// Every message of the file, nested ones after their parent, map entries
// left out.
void CollectMessages(const Descriptor* d, std::vector<const Descriptor*>* out) {
  if (d->options().map_entry()) return;
  out->push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) CollectMessages(d->nested_type(i), out);
}

std::vector<const Descriptor*> Messages(const FileDescriptor* file) {
  std::vector<const Descriptor*> out;
  for (int i = 0; i < file->message_type_count(); ++i) CollectMessages(file->message_type(i), &out);
  return out;
}

// The validator steps of one message, in field declaration order.
struct MessagePlan {
  const Descriptor* message;
  std::vector<FieldPlan> fields;
};

bool PlanMessage(const Descriptor* d, MessagePlan* plan, std::string* error) {
  plan->message = d;
  if (!CheckMessageOptions(d, error)) return false;
  for (int i = 0; i < d->field_count(); ++i) {
    FieldPlan fp;
    if (!PlanField(d->field(i), &fp, error)) return false;
    if (!fp.Empty()) plan->fields.push_back(std::move(fp));
  }
  return true;
}

std::string InLookupName(const FieldDescriptor* f) {
  return cpp::ClassName(f->containing_type()) + "_" + ErrorFieldName(f) + "_InLookup";
}

std::string LengthReason(std::optional<std::uint64_t> min, std::optional<std::uint64_t> max,
                         const char* unit) {
  const std::string u = unit;
  if (min && max) {
    if (*min == *max) return "value length must be " + std::to_string(*min) + " " + u;
    return "value length must be between " + std::to_string(*min) + " and " + std::to_string(*max) +
           " " + u + ", inclusive";
  }
  if (min) return "value length must be at least " + std::to_string(*min) + " " + u;
  return "value length must be at most " + std::to_string(*max) + " " + u;
}

std::string LengthCondition(const std::string& n, std::optional<std::uint64_t> min,
                            std::optional<std::uint64_t> max) {
  if (min && max && *min == *max) return n + " != " + std::to_string(*min) + "u";
  std::string cond;
  if (min) cond = n + " < " + std::to_string(*min) + "u";
  if (max) cond += (cond.empty() ? "" : " || ") + n + " > " + std::to_string(*max) + "u";
  return cond;
}

// Emits the recording of one failure; `with_cause` passes the error `e`
// in scope as its cause.
void EmitFail(Printer& p, const std::string& field_expr, const std::string& reason_expr,
              bool with_cause) {
  p.Print("if (c.Fail($field$, $reason$$cause$)) return c.Result();\n", "field", field_expr,
          "reason", reason_expr, "cause", with_cause ? ", e" : "");
}

void EmitStringTests(Printer& p, const FieldPlan& fp, const std::string& name) {
  const StringPlan& sp = *fp.string;
  if (sp.ignore_empty) {
    p.Print("if (!v.empty()) {\n");
    p.Indent();
  }
  if (!sp.in.empty()) {
    std::string list;
    for (std::size_t i = 0; i < sp.in.size(); ++i) list += (i ? " " : "") + sp.in[i];
    p.Print("if ($set$().count(v) == 0) {\n", "set", InLookupName(fp.field));
    p.Indent();
    EmitFail(p, name, Literal("value must be in list [" + list + "]"), false);
    p.Outdent();
    p.Print("}\n");
  }
  if (sp.min_len || sp.max_len) {
    p.Print("if (const std::size_t n = ::platform::encoding::RuneCount(v); $cond$) {\n", "cond",
            LengthCondition("n", sp.min_len, sp.max_len));
    p.Indent();
    EmitFail(p, name, Literal(LengthReason(sp.min_len, sp.max_len, "runes")), false);
    p.Outdent();
    p.Print("}\n");
  }
  if (sp.min_bytes || sp.max_bytes) {
    p.Print("if ($cond$) {\n", "cond", LengthCondition("v.size()", sp.min_bytes, sp.max_bytes));
    p.Indent();
    EmitFail(p, name, Literal(LengthReason(sp.min_bytes, sp.max_bytes, "bytes")), false);
    p.Outdent();
    p.Print("}\n");
  }
  if (!sp.family_call.empty()) {
    p.Print("if (::platform::Status e = pgv::$call$v); !e.ok()) {\n", "call", sp.family_call);
    p.Indent();
    EmitFail(p, name, Literal(sp.family_reason), true);
    p.Outdent();
    p.Print("}\n");
  }
  if (sp.ignore_empty) {
    p.Outdent();
    p.Print("}\n");
  }
}

void EmitField(Printer& p, const FieldPlan& fp) {
  const FieldDescriptor* f = fp.field;
  const std::string acc = "m." + cpp::FieldName(f);
  const std::string name = Literal(ErrorFieldName(f));
  p.Print("// $field$\n", "field", f->name());

  // Fields of a oneof are tested only when they are the member set; other
  // fields with explicit presence only when present.
  if (f->real_containing_oneof() != nullptr) {
    p.Print("if (m.$oneof$_case() == $class$::$const$) {\n", "oneof",
            f->real_containing_oneof()->name(), "class", cpp::ClassName(f->containing_type()),
            "const", cpp::OneofCaseConstantName(f));
  } else if (f->has_presence() && f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
    p.Print("if (m.has_$f$()) {\n", "f", cpp::FieldName(f));
  } else {
    p.Print("{\n");
  }
  p.Indent();

  if (fp.required) {
    p.Print("if (!m.has_$f$()) {\n", "f", cpp::FieldName(f));
    p.Indent();
    EmitFail(p, name, Literal("value is required"), false);
    p.Outdent();
    p.Print("}\n");
  }
  if (fp.string && !fp.string->Empty()) {
    if (fp.wrapper) {
      p.Print("if (m.has_$f$()) {\n", "f", cpp::FieldName(f));
      p.Indent();
      p.Print("const std::string& v = $acc$().value();\n", "acc", acc);
    } else {
      p.Print("const std::string& v = $acc$();\n", "acc", acc);
    }
    EmitStringTests(p, fp, name);
    if (fp.wrapper) {
      p.Outdent();
      p.Print("}\n");
    }
  }
  if (fp.min_items) {
    p.Print("if (static_cast<std::uint64_t>($acc$_size()) < $n$u) {\n", "acc", acc, "n",
            std::to_string(*fp.min_items));
    p.Indent();
    EmitFail(p, name,
             Literal("value must contain at least " + std::to_string(*fp.min_items) + " item(s)"),
             false);
    p.Outdent();
    p.Print("}\n");
  }
  if (!fp.map_call.empty()) {
    p.Print("if (::platform::Status e = pgv::$call$$acc$()); !e.ok()) {\n", "call", fp.map_call,
            "acc", acc);
    p.Indent();
    EmitFail(p, name, Literal(fp.map_reason), true);
    p.Outdent();
    p.Print("}\n");
  }
  if (fp.nested) {
    if (f->is_map()) {
      p.Print("for (const auto* entry : pgv::SortedEntries($acc$())) {\n", "acc", acc);
      p.Indent();
      p.Print("if (::platform::Status e = pgv::Nested(entry->second, all); !e.ok()) {\n");
      p.Indent();
      EmitFail(p, "pgv::KeyedField(" + name + ", pgv::KeyText(entry->first))",
               "pgv::kEmbeddedReason", true);
    } else if (f->is_repeated()) {
      p.Print("for (int i = 0; i < $acc$_size(); ++i) {\n", "acc", acc);
      p.Indent();
      p.Print("if (::platform::Status e = pgv::Nested($acc$(i), all); !e.ok()) {\n", "acc", acc);
      p.Indent();
      EmitFail(p, "pgv::IndexedField(" + name + ", static_cast<std::size_t>(i))",
               "pgv::kEmbeddedReason", true);
    } else {
      p.Print("if (m.has_$f$()) {\n", "f", cpp::FieldName(f));
      p.Indent();
      p.Print("if (::platform::Status e = pgv::Nested($acc$(), all); !e.ok()) {\n", "acc", acc);
      p.Indent();
      EmitFail(p, name, "pgv::kEmbeddedReason", true);
    }
    p.Outdent();
    p.Print("}\n");
    p.Outdent();
    p.Print("}\n");
  }
  p.Outdent();
  p.Print("}\n");
}

// `prefix` is the directory the generated headers are included under (empty,
// or ending in '/').
void EmitHeader(Printer& p, const FileDescriptor* file, const std::vector<MessagePlan>& plans,
                const std::string& prefix) {
  const std::string base = prefix + StripProto(file->name());
  p.Print(
      "// Generated by protoc-gen-validatecpp from $file$. Do not edit.\n"
      "#ifndef $guard$\n"
      "#define $guard$\n\n"
      "#include \"$base$.pb.h\"\n"
      "#include \"platform/status/status.h\"\n\n",
      "file", file->name(), "guard", HeaderGuard(base), "base", base);
  OpenNamespaces(p, file);
  for (const auto& plan : plans) {
    p.Print(
        "// $name$: OK, or the first failed rule.\n"
        "::platform::Status Validate(const $class$& m);\n"
        "// $name$: OK, or every failed rule in one multi-error.\n"
        "::platform::Status ValidateAll(const $class$& m);\n"
        "// An absent $name$ passes.\n"
        "inline ::platform::Status Validate(const $class$* m) {\n"
        "  return m == nullptr ? ::platform::Status() : Validate(*m);\n"
        "}\n"
        "inline ::platform::Status ValidateAll(const $class$* m) {\n"
        "  return m == nullptr ? ::platform::Status() : ValidateAll(*m);\n"
        "}\n\n",
        "name", plan.message->full_name(), "class", cpp::ClassName(plan.message));
  }
  CloseNamespaces(p, file);
  p.Print("\n#endif  // $guard$\n", "guard", HeaderGuard(base));
}

void EmitSource(Printer& p, const FileDescriptor* file, const std::vector<MessagePlan>& plans,
                const std::string& prefix) {
  const std::string base = prefix + StripProto(file->name());
  std::set<std::string> deps;
  for (const auto& plan : plans) {
    for (const auto& fp : plan.fields) {
      if (!fp.nested) continue;
      const FieldDescriptor* f = fp.field;
      const Descriptor* type =
          f->is_map() ? f->message_type()->map_value()->message_type() : f->message_type();
      if (type->file() != file) {
        deps.insert(prefix + StripProto(type->file()->name()) + ".pb.validate.h");
      }
    }
  }
  p.Print(
      "// Generated by protoc-gen-validatecpp from $file$. Do not edit.\n"
      "#include \"$base$.pb.validate.h\"\n\n"
      "#include <cstddef>\n"
      "#include <cstdint>\n"
      "#include <string>\n\n"
      "#include \"protoc-gen-validate/validate/validate.h\"\n",
      "file", file->name(), "base", base);
  for (const auto& d : deps) p.Print("#include \"$d$\"\n", "d", d);
  p.Print("\n");
  OpenNamespaces(p, file);
  p.Print("namespace {\n\nnamespace pgv = ::protoc_gen_validate::validate;\n\n");

  // Lookup sets of `in` rules, built while the program starts.
  for (const auto& plan : plans) {
    for (const auto& fp : plan.fields) {
      if (!fp.string || fp.string->in.empty()) continue;
      std::string items;
      for (const auto& s : fp.string->in) items += (items.empty() ? "" : ", ") + Literal(s);
      p.Print(
          "const pgv::StringSet& $set$() {\n"
          "  static const pgv::StringSet set = {$items$};\n"
          "  return set;\n"
          "}\n"
          "[[maybe_unused]] const pgv::StringSet& k$set$AtStart = $set$();\n\n",
          "set", InLookupName(fp.field), "items", items);
    }
  }

  for (const auto& plan : plans) {
    if (plan.fields.empty()) continue;
    const std::string cls = cpp::ClassName(plan.message);
    p.Print("::platform::Status Check_$class$(const $class$& m, bool all) {\n", "class", cls);
    p.Indent();
    p.Print("pgv::Collector c($name$, all);\n", "name", Literal(cls));
    for (const auto& fp : plan.fields) EmitField(p, fp);
    p.Print("return c.Result();\n");
    p.Outdent();
    p.Print("}\n\n");
  }
  p.Print("}  // namespace\n\n");

  for (const auto& plan : plans) {
    const std::string cls = cpp::ClassName(plan.message);
    if (plan.fields.empty()) {
      p.Print(
          "::platform::Status Validate(const $class$&) { return {}; }\n"
          "::platform::Status ValidateAll(const $class$&) { return {}; }\n\n",
          "class", cls);
    } else {
      p.Print(
          "::platform::Status Validate(const $class$& m) { return Check_$class$(m, false); }\n"
          "::platform::Status ValidateAll(const $class$& m) { return Check_$class$(m, true); }\n\n",
          "class", cls);
    }
  }
  CloseNamespaces(p, file);
}

// Reads the plugin's parameter (`--validatecpp_opt`): `include_prefix=<dir>`
// makes every generated include name `<dir>/<schema path>`.
bool ParseParameter(const std::string& parameter, std::string* prefix, std::string* error) {
  std::vector<std::pair<std::string, std::string>> options;
  google::protobuf::compiler::ParseGeneratorParameter(parameter, &options);
  for (const auto& [key, value] : options) {
    if (key != "include_prefix") {
      *error = "unknown parameter: " + key;
      return false;
    }
    *prefix = value;
    if (!prefix->empty() && prefix->back() != '/') prefix->push_back('/');
  }
  return true;
}

}  // namespace

bool ValidateGenerator::Generate(const FileDescriptor* file, const std::string& parameter,
                                 google::protobuf::compiler::GeneratorContext* context,
                                 std::string* error) const {
  std::string prefix;
  if (!ParseParameter(parameter, &prefix, error)) return false;
  std::vector<MessagePlan> plans;
  for (const Descriptor* d : Messages(file)) {
    MessagePlan plan;
    if (!PlanMessage(d, &plan, error)) return false;
    plans.push_back(std::move(plan));
  }
  const std::string base = StripProto(file->name());
  {
    std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(
        context->Open(base + ".pb.validate.h"));
    Printer p(out.get(), '$');
    EmitHeader(p, file, plans, prefix);
  }
  {
    std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(
        context->Open(base + ".pb.validate.cc"));
    Printer p(out.get(), '$');
    EmitSource(p, file, plans, prefix);
  }
  return true;
}

}  // namespace protoc_gen_validate::plugin
