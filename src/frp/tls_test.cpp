#include "frp/tls.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "base/strings.h"
#include "base/testcli.h"
#include "base/testutil.h"

namespace deck::frp {
namespace {

using std::chrono::hours;
constexpr auto kDay = hours(24);

const Time kT0 = Time::FromUnix(1750000000);

std::string shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string write(const testutil::TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir.path() + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

controlTLS fresh(std::string_view name, const Time& now) {
  auto e = ensureControlTLS(name, now, controlTLS{});
  EXPECT_FALSE(e.err.has_value()) << (e.err ? e.err->message() : "");
  return e.tls;
}

TEST(ControlTLS, MadeOnceThenKept) {
  auto first = ensureControlTLS("203.0.113.10", kT0, controlTLS{});
  ASSERT_FALSE(first.err.has_value()) << first.err->message();
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(first.tls.ServerName, "203.0.113.10");
  EXPECT_TRUE(HasPrefix(first.tls.CAKey, "-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(HasPrefix(first.tls.ServerKey, "-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(HasPrefix(first.tls.CACert, "-----BEGIN CERTIFICATE-----\n"));

  auto again = ensureControlTLS("203.0.113.10", kT0 + hours(1), first.tls);
  ASSERT_FALSE(again.err.has_value());
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(again.tls, first.tls);

  // Another VPS address: the CA stays, the server certificate is new.
  auto moved = ensureControlTLS("198.51.100.7", kT0 + hours(2), first.tls);
  ASSERT_FALSE(moved.err.has_value());
  EXPECT_TRUE(moved.changed);
  EXPECT_EQ(moved.tls.CACert, first.tls.CACert);
  EXPECT_EQ(moved.tls.CAKey, first.tls.CAKey);
  EXPECT_NE(moved.tls.ServerCert, first.tls.ServerCert);
  EXPECT_EQ(moved.tls.ServerName, "198.51.100.7");
  EXPECT_FALSE(verifyServerCert(moved.tls.CACert, moved.tls.ServerCert, "198.51.100.7", kT0 + hours(2)));
  EXPECT_TRUE(verifyServerCert(moved.tls.CACert, moved.tls.ServerCert, "203.0.113.10", kT0 + hours(2)));
}

TEST(ControlTLS, RenewalMargins) {
  const controlTLS t = fresh("203.0.113.10", kT0);
  const Time caEnd = certNotAfter(t.CACert);
  const Time serverEnd = certNotAfter(t.ServerCert);
  EXPECT_EQ(caEnd, kT0 + hours(87600));
  EXPECT_EQ(serverEnd, kT0 + hours(17520));
  struct Case {
    std::string name;
    Time now;
    bool caKept;
    bool serverKept;
  };
  for (const auto& c : std::vector<Case>{
           {"server 31 days left", serverEnd - 31 * kDay, true, true},
           {"server exactly 30 days left", serverEnd - 30 * kDay, true, false},
           {"server expired", serverEnd + kDay, true, false},
           {"CA 366 days left", caEnd - 366 * kDay, true, false},
           {"CA exactly 365 days left", caEnd - 365 * kDay, false, false},
       }) {
    EXPECT_EQ(caUsable(c.now, t), c.caKept) << c.name;
    EXPECT_EQ(serverUsable("203.0.113.10", c.now, t), c.serverKept) << c.name;
    auto e = ensureControlTLS("203.0.113.10", c.now, t);
    ASSERT_FALSE(e.err.has_value()) << c.name << ": " << e.err->message();
    EXPECT_EQ(e.changed, !c.serverKept) << c.name;
    EXPECT_EQ(e.tls.CACert == t.CACert, c.caKept) << c.name;
    EXPECT_EQ(e.tls.ServerCert == t.ServerCert, c.serverKept) << c.name;
    EXPECT_TRUE(serverUsable("203.0.113.10", c.now, e.tls)) << c.name;
  }
}

TEST(ControlTLS, ServerCertificateEndsWithItsCA) {
  const controlTLS t = fresh("203.0.113.10", kT0);
  const Time caEnd = certNotAfter(t.CACert);
  const Time now = caEnd - 500 * kDay;
  auto issued = issueServerCert(t.CACert, t.CAKey, "203.0.113.10", now);
  ASSERT_TRUE(issued.has_value()) << issued.error().message();
  EXPECT_EQ(certNotAfter(issued->first), caEnd);
}

TEST(ControlTLS, NamesAndOpenSSLVerifies) {
  testutil::TempDir dir("frp-tls");
  struct Case {
    std::string name;
    std::string verifyIP;  // what openssl checks the entry against
    std::string cn;
    std::string san;  // as openssl prints the entry
  };
  for (const auto& c : std::vector<Case>{{"203.0.113.10", "203.0.113.10", "203.0.113.10", "203.0.113.10"},
                                         {"[2001:db8::1]", "2001:db8::1", "[2001:db8::1]", "2001:DB8:0:0:0:0:0:1"}}) {
    const controlTLS t = fresh(c.name, deck::Now());
    const std::string ca = write(dir, "ca.pem", t.CACert);
    const std::string server = write(dir, "server.pem", t.ServerCert);
    int status = -1;
    std::string out = shell("openssl verify -purpose sslserver -verify_ip " + c.verifyIP + " -CAfile " + ca + " " +
                                server,
                            &status);
    EXPECT_EQ(status, 0) << c.name << ": " << out;
    const std::string text = shell("openssl x509 -noout -text -in " + server);
    EXPECT_NE(text.find("IP Address:" + c.san + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("DNS:"), std::string::npos) << text;
    EXPECT_NE(text.find("CN = " + c.cn), std::string::npos) << text;
    EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos) << text;
    const std::string caText = shell("openssl x509 -noout -text -in " + ca);
    EXPECT_NE(caText.find("CA:TRUE, pathlen:0"), std::string::npos) << caText;
    EXPECT_NE(caText.find("Certificate Sign, CRL Sign"), std::string::npos) << caText;
    EXPECT_NE(caText.find("O = Kavra Deck, CN = Kavra Deck team tunnel CA"), std::string::npos) << caText;
    // The fingerprint is the one openssl computes.
    std::string fp = shell("openssl x509 -noout -fingerprint -sha256 -in " + ca);
    fp = ReplaceAll(ToLowerASCII(TrimSpace(fp.substr(fp.find('=') + 1))), ":", "");
    EXPECT_EQ(certFingerprint(t.CACert), fp);
    EXPECT_FALSE(verifyServerCert(t.CACert, t.ServerCert, c.name, deck::Now()));
  }
  // A host name goes in as a DNS entry.
  const controlTLS named = fresh("vps.example.com", kT0);
  EXPECT_FALSE(verifyServerCert(named.CACert, named.ServerCert, "vps.example.com", kT0));
  EXPECT_TRUE(verifyServerCert(named.CACert, named.ServerCert, "other.example.com", kT0));
}

TEST(ControlTLS, RefusesWhatDoesNotFit) {
  const controlTLS a = fresh("203.0.113.10", kT0);
  const controlTLS b = fresh("203.0.113.10", kT0);

  auto mismatched = issueServerCert(a.CACert, b.CAKey, "203.0.113.10", kT0);
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_EQ(mismatched.error().message(), "CA 证书与私钥不匹配");
  controlTLS crossed = a;
  crossed.CAKey = b.CAKey;
  EXPECT_FALSE(caUsable(kT0, crossed));

  auto noName = issueServerCert(a.CACert, a.CAKey, "", kT0);
  ASSERT_FALSE(noName.has_value());
  EXPECT_EQ(noName.error().message(), "缺少证书主机名");

  // The first PEM block decides: a key before a certificate is no certificate.
  const std::string keyFirst = a.CAKey + a.CACert;
  EXPECT_EQ(certFingerprint(keyFirst), "");
  auto err = verifyServerCert(keyFirst, a.ServerCert, "203.0.113.10", kT0);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "CA 证书无效: 不是 PEM 证书");
  auto badKey = issueServerCert(a.CACert, a.CACert, "203.0.113.10", kT0);
  ASSERT_FALSE(badKey.has_value());
  EXPECT_EQ(badKey.error().message(), "CA 私钥无效: 不是 PEM EC 私钥");

  std::string damaged = a.CACert;
  damaged[40] = damaged[40] == 'A' ? 'B' : 'A';
  EXPECT_EQ(certFingerprint(damaged), "");
  EXPECT_EQ(certFingerprint("no pem here"), "");

  // Another CA's server certificate does not verify.
  EXPECT_TRUE(verifyServerCert(b.CACert, a.ServerCert, "203.0.113.10", kT0));
  EXPECT_FALSE(serverUsable("203.0.113.10", kT0, controlTLS{b.CACert, b.CAKey, a.ServerCert, a.ServerKey, "203.0.113.10"}));

  // A failure gives back the record passed in.
  auto failed = ensureControlTLS("", kT0, a);
  ASSERT_TRUE(failed.err.has_value());
  EXPECT_EQ(failed.err->message(), "缺少 VPS 地址");
  EXPECT_EQ(failed.tls, a);
  EXPECT_FALSE(failed.changed);
}

TEST(ControlTLS, ServerNameIsTheVPSAddress) {
  Config c;
  c.Host = "VPS.Example.com.";
  c.Domain = "example.org";
  EXPECT_EQ(tlsServerName(c), "vps.example.com");
}

}  // namespace
}  // namespace deck::frp
