// The generated validators on random messages: the control plane's
// messages as they arrive off the wire, and the validators' own test
// schemas (every rule family). Any bytes that decode give OK or a failure,
// and the first failure of Validate is the first of ValidateAll.
#include "fuzz/input.h"
#include "pb/agent/v1alpha1/auth/token/tokenservice.pb.validate.h"
#include "pb/agent/v1alpha1/feature/feature.pb.validate.h"
#include "pb/agent/v1alpha1/feature/feature_server.gen.pb.validate.h"
#include "pb/agent/v1alpha1/ingest/ingest.pb.validate.h"
#include "pb/agent/v1alpha1/intent/intent.pb.validate.h"
#include "pb/agent/v1alpha1/intent/intent_server.gen.pb.validate.h"
#include "pb/testdata/cases.pb.validate.h"
#include "pb/testdata/meta.pb.validate.h"
#include "protoc-gen-validate/validate/errors.h"

namespace {

using Check = void (*)(const uint8_t* data, size_t size);

template <typename Message>
void Run(const uint8_t* data, size_t size) {
  Message m;
  if (!m.ParseFromArray(data, static_cast<int>(size))) return;
  platform::Status first = Validate(m);
  platform::Status all = ValidateAll(m);
  if (first.ok() != all.ok()) fuzz::Fail("Validate and ValidateAll disagree: " + all.message());
  if (!first.ok() && all.message().rfind(first.message(), 0) != 0) {
    fuzz::Fail("first failure \"" + first.message() + "\" does not lead \"" + all.message() + "\"");
  }
}

namespace intent = ::qalm::agent::v1alpha1::intent;
namespace feature = ::qalm::agent::v1alpha1::feature;
namespace ingest = ::qalm::agent::v1alpha1::ingest;
namespace token = ::qalm::agent::v1alpha1::auth::token;

const Check kChecks[] = {
    Run<intent::Intent>,
    Run<intent::PatchIntentRequest>,
    Run<intent::WatchIntentsResponse>,
    Run<intent::EnumerateIntentsResponse>,
    Run<intent::EnumerateIntentsRequest>,
    Run<intent::WatchIntentsRequest>,
    Run<feature::GetFeatureResponse>,
    Run<feature::ListFeaturesResponse>,
    Run<feature::Feature>,
    Run<ingest::PutEventsRequest>,
    Run<ingest::Event>,
    Run<token::RefreshResponse>,
    Run<::pgvtest::FullName>,
    Run<::pgvtest::Spec>,
    Run<::pgvtest::Intent>,
    Run<::pgvtest::Subject>,
    Run<::pgvtest::RoleBinding>,
    Run<::pgvtest::Operation>,
    Run<::pgvtest::Condition>,
    Run<::pgvtest::Status>,
    Run<::pgvtest::SearchScope>,
    Run<::pgvtest::TemplateSpec>,
    Run<::pgvtest::Network>,
    Run<::pgvtest::ReattachRequest>,
    Run<::pgvtest::Choice>,
    Run<::pgvtest::Plain>,
    Run<::pgvtest::namespace_::Meta>,
    Run<::pgvtest::namespace_::Reference>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the message type.
  if (size == 0) return 0;
  kChecks[data[0] % std::size(kChecks)](data + 1, size - 1);
  return 0;
}
