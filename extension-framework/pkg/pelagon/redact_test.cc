#include "extension-framework/pkg/pelagon/redact.h"

#include <gtest/gtest.h>

#include "pb/agent/v1alpha1/auth/token/tokenservice.pb.h"
#include "pb/agent/v1alpha1/ingest/ingest.pb.h"
#include "pb/agent/v1alpha1/intent/intent_server.gen.pb.h"

namespace extension_framework::pkg::pelagon {
namespace {

namespace intentpb = qalm::agent::v1alpha1::intent;
namespace ingestpb = qalm::agent::v1alpha1::ingest;

TEST(RedactTest, CredentialsAndSecretBodiesAreReplaced) {
  qalm::agent::v1alpha1::auth::token::RefreshResponse refresh;
  refresh.set_token("tok-123");
  EXPECT_EQ(RedactedJSON(refresh), "{\"token\":\"[REDACTED]\"}");

  intentpb::WatchIntentsResponse watch;
  intentpb::Intent* in = watch.mutable_intent();
  in->mutable_full_name()->set_name("ms-1");
  in->mutable_spec()->set_token("intent-token");
  in->mutable_spec()->mutable_body()->set_raw(R"({"data":{"password":"c2VjcmV0"}})");
  in->mutable_status()->mutable_body()->set_raw(R"({"token":"sa-token"})");
  in->mutable_status()->set_phase(intentpb::APPLIED);
  const std::string json = RedactedJSON(watch);
  for (const char* secret : {"intent-token", "c2VjcmV0", "sa-token"}) {
    EXPECT_EQ(json.find(secret), std::string::npos) << secret << " in " << json;
  }
  // The rest is logged as it is.
  EXPECT_NE(json.find("ms-1"), std::string::npos) << json;
  EXPECT_NE(json.find("APPLIED"), std::string::npos) << json;
  // The original message is untouched.
  EXPECT_EQ(in->spec().token(), "intent-token");

  intentpb::PatchIntentRequest patch;
  auto* op = patch.add_patch();
  op->set_path("/status/body");
  op->mutable_value()->set_string_value(R"({"token":"sa-token"})");
  const std::string pj = RedactedJSON(patch);
  EXPECT_EQ(pj.find("sa-token"), std::string::npos) << pj;
  EXPECT_NE(pj.find("/status/body"), std::string::npos) << pj;
}

// Annotations are free-form and an ingest event carries a whole object
// (a Secret's data among others): their values never reach the log.
TEST(RedactTest, MapValuesAndIngestedObjectsAreReplaced) {
  intentpb::WatchIntentsResponse watch;
  intentpb::Intent* in = watch.mutable_intent();
  in->mutable_full_name()->set_name("ms-1");
  (*in->mutable_meta()->mutable_annotations())["last-applied"] = R"({"password":"hunter2"})";
  (*in->mutable_meta()->mutable_labels())["team"] = "label-value";
  const std::string json = RedactedJSON(watch);
  for (const char* secret : {"hunter2", "label-value"}) {
    EXPECT_EQ(json.find(secret), std::string::npos) << secret << " in " << json;
  }
  EXPECT_NE(json.find("\"last-applied\":\"[REDACTED]\""), std::string::npos) << json;
  EXPECT_NE(json.find("ms-1"), std::string::npos) << json;

  ingestpb::PutEventsRequest put;
  put.mutable_event()->set_cluster_id("c-1");
  put.mutable_event()->set_object_json(R"({"kind":"Secret","data":{"k":"c2VjcmV0"}})");
  const std::string ej = RedactedJSON(put);
  // Bytes render as base64: this is the placeholder's.
  EXPECT_NE(ej.find("\"objectJson\":\"W1JFREFDVEVEXQ==\""), std::string::npos) << ej;
  EXPECT_NE(ej.find("c-1"), std::string::npos) << ej;
}

}  // namespace
}  // namespace extension_framework::pkg::pelagon
