#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "base/strings.h"
#include "base/testutil.h"
#include "frp/deploy/sshkey.h"
#include "frp/frp_test_util.h"
#include "frp/manager.h"

namespace deck::frp {
namespace {

using testing::testOpen;
using testing::testSeal;

Config settings() {
  Config c;
  c.Host = "203.0.113.10";
  c.User = "deployer";
  c.AuthMethod = "password";
  c.Password = "vps-password-1";
  return c;
}

const std::string* detailOf(const Error& e) {
  const auto* u = e.As<UserError>();
  return u ? &u->Msg : nullptr;
}

TEST(ServerDeploy, SSHDialErrors) {
  const Config cfg = settings();
  struct Case {
    Error err;
    std::string msg, hintPart;
  };
  const std::vector<Case> cases = {
      {Error::Typed(deploy::HostKeyMismatchError{"SHA256:old\n", "SHA256:new"}),
       "VPS 的主机指纹变了(已确认 SHA256:old,这次是 SHA256:new),已拒绝连接", "重新信任"},
      {Error("wrapped", deploy::ErrHostKeyNotConfirmed()), "还没有确认 VPS 的主机指纹", "预览部署脚本"},
      {deploy::authError(deploy::ErrPrivateKeyEncrypted()), "私钥是加密的,但没有填写私钥口令", "私钥口令"},
      {deploy::authError(Error("unable to authenticate")), "VPS 拒绝了登录(用户 deployer)", "核对用户名"},
      {ErrContextDeadlineExceeded(), "连接 VPS 被取消或超时", "检查网络"},
      {ErrContextCanceled(), "连接 VPS 被取消或超时", "检查网络"},
      {Error("dial tcp 203.0.113.10:22: connection refused"),
       "连不上 VPS 的 SSH(203.0.113.10:22):dial tcp 203.0.113.10:22: connection refused", "安全组"},
  };
  for (const auto& c : cases) {
    Error e = sshDialError(c.err, cfg);
    const auto* u = e.As<UserError>();
    ASSERT_NE(u, nullptr) << c.msg;
    EXPECT_EQ(u->Msg, c.msg);
    EXPECT_TRUE(Contains(u->Hint, c.hintPart)) << u->Hint;
    EXPECT_TRUE(e.Is(c.err)) << "the cause stays attached: " << c.msg;
  }
}

TEST(ServerDeploy, StepFailures) {
  const Config cfg = settings();
  auto step = [](std::string id, std::string detail) {
    return Error::Typed(deploy::StepError{std::move(id), std::move(detail)}, Error("Process exited with status 1"));
  };
  const std::string longLine(250, 'z');
  struct Case {
    Error err;
    std::string msg, hintPart;
  };
  const std::vector<Case> cases = {
      {Error("wrapped", deploy::ErrNeedRoot()), "用户 deployer 不是 root,也没有免密 sudo 权限", "免密 sudo"},
      {step("preflight", "环境\n端口 80 已被其它程序占用:nginx\n\n"), "VPS 环境检查没通过:端口 80 已被其它程序占用:nginx",
       "停掉占用端口"},
      {step("frps-service", "x"), "VPS 上的服务没有正常运行:x", "journalctl -u kavra-frps"},
      {step("verify", "端口 7000 没有在监听"), "VPS 上的服务没有正常运行:端口 7000 没有在监听", "journalctl"},
      {step("install-frps", "frps 安装包 sha256 校验失败(期望 a,实际 b),已删除\n"),
       "VPS 下载的安装包校验失败,已删除:frps 安装包 sha256 校验失败(期望 a,实际 b),已删除", "劫持"},
      {step("caddy", "Caddy 安装包 sha512 校验失败,已删除\nrm: done"), "VPS 下载的安装包校验失败,已删除:rm: done", "劫持"},
      {step("install-frps", "frps 下载失败,检查 VPS 能否访问 GitHub"), "VPS 安装组件失败:frps 下载失败,检查 VPS 能否访问 GitHub",
       "github.com"},
      {step("write-config", longLine), "部署第「write-config」步失败:" + std::string(200, 'z') + "…", "可重复执行"},
      {Error("broken pipe"), "部署失败:broken pipe", "检查网络"},
  };
  for (const auto& c : cases) {
    Error e = stepFailure(c.err, cfg);
    const auto* u = e.As<UserError>();
    ASSERT_NE(u, nullptr) << c.msg;
    EXPECT_EQ(u->Msg, c.msg);
    EXPECT_TRUE(Contains(u->Hint, c.hintPart)) << u->Hint;
  }
  EXPECT_EQ(lastLine("  a\n b \n\n  "), "b");
  EXPECT_EQ(lastLine(" \n "), "");
  EXPECT_EQ(joinInts({7000, 80, 443}), "7000、80、443");
}

TEST(ServerDeploy, FailResult) {
  DeployResult f = failResult(fieldError("password", "请填写登录 VPS 的口令并保存"));
  EXPECT_FALSE(f.OK);
  EXPECT_EQ(f.Error, "请填写登录 VPS 的口令并保存");
  EXPECT_EQ(f.Hint, "在上方表单改正后重试");
  DeployResult u = failResult(userError("已经在部署了", "等当前部署结束"));
  EXPECT_EQ(u.Error, "已经在部署了");
  EXPECT_EQ(u.Hint, "等当前部署结束");
  EXPECT_TRUE(u.PublicURL.empty());
}

// A server stand-in: one host key, and a runner that records every command.
struct FakeServer {
  std::mutex mu;
  std::string key = "SHA256:abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
  std::string whoami = "0";
  std::optional<Error> dialErr;
  std::vector<std::string> stdins;
  std::vector<deploy::Target> dials;
  int probes = 0;
  std::string failStep;  // a step whose body contains this text fails

  struct Runner : deploy::Runner {
    FakeServer* s;
    explicit Runner(FakeServer* srv) : s(srv) {}
    deploy::RunResult Run(const Context&, std::string_view cmd, std::string_view in) override {
      std::lock_guard lock(s->mu);
      if (cmd == "id -u") return {s->whoami, "", std::nullopt};
      if (cmd == "sudo -n true") return {"", "", Error("Process exited with status 1")};
      s->stdins.emplace_back(in);
      if (!s->failStep.empty() && Contains(in, s->failStep)) return {"", "boom " + s->failStep, Error("Process exited with status 1")};
      return {"done", "", std::nullopt};
    }
  };

  void install(Options& o) {
    o.ProbeHostKey = [this](const Context&, const std::string&, int) -> Result<deploy::HostKey> {
      std::lock_guard lock(mu);
      ++probes;
      return deploy::HostKey{key, "ssh-ed25519"};
    };
    o.Dial = [this](const Context&, const deploy::Target& t) -> Result<std::unique_ptr<deploy::Runner>> {
      std::lock_guard lock(mu);
      dials.push_back(t);
      if (dialErr) return Fail(*dialErr);
      if (TrimSpace(t.Pinned) != key) return Fail(Error::Typed(deploy::HostKeyMismatchError{t.Pinned, key}));
      return std::unique_ptr<deploy::Runner>(new Runner(this));
    };
  }
};

class DeployFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.Set(Time::FromUnix(1760000000));
    Options o;
    o.DataDir = tmp_.path() + "/edge";
    o.Seal = testSeal;
    o.Open = testOpen;
    o.Now = &clock_;
    o.Pins = PinTable{{"frp_0.61.1_linux_amd64.tar.gz", std::string(64, 'a')}};
    o.CaddyPins = PinTable{{"amd64", std::string(128, 'c')}};
    server_.install(o);
    m_ = NewManager(std::move(o));
  }
  testutil::TempDir tmp_{"frp-deploy"};
  FakeClock clock_;
  FakeServer server_;
  std::shared_ptr<Manager> m_;
};

TEST_F(DeployFlow, PreviewPinDeploy) {
  // Nothing saved: the form's own error.
  auto none = m_->DeployPreview(Context());
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().As<FieldError>(), nullptr);

  ASSERT_TRUE(m_->SaveConfig(settings()));
  EXPECT_EQ(detailOf(m_->ConfirmHostKey(server_.key).error()) ? *detailOf(m_->ConfirmHostKey(server_.key).error()) : "",
            "还没有读取这台 VPS 的主机指纹");
  auto refused = m_->BeginDeploy();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "还没有确认 VPS 的主机指纹。下一步:先点「预览部署脚本」,核对并确认指纹后再部署");
  EXPECT_FALSE(m_->Status().Deploying);

  auto pv = m_->DeployPreview(Context());
  ASSERT_TRUE(pv) << pv.error().message();
  EXPECT_EQ(pv->HostKey.State, "new");
  EXPECT_EQ(pv->HostKey.Fingerprint, server_.key);
  EXPECT_EQ(pv->Ports, (std::vector<int>{7000, 80}));
  std::vector<std::string> ids;
  for (const auto& s : pv->Steps) ids.push_back(s.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"connect", "preflight", "install-frps", "write-config", "frps-service",
                                           "firewall", "verify"}));
  ASSERT_EQ(pv->Warnings.size(), 2u);
  EXPECT_TRUE(HasPrefix(pv->Warnings[0], "没有域名:"));
  EXPECT_EQ(pv->Warnings[1], "请在云厂商控制台的安全组放行 TCP 7000、80。");
  EXPECT_TRUE(Contains(pv->Script, "token = \"<已打码:部署时自动填入>\""));
  EXPECT_FALSE(Contains(pv->Script, "PRIVATE KEY"));
  EXPECT_EQ(pv->PublicURL, "http://203.0.113.10");
  EXPECT_TRUE(pv->Plaintext);
  // The preview writes nothing.
  EXPECT_TRUE(m_->GetConfig().HostKeyFingerprint.empty());

  auto wrong = m_->ConfirmHostKey("SHA256:other");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(*detailOf(wrong.error()), "确认的指纹与 VPS 出示的不一致");
  ASSERT_TRUE(m_->ConfirmHostKey(" " + server_.key + "\n"));
  EXPECT_EQ(m_->GetConfig().HostKeyFingerprint, server_.key);

  std::vector<DeployStep> steps;
  ASSERT_TRUE(m_->BeginDeploy());
  auto second = m_->BeginDeploy();
  ASSERT_FALSE(second);
  EXPECT_EQ(*detailOf(second.error()), "已经在部署了");
  DeployResult r = m_->RunDeploy(Context(), [&](const DeployStep& s) { steps.push_back(s); });
  EXPECT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.PublicURL, "http://203.0.113.10");
  ASSERT_EQ(steps.size(), 14u);
  EXPECT_EQ(steps[1].ID, "connect");
  EXPECT_EQ(steps[1].Detail, "主机指纹一致:" + server_.key);
  for (size_t i = 0; i < steps.size(); i += 2) {
    EXPECT_EQ(steps[i].Status, "running");
    EXPECT_EQ(steps[i + 1].Status, "ok") << steps[i + 1].ID;
  }
  // The token, the certificate and the key went to the server; the preview's certificate is the one deployed.
  const std::string& write = server_.stdins[2];
  EXPECT_TRUE(Contains(write, "BEGIN CERTIFICATE"));
  const auto st = m_->Status();
  EXPECT_TRUE(st.Deployed);
  EXPECT_TRUE(st.ControlTLSVerified);
  EXPECT_FALSE(st.Deploying);
  EXPECT_EQ(server_.dials.back().Password, "vps-password-1");
  EXPECT_TRUE(server_.dials.back().PrivateKey.empty());
  EXPECT_TRUE(testing::fileText(tmp_.path() + "/edge/frps-ca.crt").starts_with("-----BEGIN CERTIFICATE-----"));

  // A second preview of the same server: trusted.
  auto again = m_->DeployPreview(Context());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->HostKey.State, "trusted");
}

TEST_F(DeployFlow, PreviewCertificateIsTheDeployedOne) {
  ASSERT_TRUE(m_->SaveConfig(settings()));
  auto pv = m_->DeployPreview(Context());
  ASSERT_TRUE(pv);
  ASSERT_TRUE(m_->ConfirmHostKey(pv->HostKey.Fingerprint));
  // The certificate is in the script unmasked (it is public); keep the preview's copy.
  auto certAt = [](const std::string& s) {
    auto b = s.find("-----BEGIN CERTIFICATE-----");
    auto e = s.find("-----END CERTIFICATE-----");
    return b == std::string::npos ? std::string() : s.substr(b, e - b);
  };
  const std::string previewed = certAt(pv->Script);
  ASSERT_FALSE(previewed.empty());
  DeployResult r = m_->Deploy(Context(), nullptr);
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(certAt(server_.stdins[2]), previewed);
}

TEST_F(DeployFlow, ChangedKeyForgetAndFailures) {
  ASSERT_TRUE(m_->SaveConfig(settings()));
  ASSERT_TRUE(m_->DeployPreview(Context()));
  ASSERT_TRUE(m_->ConfirmHostKey(server_.key));
  const std::string old = server_.key;
  server_.key = "SHA256:ZYXWVUTSRQPONMLKJIHGFEDCBAzyxwvutsrqponmlkjih";

  auto pv = m_->DeployPreview(Context());
  ASSERT_TRUE(pv);
  EXPECT_EQ(pv->HostKey.State, "changed");
  EXPECT_EQ(pv->HostKey.Pinned, old);
  EXPECT_EQ(pv->Warnings.back(), "VPS 的主机指纹和上次确认的不一致:可能有人在中间冒充你的 VPS,也可能是你重装了系统。已拒绝部署。");
  auto conf = m_->ConfirmHostKey(server_.key);
  ASSERT_FALSE(conf);
  EXPECT_EQ(*detailOf(conf.error()), "VPS 的主机指纹变了,已拒绝");

  std::vector<DeployStep> steps;
  DeployResult r = m_->Deploy(Context(), [&](const DeployStep& s) { steps.push_back(s); });
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "VPS 的主机指纹变了(已确认 " + old + ",这次是 " + server_.key + "),已拒绝连接");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1].Status, "error");
  EXPECT_EQ(steps[1].Detail, r.Error);
  EXPECT_FALSE(m_->Status().Deploying);

  ASSERT_TRUE(m_->ForgetHostKey());
  auto fresh = m_->DeployPreview(Context());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->HostKey.State, "new");
  ASSERT_TRUE(m_->ConfirmHostKey(server_.key));

  // Not root and no sudo.
  server_.whoami = "1000";
  r = m_->Deploy(Context(), nullptr);
  EXPECT_EQ(r.Error, "用户 deployer 不是 root,也没有免密 sudo 权限");
  // A wrong password.
  server_.whoami = "0";
  server_.dialErr = deploy::authError(Error("unable to authenticate"));
  r = m_->Deploy(Context(), nullptr);
  EXPECT_EQ(r.Error, "VPS 拒绝了登录(用户 deployer)");
  // A failed step; the secrets never show in the report.
  server_.dialErr.reset();
  server_.failStep = "systemctl restart kavra-frps";
  steps.clear();
  r = m_->Deploy(Context(), [&](const DeployStep& s) { steps.push_back(s); });
  EXPECT_EQ(r.Error, "VPS 上的服务没有正常运行:boom systemctl restart kavra-frps");
  EXPECT_EQ(steps.back().ID, "frps-service");
  EXPECT_EQ(steps.back().Status, "error");
  EXPECT_FALSE(m_->Status().Deployed);
}

TEST_F(DeployFlow, DomainPreview) {
  Config c = settings();
  c.Domain = "relay.example.test";
  c.Email = "ops@example.test";
  ASSERT_TRUE(m_->SaveConfig(c));
  auto pv = m_->DeployPreview(Context());
  ASSERT_TRUE(pv) << pv.error().message();
  EXPECT_EQ(pv->Ports, (std::vector<int>{7000, 80, 443}));
  EXPECT_EQ(pv->Warnings[0], "请先在域名服务商把 relay.example.test 的 A 记录指向 203.0.113.10,否则证书申请会失败。");
  EXPECT_EQ(pv->Steps.size(), 8u);
  EXPECT_EQ(pv->Steps[5].ID, "caddy");
  EXPECT_FALSE(pv->Plaintext);
}

}  // namespace
}  // namespace deck::frp
