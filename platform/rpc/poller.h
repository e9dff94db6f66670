#ifndef PLATFORM_RPC_POLLER_H_
#define PLATFORM_RPC_POLLER_H_

// gRPC's sockets (a connect that finished, a handshake's bytes, a stream's
// data, a keepalive ping's answer) are read only while some thread polls
// gRPC: a call's own thread while it waits, or gRPC's backup poller, a
// timer that polls every few seconds whatever else polls, on which a
// connection's progress waited between calls. This poller is one thread
// that waits, for the life of the process, on a completion queue that
// never gets work: gRPC makes it the one that polls whenever no call's
// thread does, so progress is seen at once, and its wait costs nothing
// while nothing happens. The backup poller is then off: its timer woke
// gRPC's timer threads about three times for each poll.

namespace platform::rpc {

// Turns the backup poller off (unless GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS
// says otherwise) and starts the poller, "grpc-poller", once; later calls
// do nothing. Called before any gRPC object is made.
void UseOwnPoller();

}  // namespace platform::rpc

#endif  // PLATFORM_RPC_POLLER_H_
