#ifndef PLATFORM_RPC_METADATA_H_
#define PLATFORM_RPC_METADATA_H_

// Outgoing call metadata carried in a call context, the way a caller hands a
// bearer token (or any other header) to the client stubs below it.

#include <string>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/status/status.h"

namespace platform::rpc {

// Ordered key/value pairs; keys are sent lower-cased.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// A context whose outgoing metadata is exactly `md` (what `parent` carried is
// replaced, not extended).
Context WithOutgoingMetadata(const Context& parent, Metadata md);

// The outgoing metadata of `ctx` (empty when none was set).
Metadata OutgoingMetadata(const Context& ctx);

// OK when every pair may go on the wire: keys (compared lower-cased) of
// letters, digits, "-", "_" and "."; values of visible ASCII and space,
// except under binary keys (ending in "-bin"). A header that breaks these
// rules is a fault the transport does not survive, so it is refused here.
// The error names the key and never quotes the value (it may be a secret).
Status ValidateMetadata(const Metadata& md);

}  // namespace platform::rpc

#endif  // PLATFORM_RPC_METADATA_H_
