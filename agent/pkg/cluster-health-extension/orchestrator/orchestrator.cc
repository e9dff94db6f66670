#include "agent/pkg/cluster-health-extension/orchestrator/orchestrator.h"

#include <thread>

namespace agent::pkg::cluster_health_extension::orchestrator {

using platform::Context;
using Clock = std::chrono::steady_clock;

namespace {

std::string Seconds(Clock::duration d) {
  return types::Sprintf("%.6fs", std::chrono::duration<double>(d).count());
}

// Runs one stage, timing it; false on its error.
template <typename S>
bool RunStage(const platform::log_::Logger& log, S& stage, const Context& ctx, const char* err_msg,
              const char* out_msg, const char* timing_msg) {
  auto start = Clock::now();
  auto s = stage.Run(ctx);
  if (!s.ok()) {
    log.WithError(s).Error(err_msg);
    return false;
  }
  log.Debugf(out_msg, "{...}");
  log.Infof(timing_msg, Seconds(Clock::now() - start).c_str());
  return true;
}

}  // namespace

Orchestrator::Orchestrator(platform::log_::Logger log, Context exit,
                           std::chrono::nanoseconds interval, StageList stages,
                           bool enable_workload, std::shared_ptr<sink::Connections> connections)
    : logger_(log.WithField("stage", "orchestrator")),
      exit_(std::move(exit)),
      runInterval_(interval),
      stages_(std::move(stages)),
      enableWorkload_(enable_workload),
      connections_(std::move(connections)) {}

void Orchestrator::cycle(const Context& ctx) {
  if (RunStage(logger_, *stages_.SourceStage, ctx, "Received error from Source stage",
               "Output from Source stage is %s", "Timing for source stage is [%s]") &&
      RunStage(logger_, *stages_.AggregationStage, ctx, "Received error from Aggregation Stage",
               "Output from Aggregation Stage is %s", "Timing for Aggregation stage is [%s]") &&
      RunStage(logger_, *stages_.SinkStage, ctx, "Received error from Sink Stage",
               "Output from Sink Stage is %s", "Timing for Sink stage is [%s]")) {
    logger_.Info("Successfully completed one round of the orchestrator");
  }
  stages_.SourceStage->Cleanup();
  stages_.AggregationStage->Cleanup();
  stages_.SinkStage->Cleanup();
}

void Orchestrator::Run(const Context& ctx) {
  // `stop` ends with the manager or with the exit context.
  auto [stop, cancel] = platform::WithCancel(ctx);
  auto on_exit = exit_.OnDone(cancel);
  std::thread abandon([&, stop = stop] {
    stop.Wait();
    // Stream::Close is safe against a running Send, which then returns.
    if (connections_ && connections_->Stream) connections_->Stream->Close();
  });

  const auto interval = std::chrono::duration_cast<Clock::duration>(runInterval_);
  auto next_tick = Clock::now() + interval;
  logger_.Debug("Starting the Run Method");
  while (true) {
    cycle(ctx);
    if (stop.Done()) break;
    auto now = Clock::now();
    if (now < next_tick) {
      if (stop.WaitUntil(next_tick)) break;
      next_tick += interval;
    } else {
      // Ticks missed during a long cycle are not made up: the next cycle
      // starts at once and the schedule goes on from there.
      while (next_tick <= now) next_tick += interval;
    }
  }
  logger_.Info("Exiting the Orchestrator run routine");
  cancel();
  abandon.join();
}

std::unique_ptr<Orchestrator> NewOrchestrator(
    const Context& ctx, platform::log_::Logger log, std::chrono::nanoseconds interval,
    std::shared_ptr<extensions::pkg::kubernetes::client::ObjectClient> k8sClient,
    std::shared_ptr<platform::kube::Client> dynamicClient,
    std::shared_ptr<platform::kube::DiscoveryClient> discoveryClient,
    std::shared_ptr<config::HealthConfig> healthCfg, int32_t cloudProvider,
    std::shared_ptr<sink::Connections> sinkConnection, Context stopCh, bool enableWorkload,
    bool /*testSwitch*/, sink::Options sinkOptions) {
  const auto& ext = healthCfg->ExtensionConfig;
  const std::string clusterType = ext ? ext->ClusterType : "";

  source::Input sin;
  sin.MgrClient = std::move(k8sClient);
  sin.DynamicClient = dynamicClient;
  sin.DiscoveryClient = std::move(discoveryClient);
  sin.ClusterType = clusterType;
  sin.Config = healthCfg;
  auto src = source::NewSourceStage(log, std::move(sin), enableWorkload, stopCh);

  aggregation::Input ain;
  ain.SourceOutput = src->GetOutput();
  ain.CloudProvider = types::GetCustomCloudProvider(cloudProvider);
  ain.ClusterType = clusterType;
  ain.Config = healthCfg;
  auto agg = aggregation::NewAggregationStage(log, std::move(ain), enableWorkload, stopCh);

  sink::Input kin;
  kin.AggregationOutput = agg->GetOutput();
  kin.DynamicClient = std::move(dynamicClient);
  kin.ClusterID = ext && ext->AuthConfig ? ext->AuthConfig->ClusterRid : "";
  kin.Namespace = ext && ext->PelagonConfig ? ext->PelagonConfig->FeatureFlagNS : "";
  kin.Connections_ = sinkConnection;
  kin.Context = ctx;
  kin.Config = healthCfg;
  auto snk =
      sink::NewSinkStage(log, std::move(kin), enableWorkload, stopCh, std::move(sinkOptions));

  StageList stages{std::move(src), std::move(agg), std::move(snk)};
  return std::make_unique<Orchestrator>(log, std::move(stopCh), interval, std::move(stages),
                                        enableWorkload, std::move(sinkConnection));
}

}  // namespace agent::pkg::cluster_health_extension::orchestrator
