#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "frp/frp_test_util.h"
#include "frp/manager.h"
#include "frp/tls.h"
#include "recallo/fake_transport_test.h"

namespace deck::frp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::deployedState;
using testing::testOpen;
using testing::testSeal;

const Time kNow = Time::FromUnix(1760000000);

using testing::fileText;
using testing::modeOf;

// What a stand-in client does once launched.
struct Script {
  std::vector<std::string> lines;
  bool exitAfter = false;  // exits with `code` once the lines are out
  int code = 1;
  bool ignoreTerm = false;
  bool killFails = false;
  bool early = false;  // prints its lines before the launch returns
};

// A client that prints its script from a thread of its own and ends when
// asked (or by itself); Wait blocks until then.
class FakeProc final : public Process {
 public:
  FakeProc(LaunchSpec spec, Script script) : spec_(std::move(spec)), script_(std::move(script)) {
    if (script_.early) {
      for (const auto& l : script_.lines) spec_.Out(l + "\n");
      script_.lines.clear();
    }
    printer_ = std::thread([this] {
      for (const auto& l : script_.lines) spec_.Out(l + "\n");
      if (script_.exitAfter) end(script_.code);
    });
  }
  ~FakeProc() override {
    end(-1);
    if (printer_.joinable()) printer_.join();
  }
  Result<void> Interrupt() override {
    interrupted_ = true;
    if (!script_.ignoreTerm) end(-1);
    return {};
  }
  Result<void> Kill() override {
    if (script_.killFails) return Fail(Error("operation not permitted"));
    killed_ = true;
    end(-1);
    return {};
  }
  int PID() const override { return 4242; }
  ExitResult Wait() override {
    if (printer_.joinable() && printer_.get_id() != std::this_thread::get_id()) printer_.join();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return code_.has_value(); });
    return {*code_, std::nullopt};
  }
  void Release() override {}

  // From the test: a line as the client prints it later.
  void Print(const std::string& line) { spec_.Out(line + "\n"); }
  void Exit(int code) { end(code); }
  const LaunchSpec& spec() const { return spec_; }
  bool interrupted() const { return interrupted_; }
  bool killed() const { return killed_; }

 private:
  void end(int code) {
    std::lock_guard lock(mu_);
    if (!code_) code_ = code;
    cv_.notify_all();
  }
  LaunchSpec spec_;
  Script script_;
  std::thread printer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> code_;
  std::atomic<bool> interrupted_{false}, killed_{false};
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.Set(kNow);
    fs::create_directories(edge() + "/bin");
    std::ofstream(edge() + "/bin/frpc") << "#!/bin/sh\n";
    std::ofstream(edge() + "/bin/frpc.version") << "0.61.1";
  }
  std::string edge() const { return tmp_.path() + "/edge"; }
  void store(const state& st) {
    ASSERT_TRUE(saveState(edge() + "/tunnel.json", testSeal, st).has_value());
  }
  Options opts() {
    Options o;
    o.DataDir = edge();
    o.Seal = testSeal;
    o.Open = testOpen;
    o.Now = &clock_;
    o.GOOS = "linux";
    o.StopGrace = 100ms;
    o.Environ = [] { return std::vector<std::string>{"HOME=/home/u", "PATH=/usr/bin", "http_proxy=http://p:1"}; };
    o.Launch = [this](const LaunchSpec& spec) -> Result<std::shared_ptr<Process>> {
      std::lock_guard lock(mu_);
      if (launchFails_) return Fail(Error("exec format error"));
      auto p = std::make_shared<FakeProc>(spec, next_);
      procs_.push_back(p);
      return std::shared_ptr<Process>(p);
    };
    return o;
  }
  std::shared_ptr<FakeProc> last() {
    std::lock_guard lock(mu_);
    return procs_.empty() ? nullptr : procs_.back();
  }
  size_t launches() {
    std::lock_guard lock(mu_);
    return procs_.size();
  }
  // Polls the status until pred holds (bounded).
  bool until(Manager& m, const std::function<bool(const frp::Status&)>& pred) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      if (pred(m.Status())) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  FakeClock clock_;
  testutil::TempDir tmp_{"frp-run"};
  std::mutex mu_;
  Script next_{{"[I] login to server success", "[I] [kavra-team-door] start proxy success"}};
  bool launchFails_ = false;
  std::vector<std::shared_ptr<FakeProc>> procs_;
};

TEST_F(RunTest, RefusalsInOrder) {
  struct Case {
    std::string label;
    std::function<void(state&)> change;
    bool deploying;
    bool uninstall;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not downloaded", nullptr, false, true, "还没有下载 frpc。下一步:先点「下载 frpc」,完成后再启动隧道"},
      {"deploying", nullptr, true, false, "正在部署 VPS。下一步:等部署完成后再启动隧道"},
      {"never deployed", [](state& s) { s.deployed.reset(); }, false, false,
       "还没有把中继部署到 VPS。下一步:先填好 VPS 信息,点「预览部署脚本」并完成部署,再启动隧道"},
      {"moved host", [](state& s) { s.deployed->host = "198.51.100.7"; }, false, false,
       "VPS 地址或域名改过了,VPS 上的中继还是旧配置。下一步:点「部署到 VPS」重新部署一次,再启动隧道"},
      {"changed CA", [](state& s) { s.deployed->caFingerprint = std::string(64, 'a'); }, false, false,
       "隧道控制连接的证书已更换,VPS 上还是旧证书。下一步:点「部署到 VPS」重新部署一次,再启动隧道"},
  };
  for (const auto& tc : cases) {
    state st = deployedState();
    if (tc.change) tc.change(st);
    store(st);
    if (tc.uninstall) fs::remove(edge() + "/bin/frpc.version");
    Manager m(opts());
    m.SetDeployingForTest(tc.deploying);
    auto r = m.Start(Context());
    ASSERT_FALSE(r.has_value()) << tc.label;
    EXPECT_EQ(r.error().message(), tc.error) << tc.label;
    frp::Status s = m.Status();
    EXPECT_EQ(s.LastError + "。下一步:" + s.LastErrorHint, tc.error) << tc.label;
    EXPECT_FALSE(s.Running);
    EXPECT_EQ(launches(), 0u) << tc.label;
    std::ofstream(edge() + "/bin/frpc.version") << "0.61.1";
  }
}

TEST_F(RunTest, StartsAndReportsConnected) {
  store(deployedState("local_gateway"));
  // The stop below must end it gracefully: a grace a loaded machine's
  // scheduler cannot overrun before the exit is noticed.
  Options o = opts();
  o.StopGrace = 10s;
  Manager m(std::move(o));
  ASSERT_TRUE(m.Start(Context(), {.gateway = 24001}).has_value());
  frp::Status s = m.Status();
  EXPECT_TRUE(s.Running);
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.PID, 4242);
  clock_.Advance(90500ms);
  EXPECT_EQ(m.Status().UptimeSec, 90);

  auto p = last();
  const LaunchSpec& spec = p->spec();
  EXPECT_EQ(spec.Exe, edge() + "/bin/frpc");
  EXPECT_EQ(spec.Args, (std::vector<std::string>{"-c", edge() + "/frpc.toml"}));
  EXPECT_EQ(spec.Dir, edge());
  EXPECT_EQ(spec.Env, (std::vector<std::string>{"HOME=/home/u", "PATH=/usr/bin",
                                                  "KAVRA_FRP_AUTH_TOKEN=Tk0123456789abcdefghijABCDEFGHIJ01234567"}));
  const std::string toml = fileText(edge() + "/frpc.toml");
  EXPECT_EQ(modeOf(edge() + "/frpc.toml"), 0600u);
  EXPECT_NE(toml.find("{{ .Envs.KAVRA_FRP_AUTH_TOKEN }}"), std::string::npos);
  EXPECT_EQ(toml.find("Tk0123456789"), std::string::npos);
  EXPECT_NE(toml.find("localPort = 24001"), std::string::npos) << toml;
  EXPECT_EQ(toml.find("trustedCaFile"), std::string::npos);
  EXPECT_FALSE(fs::exists(edge() + "/frps-ca.crt"));
  const std::string log = fileText(edge() + "/logs/frpc.log");
  EXPECT_TRUE(HasPrefix(log, "\n=== ")) << log;
  EXPECT_NE(log.find(" 启动隧道 frpc 0.61.1 → 203.0.113.10 ===\n[I] login to server success\n"), std::string::npos) << log;

  // A second start finds it running and starts nothing.
  ASSERT_TRUE(m.Start(Context()).has_value());
  EXPECT_EQ(launches(), 1u);

  // Lines after the start move the connected flag only.
  p->Print("[W] [kavra-local-gateway] start error: proxy already exists");
  EXPECT_TRUE(until(m, [](const frp::Status& st) { return !st.Connected; }));
  EXPECT_TRUE(m.Status().Running);
  EXPECT_EQ(m.Status().LastError, "");
  p->Print("[I] [kavra-local-gateway] start proxy success");
  EXPECT_TRUE(until(m, [](const frp::Status& st) { return st.Connected; }));
  p->Print("[W] [control.go:1] control is closed, try to reconnect");
  EXPECT_TRUE(until(m, [](const frp::Status& st) { return !st.Connected; }));

  ASSERT_TRUE(m.Stop().has_value());
  EXPECT_TRUE(p->interrupted());
  EXPECT_FALSE(p->killed());
  s = m.Status();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.PID, 0);
  EXPECT_EQ(s.UptimeSec, 0);
  EXPECT_EQ(s.LastError, "");
}

TEST_F(RunTest, APinnedCAIsWrittenAndChecked) {
  auto ca = newCA(kNow);
  ASSERT_TRUE(ca.has_value());
  auto server = issueServerCert(ca->first, ca->second, "203.0.113.10", kNow);
  ASSERT_TRUE(server.has_value());
  state st = deployedState();
  st.tls = controlTLS{ca->first, ca->second, server->first, server->second, "203.0.113.10"};
  st.deployed->caFingerprint = certFingerprint(ca->first);
  store(st);
  Manager m(opts());
  ASSERT_TRUE(m.Start(Context()).has_value());
  EXPECT_EQ(fileText(edge() + "/frps-ca.crt"), ca->first);
  const std::string toml = fileText(edge() + "/frpc.toml");
  EXPECT_NE(toml.find("trustedCaFile = \"" + edge() + "/frps-ca.crt\""), std::string::npos) << toml;
  EXPECT_NE(toml.find("serverName = \"203.0.113.10\""), std::string::npos) << toml;
}

TEST_F(RunTest, FailuresDuringTheStart) {
  struct Case {
    std::string label;
    Script script;
    std::string error;
    bool stopped;  // the start stopped a client that was still running
  };
  const std::vector<Case> cases = {
      {"name taken", {{"[W] [kavra-team-door] start error: proxy [kavra-team-door] already exists"}},
       "VPS 上这个域名/地址已经被另一条隧道占用。下一步:关掉另一台电脑上的同名隧道,或换一个域名后重新部署", true},
      {"certificate",
       {{"[W] [service.go:1] login to the server failed: tls: failed to verify certificate: x509: certificate signed by "
         "unknown authority"},
        true,
        1},
       "隧道意外退出(退出码 1):VPS 中继出示的证书没有通过校验,已拒绝连接。下一步:如果你刚重装过 VPS 或证书已过期,点"
       "「部署到 VPS」重新部署一次;否则不要继续,可能有人在冒充你的 VPS",
       false},
      {"silent exit", {{"[I] bye"}, true, 3}, "", false},
  };
  for (const auto& tc : cases) {
    store(deployedState());
    fs::remove_all(edge() + "/logs");
    next_ = tc.script;
    Manager m(opts());
    auto r = m.Start(Context());
    ASSERT_FALSE(r.has_value()) << tc.label;
    const std::string expected =
        tc.error.empty() ? "隧道意外退出(退出码 3)。下一步:点「启动隧道」重试;若反复出现,打开日志 " + m.LogPath() + " 查看原因"
                         : tc.error;
    EXPECT_EQ(r.error().message(), expected) << tc.label;
    frp::Status s = m.Status();
    EXPECT_FALSE(s.Running) << tc.label;
    EXPECT_EQ(s.LastError + "。下一步:" + s.LastErrorHint, expected) << tc.label;
    EXPECT_EQ(last()->interrupted(), tc.stopped) << tc.label;
  }
}

TEST_F(RunTest, LinesBeforeTheLaunchReturnsCount) {
  store(deployedState());
  next_ = Script{{"[I] login to server success", "[I] [kavra-team-door] start proxy success"}};
  next_.early = true;
  Manager m(opts());
  ASSERT_TRUE(m.Start(Context()).has_value());
  EXPECT_TRUE(m.Status().Connected);

  next_ = Script{{"[I] [kavra-team-door] start proxy success", "[W] try to reconnect to server..."}};
  next_.early = true;
  Options o = opts();
  o.StartTimeout = 50ms;
  Manager lost(o);
  ASSERT_TRUE(lost.Start(Context()).has_value());
  EXPECT_FALSE(lost.Status().Connected);  // the latest line stands
}

TEST_F(RunTest, AQuietClientStillStarts) {
  store(deployedState());
  next_ = Script{{"[I] login to server success"}};
  Options o = opts();
  o.StartTimeout = 50ms;
  Manager m(o);
  ASSERT_TRUE(m.Start(Context()).has_value());
  EXPECT_TRUE(m.Status().Running);
  EXPECT_FALSE(m.Status().Connected);
  last()->Print("[I] [kavra-team-door] start proxy success");
  EXPECT_TRUE(until(m, [](const frp::Status& st) { return st.Connected; }));
}

TEST_F(RunTest, CancelAndLaunchFailure) {
  store(deployedState());
  next_ = Script{{}};
  {
    std::stop_source stop;
    stop.request_stop();
    Manager m(opts());
    auto r = m.Start(Context(stop.get_token()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "启动隧道被取消。下一步:重新点「启动隧道」");
    EXPECT_FALSE(m.Status().Running);
    EXPECT_TRUE(last()->interrupted());
  }
  launchFails_ = true;
  Manager m(opts());
  auto r = m.Start(Context());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "无法启动 frpc:exec format error。下一步:确认杀毒软件没有拦截 " + edge() +
                                     "/bin/frpc 后重试;若反复失败,删除该文件后重新下载");
}

TEST_F(RunTest, AnExitNobodyAskedFor) {
  store(deployedState());
  Manager m(opts());
  ASSERT_TRUE(m.Start(Context()).has_value());
  last()->Print("[E] [control.go:9] connect to server error: dial tcp 203.0.113.10:7000: connection refused");
  last()->Exit(1);
  ASSERT_TRUE(until(m, [](const frp::Status& st) { return !st.Running; }));
  frp::Status s = m.Status();
  EXPECT_EQ(s.LastError, "隧道意外退出(退出码 1):连不上 VPS 的中继端口 7000");
  EXPECT_EQ(s.LastErrorHint, "确认 VPS 在线、frps 服务在运行,并在云厂商安全组放行 TCP 7000;必要时重新部署");
  // The next start clears it.
  ASSERT_TRUE(m.Start(Context()).has_value());
  EXPECT_EQ(m.Status().LastError, "");
}

TEST_F(RunTest, StopKillsAfterTheGraceAndReportsAKillFailure) {
  store(deployedState());
  next_.ignoreTerm = true;
  {
    Manager m(opts());
    ASSERT_TRUE(m.Start(Context()).has_value());
    ASSERT_TRUE(m.Stop().has_value());
    EXPECT_TRUE(last()->interrupted());
    EXPECT_TRUE(last()->killed());
    EXPECT_FALSE(m.Status().Running);
    EXPECT_EQ(m.Status().LastError, "");
  }
  next_.killFails = true;
  Manager m(opts());
  ASSERT_TRUE(m.Start(Context()).has_value());
  auto r = m.Stop();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "停止隧道失败:operation not permitted。下一步:在任务管理器里结束 frpc 进程,或重启 Deck");
  EXPECT_TRUE(m.Status().Running);
  last()->Exit(0);
  ASSERT_TRUE(until(m, [](const frp::Status& st) { return !st.Running; }));
}

TEST_F(RunTest, ARestartKeepsThePorts) {
  store(deployedState("local_gateway"));
  Manager m(opts());
  ASSERT_TRUE(m.restartIfRunning(Context()).has_value());
  EXPECT_EQ(launches(), 0u);
  ASSERT_TRUE(m.Start(Context(), {.gateway = 24001, .door = 24002}).has_value());
  fs::remove(edge() + "/frpc.toml");
  ASSERT_TRUE(m.restartIfRunning(Context()).has_value());
  EXPECT_EQ(launches(), 2u);
  EXPECT_TRUE(procs_[0]->interrupted());
  EXPECT_NE(fileText(edge() + "/frpc.toml").find("localPort = 24001"), std::string::npos);
  EXPECT_TRUE(m.Status().Running);
}

// The stand-in frpc as a real child: its environment, its log masked, the stop.
TEST_F(RunTest, TheRealChild) {
  fs::copy_file(DECK_FAKE_FRPC, edge() + "/bin/frpc", fs::copy_options::overwrite_existing);
  fs::permissions(edge() + "/bin/frpc", fs::perms(0755));
  const std::string home = tmp_.path() + "/home";
  fs::create_directories(home);
  std::ofstream(home + "/fake-frpc.json") << R"({"lines": ["[I] login with token={token}",
    "[I] [kavra-team-door] start proxy success"], "ignoreTerm": true})";
  store(deployedState());
  Options o = opts();
  o.Launch = nullptr;  // the real launch
  const std::string path = Getenv("PATH").value_or("/usr/bin:/bin");
  o.Environ = [home, path] {
    return std::vector<std::string>{"HOME=" + home, "PATH=" + path, "http_proxy=http://127.0.0.1:1", "LANG=C"};
  };
  Manager m(o);
  ASSERT_TRUE(m.Start(Context()).has_value()) << m.Status().LastError << fileText(m.LogPath());
  frp::Status s = m.Status();
  ASSERT_TRUE(s.Running);
  EXPECT_TRUE(s.Connected);
  auto environ = ReadFile("/proc/" + std::to_string(s.PID) + "/environ");
  ASSERT_TRUE(environ.has_value());
  std::vector<std::string> names;
  for (const auto& e : Split(TrimSuffix(*environ, std::string_view("\0", 1)), std::string_view("\0", 1))) {
    names.push_back(e.substr(0, e.find('=')));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"HOME", "PATH", "KAVRA_FRP_AUTH_TOKEN"}));
  const std::string log = fileText(m.LogPath());
  EXPECT_NE(log.find("[I] login with token=<redacted>\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Tk0123456789"), std::string::npos) << log;

  // It ignores SIGTERM: the stop kills it after the grace.
  const int pid = s.PID;
  ASSERT_TRUE(m.Stop().has_value());
  EXPECT_FALSE(m.Status().Running);
  EXPECT_EQ(m.Status().LastError, "");
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace deck::frp

namespace deck::frp {
namespace {

using recallo::testing::Answer;
using recallo::testing::FakeTransport;
using recallo::testing::Reply;

TEST(ClassifyProbe, Table) {
  frp::Status plain;
  plain.PublicURL = "http://203.0.113.10";
  plain.Plaintext = true;
  frp::Status https;
  https.PublicURL = "https://example.com";
  const std::string long200(200, 'e');
  struct Case {
    std::string purpose;
    int status;
    bool marker;
    std::optional<Error> err;
    const frp::Status* st;
    std::string msg, hint;
  };
  const std::vector<Case> cases = {
      {"team_door", 0, false, Error("resolve example.com", platform::http::ErrNameResolution), &https,
       "域名 example.com 解析失败", "到域名服务商把它的 A 记录指向 VPS 的公网 IP,生效通常需要几分钟"},
      {"local_gateway", 0, false, Error("peer certificate", platform::http::ErrCertificate), &https, "HTTPS 证书还没就绪",
       "Caddy 首次申请证书约需 1~2 分钟,且要求域名已解析到 VPS、TCP 80/443 已放行;稍后再检测"},
      {"team_door", 0, false, Error("remote error: tls: handshake failure"), &https, "HTTPS 证书还没就绪",
       "Caddy 首次申请证书约需 1~2 分钟,且要求域名已解析到 VPS、TCP 80/443 已放行;稍后再检测"},
      {"team_door", 0, false, Error("connect", platform::http::ErrConnRefused), &plain, "VPS 拒绝了连接",
       "确认部署成功,并在云厂商安全组放行 TCP 80"},
      {"team_door", 0, false, Error("dial tcp: Connection Refused"), &https, "VPS 拒绝了连接",
       "确认部署成功,并在云厂商安全组放行 TCP 80/443"},
      {"team_door", 0, false, Error("slow", platform::http::ErrTimeout), &plain, "连接 VPS 超时",
       "检查云厂商安全组是否放行 TCP 80,以及 VPS 是否在线"},
      {"team_door", 0, false, Error("late", ErrContextDeadlineExceeded()), &https, "连接 VPS 超时",
       "检查云厂商安全组是否放行 TCP 80/443,以及 VPS 是否在线"},
      {"team_door", 0, false, Error("no public url"), &plain, "访问对外地址失败:no public url",
       "稍后再检测;一直失败请重新部署"},
      {"team_door", 0, false, Error(long200), &plain, "访问对外地址失败:" + long200.substr(0, 160) + "…",
       "稍后再检测;一直失败请重新部署"},
      {"team_door", 404, false, std::nullopt, &plain, "VPS 收到了请求,但没有转到你的前门",
       "确认隧道显示「已连接」;若改过域名或地址,请重新部署"},
      {"", 200, false, std::nullopt, &plain, "对外地址返回了 HTTP 200,但不是你的前门",
       "确认域名解析指向你的 VPS,并且 80/443 端口没有被别的程序占用"},
      {"anything", 301, false, std::nullopt, &plain, "对外地址返回了 HTTP 301,但不是你的前门",
       "确认域名解析指向你的 VPS,并且 80/443 端口没有被别的程序占用"},
      {"team_door", 502, true, std::nullopt, &plain, "前门返回了 HTTP 502", "稍后再检测;一直失败请重启本机对应服务"},
      {"local_gateway", 404, false, std::nullopt, &plain, "本机网关返回了 HTTP 404", "稍后再检测;一直失败请重启本机对应服务"},
  };
  for (const auto& tc : cases) {
    auto [msg, hint] = classifyProbe(tc.purpose, tc.status, tc.marker, tc.err, *tc.st);
    EXPECT_EQ(msg, tc.msg) << tc.purpose << " " << tc.status << " " << (tc.err ? tc.err->message() : "");
    EXPECT_EQ(hint, tc.hint) << tc.msg;
  }
}

// The verdict over a fake probe transport and a stand-in client.
class VerifyTest : public RunTest {
 protected:
  Options verifyOpts(FakeTransport::Fn fn) {
    probes_ = std::make_shared<FakeTransport>(std::move(fn));
    Options o = opts();
    o.VerifyClient = platform::http::Client(probes_);
    return o;
  }
  std::shared_ptr<FakeTransport> probes_;
};

TEST_F(VerifyTest, NotDeployedAsksNothing) {
  state st = deployedState();
  st.deployed.reset();
  store(st);
  {
    Manager m(verifyOpts([](const platform::http::ClientRequest&) { return Reply(200, ""); }));
    VerifyResult r = m.VerifyPurpose(Context(), true);
    EXPECT_EQ(r.Message, "还没有把中继部署到 VPS");
    EXPECT_EQ(r.Hint, "填好 VPS 信息后点「预览部署脚本」并完成部署");
    EXPECT_EQ(r.StatusCode, 0);
    EXPECT_EQ(r.LatencyMS, 0);
    EXPECT_TRUE(r.LocalReady && r.DoorRunning);
    EXPECT_EQ(r.PublicURL, "http://203.0.113.10");
  }
  st = deployedState();
  st.deployed->host = "198.51.100.7";
  store(st);
  Manager m(verifyOpts([](const platform::http::ClientRequest&) { return Reply(200, ""); }));
  VerifyResult r = m.Verify(Context(), false);
  EXPECT_EQ(r.Message, "VPS 地址或域名改过了,VPS 上还是旧配置");
  EXPECT_EQ(r.Hint, "点「部署到 VPS」重新部署一次");
  EXPECT_TRUE(probes_->Seen().empty());
}

TEST_F(VerifyTest, TheGatewayIsProbedAtItsHealthCheck) {
  store(deployedState("local_gateway"));
  Manager m(verifyOpts([](const platform::http::ClientRequest&) { return Reply(200, "ok"); }));
  VerifyResult r = m.VerifyPurpose(Context(), true);
  EXPECT_TRUE(r.Reachable);
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.Purpose, "local_gateway");
  EXPECT_EQ(r.Message, "外部客户端可以访问:http://203.0.113.10");
  EXPECT_EQ(r.Hint, "当前是明文 http,密钥可能被窃听;建议配域名改用 https");
  EXPECT_FALSE(r.ProcessRunning);
  const auto seen = probes_->Seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& req = seen[0];
  EXPECT_EQ(req.url, "http://203.0.113.10/health");
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.header.Get("Accept"), "application/json");
  ASSERT_TRUE(req.proxy.has_value());
  EXPECT_EQ(req.proxy->url, "");
  EXPECT_FALSE(req.follow_redirects);
  EXPECT_EQ(req.connect_timeout, std::chrono::seconds(8));
  EXPECT_LE(req.timeout, std::chrono::seconds(12));
  EXPECT_TRUE(req.verify_tls);
  EXPECT_EQ(req.ca_file, "");
}

TEST_F(VerifyTest, HttpsWithADualHangProbesTheGatewayAddress) {
  state st = deployedState("team_door");
  st.cfg.Domain = "example.com";
  st.cfg.DualHang = true;
  st.deployed->domain = "example.com";
  st.deployed->dualHang = true;
  store(st);
  Manager m(verifyOpts([](const platform::http::ClientRequest& req) {
    return Reply(200, "", {{"X-Engine-Source-Code", Contains(req.url, "/status") ? "https://src" : ""}});
  }));
  VerifyResult door = m.VerifyPurpose(Context(), true);
  EXPECT_TRUE(door.Reachable);
  EXPECT_EQ(door.Message, "队员可以访问:https://example.com");
  EXPECT_EQ(door.Hint, "");
  EXPECT_EQ(probes_->Seen().back().url, "https://example.com/status");
}

TEST_F(VerifyTest, TheTunnelStateExplainsAFailedProbe) {
  struct Case {
    std::string label;
    bool start, connect, localReady;
    std::string purpose;
    Answer answer;
    std::string msg, hint;
  };
  const std::vector<Case> cases = {
      {"stopped", false, false, true, "team_door", Reply(200, ""), "隧道没有运行", "点「启动隧道」"},
      {"door without marker", true, true, true, "team_door", Reply(200, ""), "对外地址返回了 HTTP 200,但不是你的前门",
       "确认域名解析指向你的 VPS,并且 80/443 端口没有被别的程序占用"},
      {"no route on the VPS", true, true, true, "team_door", Reply(404, ""), "VPS 收到了请求,但没有转到你的前门",
       "确认隧道显示「已连接」;若改过域名或地址,请重新部署"},
      {"redirect not followed", true, true, true, "team_door", Reply(308, "", {{"Location", "https://x/"}}),
       "对外地址返回了 HTTP 308,但不是你的前门", "确认域名解析指向你的 VPS,并且 80/443 端口没有被别的程序占用"},
      {"not connected", true, false, true, "team_door", Reply(502, ""), "隧道还没连上 VPS",
       "稍等几秒再检测;一直连不上请确认 VPS 在线且安全组放行 TCP 7000"},
      {"no door", true, true, false, "team_door", Reply(502, ""), "前门没有运行,隧道转过来也没人接",
       "在小队长页面开始分享(可达方式选「自备 VPS 隧道」)"},
      {"no gateway", true, true, false, "local_gateway", Reply(502, ""), "本机网关没有运行,隧道转过来也没人接",
       "先在开始页或网关页启动本机网关,再检测"},
      {"refused", true, true, true, "local_gateway",
       recallo::testing::Broken(Error("connect", platform::http::ErrConnRefused)), "VPS 拒绝了连接",
       "确认部署成功,并在云厂商安全组放行 TCP 80"},
  };
  for (const auto& tc : cases) {
    store(deployedState(tc.purpose));
    fs::remove_all(edge() + "/logs");
    next_ = tc.connect ? Script{{"[I] [x] start proxy success"}} : Script{{}};
    Options o = verifyOpts([&](const platform::http::ClientRequest&) { return tc.answer; });
    // A client that connects ends the start's wait with its line, however late its printer
    // runs; one that stays quiet holds it to the limit.
    o.StartTimeout = tc.connect ? 30s : 20ms;
    Manager m(o);
    if (tc.start) {
      ASSERT_TRUE(m.Start(Context()).has_value()) << tc.label;
    }
    VerifyResult r = m.VerifyPurpose(Context(), tc.localReady);
    EXPECT_EQ(r.Message, tc.msg) << tc.label;
    EXPECT_EQ(r.Hint, tc.hint) << tc.label;
    EXPECT_FALSE(r.Reachable) << tc.label;
    EXPECT_EQ(r.StatusCode, tc.answer.fail ? 0 : tc.answer.status) << tc.label;
    EXPECT_EQ(r.ProcessRunning, tc.start) << tc.label;
    EXPECT_EQ(r.Connected, tc.start && tc.connect) << tc.label;
    EXPECT_EQ(probes_->Seen().size(), 1u) << tc.label;
  }
}

}  // namespace
}  // namespace deck::frp
