#include "agent/pkg/sync-agent/agent/agent.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "agent/pkg/sync-agent/agent/crd_watch.h"
#include "intents/pkg/apis/intents/v1alpha1/types.h"
#include "platform/context/scope_exit.h"
#include "platform/duration/duration.h"
#include "platform/jsonfield/fields.h"
#include "platform/kube/discovery.h"
#include "platform/kube/errors.h"
#include "platform/strings/strings.h"
#include "platform/thread/group.h"

namespace agent::pkg::sync_agent::agent {

using platform::Context;
using platform::Result;
using platform::Status;
using namespace std::chrono_literals;
namespace kube = platform::kube;
namespace ingest = observer::ingest;

namespace {

// The interval bounds, for the configured values (New) and a
// SyncConfiguration's alike. A configured value outside them (the bounds
// included) is corrected to the default; a SyncConfiguration's poll
// interval is taken only strictly inside them, its resync interval inside
// them with the bounds included (else the default).
constexpr std::chrono::nanoseconds kMinPollInterval = 30s;
constexpr std::chrono::nanoseconds kMaxPollInterval = 3600s;
constexpr std::chrono::nanoseconds kDefaultPollInterval = 50s;
constexpr std::chrono::nanoseconds kMinResyncInterval = 3h;
constexpr std::chrono::nanoseconds kMaxResyncInterval = 12h;
constexpr std::chrono::nanoseconds kDefaultResyncInterval = 3h;

bool Within(std::chrono::nanoseconds d, std::chrono::nanoseconds lo, std::chrono::nanoseconds hi) {
  return d >= lo && d <= hi;
}

std::string Fmt(std::chrono::nanoseconds d) { return platform::duration::FormatDuration(d); }

// Whether resource version `a` records a later write than `b`. The API
// server's versions are its store's revision numbers; a version that is not
// one counts as older than any that is.
bool LaterVersion(std::string_view a, std::string_view b) {
  auto revision = [](std::string_view v) -> std::optional<std::string_view> {
    if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    v.remove_prefix(std::min(v.find_first_not_of('0'), v.size() - 1));
    return v;
  };
  auto ra = revision(a), rb = revision(b);
  if (!ra || !rb) return ra.has_value() && !rb.has_value();
  if (ra->size() != rb->size()) return ra->size() > rb->size();
  return *ra > *rb;
}

}  // namespace

Result<std::shared_ptr<Agent>> Agent::New(
    const Context&, platform::log_::Logger log, std::shared_ptr<config::AgentConfig> agent_config,
    const kube::ClientConfig& rest_cfg, std::shared_ptr<platform::manager::Client> client,
    std::shared_ptr<platform::manager::EventRecorder> recorder,
    std::shared_ptr<event::stream::Stream> stream, AgentOptions opts) {
  auto blank = agent_config->intents_api_group.find_first_not_of(" \t\r\n\v\f");
  if (blank == std::string::npos) {
    return Status::Error("error: IntentsAPIGroup cannot be set to empty string");
  }
  // One client serves as the API-extensions, dynamic and discovery client.
  auto dynamic = kube::NewClient(rest_cfg);
  if (!dynamic.ok()) return Status::Wrap("error getting dynamic client, ", dynamic.status());
  if (!Within(agent_config->resync_interval, kMinResyncInterval, kMaxResyncInterval)) {
    agent_config->resync_interval = kDefaultResyncInterval;
  }
  if (!Within(agent_config->poll_interval, kMinPollInterval, kMaxPollInterval)) {
    agent_config->poll_interval = kDefaultPollInterval;
  }
  return std::make_shared<Agent>(Private{}, std::move(log), std::move(agent_config), rest_cfg,
                                 std::move(client), std::move(recorder), std::move(*dynamic),
                                 std::move(stream), std::move(opts));
}

Agent::Agent(Private, platform::log_::Logger log, std::shared_ptr<config::AgentConfig> agent_config,
             kube::ClientConfig rest_cfg, std::shared_ptr<platform::manager::Client> client,
             std::shared_ptr<platform::manager::EventRecorder> recorder,
             std::shared_ptr<kube::Client> dynamic, std::shared_ptr<event::stream::Stream> stream,
             AgentOptions opts)
    : log_(std::move(log)),
      agent_config_(std::move(agent_config)),
      rest_cfg_(std::move(rest_cfg)),
      client_(std::move(client)),
      recorder_(std::move(recorder)),
      dynamic_(std::move(dynamic)),
      stream_(std::move(stream)),
      opts_(std::move(opts)),
      poll_interval_ns_(agent_config_->poll_interval.count()),
      resync_interval_ns_(agent_config_->resync_interval.count()),
      events_(std::make_shared<observer::EventChannel>(opts_.event_capacity, opts_.event_bytes,
                                                       observer::EventBytes)),
      observers_(log_, dynamic_, events_, opts_.reflector, opts_.poll_stop_wait),
      sender_(log_, events_, stream_),
      retries_(
          log_, opts_.retry_capacity, opts_.retry_initial_interval, agent_config_,
          [this](const Context& ctx, const Request& req) { return Reconcile(ctx, req).status(); }) {
}

Agent::~Agent() { Close(); }

void Agent::Close() {
  log_.Debug("closing agent");
  observers_.Close();
  log_.Debug("agent closed");
}

std::map<kube::GroupVersionResource, bool> Agent::Observed() const { return observers_.Observed(); }

void Agent::SetResourcesToEmpty(bool empty) {
  agent_config_->SetWatchResourcesToEmpty(empty);
  agent_config_->SetListResourcesToEmpty(empty);
  data_sync_on_ = !empty;
  agent_config_->PrintResourceList(log_);
}

bool Agent::InUse(const Request& req) const {
  std::lock_guard lock(sync_config_mu_);
  return sync_config_ && sync_config_->key.namespace_ == req.namespace_ &&
         sync_config_->key.name == req.name;
}

Result<std::optional<kube::Unstructured>> Agent::NewestSyncConfiguration(
    const Context& ctx, const kube::GroupVersionKind& kind, const Request& gone) {
  auto [list_ctx, cancel] = platform::WithTimeout(ctx, opts_.sync_config_timeout);
  auto listed = client_->List(list_ctx, kind, {});
  cancel();
  if (!listed.ok()) return listed.status();
  std::optional<kube::Unstructured> newest;
  for (auto& obj : *listed) {
    if (obj.GetNamespace() == gone.namespace_ && obj.GetName() == gone.name) continue;
    if (!newest || LaterVersion(obj.GetResourceVersion(), newest->GetResourceVersion())) {
      newest = std::move(obj);
    }
  }
  return newest;
}

Agent::Lists Agent::DesiredLists() const {
  Lists out;
  if (!data_sync_on_) return out;  // the intents group alone
  std::lock_guard lock(sync_config_mu_);
  if (sync_config_) {
    out.watch = sync_config_->watch;
    out.poll = sync_config_->poll;
  } else {
    out.watch = agent_config_->WatchResources();
    out.poll = agent_config_->ListResources();
  }
  return out;
}

void Agent::TriggerReconcile(const Request& req, Duration retry_duration, Duration retry_interval) {
  retries_.Trigger(ReconcileRetryReq{req, retry_interval, retry_duration});
}

Agent::Discovered Agent::Discover(const Context& ctx) {
  Discovered d;
  kube::DiscoveryClient disc(dynamic_);
  std::vector<kube::APIGroup> groups;
  std::vector<kube::APIResourceList> lists;
  d.err = disc.ServerGroupsAndResources(ctx, &groups, &lists);
  if (!d.err.ok()) log_.WithError(d.err).Error("discover server groups and resources");
  for (const auto& list : lists) {
    for (const auto& r : list.resources) {
      if (r.name.find('/') != std::string::npos) continue;  // subresources
      if (platform::strings::EqualFold(r.name, "secrets")) continue;
      bool can_list = false, can_watch = false;
      for (const auto& v : r.verbs) {
        can_list |= v == "list";
        can_watch |= v == "watch";
      }
      GVR gvr{list.group_version.group, list.group_version.version, r.name};
      if (can_list && can_watch) d.watchable.push_back(gvr);
      if (can_list) d.listable.push_back(gvr);
    }
  }
  // One mapper, from this answer, for every watch observer built now.
  d.mapper = kube::NewDiscoveryRESTMapper(groups, lists);
  return d;
}

std::vector<kube::GroupVersionResource> Agent::Intersect(
    const std::vector<GVR>& available, const std::vector<config::GroupResource>& configured) const {
  std::set<std::string> want;
  for (const auto& gr : configured) want.insert(gr.String());
  std::set<GVR> out;
  for (const auto& gvr : available) {
    if (want.count(gvr.GetGroupResource().String()) != 0 ||
        platform::strings::EqualFold(gvr.group, agent_config_->intents_api_group)) {
      out.insert(gvr);
    }
  }
  return {out.begin(), out.end()};
}

Result<platform::manager::ReconcileResult> Agent::Reconcile(const Context& ctx,
                                                            const Request& req) {
  log_.WithField("config", req.name).Info("reconciling");
  // One reconcile at a time, so that the last one applies the latest lists.
  std::lock_guard serial(reconcile_mu_);
  if (observers_.closed()) {
    // A closed agent stays closed: nothing would drain new observers.
    log_.Debug("agent closed, nothing to reconcile");
    return platform::manager::ReconcileResult{};
  }
  Discovered d = Discover(ctx);
  if (!d.err.ok() && d.watchable.empty() && d.listable.empty()) {
    log_.Warn("discovery returned empty resources");
    return Status::Wrap("error during discovery, ", d.err);
  }

  SyncConfigSource read = ReadSyncConfiguration(ctx, req);
  bool interval_changed = false;
  if (auto spec = DecodeSpec(read)) {
    const std::string object = read.source->namespace_ + "/" + read.source->name;
    interval_changed = ApplyIntervals(object, *spec);
    // Every later reconcile, whatever its request, uses these lists.
    std::lock_guard lock(sync_config_mu_);
    sync_config_ = SyncLists{*read.source, ParseEntries(object, spec->watch_resources),
                             ParseEntries(object, spec->list_resources)};
  }

  // One desired set for every reconcile: the configuration's lists (or the
  // configured ones) with the data-sync switch on top.
  Lists lists = DesiredLists();
  observers_.Apply(Intersect(d.watchable, lists.watch), Intersect(d.listable, lists.poll),
                   interval_changed, std::chrono::nanoseconds(poll_interval_ns_.load()),
                   std::chrono::nanoseconds(resync_interval_ns_.load()), d.mapper);

  if (!d.err.ok()) {
    log_.Warn(" reconciled partial resources.");
    return Status::Wrap("error during discovery of partial resources, ", d.err);
  }
  if (!read.err.ok()) return read.err;
  log_.WithField("config", req.name).Info(" reconciled all resources.");
  return platform::manager::ReconcileResult{};
}

Agent::SyncConfigSource Agent::ReadSyncConfiguration(const Context& ctx, const Request& req) {
  SyncConfigSource read;
  const kube::GroupVersionKind sc_kind{agent_config_->intents_api_group, "v1alpha1",
                                       "SyncConfiguration"};
  read.object.SetGroupVersionKind(sc_kind);
  auto [read_ctx, cancel] = platform::WithTimeout(ctx, opts_.sync_config_timeout);
  Status got = client_->Get(read_ctx, {req.namespace_, req.name}, &read.object);
  cancel();
  if (got.ok()) {
    read.source = req;
    return read;
  }
  if (!kube::IsNotFound(got)) {
    log_.WithError(got).Errorf("SyncConfiguration %s/%s could not be read", req.namespace_.c_str(),
                               req.name.c_str());
    read.err =
        Status::Wrap("reading SyncConfiguration " + req.namespace_ + "/" + req.name + ": ", got);
    return read;
  }
  if (!InUse(req)) return read;
  auto next = NewestSyncConfiguration(ctx, sc_kind, req);
  if (!next.ok()) {
    log_.WithError(next.status())
        .Errorf("SyncConfiguration %s/%s removed, the others could not be listed",
                req.namespace_.c_str(), req.name.c_str());
    read.err = Status::Wrap("listing SyncConfigurations: ", next.status());
    return read;
  }
  {
    std::lock_guard lock(sync_config_mu_);
    sync_config_.reset();
  }
  if (*next) {
    read.object = std::move(**next);
    read.source = Request{read.object.GetNamespace(), read.object.GetName()};
    log_.Infof("SyncConfiguration %s/%s removed, using %s/%s", req.namespace_.c_str(),
               req.name.c_str(), read.source->namespace_.c_str(), read.source->name.c_str());
  } else {
    // The configuration in use is gone: back to the configured lists.
    log_.Infof("SyncConfiguration %s/%s removed, using the configured lists",
               req.namespace_.c_str(), req.name.c_str());
  }
  return read;
}

std::optional<intents::pkg::apis::intents::v1alpha1::SyncConfigurationSpec> Agent::DecodeSpec(
    const SyncConfigSource& read) const {
  if (!read.source) return std::nullopt;
  auto decoded =
      platform::jsonfield::DecodeAs<intents::pkg::apis::intents::v1alpha1::SyncConfigurationSpec>(
          read.object.content().value("spec", kube::Json::object()));
  if (!decoded.ok()) {
    log_.Warnf("SyncConfiguration %s/%s ignored: %s", read.source->namespace_.c_str(),
               read.source->name.c_str(), decoded.status().message().c_str());
    return std::nullopt;
  }
  return std::move(*decoded);
}

bool Agent::ApplyIntervals(
    const std::string& object,
    const intents::pkg::apis::intents::v1alpha1::SyncConfigurationSpec& spec) {
  bool interval_changed = false;
  if (!spec.poll_interval.empty()) {
    auto p = platform::duration::ParseDuration(spec.poll_interval);
    auto current = std::chrono::nanoseconds(poll_interval_ns_.load());
    if (!p.ok()) {
      log_.Warnf("SyncConfiguration %s: pollInterval %s ignored: %s", object.c_str(),
                 spec.poll_interval.c_str(), p.status().message().c_str());
    } else if (*p > kMinPollInterval && *p < kMaxPollInterval && *p != current) {
      log_.Debugf("reconciliation updating polling interval from %s to %s", Fmt(current).c_str(),
                  Fmt(*p).c_str());
      poll_interval_ns_ = p->count();
      interval_changed = true;
    }
  }
  std::chrono::nanoseconds resync = kDefaultResyncInterval;
  if (!spec.resync_interval.empty()) {
    auto r = platform::duration::ParseDuration(spec.resync_interval);
    if (!r.ok()) {
      log_.Warnf("SyncConfiguration %s: resyncInterval %s ignored: %s", object.c_str(),
                 spec.resync_interval.c_str(), r.status().message().c_str());
      resync = std::chrono::nanoseconds(resync_interval_ns_.load());
    } else if (Within(*r, kMinResyncInterval, kMaxResyncInterval)) {
      resync = *r;
    }
  }
  resync_interval_ns_ = resync.count();
  return interval_changed;
}

std::vector<config::GroupResource> Agent::ParseEntries(
    const std::string& object, const std::vector<std::string>& entries) const {
  std::vector<config::GroupResource> out;
  for (const auto& e : entries) {
    auto gr = config::ParseGroupResource(e);
    if (gr.resource.empty() || e.find_first_of(" \t/") != std::string::npos) {
      log_.Warnf("SyncConfiguration %s: entry \"%s\" ignored", object.c_str(), e.c_str());
      continue;
    }
    out.push_back(gr);
  }
  return out;
}

Status Agent::Run(const Context& ctx) {
  log_.WithField("cluster-id", agent_config_->extension_config->auth_config->cluster_rid)
      .Info("information of the cluster being used");
  auto ns = config::GetPodNamespace();
  if (!ns.ok()) return Status::Wrap("error getting agent namespace, ", ns.status());
  platform::thread::Group group(ctx);
  const Context& gctx = group.context();
  group.Go([this, &gctx, ns = *ns] { return WatchCRDs(gctx, ns); });
  group.Go([this, &gctx] {
    return sender_.Run(gctx, agent_config_->extension_config->auth_config->cluster_rid);
  });
  // The retries run on this thread, which would only wait for the group;
  // their failure ends the others too.
  Status retried = retries_.Run(gctx);
  if (!retried.ok()) group.Cancel();
  Status s = group.Wait();
  if (s.ok()) s = retried;
  if (!s.ok()) {
    log_.WithError(s).Error("agent routine failed");
    return s;
  }
  log_.Info("exiting agent run routine");
  return {};
}

Status Agent::WatchCRDs(const Context& ctx, const std::string& pod_namespace) {
  platform::ScopeExit exit_log([this] { log_.Info("Exiting CRD watch routine"); });
  CRDWatch crds(dynamic_, log_, opts_.reflector, [&](const CRDSummary& crd, bool deleted) {
    OnCRDChange(ctx, pod_namespace, crd, deleted);
  });
  crds.Run(ctx);
  return {};
}

void Agent::OnCRDChange(const Context& ctx, const std::string& pod_namespace, const CRDSummary& crd,
                        bool deleted) {
  if (crd.versions.empty()) {
    log_.Error("CRD spec contains no versions");
    return;
  }
  const std::string& group = crd.group;
  const std::string& plural = crd.plural;
  GVR gvr{group, crd.versions[0].name, plural};
  if (observers_.Has(gvr) != deleted) return;
  std::string text = plural + "." + group;
  bool configured = platform::strings::EqualFold(group, agent_config_->intents_api_group);
  Lists lists = DesiredLists();
  for (const auto* list : {&lists.watch, &lists.poll}) {
    for (const auto& gr : *list) configured |= platform::strings::EqualFold(gr.String(), text);
  }
  if (!configured) return;
  // Lets the API server start serving the new resource first.
  if (ctx.WaitFor(opts_.crd_reconcile_delay)) return;
  // The discovery the reconcile reads is shared by the whole process.
  kube::DiscoveryClient(dynamic_).CRDChanged(crd.ToJSON(), deleted);
  Request req{pod_namespace, std::string(kInternalCRDPrefix) + plural + "-" + group};
  auto r = Reconcile(ctx, req);
  if (!r.ok()) {
    log_.WithError(r.status()).Error("failed reconciliation triggered by CRD changes");
    retries_.Queue(ReconcileRetryReq{req, Duration::zero(), Duration::zero()}, ctx);
  }
}

}  // namespace agent::pkg::sync_agent::agent
