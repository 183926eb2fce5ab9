#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "proxycore/supervisor.h"

namespace deck::proxycore {
namespace {

namespace fs = std::filesystem;

class BannerRunner final : public Runner {
 public:
  std::string banner = "Xray 1.8.4 (Xray, Penetrates Everything.)";
  bool ConfigExists(std::string_view) const override { return false; }
  Result<std::string> LookPath(std::string_view name) const override { return std::string(name); }
  toolreg::RunOutput Output(const toolreg::Context&, std::string_view, const std::vector<std::string>&) const override {
    toolreg::RunOutput out;
    out.output = banner;
    return out;
  }
};

// A client that runs until killed or told to exit; it writes `output` into its log.
class FakeProc final : public managedProc {
 public:
  explicit FakeProc(int pid) : pid_(pid) {}
  Result<void> Kill() override {
    end(137, true);
    return {};
  }
  int PID() const override { return pid_; }
  void Release() override {}
  std::pair<int, std::optional<Error>> Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ended_; });
    if (code_ == 0) return {0, std::nullopt};
    return {code_, Error("exit status")};
  }
  void end(int code, bool) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      code_ = code;
    }
    cv_.notify_all();
  }

 private:
  int pid_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  int code_ = 0;
};

struct Fixture {
  testutil::TempDir tmp{"proxycore-sup"};
  std::string dir = tmp.path();
  std::shared_ptr<BannerRunner> runner = std::make_shared<BannerRunner>();
  std::map<std::string, std::string> files;
  std::mutex mu;
  std::vector<FakeProc*> procs;
  int exitAtOnce = -1;  // >= 0: the next client ends at once with this code
  std::string output;
  std::optional<std::string> launchError;
  int nextPid = 1000;
  Time clock = Time::FromUnix(1'800'000'000);

  Deps deps() {
    Deps d;
    d.runner = runner;
    d.GOOS = "linux";
    d.Stat = [this](const std::string& p) -> Result<FileInfo> {
      auto it = files.find(p);
      if (it == files.end()) return Fail("missing");
      return FileInfo{false, true, static_cast<int64_t>(it->second.size())};
    };
    d.ReadFile = [this](const std::string& p) -> Result<std::string> { return files.at(p); };
    return d;
  }
  std::unique_ptr<Supervisor> make() {
    files["/opt/xray"] = "bin";
    files["/etc/xray/config.json"] =
        R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":10808}]})";
    return std::make_unique<Supervisor>(
        JoinPath(dir, "logs"), deps(),
        [this](const std::string&, const std::vector<std::string>&, const std::string&,
               std::shared_ptr<logfile::Rotating> out) -> Result<std::unique_ptr<managedProc>> {
          if (launchError) return Fail(*launchError);
          if (!output.empty()) (void)out->Write(output);
          std::lock_guard lock(mu);
          auto p = std::make_unique<FakeProc>(nextPid++);
          procs.push_back(p.get());
          if (exitAtOnce >= 0) p->end(exitAtOnce, false);
          return std::unique_ptr<managedProc>(std::move(p));
        },
        [this] { return clock; });
  }
  StartSpec spec() { return {"xray", " /opt/xray ", "/etc/xray/config.json"}; }
};

template <class F>
bool eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Supervisor, PreviewQuotesOnlyArgumentsWithBlanks) {
  Fixture fx;
  auto sup = fx.make();
  fx.runner->banner = "Clash Meta v1.18.0";
  fx.files["/proxy/my config.yaml"] = "mixed-port: 7890\n";
  auto p = sup->Preview(Context(), {"clash", "/opt/clash", "/proxy/my config.yaml"});
  fx.files["/opt/clash"] = "bin";
  p = sup->Preview(Context(), {"clash", "/opt/clash", "/proxy/my config.yaml"});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Args, (std::vector<std::string>{"-f", "/proxy/my config.yaml"}));
  EXPECT_EQ(p->Display, "/opt/clash -f \"/proxy/my config.yaml\"");
  EXPECT_EQ(p->LogDir, JoinPath(fx.dir, "logs"));
}

TEST(Supervisor, PreviewReasons) {
  Fixture fx;
  auto sup = fx.make();
  auto gui = sup->Preview(Context(), {"v2rayn", "/opt/xray", "/etc/xray/config.json"});
  ASSERT_FALSE(gui.has_value());
  EXPECT_EQ(gui.error().message(), "v2rayN 是图形客户端,请从其自身界面启动");
  EXPECT_FALSE(sup->Start(Context(), {"v2rayn", "/opt/xray", "/etc/xray/config.json"}).has_value());
  EXPECT_EQ(sup->Preview(Context(), {"bogus", "a", "b"}).error().message(), "proxycore: unknown core kind");
  EXPECT_EQ(sup->Preview(Context(), {"xray", " ", "/c"})->Reason, "请先选择程序与配置文件");
  EXPECT_EQ(sup->Preview(Context(), {"xray", "/nope", "/etc/xray/config.json"})->Reason, "程序文件不存在");
  EXPECT_EQ(sup->Preview(Context(), {"xray", "/opt/xray", "/nope"})->Reason, "配置文件不存在");

  auto ok = sup->Preview(Context(), fx.spec());
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->Identified);
  EXPECT_EQ(ok->Args, (std::vector<std::string>{"run", "-c", "/etc/xray/config.json"}));
  EXPECT_EQ(ok->Reason, "");
  EXPECT_EQ(ok->Inbounds.size(), 1u);

  fx.files["/etc/xray/config.json"] = std::string(3 * 1024 * 1024, ' ');
  auto big = sup->Preview(Context(), fx.spec());
  EXPECT_TRUE(big->Identified);
  EXPECT_TRUE(big->Inbounds.empty());
  EXPECT_EQ(big->Reason, "配置文件超过 2MB,未解析(入口信息通常在很小的配置里)");
  EXPECT_TRUE(sup->Start(Context(), fx.spec()).has_value());

  fx.runner->banner = "sing-box version 1.8.0";
  auto other = sup->Preview(Context(), fx.spec());
  EXPECT_FALSE(other->Identified);
  EXPECT_EQ(other->Reason, "这个程序的版本输出里没有 Xray 的名字,为安全起见不托管启动");
  auto refused = sup->Start(Context(), fx.spec());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "proxycore: executable not identified as the selected core: " + other->Reason);
}

TEST(Supervisor, StatesOfASession) {
  Fixture fx;
  auto sup = fx.make();
  std::mutex mu;
  std::vector<std::string> states;
  sup->SetOnStatus([&](const SessionStatus& st) {
    std::lock_guard lock(mu);
    states.push_back(st.State);
  });
  auto st = sup->Start(Context(), fx.spec());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(st->State, "running");
  EXPECT_EQ(st->PID, 1000);
  EXPECT_EQ(st->ExePath, "/opt/xray");
  EXPECT_EQ(st->ID, "20270115T080000-1");
  EXPECT_EQ(sup->ManagedSession(1000), st->ID);
  EXPECT_FALSE(sup->ManagedSession(0));

  auto second = sup->Start(Context(), fx.spec());
  EXPECT_EQ(second->ID, "20270115T080000-2");

  ASSERT_TRUE(sup->Stop(st->ID).has_value());
  auto after = sup->Sessions();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].State, "exited");  // stopped: exited although its exit code is not 0
  EXPECT_EQ(after[0].ExitCode, 137);
  EXPECT_FALSE(sup->ManagedSession(1000));
  EXPECT_TRUE(sup->Stop(st->ID).has_value());
  EXPECT_TRUE(sup->Stop("nope").error().Is(ErrNotManaged()));

  fx.exitAtOnce = 1;
  auto crash = sup->Start(Context(), fx.spec());
  ASSERT_TRUE(crash.has_value());
  ASSERT_TRUE(eventually([&] { return sup->Sessions().back().State == "failed"; }));
  EXPECT_EQ(sup->Sessions().back().Error, "进程异常退出(退出码 1)");

  fx.exitAtOnce = -1;
  fx.launchError = "exec: permission denied";
  SessionStatus partial;
  auto failed = sup->Start(Context(), fx.spec(), &partial);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "启动失败:exec: permission denied");
  EXPECT_EQ(partial.State, "failed");

  sup->StopAll();
  EXPECT_EQ(sup->Sessions()[1].State, "exited");
  fx.launchError.reset();
  EXPECT_EQ(sup->Start(Context(), fx.spec()).error().message(), "托管器已关停,不再启动新会话");
  std::lock_guard lock(mu);
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states[0], "starting");
  EXPECT_EQ(states[1], "running");
}

TEST(Supervisor, KeepsTwentyFinishedSessionsAndTheirLogs) {
  Fixture fx;
  auto sup = fx.make();
  fx.exitAtOnce = 0;
  for (int i = 0; i < 25; ++i) {
    fx.clock = fx.clock.Add(std::chrono::seconds(1));
    ASSERT_TRUE(sup->Start(Context(), fx.spec()).has_value());
    ASSERT_TRUE(eventually([&] { return sup->Sessions().back().State == "exited"; }));
  }
  fx.exitAtOnce = -1;
  fx.clock = fx.clock.Add(std::chrono::seconds(1));
  auto live = sup->Start(Context(), fx.spec());
  ASSERT_TRUE(live.has_value());
  auto all = sup->Sessions();
  ASSERT_EQ(all.size(), 21u);
  EXPECT_TRUE(all.front().ID.ends_with("-6"));
  int logs = 0;
  for (const auto& e : fs::directory_iterator(JoinPath(fx.dir, "logs"))) logs += e.path().filename().string().starts_with("session-");
  EXPECT_EQ(logs, 21);
  for (const auto& st : all) EXPECT_TRUE(fs::exists(st.LogPath)) << st.LogPath;
}

TEST(Supervisor, LogTailIsBoundedAndRedacted) {
  Fixture fx;
  auto sup = fx.make();
  for (int i = 0; i < 600; ++i) fx.output += "line " + std::to_string(i) + " to 8.8.8.8:443 password=hunter2\n";
  auto st = sup->Start(Context(), fx.spec());
  ASSERT_TRUE(st.has_value());
  auto one = sup->LogTail(st->ID, 0);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front(), "line 599 to <remote> password=<redacted>");
  EXPECT_EQ(sup->LogTail(st->ID, 10000)->size(), 500u);
  EXPECT_TRUE(sup->LogTail("nope", 5).error().Is(ErrNotManaged()));
}

// The real launcher: the client and what it started end on Stop, and its output is in the log.
TEST(Supervisor, PlatformLaunchStopsTheWholeTree) {
  testutil::TempDir tmp{"proxycore-launch"};
  const std::string pidFile = JoinPath(tmp.path(), "child.pid");
  auto log = logfile::NewRotating(JoinPath(tmp.path(), "s.log"), kSessionLogSize, kSessionLogBackups);
  ASSERT_TRUE(log.has_value());
  std::shared_ptr<logfile::Rotating> out(std::move(*log));
  auto proc = platformLaunch("/bin/sh", {"-c", "sleep 300 & echo $! > " + pidFile + "; echo started; echo oops >&2; wait"},
                             tmp.path(), out);
  ASSERT_TRUE(proc.has_value()) << proc.error().message();
  std::string child;
  ASSERT_TRUE(eventually([&] {
    auto got = logfile::LastLines(out->Path(), 10, 4096);
    auto pid = ReadFile(pidFile);
    if (pid) child = std::string(TrimSpace(*pid));
    return got && got->size() == 2 && !child.empty();
  }));
  ASSERT_TRUE((*proc)->Kill().has_value());
  auto [code, err] = (*proc)->Wait();
  EXPECT_TRUE(err.has_value());
  EXPECT_TRUE(eventually([&] { return testutil::GoneOrZombie(std::stoi(child)); }));
  EXPECT_TRUE((*proc)->Kill().has_value());  // already gone counts as done
}

TEST(Supervisor, QuoteArg) {
  EXPECT_EQ(quoteArg("plain"), "plain");
  EXPECT_EQ(quoteArg("a b"), "\"a b\"");
  EXPECT_EQ(quoteArg("say \"hi\"\t\\"), "\"say \\\"hi\\\"\\t\\\\\"");
  EXPECT_EQ(joinArgs({"run", "-c", "my file"}), "run -c \"my file\"");
}

}  // namespace
}  // namespace deck::proxycore
