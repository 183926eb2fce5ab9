#include <gtest/gtest.h>

#include <sys/socket.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "doctor/doctor.h"
#include "doctor/testcerts_test.h"

namespace deck::doctor {
namespace {

using testcerts::makeCert;
using testcerts::Server;

class TLSTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  Ops saved = ops();
  void TearDown() override { ops() = saved; }

  // The trust store as OpenSSL's default paths find it: exactly these roots.
  std::string trust(const std::vector<const testcerts::Made*>& roots) {
    std::string pem;
    for (const auto* r : roots) pem += r->pem();
    const std::string file = JoinPath(dir.path(), "trust-" + std::to_string(++files) + ".pem");
    EXPECT_TRUE(testcerts::put(file, pem));
    return file;
  }
  int files = 0;
};

// A port nothing listens on: bound, never listened to, then closed.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(TLSTest, ProbeSeesAnInterceptingRootTheStoreTrustsAndAnUntrustedOne) {
  auto root = makeCert({"Test Corp Root", {"Test Corp"}, {}, ""});
  auto leaf = makeCert({"localhost", {}, {}, ""}, &root, "localhost");
  Server srv(leaf, {&root});
  const std::string host = "localhost:" + std::to_string(srv.port());

  {
    testutil::ScopedEnv env("SSL_CERT_FILE", trust({&root}));
    testutil::ScopedEnv noDir("SSL_CERT_DIR", JoinPath(dir.path(), "none"));
    auto r = probeOneHost(Context().WithTimeout(std::chrono::seconds(20)), host);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Host, "localhost");
    EXPECT_TRUE(r->Verified) << r->VerifyErr;
    EXPECT_EQ(r->Root, root.der());
    EXPECT_EQ(judgeChain(r), 1);
    EXPECT_EQ(certLabel(r->Root), "Test Corp Root");
  }
  {
    auto other = makeCert({"Somebody Else", {}, {}, ""});
    testutil::ScopedEnv env("SSL_CERT_FILE", trust({&other}));
    testutil::ScopedEnv noDir("SSL_CERT_DIR", JoinPath(dir.path(), "none"));
    auto r = probeOneHost(Context().WithTimeout(std::chrono::seconds(20)), host);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->Verified);
    EXPECT_FALSE(r->VerifyErr.empty());
    EXPECT_EQ(r->Root, root.der());  // the last certificate presented
    EXPECT_EQ(judgeChain(r), 2);
  }
}

TEST_F(TLSTest, WrongHostPlainServerAndClosedPortGiveNothing) {
  auto root = makeCert({"Test Corp Root", {}, {}, ""});
  auto leaf = makeCert({"elsewhere", {}, {}, ""}, &root, "elsewhere.example");
  testutil::ScopedEnv env("SSL_CERT_FILE", trust({&root}));
  Server srv(leaf, {&root});
  const Context ctx = Context().WithTimeout(std::chrono::seconds(20));
  EXPECT_FALSE(probeOneHost(ctx, "localhost:" + std::to_string(srv.port())).has_value());
  Server plain(leaf, {}, true);
  EXPECT_FALSE(probeOneHost(ctx, "localhost:" + std::to_string(plain.port())).has_value());
  EXPECT_FALSE(probeOneHost(ctx, "localhost:" + std::to_string(closedPort())).has_value());
}

TEST_F(TLSTest, RealProbeTakesTheFirstAnsweringHostInListOrder) {
  auto root = makeCert({"Test Corp Root", {}, {}, ""});
  auto leaf = makeCert({"localhost", {}, {}, ""}, &root, "localhost");
  auto leaf2 = makeCert({"127.0.0.1", {}, {}, ""}, &root, "localhost");
  testutil::ScopedEnv env("SSL_CERT_FILE", trust({&root}));
  Server second(leaf, {&root});
  Server third(leaf2, {&root});
  const std::string hosts = "localhost:" + std::to_string(closedPort()) + ", localhost:" + std::to_string(second.port()) +
                            ",localhost:" + std::to_string(third.port());
  ops().getenv = [hosts](std::string_view n) { return n == "KAVRA_DOCTOR_TLS_HOSTS" ? hosts : std::string(); };
  EXPECT_EQ(tlsProbeHosts().size(), 3u);
  auto r = realTLSProbe(Context());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Root, root.der());
  EXPECT_TRUE(r->Verified);
  EXPECT_GE(second.accepted(), 1);

  ops().getenv = [](std::string_view) { return std::string(); };
  EXPECT_EQ(tlsProbeHosts(), (std::vector<std::string>{"registry.npmmirror.com", "github.com", "registry.npmjs.org"}));
}

TEST_F(TLSTest, PublicRootMarkersAndLabels) {
  struct Case {
    testcerts::Subject s;
    bool isPublic;
    std::string label;
  };
  const std::vector<Case> cases = {
      {{"Some Root", {"DigiCert Inc"}, {}, ""}, true, "Some Root"},
      {{"", {"DIGICERT"}, {}, ""}, true, "DIGICERT"},
      {{"ISRG Root X1", {}, {}, ""}, true, "ISRG Root X1"},
      {{"Root", {}, {"www.ssl.com"}, ""}, true, "Root"},
      {{"Test Corp Root", {"Test Corp"}, {"IT"}, ""}, false, "Test Corp Root"},
      {{"", {"Acme Corp", "Second Org"}, {}, ""}, false, "Acme Corp"},
      {{"", {}, {"Only Unit"}, "DE"}, false, "OU=Only Unit,C=DE"},
  };
  for (const auto& c : cases) {
    auto m = makeCert(c.s);
    EXPECT_EQ(isPublicRoot(m.der()), c.isPublic) << c.label;
    EXPECT_EQ(certLabel(m.der()), c.label);
  }
  EXPECT_FALSE(isPublicRoot(""));
  EXPECT_EQ(certLabel(""), "未知");
  EXPECT_EQ(judgeChain(std::nullopt), 0);
  auto pub = makeCert({"GlobalSign Root CA", {}, {}, ""});
  EXPECT_EQ(judgeChain(tlsProbeResult{"h", true, "", pub.der()}), 0);
  EXPECT_EQ(judgeChain(tlsProbeResult{"h", false, "x", pub.der()}), 2);
  const std::string fp = certFingerprint(pub.der());
  ASSERT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp, ToUpperASCII(fp));
}

TEST_F(TLSTest, BundleHasCertComparesDerOfCertificateBlocks) {
  auto a = makeCert({"A", {}, {}, ""});
  auto b = makeCert({"B", {}, {}, ""});
  const std::string file = JoinPath(dir.path(), "bundle.pem");
  ASSERT_TRUE(testcerts::put(file, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + b.pem() + a.pem()));
  EXPECT_EQ(realBundleHasCert(file, a.der()).value_or(false), true);
  const std::string onlyB = JoinPath(dir.path(), "b.pem");
  ASSERT_TRUE(testcerts::put(onlyB, b.pem()));
  EXPECT_EQ(realBundleHasCert(onlyB, a.der()).value_or(true), false);
  EXPECT_FALSE(realBundleHasCert(JoinPath(dir.path(), "missing.pem"), a.der()).has_value());
}

TEST_F(TLSTest, ChainCheckFindingsInOrder) {
  auto corp = makeCert({"Test Corp Root", {}, {}, ""});
  auto pub = makeCert({"DigiCert Global Root G2", {}, {}, ""});
  const std::string bundleWith = JoinPath(dir.path(), "with.pem");
  ASSERT_TRUE(testcerts::put(bundleWith, corp.pem()));
  const std::string bundleWithout = JoinPath(dir.path(), "without.pem");
  ASSERT_TRUE(testcerts::put(bundleWithout, pub.pem()));

  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<tlsProbeResult> probe;
    std::vector<std::string> ids;
  };
  const tlsProbeResult intercepted{"registry.example", true, "", corp.der()};
  const std::vector<Case> cases = {
      {"offline", {}, std::nullopt, {}},
      {"public root", {}, tlsProbeResult{"h", true, "", pub.der()}, {}},
      {"verification off in the stored environment, intercepted",
       {{"NODE_TLS_REJECT_UNAUTHORIZED", "0"}},
       intercepted,
       {"cert-verify-disabled", "cert-intercepted"}},
      {"false is not zero", {{"NODE_TLS_REJECT_UNAUTHORIZED", " 0 "}}, std::nullopt, {}},
      {"already trusted", {{"NODE_EXTRA_CA_CERTS", bundleWith}}, intercepted, {}},
      {"trusted file lacks it", {{"NODE_EXTRA_CA_CERTS", bundleWithout}}, intercepted,
       {"cert-intercepted-extra-ca-mismatch"}},
      {"unreadable trusted file", {{"NODE_EXTRA_CA_CERTS", "/nowhere/x.pem"}}, intercepted,
       {"cert-intercepted-extra-ca-mismatch"}},
      {"untrusted", {}, tlsProbeResult{"h", false, "unable to get local issuer certificate", corp.der()},
       {"cert-untrusted"}},
  };
  ops().platform = [] { return std::string("windows"); };
  for (const auto& c : cases) {
    ops().lookupEnv = [&](std::string_view n) {
      auto it = c.env.find(std::string(n));
      return it == c.env.end() ? std::string() : it->second;
    };
    ops().tlsProbe = [&](const Context&) { return c.probe; };
    auto got = checkCertChain(Context());
    ASSERT_TRUE(got) << c.name;
    std::vector<std::string> ids;
    for (const auto& f : *got) {
      ids.push_back(f.ID);
      EXPECT_EQ(f.Domain, "network");
      EXPECT_EQ(f.Severity, "warn");
    }
    EXPECT_EQ(ids, c.ids) << c.name;
    for (const auto& f : *got) {
      if (f.ID == "cert-intercepted") {
        EXPECT_EQ(f.FixID, "cert-extra-ca:" + certFingerprint(corp.der()));
        EXPECT_EQ(f.FixLabel, "信任这张公司证书");
        EXPECT_TRUE(f.Reversible);
        EXPECT_TRUE(HasPrefix(f.Detail, "访问 registry.example 时看到的根证书是「Test Corp Root」，不是常见的公共证书机构。"));
      }
      if (f.ID == "cert-intercepted-extra-ca-mismatch") {
        EXPECT_TRUE(Contains(f.Detail, " 已指向 " + c.env.at("NODE_EXTRA_CA_CERTS")));
      }
      if (f.ID == "cert-untrusted") {
        EXPECT_TRUE(HasPrefix(f.Detail, "访问 h 时证书校验失败（unable to get local issuer certificate）。"));
      }
    }
  }
  // Not Windows: nothing, whatever the network says.
  ops().platform = [] { return std::string("linux"); };
  ops().tlsProbe = [&](const Context&) { return std::optional<tlsProbeResult>(intercepted); };
  EXPECT_TRUE(checkCertChain(Context())->empty());
}

}  // namespace
}  // namespace deck::doctor
