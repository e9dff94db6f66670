#ifndef AGENT_PKG_UPDATER_AGENT_RUNNABLE_RECORDER_H_
#define AGENT_PKG_UPDATER_AGENT_RUNNABLE_RECORDER_H_

// The event recorder of an updater runnable: the manager's recorder for the
// runnable's name (so events name it as their source), with the object the
// events go on read straight from the API server.

#include <memory>
#include <string>

#include "agent/pkg/updater-agent/runnable/options.h"
#include "platform/log/kv.h"
#include "platform/log/logger.h"
#include "platform/manager/manager.h"

namespace agent::pkg::updater_agent::runnable {

// A key-value logger writing through `log`.
platform::log_::KVLogger KVLoggerFor(const platform::log_::Logger& log);

// The recorder for `name`; fails when the kinds of the API server cannot be
// discovered.
platform::Result<std::shared_ptr<EventRecorder>> NewEventRecorder(
    platform::manager::Manager& mgr, const std::string& name, const platform::log_::Logger& log);

}  // namespace agent::pkg::updater_agent::runnable

#endif  // AGENT_PKG_UPDATER_AGENT_RUNNABLE_RECORDER_H_
