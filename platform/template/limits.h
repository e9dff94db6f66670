#ifndef PLATFORM_TEMPLATE_LIMITS_H_
#define PLATFORM_TEMPLATE_LIMITS_H_

// Bounds on parsing and running a template. Templates come from outside
// the agent, so every size a template can make grow is capped; going over
// is an error of the parse or the execution, never a crash or an unbounded
// allocation. The defaults are the production values.

#include <cstddef>
#include <cstdint>

namespace platform::template_ {

struct Limits {
  // Bytes of output.
  size_t max_output_bytes = 1 << 20;
  // Bytes of one text a function builds (repeat, replace, printf, toJson…).
  size_t max_value_bytes = 1 << 20;
  // Elements of one list a function builds (until, seq, list, append…).
  size_t max_list_length = 100000;
  // Bytes of work over one execution: the texts and lists functions build
  // (list elements count 16 bytes each), the texts they read, and the texts
  // of values formatted.
  size_t max_total_bytes = 64 << 20;
  // Nested {{template}} calls (a self-calling define).
  int max_template_depth = 100;
  // Bytes of template text: the size of a Secret, as the output's bound.
  size_t max_template_bytes = 1 << 20;
  // Nodes of the parse trees of one text (each action makes a few). A node
  // takes some 250 bytes, so this bounds the parse's memory to about 64 MiB
  // and its time to well under a second; a Secret-shaped template of 1 MB
  // makes some 200,000.
  size_t max_parse_nodes = 1 << 18;
  // Nested control structures and parentheses in the text.
  int max_parse_depth = 100;
  // Control structures, parenthesized pipelines and template calls open at
  // once during execution; bounds the stack a run takes.
  int max_exec_nesting = 1000;
  // Actions, commands and loop rounds over one execution.
  uint64_t max_steps = 10000000;
};

}  // namespace platform::template_

#endif  // PLATFORM_TEMPLATE_LIMITS_H_
