/*
 * Compares object counts in the cluster with the limits in the Map at every tick and switches the
 * agent's data sync off or on to match. A pass lists the limited keys, reads the Agent object,
 * counts resources until one is over its limit, and leaves the outcome to Decide, which writes the
 * Agent's status when the health changes. Switching takes two steps: SetDataSync records the
 * wanted state in asked_on_ and empties sync_on_, and CallToReconcile fills sync_on_ once a
 * reconcile succeeds. While sync_on_ is empty, a pass that gets as far as its decision reconciles
 * again.
 */
#include "agent/pkg/sync-agent/resourcelimit/observer.h"

#include <chrono>

#include "agent/pkg/sync-agent/config/config.h"
#include "agent/pkg/sync-agent/metrics/metrics.h"
#include "extensions/pkg/apis/clusters/v1alpha1/register.h"
#include "extensions/pkg/apis/clusters/v1alpha1/types.h"
#include "platform/context/ticker.h"
#include "platform/deployment/deployment.h"
#include "platform/kube/discovery.h"
#include "platform/thread/wait.h"

namespace agent::pkg::sync_agent::resourcelimit {

using platform::Context;
using platform::Result;
using platform::Status;
namespace kube = platform::kube;
namespace clusters = extensions::pkg::apis::clusters::v1alpha1;

namespace {

// The Agent kind's resource in the clusters group of the product API domain.
const kube::GroupVersionResource& Agents() {
  // Built on the first call and never deleted, so the reference stays valid until the process
  // ends, even during static destruction.
  static const auto* r = new kube::GroupVersionResource{
      clusters::SchemeGroupVersion().group, clusters::SchemeGroupVersion().version, "agents"};
  return *r;
}
using platform::deployment::kAgentName;
constexpr int64_t kOverLimit = clusters::kResourceHealthOverLimit;

// Any value other than kOverLimit reads as under the limit, including 0 for an Agent without a
// health.
std::string HealthText(int64_t h) { return h == kOverLimit ? "OVER_LIMIT" : "UNDER_LIMIT"; }

}  // namespace

// Resolves bare resource names to full group, version and resource. A name the mapper does not
// know is logged and left out, so the result can be shorter than the input and must not be matched
// to it by index.
std::vector<kube::GroupVersionResource> ConvertResource(
    const platform::Context& ctx, kube::RESTMapper& mapper,
    const std::vector<kube::GroupVersionResource>& in, const platform::log_::Logger& log) {
  std::vector<kube::GroupVersionResource> out;
  for (const auto& key : in) {
    auto r = mapper.ResourceFor(ctx, key);
    if (!r.ok()) {
      log.WithError(r.status())
          .Errorf(" %s error occurred while converting resource %s  to GVR",
                  r.status().message().c_str(), key.resource.c_str());
      continue;
    }
    out.push_back(*r);
  }
  return out;
}

ResCountObserver::ResCountObserver(platform::log_::Logger log,
                                   std::shared_ptr<kube::Client> dynamic,
                                   std::shared_ptr<kube::RESTMapper> mapper,
                                   std::shared_ptr<Map> limits,
                                   std::shared_ptr<agent::SyncAgent> agent, Duration poll_interval,
                                   std::shared_ptr<kube::Client> api_reader, bool initial,
                                   platform::backoff::Policy backoff)
    : log_(log.WithField("sub-component", "resource-count-observer")),
      dynamic_(std::move(dynamic)),
      mapper_(std::move(mapper)),
      limits_(std::move(limits)),
      agent_(std::move(agent)),
      poll_interval_(poll_interval),
      api_reader_(std::move(api_reader)),
      is_initial_(initial),
      backoff_(backoff) {}

Result<std::shared_ptr<ResCountObserver>> NewResCountObserver(
    const Context& ctx, platform::log_::Logger log, const kube::ClientConfig& rest_cfg,
    std::shared_ptr<Map> limits, std::shared_ptr<agent::SyncAgent> agent, Duration poll_interval,
    std::shared_ptr<kube::Client> api_reader, bool initial, platform::backoff::Policy backoff) {
  auto dynamic = kube::NewClient(rest_cfg);
  if (!dynamic.ok()) return Status::Wrap("get dynamic client: ", dynamic.status());
  kube::DiscoveryClient disc(*dynamic);
  std::vector<kube::APIGroup> groups;
  std::vector<kube::APIResourceList> lists;
  Status s = disc.ServerGroupsAndResources(ctx, &groups, &lists);
  if (!s.ok()) {
    // One unavailable group (an aggregated server that is down) must not
    // stop start-up: the groups that answered are mapped.
    if (s.Find<kube::GroupDiscoveryFailedError>() == nullptr) return s;
    log.WithError(s).Warn("discovery of some API groups failed; using the others");
  }
  return std::make_shared<ResCountObserver>(
      std::move(log), std::move(*dynamic), kube::NewDiscoveryRESTMapper(groups, lists),
      std::move(limits), std::move(agent), poll_interval, std::move(api_reader), initial, backoff);
}

Status ResCountObserver::Run(const Context& ctx) { return platform::thread::RunInline(Serve(ctx)); }

platform::thread::Task<Status> ResCountObserver::Serve(const Context& ctx) {
  platform::Ticker ticker(platform::RealClock(),
                          std::chrono::duration_cast<platform::Clock::duration>(poll_interval_));
  do {
    // A failed pass is only logged: the next tick starts a new one, and the task itself ends with
    // OK once the context is done.
    if (auto s = ObserveResCountsAndLimits(ctx); !s.ok()) {
      log_.Errorf(" %s \n", s.message().c_str());
    }
  } while (co_await platform::thread::NextTick(ctx, ticker));
  log_.Debug("stop channel triggered");
  co_return Status();
}

Result<int64_t> ResCountObserver::FetchResCounts(const Context& ctx,
                                                 const kube::GroupVersionResource& gvr) {
  // One deadline covers the whole listing, all pages together, so a count cannot run longer than
  // one poll interval.
  auto [c, cancel] = platform::WithTimeout(ctx, poll_interval_);
  platform::CancelOnExit done(cancel);
  int64_t n = 0;
  // Counted item by item as the pages arrive: neither an object nor a page
  // is kept, whatever the objects' size.
  kube::ListOptions opts;
  // This is the page size, not a cap on the count: 1200 objects arrive as pages of up to 500 and n
  // ends at 1200.
  opts.limit = 500;
  auto r = dynamic_->ListItems(c, gvr, "", opts, [&](kube::Unstructured&) {
    ++n;
    return Status();
  });
  // A listing that breaks off yields the error, never the partial n, which could make a cluster
  // over its limit look under it.
  if (!r.ok()) return r.status();
  return n;
}

Status ResCountObserver::ObserveResCountsAndLimits(const Context& ctx) {
  std::vector<kube::GroupVersionResource> keys;
  {
    // Retried under the back-off; a wait ends early once the map's first
    // refresh succeeds, so that start-up does not sit out a whole wait
    // for a refresh that was a few milliseconds behind.
    platform::backoff::BackOff b(backoff_);
    for (;;) {
      auto k = limits_->ListKeys();
      if (k.ok()) {
        keys = std::move(*k);
        break;
      }
      log_.WithError(k.status()).Error("limits map not yet ready");
      std::optional<Duration> wait = b.Next();
      if (wait) limits_->AwaitReady(ctx, *wait);
      // Tested before the back-off, so that shutdown returns the context's error and is not taken
      // for a map that stayed unready.
      if (ctx.Done()) return ctx.Err();
      if (!wait || b.Exhausted()) {
        log_.Info("failed to read limits from map, failing open");
        // keys stays empty, so the rest of the pass runs as if no limit were configured.
        break;
      }
    }
  }

  auto ns = config::GetPodNamespace();
  if (!ns.ok()) {
    log_.Errorf("error %s occurred while fetching pod namespace", ns.status().message().c_str());
    return ns.status();
  }
  // Holds a placeholder error so that it can be assigned inside the block, whose end cancels the
  // time-out as soon as the read is over.
  Result<kube::Unstructured> agent_cr = Status::Error("unread");
  {
    auto [c, cancel] = platform::WithTimeout(ctx, poll_interval_);
    platform::CancelOnExit done(cancel);
    agent_cr = api_reader_->Get(c, Agents(), *ns, kAgentName);
  }
  if (!agent_cr.ok()) {
    log_.WithError(agent_cr.status()).Error("getAgentCR():: error occurred while fetching agentCR");
    // Returning here leaves is_initial_ as it was, so the first enabling of the sync is still due
    // on the next pass.
    return agent_cr.status();
  }

  if (keys.empty()) {
    log_.Debug("there are NO resource limits specified for cluster");
    if (is_initial_) {
      // Cleared before the outcome is known. If the reconcile fails, sync_on_ stays empty and the
      // check below takes over on the next pass.
      is_initial_ = false;
      return EnableDataSync(ctx);
    }
    // Without limits the switch stays as it is, but a switch whose
    // reconcile failed is reconciled again.
    if (!sync_on_) return CallToReconcile(ctx);
    return {};
  }

  for (const auto& gvr : ConvertResource(ctx, *mapper_, keys, log_)) {
    auto count = FetchResCounts(ctx, gvr);
    if (!count.ok()) {
      log_.WithError(count.status())
          .Errorf("error %s occurred while fetching counts for res %s",
                  count.status().message().c_str(), gvr.resource.c_str());
      // Without this count the pass cannot tell whether the cluster is under its limits, so it
      // ends with no decision and the switch stays where it was.
      return count.status();
    }
    auto singular = mapper_->ResourceSingularizer(ctx, gvr.resource);
    if (!singular.ok()) {
      log_.WithError(singular.status())
          .Errorf("cannot convert resource (%s) to kind", gvr.resource.c_str());
      continue;
    }
    // The map holds names without group or version, hence the empty fields. A flag for "pod" is
    // resolved to the pods resource for counting, and its singular "pod" finds the limit again.
    int64_t limit = limits_->Get({"", "", *singular});
    // 0 stands for no limit, whether the flag says 0 or Get found no entry.
    if (limit == 0) {
      log_.Debugf("limit is 0 for res %s", singular->c_str());
      continue;
    }
    log_.Debugf("individual limit: %lld  count: %lld  for %s \n", static_cast<long long>(limit),
                static_cast<long long>(*count), gvr.resource.c_str());
    // A negative limit is exceeded by any count, zero included.
    if (*count > limit) {
      log_.Infof(
          "cluster has exceeded limit %lld for %s  and the count is %lld, skip checking rest of "
          "the resources",
          static_cast<long long>(limit), gvr.resource.c_str(), static_cast<long long>(*count));
      return Decide(ctx, true, *agent_cr, *singular);
    }
  }
  // Reached only when no checked resource was over its limit; there is no resource to name, so the
  // metric gets an empty one.
  return Decide(ctx, false, *agent_cr, "");
}

// Acts on two separate differences: the stored health against the new outcome, and the switch
// against the new outcome. A health change sets the switch and writes the Agent; otherwise only a
// switch that is wrong or unknown is acted on.
Status ResCountObserver::Decide(const Context& ctx, bool exceeded, kube::Unstructured& agent_cr,
                                const std::string& res_name) {
  const kube::Json* h = agent_cr.Field({"status", "health"});
  // A missing or non-integer health counts as 0, so a new Agent is written only if it is over the
  // limit.
  int64_t old = (h != nullptr && h->is_number_integer()) ? h->get<int64_t>() : 0;
  bool changed = false;
  auto mark = [&](int64_t health, const std::string& message) {
    agent_cr.SetNested({"status", "health"}, health);
    clusters::AggregatedClusterHealth ch;
    ch.message = message;
    ch.timestamp = clusters::AgentTimestamp{std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count(),
                                            0};
    kube::Json j;
    to_json(j, ch);
    agent_cr.SetNested({"status", "clusterHealth"}, j);
  };
  // The switch is set before the Agent is written, and UpdateStateAndReconcile then carries out
  // both. mark changes only the local copy of the Agent.
  if (exceeded && old != kOverLimit) {
    SetDataSync(false);
    mark(kOverLimit, "Cluster is over limit");
    changed = true;
  } else if (!exceeded && old == kOverLimit) {
    SetDataSync(true);
    mark(0, "Phase unspecified");
    changed = true;
  }
  // The stored health and the switch can disagree (a failed write of the
  // health, a pass without limits that switched the sync on over a stored
  // 5): the switch follows the count, whatever the Agent says.
  Status s;
  if (changed) {
    s = UpdateStateAndReconcile(ctx, agent_cr, old, exceeded ? kOverLimit : int64_t{0});
  } else if (exceeded && sync_on_ != false) {
    s = DisableDataSync(ctx);
  } else if (!exceeded && sync_on_ != true) {
    s = EnableDataSync(ctx);
  }
  is_initial_ = false;
  if (changed) {
    // Recorded only for a change of health, not for each pass, and with the status of the write
    // and reconcile, so failed changes are counted as well.
    metrics::RecordLimitStatusChange("upper-limit", res_name, HealthText(exceeded ? kOverLimit : 0),
                                     s);
  }
  return s;
}

Status ResCountObserver::UpdateStateAndReconcile(const Context& ctx, kube::Unstructured& agent_cr,
                                                 int64_t from, int64_t to) {
  log_.Infof("cluster state for cluster changed from  %lld to %lld \n",
             static_cast<long long>(from), static_cast<long long>(to));
  Status updated;
  {
    auto [c, cancel] = platform::WithTimeout(ctx, poll_interval_);
    platform::CancelOnExit done(cancel);
    auto r = api_reader_->UpdateStatus(c, Agents(), agent_cr.GetNamespace(), agent_cr);
    if (!r.ok()) {
      updated = Status::Wrap("update agent CR: ", r.status());
      log_.Errorf("error %s occurred while trying to update AgentCR ", updated.message().c_str());
    }
  }
  // The data sync was switched already: the observer set must follow it
  // even when the Agent could not be written (the next pass writes again).
  Status rec = CallToReconcile(ctx);
  // When both steps fail, the write error is the one returned; CallToReconcile has already queued
  // a retry for its own.
  return updated.ok() ? rec : updated;
}

// Only states what is wanted. A CallToReconcile must follow, as it is what puts the new state into
// effect and fills sync_on_.
void ResCountObserver::SetDataSync(bool on) {
  agent_->SetResourcesToEmpty(!on);
  asked_on_ = on;
  // Known again once the reconcile that makes it real succeeds.
  sync_on_.reset();
}

Status ResCountObserver::EnableDataSync(const Context& ctx) {
  log_.Info("enabling data sync");
  SetDataSync(true);
  return CallToReconcile(ctx);
}

Status ResCountObserver::DisableDataSync(const Context& ctx) {
  log_.Info("disabling data sync");
  SetDataSync(false);
  return CallToReconcile(ctx);
}

Status ResCountObserver::CallToReconcile(const Context& ctx) {
  auto ns = config::GetPodNamespace();
  if (!ns.ok()) {
    return Status::Wrap("get agent namespace: ",
                        Status::Error(" error " + ns.status().message() +
                                      " occurred while fetching pod namespace "));
  }
  agent::Request req{*ns, kResourceLimitRequestName};
  // The switch this reconcile makes real, read before it runs.
  const bool on = asked_on_;
  auto r = agent_->Reconcile(ctx, req);
  log_.Debugf(" reconcile %s ", req.String().c_str());
  if (!r.ok()) {
    // Queues the same request again without delay. sync_on_ is not set on this path, so after a
    // switch it stays empty and the next decision also retries.
    agent_->TriggerReconcile(req, Duration::zero(), Duration::zero());
    return Status::WithCause("err " + r.status().message() +
                                 " occurred and reconcile failed using configuration: " +
                                 kResourceLimitRequestName + " ",
                             r.status());
  }
  sync_on_ = on;
  return {};
}

}  // namespace agent::pkg::sync_agent::resourcelimit
