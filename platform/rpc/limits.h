#ifndef PLATFORM_RPC_LIMITS_H_
#define PLATFORM_RPC_LIMITS_H_

namespace platform::rpc {

// The largest message a control-plane connection accepts. gRPC's default of
// 4 MiB is below what one intent can carry, and one intent over it would fail
// every enumeration and end every watch at itself, freezing all intents. The
// API server takes no object over 3 MiB, so ten times that lets an intent too
// large to apply still arrive and fail alone, while one message, held once
// parsed and once as JSON, stays far below the agent's memory limit.
inline constexpr int kMaxReceiveMessageBytes = 32 << 20;

}  // namespace platform::rpc

#endif  // PLATFORM_RPC_LIMITS_H_
