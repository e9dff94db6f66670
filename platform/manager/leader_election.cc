/*
 * Takes and keeps a Lease by writing this replica's identity into its spec. Acquire and Renew both
 * loop over TryAcquireOrRenew, which first tries to overwrite the Lease it last wrote and
 * otherwise reads it, judges whether it may be taken, and creates or updates it. The last record
 * seen and the local time it was seen carry over between attempts and decide expiry. That state
 * has no lock, so calls on one elector must not overlap.
 */
#include "platform/manager/leader_election.h"

#include <unistd.h>

#include <cmath>
#include <ctime>
#include <random>

#include "platform/kube/errors.h"

namespace platform::manager {
namespace {

const kube::GroupVersionResource kLeases{"coordination.k8s.io", "v1", "leases"};

// UTC with a six-digit fraction; the zero padding matters, as 42 microseconds must read
// ".000042Z".
std::string MicroTimeNow() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[80];
  std::snprintf(out, sizeof out, "%s.%06ldZ", buf, static_cast<long>(micros));
  return out;
}

// Rounds up to whole seconds and gives at least 1: 1500 ms becomes 2, and 0 becomes 1.
int64_t Seconds(std::chrono::milliseconds d) {
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(d.count() / 1000.0)));
}

}  // namespace

Status LeaderElectionLost() {
  static const Status s = Status::Error("leader election lost");
  return s;
}

std::string DefaultLeaderIdentity() {
  char host[256] = {0};
  // The last byte is never offered to gethostname, so the name stays terminated even if cut short.
  // On failure the identity is just "_" and the suffix.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  std::random_device rd;
  std::mt19937_64 gen(rd());
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(gen()));
  return std::string(host) + "_" + suffix;
}

LeaderElector::LeaderElector(std::shared_ptr<kube::Client> client, LeaderElectionConfig config,
                             log_::KVLogger log)
    : client_(std::move(client)), config_(std::move(config)), log_(std::move(log)) {}

bool LeaderElector::TryAcquireOrRenew(const Context& ctx) {
  // Taken before any request, so time spent waiting for the server counts against the lease rather
  // than extending it.
  auto now_local = std::chrono::steady_clock::now();
  std::string now = MicroTimeNow();
  kube::Json spec = {{"holderIdentity", config_.identity},
                     {"leaseDurationSeconds", Seconds(config_.lease_duration)},
                     {"acquireTime", now},
                     {"renewTime", now},
                     {"leaseTransitions", 0}};
  // A record of this replica's own keeps when and how often it was taken.
  auto keep_own = [&](const kube::Json& record) {
    spec["acquireTime"] = record.value("acquireTime", now);
    spec["leaseTransitions"] = record.value("leaseTransitions", int64_t{0});
  };
  // What this replica wrote is the record it saw last.
  auto wrote = [&](kube::Unstructured lease) {
    // The server's reply is kept, not what was sent, because the next renewal needs its new
    // resourceVersion.
    written_ = std::move(lease);
    observed_record_ = spec.dump();
    observed_time_ = now_local;
    return true;
  };
  // The holder renews over the Lease it wrote last, without reading it
  // first: its resourceVersion makes the write fail with a conflict when
  // anyone else wrote since, and any failure reads the Lease as below.
  if (written_ && observed_time_ + config_.lease_duration > now_local) {
    const kube::Json* last = written_->Field({"spec"});
    if (last != nullptr && last->is_object()) keep_own(*last);
    kube::Unstructured renewed = *written_;
    renewed.SetNested({"spec"}, spec);
    auto res = client_->Update(ctx, kLeases, config_.namespace_, renewed);
    if (res.ok()) return wrote(std::move(*res));
    if (!kube::IsConflict(res.status())) {
      log_.Error(res.status(), "Failed to update lock optimistically, falling back to reading it");
    }
    // Undoes keep_own: the read below may find another holder or no Lease at all, and then the old
    // acquire time and count would be wrong.
    spec["acquireTime"] = now;
    spec["leaseTransitions"] = 0;
  }
  // From here on, a failed attempt leaves nothing to renew over, so the next one starts by reading
  // the Lease.
  written_.reset();
  auto cur = client_->Get(ctx, kLeases, config_.namespace_, config_.name);
  if (kube::IsNotFound(cur.status())) {
    kube::Unstructured lease(
        kube::Json{{"apiVersion", "coordination.k8s.io/v1"},
                   {"kind", "Lease"},
                   {"metadata", {{"name", config_.name}, {"namespace", config_.namespace_}}},
                   {"spec", spec}});
    // If another replica creates the Lease first, this fails and the caller's next try reads that
    // one.
    auto created = client_->Create(ctx, kLeases, config_.namespace_, lease);
    if (!created.ok()) {
      log_.Error(created.status(), "error initially creating leader election record");
      return false;
    }
    return wrote(std::move(*created));
  }
  if (!cur.ok()) {
    log_.Error(cur.status(), "error retrieving resource lock", "lock",
               config_.namespace_ + "/" + config_.name);
    return false;
  }
  const kube::Json* old = cur->Field({"spec"});
  // A Lease without a usable spec reads as an empty holder, which counts as free below.
  kube::Json old_spec = old && old->is_object() ? *old : kube::Json::object();
  std::string holder = old_spec.value("holderIdentity", std::string());
  int64_t old_duration = old_spec.value("leaseDurationSeconds", int64_t{0});
  // Expiry is judged by when this replica saw the record change, so clocks of
  // different hosts need not agree.
  std::string record = old_spec.dump();
  // Any change restarts the wait. With a 15 s duration, a record first seen at 100 s and unchanged
  // since can be taken from 115 s on; a replica that has just started thus waits the full duration
  // too.
  if (record != observed_record_) {
    observed_record_ = record;
    observed_time_ = now_local;
  }
  if (!holder.empty() && holder != config_.identity &&
      observed_time_ + std::chrono::seconds(old_duration) > now_local) {
    return false;
  }
  if (holder == config_.identity) {
    keep_own(old_spec);
  } else {
    // A takeover, also of a Lease with no holder, adds one to the count (3 becomes 4) and keeps
    // the fresh acquire time.
    spec["leaseTransitions"] = old_spec.value("leaseTransitions", int64_t{0}) + 1;
  }
  kube::Unstructured updated = *cur;
  updated.SetNested({"spec"}, spec);
  auto res = client_->Update(ctx, kLeases, config_.namespace_, updated);
  if (!res.ok()) {
    // A conflict means another replica wrote between the read and this update, an ordinary lost
    // race, so it is not logged.
    if (!kube::IsConflict(res.status())) log_.Error(res.status(), "Failed to update lock");
    return false;
  }
  return wrote(std::move(*res));
}

Status LeaderElector::Acquire(const Context& ctx) {
  // The identity tells the replicas apart: it is what the Lease names.
  log_.Info("attempting to acquire leader lease", "lease", config_.namespace_ + "/" + config_.name,
            "identity", config_.identity);
  while (!ctx.Done()) {
    if (TryAcquireOrRenew(ctx)) {
      log_.Info("successfully acquired lease", "lease", config_.namespace_ + "/" + config_.name,
                "identity", config_.identity);
      return Status();
    }
    // A Lease held by another and a failed request are treated alike: both wait and try again.
    ctx.WaitFor(config_.retry_period);
  }
  return ctx.Err();
}

Status LeaderElector::Renew(const Context& ctx) {
  while (!ctx.Done()) {
    // Each success starts a new deadline. With the defaults, a renewal at 0 s is followed by tries
    // from 2 s, and giving up comes at 12 to about 14 s, before the 15 s after which others may
    // take over. Changed settings need to keep that margin.
    auto deadline = std::chrono::steady_clock::now() + config_.renew_deadline;
    bool renewed = false;
    while (!ctx.Done() && std::chrono::steady_clock::now() < deadline) {
      // Bounds the attempt by the same deadline, so that one slow request does not use up the
      // margin.
      auto [attempt, cancel] = WithDeadline(ctx, deadline);
      renewed = TryAcquireOrRenew(attempt);
      cancel();
      if (renewed) break;
      ctx.WaitFor(config_.retry_period);
    }
    // Checked before `renewed`, so that a shutdown in the middle of an attempt is not reported as
    // a lost election.
    if (ctx.Done()) return Status();
    if (!renewed) {
      log_.Info("failed to renew lease", "lease", config_.namespace_ + "/" + config_.name);
      return LeaderElectionLost();
    }
    ctx.WaitFor(config_.retry_period);
  }
  // The Lease still names this replica, so others must wait out its duration.
  return Status();
}

}  // namespace platform::manager
