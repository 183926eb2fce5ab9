#include "frp/config.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <toml++/toml.h>

#include "base/files.h"
#include "base/testcli.h"

namespace deck::frp {
namespace {

const std::string kTestdata = DECK_FRP_TESTDATA;

Config sample() {
  Config c;
  c.Host = "203.0.113.10";
  c.User = "root";
  c.Password = "pw";
  return normalize(c);
}

std::string fieldOf(const std::optional<Error>& err) {
  if (!err) return "";
  const FieldError* f = err->As<FieldError>();
  return f ? f->Field : "?";
}

// Compares with testdata/<name>; DECK_FRP_WRITE_GOLDEN=1 writes it instead.
void expectGolden(const std::string& name, const std::string& got) {
  const std::string path = kTestdata + "/" + name;
  if (std::getenv("DECK_FRP_WRITE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  auto want = ReadFile(path);
  ASSERT_TRUE(want.has_value()) << path;
  EXPECT_EQ(got, *want) << name;
}

struct Ran {
  int status = -1;
  std::string out;
};
Ran run(const std::string& cmd) {
  Ran r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

TEST(Normalize, TrimsLowersAndFillsDefaults) {
  Config in;
  in.Purpose = "something else";
  in.Host = "  VPS.Example.com \t";
  in.User = " root ";
  in.Domain = " Example.COM. ";
  in.Email = " a@b.io ";
  in.CloudInstanceID = " i-1 ";
  in.DualHang = true;
  Config c = normalize(in);
  EXPECT_EQ(c.Purpose, "team_door");
  EXPECT_EQ(c.Host, "VPS.Example.com");  // the host keeps its case
  EXPECT_EQ(c.User, "root");
  EXPECT_EQ(c.Domain, "example.com");
  EXPECT_EQ(c.Email, "a@b.io");
  EXPECT_EQ(c.CloudInstanceID, "i-1");
  EXPECT_EQ(c.SSHPort, 22);
  EXPECT_EQ(c.AuthMethod, "password");
  EXPECT_TRUE(c.DualHang);

  in.Domain = "  ";
  EXPECT_FALSE(normalize(in).DualHang);
  in.Purpose = "local_gateway";
  EXPECT_EQ(normalize(in).Purpose, "local_gateway");
  in.Purpose = "";
  EXPECT_EQ(normalize(in).Purpose, "team_door");
}

TEST(ValidateConfig, ChecksEachFieldInOrder) {
  const std::string reserved = "VPS 地址不能是本机或保留地址,请填写云服务器控制台里显示的公网 IP";
  const std::string badHost = "VPS 地址格式不对:请填写形如 203.0.113.10 的 IP 或形如 vps.example.com 的主机名";
  const std::string badDomain = "域名格式不对:请填写形如 example.com 的域名,并先把它的 A 记录指向 VPS;没有域名就留空";
  const std::string v6NoDomain = "没有域名时 VPS 地址需要是 IPv4 地址;请改填 IPv4,或填一个域名";
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string field;  // "" when the settings pass
    std::string msg;
  };
  const std::string longLabel(63, 'a');
  const std::string domain254 = longLabel + "." + longLabel + "." + longLabel + "." + std::string(60, 'b') + ".c";
  ASSERT_EQ(domain254.size(), 254u);
  const std::vector<Case> cases = {
      {"sample", [](Config&) {}, "", ""},
      {"empty purpose", [](Config& c) { c.Purpose = ""; }, "", ""},
      {"gateway purpose", [](Config& c) { c.Purpose = "local_gateway"; }, "", ""},
      {"unknown purpose", [](Config& c) { c.Purpose = "lan"; }, "purpose", "用途只能是小队前门或本机网关"},
      {"dual hang without domain", [](Config& c) { c.DualHang = true; }, "dualHang",
       "双挂需要填写域名(用两个子域名分别暴露前门与网关)"},
      {"empty host", [](Config& c) { c.Host = ""; }, "host", "请填写 VPS 的公网地址(IP 或主机名)"},
      {"loopback", [](Config& c) { c.Host = "127.0.0.1"; }, "host", reserved},
      {"unspecified", [](Config& c) { c.Host = "0.0.0.0"; }, "host", reserved},
      {"multicast", [](Config& c) { c.Host = "224.0.0.1"; }, "host", reserved},
      {"link-local", [](Config& c) { c.Host = "169.254.1.1"; }, "host", reserved},
      {"v6 loopback", [](Config& c) { c.Host = "::1"; c.Domain = "example.com"; }, "host", reserved},
      {"v6 link-local", [](Config& c) { c.Host = "fe80::1"; c.Domain = "example.com"; }, "host", reserved},
      {"mapped loopback", [](Config& c) { c.Host = "::ffff:127.0.0.1"; }, "host", reserved},
      {"private address", [](Config& c) { c.Host = "10.0.0.5"; }, "", ""},
      {"v6 without domain", [](Config& c) { c.Host = "2001:db8::1"; }, "host", v6NoDomain},
      {"v6 with domain", [](Config& c) { c.Host = "2001:db8::1"; c.Domain = "example.com"; }, "", ""},
      {"mapped v4 without domain", [](Config& c) { c.Host = "::ffff:203.0.113.10"; }, "", ""},
      {"localhost", [](Config& c) { c.Host = "localhost"; }, "host", reserved},
      {"LocalHost", [](Config& c) { c.Host = "LocalHost"; }, "host", reserved},
      {".local name", [](Config& c) { c.Host = "printer.local"; }, "host", reserved},
      {".localhost name", [](Config& c) { c.Host = "app.localhost"; }, "host", reserved},
      {"host name in capitals", [](Config& c) { c.Host = "VPS.Example.com"; }, "", ""},
      {"trailing dot", [](Config& c) { c.Host = "vps.example.com."; }, "host", badHost},
      {"underscore", [](Config& c) { c.Host = "my_vps.example.com"; }, "host", badHost},
      {"bracketed v6", [](Config& c) { c.Host = "[2001:db8::1]"; }, "host", badHost},
      {"port 0", [](Config& c) { c.SSHPort = 0; }, "sshPort", "SSH 端口应在 1~65535 之间(一般是 22)"},
      {"port 65536", [](Config& c) { c.SSHPort = 65536; }, "sshPort", "SSH 端口应在 1~65535 之间(一般是 22)"},
      {"port 65535", [](Config& c) { c.SSHPort = 65535; }, "", ""},
      {"user of 33", [](Config& c) { c.User = std::string(33, 'u'); }, "user", "请填写 SSH 用户名(一般是 root)"},
      {"user of 32", [](Config& c) { c.User = std::string(32, 'u'); }, "", ""},
      {"user with digit first", [](Config& c) { c.User = "1root"; }, "user", "请填写 SSH 用户名(一般是 root)"},
      {"empty method", [](Config& c) { c.AuthMethod = ""; }, "authMethod", "请选择用口令或私钥登录 VPS"},
      {"key method", [](Config& c) { c.AuthMethod = "key"; }, "", ""},
      {"Key method", [](Config& c) { c.AuthMethod = "Key"; }, "authMethod", "请选择用口令或私钥登录 VPS"},
      {"domain without dot", [](Config& c) { c.Domain = "localhost"; }, "domain", badDomain},
      {"domain of 254", [&](Config& c) { c.Domain = domain254; }, "domain", badDomain},
      {"domain of 253", [&](Config& c) { c.Domain = domain254.substr(1); }, "", ""},
      {"IP as domain", [](Config& c) { c.Domain = "198.51.100.7"; }, "domain", badDomain},
      {"domain in capitals", [](Config& c) { c.Domain = "Example.com"; }, "domain", badDomain},
      {"bad e-mail", [](Config& c) { c.Email = "ops@example"; }, "email", "邮箱格式不对;不需要证书到期提醒可以留空"},
      {"e-mail", [](Config& c) { c.Email = "ops+vps@example.com"; }, "", ""},
      {"e-mail of 255", [](Config& c) { c.Email = std::string(243, 'a') + "@example.com"; }, "email",
       "邮箱格式不对;不需要证书到期提醒可以留空"},
      // The first broken rule wins.
      {"purpose before host", [](Config& c) { c.Purpose = "x"; c.Host = ""; }, "purpose", "用途只能是小队前门或本机网关"},
  };
  for (const auto& tc : cases) {
    Config c = sample();
    tc.change(c);
    auto err = validateConfig(c);
    EXPECT_EQ(fieldOf(err), tc.field) << tc.name;
    if (err) {
      EXPECT_EQ(err->message(), tc.msg) << tc.name;
    }
  }
}

TEST(PublicURL, ByDomainOrHost) {
  struct Case {
    std::string purpose, host, domain;
    bool dual;
    std::string url;
    bool plaintext;
    std::string gateway;
  };
  for (const auto& tc : std::vector<Case>{
           {"team_door", "VPS.Example.com", "", false, "http://vps.example.com", true, ""},
           {"local_gateway", "203.0.113.10", "", false, "http://203.0.113.10", true, "http://203.0.113.10"},
           {"team_door", "203.0.113.10", "example.com", false, "https://example.com", false, ""},
           {"team_door", "203.0.113.10", "example.com", true, "https://example.com", false, "https://gateway.example.com"},
           {"local_gateway", "203.0.113.10", "example.com", true, "https://example.com", false, "https://example.com"},
           {"team_door", "", "", false, "", false, ""},
       }) {
    Config c;
    c.Purpose = tc.purpose;
    c.Host = tc.host;
    c.Domain = tc.domain;
    c.DualHang = tc.dual;
    auto [url, plain] = publicURL(c);
    EXPECT_EQ(url, tc.url) << tc.host << " " << tc.domain;
    EXPECT_EQ(plain, tc.plaintext) << tc.host << " " << tc.domain;
    EXPECT_EQ(gatewayPublicURL(c), tc.gateway) << tc.purpose << " " << tc.domain;
  }
}

TEST(BuildProxies, OnePurposeOrBothOnSubdomains) {
  Config c = sample();
  c.Host = "VPS.Example.com";
  auto one = buildProxies(c);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].name, "kavra-team-door");
  EXPECT_EQ(one[0].localPort, 19290);
  EXPECT_EQ(one[0].customDomains, std::vector<std::string>{"vps.example.com"});
  EXPECT_FALSE(one[0].https);

  c.Domain = "example.com";
  c.DualHang = true;
  auto two = buildProxies(c);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].customDomains, std::vector<std::string>{"example.com"});
  EXPECT_EQ(two[1].name, "kavra-local-gateway");
  EXPECT_EQ(two[1].localPort, 19090);
  EXPECT_EQ(two[1].customDomains, std::vector<std::string>{"gateway.example.com"});
  EXPECT_TRUE(two[0].https && two[1].https);

  c.Purpose = "local_gateway";
  auto swapped = buildProxies(c);
  ASSERT_EQ(swapped.size(), 2u);
  EXPECT_EQ(swapped[0].name, "kavra-local-gateway");
  EXPECT_EQ(swapped[1].name, "kavra-team-door");
  EXPECT_EQ(swapped[1].customDomains, std::vector<std::string>{"team.example.com"});
}

TEST(BuildProxies, EachServiceGoesWhereItListens) {
  Config c = sample();
  c.Domain = "example.com";
  c.DualHang = true;
  struct Case {
    LocalPorts ports;
    int door, gateway;
  };
  const Case cases[] = {
      {{}, 19290, 19090},
      {{.gateway = 24001}, 19290, 24001},
      {{.gateway = 24001, .door = 24002}, 24002, 24001},
      {{.gateway = 70000, .door = -1}, 19290, 19090},
  };
  for (const auto& tc : cases) {
    auto proxies = buildProxies(c, tc.ports);
    ASSERT_EQ(proxies.size(), 2u);
    EXPECT_EQ(proxies[0].localPort, tc.door) << tc.ports.door;
    EXPECT_EQ(proxies[1].localPort, tc.gateway) << tc.ports.gateway;
  }
  auto text = renderFRPC(std::nullopt, c, {.gateway = 24001, .door = 24002});
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("localPort = 24001"), std::string::npos) << *text;
  EXPECT_NE(text->find("localPort = 24002"), std::string::npos) << *text;
}

TEST(BuildProxies, TheGatewayGoesOutWithItsModelRoutesOnly) {
  // The gateway's status and balance routes need no token: frps must not
  // forward them, while the front door keeps every path.
  auto gateway = httpProxy("local_gateway", "example.com", true);
  EXPECT_EQ(gateway.locations, (std::vector<std::string>{"/v1/", "/v1beta/", "/health"}));
  EXPECT_TRUE(httpProxy("team_door", "example.com", true).locations.empty());
}

TEST(RenderFRPC, GoldenFiles) {
  auto plain = renderFRPC(std::nullopt, sample());
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  expectGolden("frpc-plain.toml", *plain);

  Config dual = sample();
  dual.Domain = "example.com";
  dual.DualHang = true;
  auto verified = renderFRPC(TLSVerify{"/home/u/.config/kavra-deck/edge/frps-ca.crt", "203.0.113.10"}, dual);
  ASSERT_TRUE(verified.has_value()) << verified.error().message();
  expectGolden("frpc-dual.toml", *verified);
}

TEST(RenderFRPC, ReadsBackAsTheFrpcDocument) {
  Config dual = sample();
  dual.Domain = "example.com";
  dual.DualHang = true;
  auto text = renderFRPC(TLSVerify{"/tmp/ca.crt", "203.0.113.10"}, dual);
  ASSERT_TRUE(text.has_value());
  toml::table doc = toml::parse(*text);
  EXPECT_EQ(doc["serverAddr"].value_or(std::string()), "203.0.113.10");
  EXPECT_EQ(doc["serverPort"].value_or(0), 7000);
  EXPECT_EQ(doc["loginFailExit"].value_or(false), true);
  // The token stays a template frpc fills from its environment.
  EXPECT_EQ(doc["auth"]["token"].value_or(std::string()), "{{ .Envs.KAVRA_FRP_AUTH_TOKEN }}");
  EXPECT_EQ(doc["transport"]["tls"]["enable"].value_or(false), true);
  EXPECT_EQ(doc["transport"]["tls"]["trustedCaFile"].value_or(std::string()), "/tmp/ca.crt");
  EXPECT_EQ(doc["transport"]["tls"]["serverName"].value_or(std::string()), "203.0.113.10");
  auto* proxies = doc["proxies"].as_array();
  ASSERT_NE(proxies, nullptr);
  ASSERT_EQ(proxies->size(), 2u);
  auto& door = *proxies->at(0).as_table();
  auto& gateway = *proxies->at(1).as_table();
  EXPECT_EQ(door["name"].value_or(std::string()), "kavra-team-door");
  EXPECT_EQ(door["requestHeaders"]["set"]["X-Forwarded-Proto"].value_or(std::string()), "https");
  EXPECT_FALSE(door.contains("locations"));
  EXPECT_EQ(gateway["customDomains"][0].value_or(std::string()), "gateway.example.com");
  EXPECT_EQ(gateway["locations"].as_array()->size(), 3u);
  EXPECT_EQ(gateway["localPort"].value_or(0), 19090);
}

TEST(RenderFRPC, Refusals) {
  auto plain = renderFRPC(std::nullopt, sample());
  ASSERT_TRUE(plain.has_value());
  // Without verification parameters the TLS table holds only enable.
  EXPECT_NE(plain->find("[transport.tls]\n    enable = true\n\n[log]"), std::string::npos) << *plain;

  auto noName = renderFRPC(TLSVerify{"/tmp/ca.crt", ""}, sample());
  ASSERT_FALSE(noName.has_value());
  EXPECT_EQ(noName.error().message(), "缺少证书校验参数");

  Config bad = sample();
  bad.Host = "localhost";
  auto refused = renderFRPC(std::nullopt, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().As<FieldError>()->Field, "host");
}

TEST(RenderFRPS, GoldenFilesAndTokenCheck) {
  const std::string token = "Abcdefghij0123456789Abcdefghij0123456789";
  auto plain = renderFRPS(token, sample());
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  expectGolden("frps-plain.toml", *plain);
  Config d = sample();
  d.Domain = "example.com";
  auto domain = renderFRPS(token, d);
  ASSERT_TRUE(domain.has_value());
  expectGolden("frps-domain.toml", *domain);

  for (const std::string& bad : {std::string(31, 'a'), std::string(39, 'a') + "-", std::string(129, 'a'), std::string()}) {
    auto r = renderFRPS(bad, sample());
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "认证令牌无效");
  }
  EXPECT_TRUE(renderFRPS(std::string(32, 'a'), sample()).has_value());
  EXPECT_TRUE(renderFRPS(std::string(128, 'Z'), sample()).has_value());
}

TEST(RenderCaddyfile, GoldenFilesThatCaddyAccepts) {
  Config c = sample();
  auto none = renderCaddyfile(c);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "没有域名不需要 Caddy");

  c.Domain = "example.com";
  auto single = renderCaddyfile(c);
  ASSERT_TRUE(single.has_value());
  expectGolden("Caddyfile-single", *single);

  c.DualHang = true;
  c.Email = "ops@example.com";
  auto dual = renderCaddyfile(c);
  ASSERT_TRUE(dual.has_value());
  expectGolden("Caddyfile-dual", *dual);

  c.Purpose = "local_gateway";
  auto gateway = renderCaddyfile(c);
  ASSERT_TRUE(gateway.has_value());
  EXPECT_NE(gateway->find("team.example.com {"), std::string::npos) << *gateway;

  // Caddy itself reads each file into its configuration, sites and all.
  for (const std::string name : {"Caddyfile-single", "Caddyfile-dual"}) {
    Ran r = run("caddy adapt --adapter caddyfile --config " + testutil::ShellQuote(kTestdata + "/" + name));
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << name << ":\n" << r.out;
    EXPECT_NE(r.out.find("\"example.com\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("127.0.0.1:19280"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("not formatted"), std::string::npos) << r.out;
    if (name == "Caddyfile-dual") {
      EXPECT_NE(r.out.find("\"gateway.example.com\""), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("ops@example.com"), std::string::npos) << r.out;
    }
  }
}

TEST(ConfigJSON, PageRecordRoundTrip) {
  Config c = sample();
  c.Password = "secret";
  c.HasPassword = true;
  nlohmann::ordered_json j = c;
  EXPECT_EQ(j.dump(),
            R"({"purpose":"team_door","host":"203.0.113.10","sshPort":22,"user":"root","authMethod":"password",)"
            R"("password":"secret","hasPassword":true,"hasPrivateKey":false,"domain":"","email":"",)"
            R"("hostKeyFingerprint":"","deployed":false,"needsRedeploy":false})");
  EXPECT_EQ(j.get<Config>(), c);

  // Keys match ignoring case, absent ones stay zero, wrong types are refused.
  auto loose = nlohmann::ordered_json::parse(R"({"HOST": "h", "sshport": 2222, "extra": 1})");
  Config read = loose.get<Config>();
  EXPECT_EQ(read.Host, "h");
  EXPECT_EQ(read.SSHPort, 2222);
  EXPECT_EQ(read.User, "");
  EXPECT_THROW((void)nlohmann::ordered_json::parse(R"({"sshPort": "22"})").get<Config>(), std::exception);
  EXPECT_THROW((void)nlohmann::ordered_json::parse(R"({"sshPort": 22.5})").get<Config>(), std::exception);
}

}  // namespace
}  // namespace deck::frp
