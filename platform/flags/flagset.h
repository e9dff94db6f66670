#ifndef PLATFORM_FLAGS_FLAGSET_H_
#define PLATFORM_FLAGS_FLAGSET_H_

// Named sets of command-line options in the GNU long form:
//   --name=value, --name value, and for bool options also the bare --name.
// Options are bound to variables of their owner; the owner must outlive the
// set. Merging one set into another shares the options, so a value parsed
// by the merged set reaches the variable of the first definition of a name.
// Plain arguments may be mixed with options and are kept aside; "--" ends
// the options.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status/status.h"

namespace platform::flags {

// The parsed form of one option's value.
class Value {
 public:
  virtual ~Value() = default;
  // Parses `text` and stores it; an error leaves the value unchanged.
  virtual Status Set(std::string_view text) = 0;
  // The current value as text, in a form Set accepts.
  virtual std::string String() const = 0;
  // The type name shown in the usage listing ("string", "duration", ...).
  virtual std::string_view Type() const = 0;
  // True for options that may be given without a value.
  virtual bool IsBool() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  std::unique_ptr<Value> value;
  // The value's text when the option was defined.
  std::string default_value;
  // Set once the option has been given a value (command line or Set).
  bool changed = false;
  // When not empty: the option is left out of the usage listing and every
  // Set prints "Flag --<name> has been deprecated, <text>".
  std::string deprecated;
};

// The error returned by Parse for -h or --help.
const Status& ErrHelp();

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;

  const std::string& name() const { return name_; }

  // Defines options bound to `*target`, storing `def` there first.
  void StringVar(std::string* target, std::string name, std::string def, std::string usage);
  void BoolVar(bool* target, std::string name, bool def, std::string usage);
  void DurationVar(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds def,
                   std::string usage);
  void Float64Var(double* target, std::string name, double def, std::string usage);
  void Uint16Var(uint16_t* target, std::string name, uint16_t def, std::string usage);
  // Defines an option of a value type of the caller's; its current text is
  // the default.
  void Var(std::unique_ptr<Value> value, std::string name, std::string usage);

  // Marks an option deprecated; fails when the set has no such option.
  Status MarkDeprecated(std::string_view name, std::string text);

  // Adds every option of `other` whose name this set does not have yet.
  void AddFlagSet(const FlagSet& other);

  // The option, or nullptr.
  Flag* Lookup(std::string_view name) const;
  // Every option in name order.
  void VisitAll(const std::function<void(Flag&)>& f) const;
  // Sets an option's value as if given on the command line.
  Status Set(std::string_view name, std::string_view text);

  // Parses `args` (without the program name). Returns ErrHelp() for -h or
  // --help, or an error for an unknown option, a missing value or a value
  // that does not parse. Nothing is printed.
  Status Parse(const std::vector<std::string>& args);
  // Parses and, on error, prints to the error stream and ends the process:
  // status 0 after a help request (usage only), 2 otherwise (usage, then
  // the error).
  void ParseOrExit(const std::vector<std::string>& args);
  bool parsed() const { return parsed_; }
  // The plain arguments of the last Parse.
  const std::vector<std::string>& Args() const { return args_; }

  // "Usage of <name>:" and the option listing.
  std::string Usage() const;
  // The option listing alone: one line per listed option in name order.
  std::string FlagUsages() const;

  // Where usage texts and deprecation lines go (standard error by default).
  void SetOutput(std::ostream* out) { out_ = out; }
  std::ostream& output() const;

 private:
  void Define(std::shared_ptr<Flag> flag);
  Status SetFlag(Flag& flag, std::string_view text, std::string_view as_given);

  std::string name_;
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> flags_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  std::ostream* out_ = nullptr;
};

// Parses Go-style booleans: 1, 0, t, f, T, F, true, false, TRUE, FALSE,
// True, False.
Result<bool> ParseBool(std::string_view text);

}  // namespace platform::flags

#endif  // PLATFORM_FLAGS_FLAGSET_H_
