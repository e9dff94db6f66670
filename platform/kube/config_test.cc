#include "platform/kube/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/kube/base64.h"

namespace platform::kube {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kubecfg-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
  fs::path dir_;
};

constexpr char kBase[] = R"(apiVersion: v1
kind: Config
current-context: a
contexts:
- name: a
  context: {cluster: ca, user: ua}
clusters:
- name: ca
  cluster:
    server: https://127.0.0.1:6443
    certificate-authority: certs/ca.pem
    tls-server-name: api.local
users:
- name: ua
  user:
    tokenFile: tok
)";

TEST_F(ConfigTest, Table) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string want_error;  // substring; empty: success
    std::string want_host;
  };
  std::string data_ca = Base64Encode("CA-PEM");
  std::vector<Case> cases = {
      {"token", R"(current-context: c
contexts: [{name: c, context: {cluster: k, user: u}}]
clusters: [{name: k, cluster: {server: "https://127.0.0.1:1"}}]
users: [{name: u, user: {token: abc}}])",
       "", "https://127.0.0.1:1"},
      {"ca data and client cert data",
       "current-context: c\ncontexts: [{name: c, context: {cluster: k, user: u}}]\n"
       "clusters: [{name: k, cluster: {server: 'https://[::1]:2', certificate-authority-data: " +
           data_ca + "}}]\nusers: [{name: u, user: {client-certificate-data: " + data_ca +
           ", client-key-data: " + data_ca + "}}]",
       "", "https://[::1]:2"},
      {"exec plugin refused", R"(current-context: c
contexts: [{name: c, context: {cluster: k, user: u}}]
clusters: [{name: k, cluster: {server: "https://127.0.0.1:1"}}]
users: [{name: u, user: {exec: {command: /bin/true, apiVersion: client.authentication.k8s.io/v1}}}])",
       "exec credential plugins are not supported", ""},
      {"auth provider refused", R"(current-context: c
contexts: [{name: c, context: {cluster: k, user: u}}]
clusters: [{name: k, cluster: {server: "https://127.0.0.1:1"}}]
users: [{name: u, user: {auth-provider: {name: oidc}}}])",
       "auth providers are not supported", ""},
      {"no current context", "clusters: []", "no current context", ""},
      {"missing context", "current-context: x\n", "context \"x\" does not exist", ""},
      {"missing cluster", "current-context: c\ncontexts: [{name: c, context: {cluster: k}}]",
       "cluster \"k\"", ""},
      {"bad base64",
       "current-context: c\ncontexts: [{name: c, context: {cluster: k}}]\n"
       "clusters: [{name: k, cluster: {server: 'https://h', "
       "certificate-authority-data: '!!!'}}]",
       "decoding certificate-authority-data", ""},
      {"not yaml", "[unclosed", "parsing kubeconfig", ""},
      // An entry without its member reads as an empty one (it used to throw).
      {"entry without its member", "current-context: c\ncontexts: [{name: c, kontext: {}}]",
       "cluster \"\" of context \"c\" does not exist", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LoadKubeconfigText(c.yaml, dir_.string());
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(r->host, c.want_host);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.status().message().find(c.want_error), std::string::npos) << r.status().message();
    }
  }
}

TEST_F(ConfigTest, RelativePathsResolveAgainstTheFileAndTokenFileIsRead) {
  std::string p = Write("sub/config", kBase);
  Write("sub/tok", "  secret-1\n");
  auto r = LoadKubeconfigFile(p);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->ca_file, (dir_ / "sub/certs/ca.pem").string());
  EXPECT_EQ(r->tls_server_name, "api.local");
  auto tok = r->BearerToken();
  ASSERT_TRUE(tok.ok());
  EXPECT_EQ(*tok, "secret-1");
}

TEST_F(ConfigTest, KubeconfigListMergesFirstWins) {
  std::string a = Write("a", R"(current-context: first
contexts: [{name: first, context: {cluster: k, user: u}}]
clusters: [{name: k, cluster: {server: "https://127.0.0.1:1111"}}]
users: [{name: u, user: {token: from-a}}])");
  std::string b = Write("b", R"(current-context: second
contexts: [{name: second, context: {cluster: k, user: u}}]
clusters: [{name: k, cluster: {server: "https://127.0.0.1:2222"}}, {name: other, cluster: {server: "https://x"}}]
users: [{name: u, user: {token: from-b}}])");
  auto r = LoadKubeconfigFiles({(dir_ / "missing").string(), a, b});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->host, "https://127.0.0.1:1111");
  EXPECT_EQ(r->bearer_token, "from-a");

  // The current context of the first file may name a context of the second.
  std::string c = Write("c", "current-context: second\n");
  r = LoadKubeconfigFiles({c, b});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->host, "https://127.0.0.1:2222");

  ::setenv("KUBECONFIG", (a + ":" + b).c_str(), 1);
  r = LoadClientConfig("");
  ::unsetenv("KUBECONFIG");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->bearer_token, "from-a");

  EXPECT_FALSE(LoadClientConfig((dir_ / "nope").string()).ok());
}

TEST_F(ConfigTest, InClusterReadsTokenAgainAfterRotation) {
  Write("sa/token", "t1");
  Write("sa/ca.crt", "CA");
  ::setenv("KUBERNETES_SERVICE_HOST", "::1", 1);
  ::setenv("KUBERNETES_SERVICE_PORT", "6443", 1);
  auto r = InClusterConfig((dir_ / "sa").string());
  ::unsetenv("KUBERNETES_SERVICE_HOST");
  ::unsetenv("KUBERNETES_SERVICE_PORT");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->host, "https://[::1]:6443");
  EXPECT_EQ(r->ca_data, "CA");
  EXPECT_EQ(*r->BearerToken(), "t1");

  TokenFile tf((dir_ / "sa/token").string(), std::chrono::milliseconds(0));
  EXPECT_EQ(*tf.Token(), "t1");
  Write("sa/token", "t2");
  EXPECT_EQ(*tf.Token(), "t2");
  // A briefly missing file keeps the last token.
  fs::remove(dir_ / "sa/token");
  EXPECT_EQ(*tf.Token(), "t2");
}

TEST_F(ConfigTest, InClusterNeedsServiceVariables) {
  ::unsetenv("KUBERNETES_SERVICE_HOST");
  auto r = InClusterConfig(dir_.string());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("KUBERNETES_SERVICE_HOST"), std::string::npos);
}

TEST(Base64, RoundTripAndErrors) {
  for (const std::string& s :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto d = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, s);
  }
  EXPECT_EQ(Base64Encode("hello"), "aGVsbG8=");
  EXPECT_FALSE(Base64Decode("abc").ok());
  EXPECT_FALSE(Base64Decode("ab=c").ok());
  EXPECT_FALSE(Base64Decode("a*cd").ok());
}

// The API's own texts for malformed data, and its tolerance of white space.
TEST(Base64, DecodeTexts) {
  struct Case {
    std::string in;
    std::string want;  // decoded bytes, or the error message
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"aGVs\n bG8=\t", "hello", true},
           {"aGVsbG8", "illegal base64 data: bad length", false},
           {"aGVsbG=c", "illegal base64 data: misplaced padding", false},
           {"aG==bG8=", "illegal base64 data at input byte 2", false},
           {"aGV*bG8=", "illegal base64 data at input byte 3", false},
           {"a===", "illegal base64 data at input byte 1", false},
       }) {
    auto d = Base64Decode(c.in);
    ASSERT_EQ(d.ok(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *d : d.status().message(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace platform::kube
