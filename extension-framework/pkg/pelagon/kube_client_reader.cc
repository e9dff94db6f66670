/*
 * Reads Secrets and ConfigMaps through a Kubernetes client and turns their JSON into plain string
 * maps. Both getters follow one path: fetch the object, map a not-found answer to an empty
 * optional, then let one shared helper pull out the string entries, decoding base64 where the API
 * encodes it. Any other failure, a bad encoding included, comes back as an error status. The
 * factories at the end wrap an existing client or build one from a config first.
 */
#include "extension-framework/pkg/pelagon/kube_client_reader.h"

#include "platform/kube/base64.h"
#include "platform/kube/errors.h"

namespace extension_framework::pkg::pelagon {

using kubereader::ConfigMapData;
using kubereader::KubeReader;
using kubereader::SecretData;

namespace {

using platform::Result;
using platform::Status;

const platform::kube::GroupVersionResource kSecrets{"", "v1", "secrets"};
const platform::kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};

// The string values of `obj[key]`, decoded from base64 when `decode`.
Status Strings(const platform::kube::Json& obj, const char* key, bool decode, bool* present,
               std::map<std::string, std::string>* out) {
  // A missing or non-object value is no error: it gives OK with `present` false. An empty object
  // gives `present` true and no entries, so callers can tell the two apart.
  auto it = obj.find(key);
  *present = it != obj.end() && it->is_object();
  if (!*present) return Status();
  for (auto& [k, v] : it->items()) {
    if (!v.is_string()) continue;
    if (!decode) {
      (*out)[k] = v.get<std::string>();
      continue;
    }
    // For example "aGk=" is stored as "hi". The first bad entry ends the loop with `out` partly
    // filled, so callers drop the whole object on an error.
    auto bytes = platform::kube::Base64Decode(v.get<std::string>());
    // The key is named, never the value.
    if (!bytes.ok())
      return Status::Wrap(std::string("decode ") + key + "." + k + ": ", bytes.status());
    (*out)[k] = *bytes;
  }
  return Status();
}

class KubeClientReader : public KubeReader {
 public:
  explicit KubeClientReader(std::shared_ptr<platform::kube::Client> c) : client_(std::move(c)) {}

  Result<std::optional<SecretData>> GetSecret(const platform::Context& ctx, const std::string& ns,
                                              const std::string& name) override {
    auto obj = client_->Get(ctx, kSecrets, ns, name);
    if (!obj.ok()) {
      // Absence is a successful answer with no value; a caller must test the optional as well as
      // the status.
      if (platform::kube::IsNotFound(obj.status())) return std::optional<SecretData>();
      return obj.status();
    }
    SecretData s;
    s.annotations = obj->GetAnnotations();
    // Needed only for the call: a Secret without data and one with empty data both yield an empty
    // map.
    bool present = false;
    if (Status st = Strings(obj->content(), "data", true, &present, &s.data); !st.ok()) return st;
    return std::optional<SecretData>(std::move(s));
  }

  Result<std::optional<ConfigMapData>> GetConfigMap(const platform::Context& ctx,
                                                    const std::string& ns,
                                                    const std::string& name) override {
    auto obj = client_->Get(ctx, kConfigMaps, ns, name);
    if (!obj.ok()) {
      if (platform::kube::IsNotFound(obj.status())) return std::optional<ConfigMapData>();
      return obj.status();
    }
    ConfigMapData c;
    // Without decoding nothing can fail.
    Strings(obj->content(), "data", false, &c.has_data, &c.data).IgnoreError();
    // Binary entries arrive as base64, unlike those of "data", so one malformed value fails the
    // whole read.
    if (Status st = Strings(obj->content(), "binaryData", true, &c.has_binary_data, &c.binary_data);
        !st.ok()) {
      return st;
    }
    return std::optional<ConfigMapData>(std::move(c));
  }

 private:
  std::shared_ptr<platform::kube::Client> client_;
};

}  // namespace

std::shared_ptr<KubeReader> NewKubeClientReader(std::shared_ptr<platform::kube::Client> client) {
  return std::make_shared<KubeClientReader>(std::move(client));
}

Result<std::shared_ptr<KubeReader>> KubeReaderFromConfig(
    const platform::kube::ClientConfig& config) {
  auto client = platform::kube::NewClient(config);
  if (!client.ok()) return client.status();
  return NewKubeClientReader(*client);
}

}  // namespace extension_framework::pkg::pelagon
