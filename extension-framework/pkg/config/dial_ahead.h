#ifndef EXTENSION_FRAMEWORK_PKG_CONFIG_DIAL_AHEAD_H_
#define EXTENSION_FRAMEWORK_PKG_CONFIG_DIAL_AHEAD_H_

// Client contexts whose control-plane context is built (the proxy settings
// read) and whose first connection is dialled ahead of their use, side by
// side, so that callers that each dial in turn wait for the slowest dial
// instead of for all of them:
//
//   DialsAhead ahead(ctx, NewContextBuilder(config, rest), {"sync", "health"});
//   ...                                        // other work meanwhile
//   std::unique_ptr<ClientContext> cc = ahead.Take("sync");
//   auto pc = cc->PelagonContext();            // the settings read ahead, or their error
//   auto conn = (*pc)->GetConnection(ctx);     // the connection dialled ahead, or its error
//
// A context taken waits for its dial on first use. Beyond the first
// connection it is a fresh context: a later GetConnection dials then, and
// a PelagonContext after a failed one reads the settings again.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "extension-framework/pkg/config/client_context.h"
#include "platform/context/context.h"
#include "platform/thread/group.h"

namespace extension_framework::pkg::config {

namespace internal_dial_ahead {
struct Dial;
}  // namespace internal_dial_ahead

class DialsAhead {
 public:
  // Starts one dial for each of `names`, each on a thread of its own, on a
  // context of `builder`.
  DialsAhead(const platform::Context& ctx, const ContextBuilder& builder,
             const std::vector<std::string>& names);
  // Ends the dials still running (their connection is then the dial's
  // error) and waits for them; the contexts taken stay usable.
  ~DialsAhead();
  DialsAhead(const DialsAhead&) = delete;
  DialsAhead& operator=(const DialsAhead&) = delete;

  // The context dialled ahead for `name`, once; a fresh context for a name
  // without one or taken already.
  std::unique_ptr<ClientContext> Take(const std::string& name);

 private:
  ContextBuilder builder_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<internal_dial_ahead::Dial>> dials_;
  // Last: it joins the dials before the rest goes.
  platform::thread::Group group_;
};

}  // namespace extension_framework::pkg::config

#endif  // EXTENSION_FRAMEWORK_PKG_CONFIG_DIAL_AHEAD_H_
