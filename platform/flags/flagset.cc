/*
 * Binds command-line options to variables owned by the caller. Small value classes hold a raw
 * pointer to such a variable and convert between its contents and text; the typed definers store
 * the default, wrap the pointer and hand it to Var and Define, which file the option in a map
 * ordered by name. Parse and Set look options up there and both go through SetFlag, so marking an
 * option changed and printing its deprecation line happen in one place. Merged sets hold the same
 * option objects through shared pointers, so state changed through one set shows in the other.
 */
#include "platform/flags/flagset.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "platform/duration/duration.h"

namespace platform::flags {
namespace {

// Takes any text, the empty one included, so Set cannot fail here.
class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Status Set(std::string_view text) override {
    *p_ = std::string(text);
    return Status();
  }
  std::string String() const override { return *p_; }
  std::string_view Type() const override { return "string"; }

 private:
  std::string* p_;
};

// IsBool makes Parse take a bare --name as true without looking at the next argument: "--verbose
// false" sets true and leaves "false" as a plain argument.
class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Status Set(std::string_view text) override {
    auto b = ParseBool(text);
    if (!b.ok()) return b.status();
    *p_ = *b;
    return Status();
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  std::string_view Type() const override { return "bool"; }
  bool IsBool() const override { return true; }

 private:
  bool* p_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  Status Set(std::string_view text) override {
    auto d = duration::ParseDuration(text);
    // Leaving before the assignment keeps the earlier value in place, as Value::Set promises.
    if (!d.ok()) return d.status();
    *p_ = *d;
    return Status();
  }
  std::string String() const override { return duration::FormatDuration(*p_); }
  std::string_view Type() const override { return "duration"; }

 private:
  std::chrono::nanoseconds* p_;
};

class Float64Value : public Value {
 public:
  explicit Float64Value(double* p) : p_(p) {}
  Status Set(std::string_view text) override {
    std::string s(text);
    // strtod skips leading blanks and, for an empty text, consumes nothing and returns 0, which
    // would pass the end check below; both are refused here. The cast is needed because isspace is
    // undefined for negative char values.
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) {
      return Status::Error("parsing \"" + s + "\": invalid syntax");
    }
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an ERANGE left by an
    // earlier call would be mistaken for one from this text.
    errno = 0;
    double d = std::strtod(s.c_str(), &end);
    // The whole text must be consumed: for "1.1x" strtod stops at the x and end falls short of the
    // size.
    if (end != s.c_str() + s.size()) return Status::Error("parsing \"" + s + "\": invalid syntax");
    // Only overflow is an error. "1e999" gives infinity with ERANGE and fails, a result too small
    // to represent is stored as strtod returns it, and a literal "inf" passes because errno stays
    // 0.
    if (errno == ERANGE && std::isinf(d)) {
      return Status::Error("parsing \"" + s + "\": value out of range");
    }
    *p_ = d;
    return Status();
  }
  // Tries rising precision until the text reads back as the same double, so 1.1 prints as "1.1"
  // and not as 1.1000000000000001. Seventeen significant digits are enough for any finite double;
  // a NaN never compares equal and simply runs the loop to its end.
  std::string String() const override {
    char buf[32];
    for (int precision = 1; precision <= 17; ++precision) {
      std::snprintf(buf, sizeof buf, "%.*g", precision, *p_);
      if (std::strtod(buf, nullptr) == *p_) break;
    }
    return buf;
  }
  std::string_view Type() const override { return "float64"; }

 private:
  double* p_;
};

class Uint16Value : public Value {
 public:
  explicit Uint16Value(uint16_t* p) : p_(p) {}
  Status Set(std::string_view text) override {
    std::string s(text);
    // Digits only, so "-1", "+1" and " 1" are syntax errors and not range errors.
    if (s.empty() ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Status::Error("parsing \"" + s + "\": invalid syntax");
    }
    unsigned long long v = 0;
    for (char c : s) {
      v = v * 10 + static_cast<unsigned>(c - '0');
      // Checking after each digit keeps v at 65535 or less before the next multiplication, so text
      // of any length cannot overflow it. For "65536", v goes from 6553 to 65536 and fails;
      // leading zeros are harmless.
      if (v > 65535) return Status::Error("parsing \"" + s + "\": value out of range");
    }
    *p_ = static_cast<uint16_t>(v);
    return Status();
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string_view Type() const override { return "uint16"; }

 private:
  uint16_t* p_;
};

// Defaults that the usage listing leaves out, as they say nothing.
bool IsZeroDefault(const Flag& f) {
  // Compares the text recorded at definition, not the current value, so parsing does not change
  // what the listing shows.
  const std::string& d = f.default_value;
  std::string_view type = f.value->Type();
  if (type == "bool") return d == "false";
  if (type == "duration") return d == "0" || d == "0s";
  if (type == "string") return d.empty();
  if (type == "float64" || type == "uint16") return d == "0";
  // Value types supplied by callers through Var end up here, where any of the usual zero texts
  // counts.
  return d.empty() || d == "0" || d == "false" || d == "<nil>";
}

}  // namespace

// One shared object, which ParseOrExit compares with to tell a help request from a real failure.
const Status& ErrHelp() {
  static const Status err = Status::Error("flag: help requested");
  return err;
}

// Matches the listed spellings exactly: "tRUE", "yes" and an empty text are errors.
Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    return false;
  }
  return Status::Error("parsing \"" + std::string(text) + "\": invalid syntax");
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// Chosen anew on each call, so SetOutput also affects options defined earlier. The stream is not
// owned and must stay alive while the set may print.
std::ostream& FlagSet::output() const { return out_ ? *out_ : std::cerr; }

// The variable must already hold its default, because the default text is read back from it. When
// the name is taken the new option is dropped, though the typed definers have by then written its
// default to its own variable.
void FlagSet::Define(std::shared_ptr<Flag> flag) {
  flag->default_value = flag->value->String();
  std::string name = flag->name;
  // A second definition within one set would be a programming error; keep
  // the first, as merging does.
  flags_.emplace(std::move(name), std::move(flag));
}

// As in the other typed definers, the default is stored before Var is called, since Define turns
// the variable's contents into the default text.
void FlagSet::StringVar(std::string* target, std::string name, std::string def, std::string usage) {
  *target = std::move(def);
  Var(std::make_unique<StringValue>(target), std::move(name), std::move(usage));
}

void FlagSet::BoolVar(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  Var(std::make_unique<BoolValue>(target), std::move(name), std::move(usage));
}

void FlagSet::DurationVar(std::chrono::nanoseconds* target, std::string name,
                          std::chrono::nanoseconds def, std::string usage) {
  *target = def;
  Var(std::make_unique<DurationValue>(target), std::move(name), std::move(usage));
}

void FlagSet::Float64Var(double* target, std::string name, double def, std::string usage) {
  *target = def;
  Var(std::make_unique<Float64Value>(target), std::move(name), std::move(usage));
}

void FlagSet::Uint16Var(uint16_t* target, std::string name, uint16_t def, std::string usage) {
  *target = def;
  Var(std::make_unique<Uint16Value>(target), std::move(name), std::move(usage));
}

void FlagSet::Var(std::unique_ptr<Value> value, std::string name, std::string usage) {
  auto flag = std::make_shared<Flag>();
  flag->name = std::move(name);
  flag->usage = std::move(usage);
  flag->value = std::move(value);
  Define(std::move(flag));
}

Status FlagSet::MarkDeprecated(std::string_view name, std::string text) {
  Flag* f = Lookup(name);
  if (f == nullptr) return Status::Error("flag \"" + std::string(name) + "\" does not exist");
  // An empty text is how a flag says it is not deprecated, so accepting one would mark nothing.
  if (text.empty()) {
    return Status::Error("deprecated message for flag \"" + std::string(name) + "\" must be set");
  }
  f->deprecated = std::move(text);
  return Status();
}

// Copies the pointers, not the options, so changed and deprecated are shared too. Options defined
// in the other set afterwards are not picked up.
void FlagSet::AddFlagSet(const FlagSet& other) {
  for (const auto& [name, flag] : other.flags_) flags_.emplace(name, flag);
}

// The result is owned by the sets that hold the option; callers must not delete it or keep it
// beyond them.
Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second.get();
}

void FlagSet::VisitAll(const std::function<void(Flag&)>& f) const {
  for (const auto& [name, flag] : flags_) f(*flag);
}

// The text as_given serves only the error message. On failure the option is neither marked changed
// nor reported as deprecated.
Status FlagSet::SetFlag(Flag& flag, std::string_view text, std::string_view as_given) {
  if (Status s = flag.value->Set(text); !s.ok()) {
    return Status::Wrap("invalid argument \"" + std::string(text) + "\" for \"" +
                            std::string(as_given) + "\" flag: ",
                        s);
  }
  flag.changed = true;
  if (!flag.deprecated.empty()) {
    output() << "Flag --" << flag.name << " has been deprecated, " << flag.deprecated << "\n";
  }
  return Status();
}

// Leaves parsed_ and the plain arguments alone.
Status FlagSet::Set(std::string_view name, std::string_view text) {
  Flag* f = Lookup(name);
  if (f == nullptr) return Status::Error("no such flag -" + std::string(name));
  return SetFlag(*f, text, "--" + std::string(name));
}

// Works from left to right and stops at the first error, without undoing options already set:
// {"--server=a", "--help"} stores "a" and then returns ErrHelp(). The set counts as parsed even
// after a failure.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and an empty argument are plain arguments.
    if (arg.size() < 2 || arg[0] != '-') {
      args_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      // The +1 leaves out the "--" itself; everything after it is kept unread, even text that
      // looks like an option.
      args_.insert(args_.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (arg[1] != '-') {
      // Single-dash options: only the help request exists.
      if (arg == "-h") return ErrHelp();
      return Status::Error("unknown shorthand flag: '" + std::string(1, arg[1]) + "' in " + arg);
    }
    std::string_view body = std::string_view(arg).substr(2);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Status::Error("bad flag syntax: " + arg);
    }
    // Only the first '=' separates, so "--server=a=b" gives the value "a=b". Without one, eq is
    // npos and substr takes the whole body as the name.
    size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    Flag* f = Lookup(name);
    if (f == nullptr) {
      // Tested only after the lookup fails, so a set may define a "help" option of its own.
      if (name == "help") return ErrHelp();
      return Status::Error("unknown flag: --" + std::string(name));
    }
    std::string as_given = "--" + std::string(name);
    if (eq != std::string_view::npos) {
      if (Status s = SetFlag(*f, body.substr(eq + 1), as_given); !s.ok()) return s;
    } else if (f->value->IsBool()) {
      if (Status s = SetFlag(*f, "true", as_given); !s.ok()) return s;
    } else if (i + 1 < args.size()) {
      // Takes the next argument whatever it looks like: "--server --verbose" stores "--verbose" as
      // the server. The increment keeps the loop from reading it again.
      if (Status s = SetFlag(*f, args[++i], as_given); !s.ok()) return s;
    } else {
      return Status::Error("flag needs an argument: " + as_given);
    }
  }
  return Status();
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  Status s = Parse(args);
  if (s.ok()) return;
  output() << Usage();
  if (s == ErrHelp()) {
    // std::exit does not destroy local objects, so a buffered stream given to SetOutput might
    // otherwise lose the text.
    output().flush();
    std::exit(0);
  }
  output() << s.message() << "\n";
  output().flush();
  std::exit(2);
}

// Needs two passes: the first builds the option heads and finds the widest, the second pads each
// to that width.
std::string FlagSet::FlagUsages() const {
  std::vector<std::pair<std::string, const Flag*>> lines;
  size_t width = 0;
  for (const auto& [name, flag] : flags_) {
    // Skipped before measuring, so a long deprecated name does not widen the column.
    if (!flag->deprecated.empty()) continue;
    std::string head = "      --";
    head.append(name);
    if (!flag->value->IsBool()) head.append(" ").append(flag->value->Type());
    width = std::max(width, head.size());
    lines.emplace_back(std::move(head), flag.get());
  }
  std::ostringstream out;
  for (const auto& [head, flag] : lines) {
    // Leaves three blanks after the widest head. With a width of 32, the 15 characters of "
    // --verbose" get 32 - 15 + 3 = 20 blanks; width is the maximum, so the subtraction cannot
    // wrap.
    out << head << std::string(width - head.size() + 3, ' ') << flag->usage;
    if (!IsZeroDefault(*flag)) {
      if (flag->value->Type() == "string") {
        out << " (default \"" << flag->default_value << "\")";
      } else {
        out << " (default " << flag->default_value << ")";
      }
    }
    out << "\n";
  }
  return out.str();
}

std::string FlagSet::Usage() const { return "Usage of " + name_ + ":\n" + FlagUsages(); }

}  // namespace platform::flags
