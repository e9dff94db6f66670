// Remote action bodies: any body runs its one call against an in-memory API
// server, or fails, and its status converts into the intent's body.
#include <nlohmann/json.hpp>

#include "agent/pkg/intent-agent/controllers/remote_resource_controller.h"
#include "fuzz/input.h"
#include "platform/kube/rest_mapper.h"
#include "platform/kube/testing/fake_client.h"
#include "platform/manager/client.h"

using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto api = std::make_shared<platform::kube::testing::FakeClient>();
  auto mapper = std::make_shared<platform::kube::StaticRESTMapper>();
  const struct {
    const char* kind;
    const char* resource;
  } kinds[] = {
      {"ConfigMap", "configmaps"}, {"Secret", "secrets"}, {"ServiceAccount", "serviceaccounts"}};
  for (const auto& k : kinds) {
    api->Serve({"", "v1", k.resource}, k.kind, true);
    mapper->Add({"", "v1", k.kind}, k.resource, true);
  }
  api->Seed({"", "v1", "configmaps"},
            platform::kube::Unstructured(json{{"apiVersion", "v1"},
                                              {"kind", "ConfigMap"},
                                              {"metadata", {{"namespace", "ns"}, {"name", "cm"}}},
                                              {"data", {{"k", "v"}}}}));
  auto scheme = std::make_shared<platform::manager::Scheme>();
  agent::pkg::intent_agent::controllers::RemoteResourceReconciler r(
      {.client = std::make_shared<platform::manager::Client>(api, mapper, scheme, nullptr)}, api);

  agent::pkg::intent_agent::adapter::intentpb::Intent intent;
  intent.mutable_full_name()->set_name("fuzz");
  intent.mutable_spec()->mutable_body()->set_raw(fuzz::Text(data, size));
  (void)r.ProcessIntent(platform::Context::Background(), &intent);
  return 0;
}
