// The access secret's token record (base64 of a JSON object): any value
// gives call metadata or an error. The first byte says whether the rest is
// the record itself (encoded here) or the secret's value as stored.
#include "extension-framework/pkg/auth/auth.h"
#include "extension-framework/pkg/pelagon/testing/fake_reader.h"
#include "fuzz/input.h"
#include "platform/kube/base64.h"
#include "platform/log/logger.h"
#include "platform/log/output.h"

namespace {

class Discard : public platform::log_::Output {
 public:
  void Write(std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto* auth = new std::shared_ptr<extension_framework::pkg::auth::AuthContext>(
      extension_framework::pkg::auth::NewAuthContext(
          {"", "pxq-access-secret", "ns"},
          platform::log_::Logger(std::make_shared<Discard>(), platform::log_::Level::kTrace,
                                 platform::log_::Format::kJSON)));
  if (size == 0) return 0;
  const std::string rest = fuzz::Text(data + 1, size - 1);
  extension_framework::pkg::pelagon::testing::FakeReader reader;
  extension_framework::pkg::kubereader::SecretData secret;
  secret.data["access_token_info"] = data[0] & 1 ? platform::kube::Base64Encode(rest) : rest;
  reader.SetSecret("ns", "pxq-access-secret", std::move(secret));
  (void)(*auth)->GetPelagonAuthContext(platform::Context::Background(), reader);
  return 0;
}
