#ifndef TEST_CONTROLPLANE_SERVER_H_
#define TEST_CONTROLPLANE_SERVER_H_

// A local control plane for tests and the local demo: a gRPC server on
// loopback with TLS that implements the intent, ingest, feature and token
// services from in-memory state that the test drives, records every call,
// and can be told to misbehave.
//
//   auto pki = GenerateTestPki().value();
//   ControlPlaneServer cp({pki.ServerChainPem(), pki.leaf.key_pem});
//   ASSERT_TRUE(cp.Start().ok());
//   cp.PutIntent(intent);              // enumerated, and sent to watchers
//   ... dial cp.address() trusting pki.root.cert_pem ...
//   cp.WaitForEvents(1, 5s);           // ingest events arrived
//   cp.Calls()[0].Header("authorization") == "Bearer t"
//
// All methods are thread-safe.

#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pb/agent/v1alpha1/auth/token/tokenservice.pb.h"
#include "pb/agent/v1alpha1/feature/feature_server.gen.pb.h"
#include "pb/agent/v1alpha1/ingest/ingest.pb.h"
#include "pb/agent/v1alpha1/intent/intent_server.gen.pb.h"
#include "platform/status/status.h"

namespace test::controlplane {

namespace intentpb = ::qalm::agent::v1alpha1::intent;
namespace featurepb = ::qalm::agent::v1alpha1::feature;
namespace ingestpb = ::qalm::agent::v1alpha1::ingest;
namespace tokenpb = ::qalm::agent::v1alpha1::auth::token;
using EventType = ::qalm::machinery::v1alpha1::event::Type;

// The full method names served.
inline constexpr char kPatchMethod[] = "/qalm.agent.v1alpha1.intent.IntentResourceService/Patch";
inline constexpr char kWatchMethod[] = "/qalm.agent.v1alpha1.intent.IntentResourceService/Watch";
inline constexpr char kEnumerateMethod[] =
    "/qalm.agent.v1alpha1.intent.IntentResourceService/Enumerate";
inline constexpr char kPutEventsMethod[] = "/qalm.agent.v1alpha1.ingest.Ingest/PutEvents";
inline constexpr char kGetFeatureMethod[] =
    "/qalm.agent.v1alpha1.feature.FeatureResourceService/Get";
inline constexpr char kListFeaturesMethod[] =
    "/qalm.agent.v1alpha1.feature.FeatureResourceService/List";
inline constexpr char kRefreshMethod[] = "/qalm.agent.v1alpha1.auth.token.TokenService/Refresh";

// One call as it arrived.
struct CallRecord {
  std::string method;
  // Request metadata, keys lower-case as on the wire.
  std::multimap<std::string, std::string> metadata;
  // The :authority the client sent.
  std::string authority;

  // The first value of `key`, or empty.
  std::string Header(const std::string& key) const;
};

struct ServerOptions {
  // PEM chain the server presents (leaf first) and its key.
  std::string cert_chain_pem;
  std::string private_key_pem;
  // When set, clients must present a certificate issued by this CA.
  std::string client_ca_pem;
  // 0 picks a free port.
  int port = 0;
  // The IPv4 address to listen on: loopback unless a test puts the server
  // where a pod of a network namespace of its own can reach it.
  std::string host = "127.0.0.1";
};

class ControlPlaneServer {
 public:
  explicit ControlPlaneServer(ServerOptions options);
  ~ControlPlaneServer();
  ControlPlaneServer(const ControlPlaneServer&) = delete;
  ControlPlaneServer& operator=(const ControlPlaneServer&) = delete;

  // Listens on the options' host (loopback by default).
  platform::Status Start();
  // Ends every call and stops listening.
  void Stop();
  int port() const;
  // "<host>:<port>".
  std::string address() const;

  // Intent store, keyed by the full name's `name`. Put and Delete also send
  // CREATE/UPDATE or DELETE to every open watch stream.
  void PutIntent(const intentpb::Intent& intent);
  void DeleteIntent(const std::string& name);
  std::optional<intentpb::Intent> GetIntent(const std::string& name) const;
  std::vector<intentpb::Intent> Intents() const;
  // Sends an event to every open watch stream without touching the store.
  void SendWatchEvent(const intentpb::Intent& intent, EventType type);
  // Every Patch request received, in order. A patch of "/status/phase" and
  // "/status/body" (string values) is applied to the stored intent, which is
  // then sent to watchers as UPDATE.
  std::vector<intentpb::PatchIntentRequest> Patches() const;
  // The next `n` Patch requests are recorded and answered with `status`
  // without touching the store.
  void FailPatches(int n, const grpc::Status& status);
  // Open Watch streams right now.
  int WatchStreams() const;
  // Waits until at least `n` watch streams are open.
  bool WaitForWatchStreams(int n, std::chrono::milliseconds timeout) const;

  // Every ingest request received, in order.
  std::vector<ingestpb::PutEventsRequest> Events() const;
  // Those from the `first`th on (none when fewer have arrived): what a
  // poller has not seen yet, without copying what it has.
  std::vector<ingestpb::PutEventsRequest> EventsFrom(size_t first) const;
  // While set (a non-empty name), ingest refuses every event of the object
  // `namespace_`/`name` (the metadata of its JSON): the stream that reads
  // one ends with INVALID_ARGUMENT at once, and the event is recorded in
  // RefusedEvents, not in Events.
  void RefuseObject(const std::string& namespace_, const std::string& name);
  std::vector<ingestpb::PutEventsRequest> RefusedEvents() const;
  // While `status` is not OK, the front end is up and the store down: a
  // PutEvents stream ends with `status` as soon as it reads an event, which
  // is not recorded, and a stream that carries no event is answered OK. OK
  // brings the store back.
  void SetStoreDown(const grpc::Status& status);
  // Each event a PutEvents stream reads takes `delay` before it is recorded
  // (a slow store); zero: none.
  void SetReadDelay(std::chrono::microseconds delay);
  // The next `streams` PutEvents streams to carry an event record only
  // their first `reads` events and are answered OK when the client
  // half-closes: to the client, a service that answered OK without having
  // read all it wrote.
  void AnswerEarly(int reads, int streams);
  bool WaitForEvents(size_t n, std::chrono::milliseconds timeout) const;

  // What FeatureResourceService.List returns (and Get looks up).
  void SetFeatures(std::vector<featurepb::Feature> features);

  // Refresh fails with `status` while set; OK status clears it.
  void SetTokenFailure(const grpc::Status& status);
  // Tokens issued by Refresh, in order ("token-1", "token-2", ...).
  std::vector<std::string> IssuedTokens() const;
  // Strict token mode: Refresh serves only a live bearer token (one it
  // issued, or one added with AddLiveToken) and retires it; every other call
  // refuses a retired bearer. Refusals are UNAUTHENTICATED.
  void SetStrictTokens(bool strict);
  void AddLiveToken(const std::string& token);
  // Retires `token` as a Refresh with it would.
  void RetireToken(const std::string& token);
  bool IsLiveToken(const std::string& token) const;
  // Every FeatureResourceService.List request received, in order.
  std::vector<featurepb::ListFeaturesRequest> FeatureListRequests() const;

  // Every call received, in order of arrival.
  std::vector<CallRecord> Calls() const;
  // Waits until `n` calls of `method` have arrived.
  bool WaitForCalls(const std::string& method, size_t n, std::chrono::milliseconds timeout) const;

  // Faults. EndStreams ends every open Watch stream with `status` and
  // cancels every open PutEvents stream.
  void EndStreams(const grpc::Status& status = grpc::Status::OK);
  // While stalled, every new call waits (until unstalled, cancelled or the
  // server stops) before it is served.
  void SetStall(bool stall);
  // While set, open and new PutEvents streams stop reading: the connection
  // still answers pings, but no flow-control window is granted, so a
  // client's writes block once the window is used up.
  void SetStallReads(bool stall);
  // While held, every Enumerate takes its snapshot of the store, then waits
  // (until released, cancelled or the server stops) before it sends it: a
  // slow listing, during which the store can change.
  void HoldEnumerate(bool hold);
  // Waits until `n` Enumerate calls have taken their snapshot while held.
  bool WaitForHeldEnumerates(int n, std::chrono::milliseconds timeout) const;
  // Stops listening, so that dials are refused; AcceptConnections listens
  // again on the same port, which is held meanwhile (bound, not listening)
  // so that no other socket takes it.
  void RefuseConnections();
  platform::Status AcceptConnections();

  struct State;

 private:
  platform::Status StartOnPort(int port);

  ServerOptions options_;
  std::shared_ptr<State> state_;
  struct Running;
  std::unique_ptr<Running> running_;
  // The port while connections are refused.
  struct PortHold;
  std::unique_ptr<PortHold> hold_;
  mutable std::mutex run_mu_;
  int port_ = 0;
};

}  // namespace test::controlplane

#endif  // TEST_CONTROLPLANE_SERVER_H_
