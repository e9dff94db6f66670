#ifndef PLATFORM_RPC_EVENT_ENGINE_H_
#define PLATFORM_RPC_EVENT_ENGINE_H_

// gRPC's event engine: what runs gRPC's closures, at once or after a delay.
// gRPC's own engine starts a thread for each processor of the machine with
// the process's first channel and keeps them all, whatever the process
// does (fifteen on a fifteen-processor node), beside a timer thread of its
// own. This one runs the closures on a pool that keeps no thread at rest
// and times the delays on one thread, "grpc-timer". That thread is not the
// contexts' deadline timer (platform/context/deadline_timer.h), which the
// process joins at exit: gRPC's threads may ask for a delay until the
// process ends, so the pool and this timer are never destroyed and outlive
// every static. On Linux, gRPC 1.51's transports ask
// nothing else of an engine (they connect, listen and resolve names
// themselves): connections, listeners and name lookups asked of this one
// fail with UNIMPLEMENTED.

#include <grpc/event_engine/event_engine.h>

#include <memory>

#include "platform/context/clock.h"

namespace platform::rpc {

// An engine over the process's pool and timer. Its delayed closures that
// have not run when it goes are dropped without running, as gRPC's own
// engine drops them.
std::unique_ptr<grpc_event_engine::experimental::EventEngine> NewEventEngine();

// An engine whose delays `clock` times, on a timer thread of its own that
// the engine stops when it goes (a test's fake clock drives its delays);
// its closures run on the process's pool.
std::unique_ptr<grpc_event_engine::experimental::EventEngine> NewEventEngine(
    std::shared_ptr<Clock> clock);

// Makes NewEventEngine gRPC's factory of engines. Called before any gRPC
// object is made; an engine gRPC already made stays in use while it lives.
void UseOwnEventEngine();

}  // namespace platform::rpc

#endif  // PLATFORM_RPC_EVENT_ENGINE_H_
