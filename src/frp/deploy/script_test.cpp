#include "frp/deploy/script.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <stop_token>

#include "base/strings.h"
#include "base/testutil.h"

namespace deck::frp::deploy {
namespace {

const std::string kCert = "-----BEGIN CERTIFICATE-----\nMIIBxzCCAW2gAwIBAgIU\n-----END CERTIFICATE-----\n";
const std::string kKey = "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIBvZ\n-----END EC PRIVATE KEY-----\n";

Plan basePlan() {
  Plan p;
  p.FrpVersion = "0.61.1";
  p.FrpsSHA256 = {{"amd64", std::string(64, 'a')}, {"arm64", std::string(64, 'b')}};
  p.FrpsPrimaryURL = "https://dl.example.test/frp/v0.61.1";
  p.FrpsFallbackURL = "https://github.com/fatedier/frp/releases/download/v0.61.1";
  p.FrpsTOML = "bindPort = 7000\nauth.token = \"tok-secret-123456\"\n";
  p.FrpsCertPEM = kCert;
  p.FrpsKeyPEM = kKey;
  p.FirewallPorts = {7000, 80};
  p.ListenPorts = {7000, 80};
  p.Secrets = {"tok-secret-123456"};
  return p;
}

Plan caddyPlan() {
  Plan p = basePlan();
  p.Caddyfile = "relay.example.test {\n  reverse_proxy 127.0.0.1:19280\n}\n";
  p.CaddyVersion = "2.11.7";
  p.CaddySHA512 = {{"amd64", std::string(128, 'c')}};
  p.CaddyPrimaryURL = "https://dl.example.test/caddy/v2.11.7";
  p.CaddyFallbackURL = "https://github.com/caddyserver/caddy/releases/download/v2.11.7";
  p.FirewallPorts = {7000, 80, 443};
  p.ListenPorts = {7000, 19280, 80, 443};
  p.LoopbackPorts = {19280};
  return p;
}

TEST(DeployScript, ValidationRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Plan&)> edit;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"valid without caddy", [](Plan&) {}, ""},
      {"valid with caddy", [](Plan& p) { p = caddyPlan(); }, ""},
      {"1 frp version", [](Plan& p) { p.FrpVersion = "0.61"; }, "frp 版本号无效"},
      {"1 frp version shell", [](Plan& p) { p.FrpVersion = "0.61.1;x"; }, "frp 版本号无效"},
      {"2 caddy version", [](Plan& p) { p = caddyPlan(); p.CaddyVersion = "v2.11.7"; }, "无效的 Caddy 版本号"},
      {"2 caddy version ignored without caddyfile", [](Plan& p) { p.CaddyVersion = "bad"; }, ""},
      {"3 no frps sums", [](Plan& p) { p.FrpsSHA256.clear(); }, "缺少 frps 校验表"},
      {"4 bad arch key", [](Plan& p) { p.FrpsSHA256 = {{"x86_64", std::string(64, 'a')}}; }, "frps 校验表条目无效:x86_64"},
      {"4 capitals", [](Plan& p) { p.FrpsSHA256 = {{"arm", std::string(64, 'A')}}; }, "frps 校验表条目无效:arm"},
      {"4 63 digits", [](Plan& p) { p.FrpsSHA256 = {{"arm64", std::string(63, 'a')}}; }, "frps 校验表条目无效:arm64"},
      {"5 no caddy sums", [](Plan& p) { p = caddyPlan(); p.CaddySHA512.clear(); }, "缺少 Caddy 校验表"},
      {"6 caddy sum length", [](Plan& p) { p = caddyPlan(); p.CaddySHA512 = {{"amd64", std::string(64, 'c')}}; },
       "无效的 Caddy 校验表条目:amd64"},
      {"7 url space", [](Plan& p) { p.FrpsPrimaryURL = "https://a.test/x y"; }, "下载地址无效:\"https://a.test/x y\""},
      {"7 url quote", [](Plan& p) { p.FrpsFallbackURL = "https://a.test/'x"; }, "下载地址无效:\"https://a.test/'x\""},
      {"7 url dollar", [](Plan& p) { p.FrpsPrimaryURL = "https://a.test/$HOME"; }, "下载地址无效:\"https://a.test/$HOME\""},
      {"7 url http", [](Plan& p) { p.FrpsPrimaryURL = "http://a.test"; }, "下载地址无效:\"http://a.test\""},
      {"8 caddy url", [](Plan& p) { p = caddyPlan(); p.CaddyFallbackURL = "https://a.test/`id`"; },
       "下载地址无效:\"https://a.test/`id`\""},
      {"9 port 0", [](Plan& p) { p.FirewallPorts = {0}; }, "端口无效:0"},
      {"9 port 65536", [](Plan& p) { p.LoopbackPorts = {65536}; }, "端口无效:65536"},
      {"10 blank toml", [](Plan& p) { p.FrpsTOML = " \n\t"; }, "缺少 frps 配置"},
      {"11 cert without key", [](Plan& p) { p.FrpsKeyPEM.clear(); }, "frps 证书与私钥必须同时提供"},
      {"11 key without cert", [](Plan& p) { p.FrpsCertPEM.clear(); }, "frps 证书与私钥必须同时提供"},
      {"11 neither is fine", [](Plan& p) { p.FrpsCertPEM.clear(); p.FrpsKeyPEM.clear(); }, ""},
      {"12 crlf cert", [](Plan& p) { p.FrpsCertPEM = ReplaceAll(kCert, "\n", "\r\n"); }, "frps 证书格式无效"},
      {"12 not a cert", [](Plan& p) { p.FrpsCertPEM = kKey; }, "frps 证书格式无效"},
      {"13 public key as key", [](Plan& p) { p.FrpsKeyPEM = "-----BEGIN PUBLIC KEY-----\nAA\n-----END PUBLIC KEY-----"; },
       "frps 私钥格式无效"},
      {"13 key with text after", [](Plan& p) { p.FrpsKeyPEM = kKey + "echo hi\n"; }, "frps 私钥格式无效"},
      {"14 toml terminator", [](Plan& p) { p.FrpsTOML += "  KAVRA_FRPS_TOML_EOF  \nrm -rf /\n"; }, "配置内容非法"},
      {"14 caddy terminator", [](Plan& p) { p = caddyPlan(); p.Caddyfile += "KAVRA_CADDYFILE_EOF\n"; }, "配置内容非法"},
      {"14 other text's terminator is harmless", [](Plan& p) { p.FrpsTOML += "# KAVRA_CADDYFILE_EOF\n"; }, ""},
  };
  for (const auto& c : cases) {
    Plan p = basePlan();
    c.edit(p);
    auto r = validate(p);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
      EXPECT_FALSE(FullScript(true, p).has_value()) << c.name;
    }
  }
}

TEST(DeployScript, StepsAndPrelude) {
  auto plain = Sections(basePlan());
  ASSERT_TRUE(plain.has_value());
  std::vector<std::string> ids;
  for (const auto& s : *plain) ids.push_back(s.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"preflight", "install-frps", "write-config", "frps-service", "firewall",
                                           "verify"}));
  EXPECT_EQ((*plain)[1].Title, "下载 frps 0.61.1 并校验 sha256");
  EXPECT_EQ((*plain)[2].Title, "写入 frps 配置(含随机认证令牌与控制连接证书)");
  EXPECT_TRUE((*plain)[4].Optional);
  std::string pre = Prelude(basePlan());
  EXPECT_FALSE(Contains(pre, "CADDY_VERSION="));
  EXPECT_FALSE(Contains(pre, "caddy_sha512"));
  EXPECT_TRUE(Contains(pre, "CADDY_HOME='/var/lib/kavra-caddy'"));

  auto withCaddy = Sections(caddyPlan());
  ASSERT_TRUE(withCaddy.has_value());
  ASSERT_EQ(withCaddy->size(), 7u);
  EXPECT_EQ((*withCaddy)[4].ID, "caddy");
  EXPECT_EQ((*withCaddy)[4].Title, "安装 Caddy 2.11.7(校验 sha512)并自动申请 HTTPS 证书");
  std::string cpre = Prelude(caddyPlan());
  EXPECT_TRUE(Contains(cpre, "CADDY_VERSION='2.11.7'\n"));
  EXPECT_TRUE(Contains(cpre, "caddy_sha512() {"));
  EXPECT_TRUE(Contains((*withCaddy)[5].Body, "# frps 的 vhost 端口 19280 只听 127.0.0.1(proxyBindAddr),不放行。"));

  Plan noCert = basePlan();
  noCert.FrpsCertPEM.clear();
  noCert.FrpsKeyPEM.clear();
  EXPECT_EQ((*Sections(noCert))[2].Title, "写入 frps 配置(含随机认证令牌)");
}

TEST(DeployScript, PortsWordsAndDigestFunction) {
  EXPECT_EQ(portsWords({7000, 80, 7000, 443, 80}), "7000 80 443");
  EXPECT_EQ(portsWords({}), "");
  EXPECT_EQ(writeSumFunc("frp_sha256", {{"arm64", "bb"}, {"amd64", "aa"}}),
            "frp_sha256() {\n  case \"$1\" in\n    amd64) echo 'aa' ;;\n    arm64) echo 'bb' ;;\n"
            "    *) echo '' ;;\n  esac\n}\n");
}

// bash -n over the script text, and the digest function run for real.
int bashRun(const std::string& script, const std::string& args, std::string* out = nullptr) {
  testutil::TempDir dir("deploy-script");
  std::string path = dir.path() + "/s.sh";
  std::ofstream(path) << script;
  std::string cmd = "bash " + args + " '" + path + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  std::string text;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int rc = pclose(p);
  if (out) *out = text;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(DeployScript, FullScriptParsesAndIsMasked) {
  for (const Plan& p : {basePlan(), caddyPlan()}) {
    auto full = FullScript(false, p);
    ASSERT_TRUE(full.has_value());
    std::string out;
    EXPECT_EQ(bashRun(*full, "-n", &out), 0) << out;
    EXPECT_TRUE(HasPrefix(*full, "#!/usr/bin/env bash\n# Kavra Deck 小队长:自备 VPS 隧道中继部署脚本(需 root 执行,可重复执行)\n"));
    EXPECT_TRUE(Contains(*full, "\n# ===== 第 1 步:检查 VPS 环境(系统、权限、工具、端口占用) =====\n"));
    EXPECT_TRUE(Contains(*full, ") || echo \"(可选步骤失败,已跳过)\" >&2\n"));
    EXPECT_TRUE(Contains(*full, "tok-secret-123456"));
    EXPECT_TRUE(Contains(*full, "EC PRIVATE KEY"));

    auto masked = FullScript(true, p);
    ASSERT_TRUE(masked.has_value());
    EXPECT_EQ(bashRun(*masked, "-n", &out), 0) << out;
    EXPECT_FALSE(Contains(*masked, "tok-secret-123456"));
    EXPECT_FALSE(Contains(*masked, "PRIVATE KEY"));
    EXPECT_TRUE(Contains(*masked, "auth.token = \"<已打码:部署时自动填入>\""));
    EXPECT_TRUE(Contains(*masked, "BEGIN CERTIFICATE"));  // the public half stays readable
  }
  // The digest function picks by architecture.
  std::string out;
  EXPECT_EQ(bashRun(Prelude(basePlan()) + "frp_sha256 arm64; frp_sha256 mips\n", "", &out), 0);
  EXPECT_EQ(out, std::string(64, 'b') + "\n\n");
}

TEST(DeployScript, MaskSecretsAndKeyBlocks) {
  EXPECT_EQ(Mask("pw=12345 tok=123456", {"12345", "123456"}), "pw=12345 tok=<已打码:部署时自动填入>");
  EXPECT_EQ(Mask("a\n-----BEGIN OPENSSH PRIVATE KEY-----\nxx\n-----END OPENSSH PRIVATE KEY-----\nb", {}),
            "a\n<已打码:部署时自动填入>\nb");
  EXPECT_EQ(Mask("a -----BEGIN RSA PRIVATE KEY-----\nxx\nyy", {}), "a <已打码:部署时自动填入>");
  EXPECT_EQ(Mask("-----BEGIN PUBLIC KEY-----\nxx\n-----END PUBLIC KEY-----", {}),
            "-----BEGIN PUBLIC KEY-----\nxx\n-----END PUBLIC KEY-----");
}

// A runner that answers from a script of results and records the commands.
struct FakeRunner : Runner {
  std::deque<RunResult> answers;
  std::vector<std::pair<std::string, std::string>> calls;
  std::function<void()> onRun;
  RunResult Run(const Context&, std::string_view cmd, std::string_view in) override {
    calls.emplace_back(std::string(cmd), std::string(in));
    if (onRun) onRun();
    if (answers.empty()) return {};
    RunResult r = answers.front();
    answers.pop_front();
    return r;
  }
};

struct Report {
  std::string id, state, detail;
};

TEST(DeployScript, RootShellChoice) {
  FakeRunner root;
  root.answers = {{"0\n", "", std::nullopt}};
  EXPECT_EQ(*rootShell(Context{}, root), "bash -s");
  FakeRunner sudo;
  sudo.answers = {{"1000\n", "", std::nullopt}, {"", "", std::nullopt}};
  EXPECT_EQ(*rootShell(Context{}, sudo), "sudo -n bash -s");
  EXPECT_EQ(sudo.calls[1].first, "sudo -n true");
  FakeRunner none;
  none.answers = {{"1000\n", "", std::nullopt}, {"", "sudo: a password is required", Error("Process exited with status 1")}};
  auto r = rootShell(Context{}, none);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrNeedRoot()));
  FakeRunner broken;
  Error cause("session refused");
  broken.answers = {{"", "", cause}};
  auto b = rootShell(Context{}, broken);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "读取 VPS 用户身份失败: session refused");
  EXPECT_TRUE(b.error().Is(cause));
}

TEST(DeployScript, ExecuteReportsStepsWarnsAndStops) {
  auto steps = *Sections(basePlan());
  FakeRunner r;
  std::string longOut(700, 'x');
  r.answers = {{"0", "", std::nullopt},
               {"环境检查通过", "", std::nullopt},
               {"", "", std::nullopt},
               {"token is tok-secret-123456", "", std::nullopt},
               {longOut, "", std::nullopt},
               {"", "", Error("Process exited with status 1")},  // firewall: optional
               {"全部服务已就绪", "", std::nullopt}};
  std::vector<Report> reps;
  auto res = Execute(Context{}, r, "PRELUDE", steps, {"tok-secret-123456"},
                     [&](const std::string& id, const std::string&, const std::string& st, const std::string& d) {
                       reps.push_back({id, st, d});
                     });
  ASSERT_TRUE(res.has_value()) << res.error().message();
  ASSERT_EQ(reps.size(), 12u);
  EXPECT_EQ(r.calls[1].first, "bash -s");
  EXPECT_EQ(r.calls[1].second, "PRELUDE\n" + steps[0].Body);
  EXPECT_EQ(reps[0].state, "running");
  EXPECT_EQ(reps[1].detail, "环境检查通过");
  EXPECT_EQ(reps[5].detail, "token is <已打码:部署时自动填入>");
  EXPECT_EQ(reps[7].detail, "…" + std::string(600, 'x'));
  EXPECT_EQ(reps[9].id, "firewall");
  EXPECT_EQ(reps[9].state, "warn");
  EXPECT_EQ(reps[9].detail, "Process exited with status 1");
  EXPECT_EQ(reps[11].id, "verify");
  EXPECT_EQ(reps[11].state, "ok");

  // A failing required step ends the run with its StepError; nothing after it runs.
  FakeRunner f;
  f.answers = {{"0", "", std::nullopt}, {"", "端口 80 已被其它程序占用:nginx", Error("Process exited with status 1")}};
  reps.clear();
  auto fail = Execute(Context{}, f, "P", steps, {},
                      [&](const std::string& id, const std::string&, const std::string& st, const std::string& d) {
                        reps.push_back({id, st, d});
                      });
  ASSERT_FALSE(fail.has_value());
  const auto* se = fail.error().As<StepError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Step, "preflight");
  EXPECT_EQ(fail.error().message(), "step preflight failed: 端口 80 已被其它程序占用:nginx");
  EXPECT_EQ(f.calls.size(), 2u);
  EXPECT_EQ(reps.back().state, "error");

  // Not root, no sudo: no step is reported.
  FakeRunner n;
  n.answers = {{"1000", "", std::nullopt}, {"", "", Error("Process exited with status 1")}};
  reps.clear();
  auto nr = Execute(Context{}, n, "P", steps, {}, [&](auto&&...) { reps.push_back({}); });
  ASSERT_FALSE(nr.has_value());
  EXPECT_TRUE(nr.error().Is(ErrNeedRoot()));
  EXPECT_TRUE(reps.empty());
}

TEST(DeployScript, ExecuteCancelledBetweenSteps) {
  auto steps = *Sections(basePlan());
  std::stop_source src;
  FakeRunner r;
  r.answers = {{"0", "", std::nullopt}, {"ok", "", std::nullopt}};
  int runs = 0;
  r.onRun = [&] {
    if (++runs == 2) src.request_stop();
  };
  std::vector<Report> reps;
  auto res = Execute(Context(src.get_token()), r, "P", steps, {},
                     [&](const std::string& id, const std::string&, const std::string& st, const std::string& d) {
                       reps.push_back({id, st, d});
                     });
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(ErrContextCanceled()));
  ASSERT_NE(res.error().As<StepError>(), nullptr);
  EXPECT_EQ(res.error().As<StepError>()->Step, "install-frps");
  EXPECT_EQ(reps.back().state, "error");
  EXPECT_EQ(reps.back().detail, "已取消");
}

}  // namespace
}  // namespace deck::frp::deploy
