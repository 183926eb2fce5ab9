#include "app/handoff/register.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/services.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class HandoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RegisterHandoffBindings(table_));
    SetCore(&services_);
    saved_ = {handoffRunner, handoffFindAgent, handoffAgentEnv, handoffDir, handoffForget};
    const std::string data = JoinPath(dir_.path(), "data");
    handoffDir = [data] { return JoinPath(data, "handoff"); };
    handoffFindAgent = [] { return std::string("/bin/agent"); };
    handoffAgentEnv = [] { return std::vector<std::string>{"A=1"}; };
    handoffForget = [this](const std::string& id, const std::vector<std::string>& env) {
      std::lock_guard lk(forgottenMu_);  // two builds may end at once
      forgotten_.push_back(id);
      EXPECT_EQ(env, std::vector<std::string>{"A=1"});
      return 1;
    };
  }
  void TearDown() override {
    std::tie(handoffRunner, handoffFindAgent, handoffAgentEnv, handoffDir, handoffForget) = saved_;
    SetCore(nullptr);
  }

  void Index() {
    auto index = conversation::NewIndex(JoinPath(dir_.path(), "data"));
    ASSERT_TRUE(index);
    services_.conversationIndex = std::move(*index);
    const fs::path root = fs::path(dir_.path()) / "projects/-proj";
    fs::create_directories(root);
    path_ = (root / "Sess.jsonl").string();
    std::ofstream(path_) << R"({"type":"user","cwd":"/proj","timestamp":"2025-05-01T10:00:00Z","message":{"content":"fix it"}})"
                         << "\n";
    conversation::SessionFile f;
    f.Tool = "claude";
    f.SessionID = "Sess";
    f.Path = path_;
    f.Cwd = "/proj";
    services_.conversationIndex->rebuildFrom({f});
  }

  Result<Json> Call(std::string_view method, Json args = Json::array()) { return table_.Call(method, args); }

  testutil::TempDir dir_{"app-handoff"};
  Services services_;
  bind::BindingTable table_;
  std::string path_;
  std::mutex forgottenMu_;
  std::vector<std::string> forgotten_;
  std::tuple<decltype(handoffRunner), decltype(handoffFindAgent), decltype(handoffAgentEnv), decltype(handoffDir),
             decltype(handoffForget)>
      saved_;
};

TEST_F(HandoffTest, FindRefusals) {
  EXPECT_EQ(Call("HandoffBuild", Json::array({"  ", ""})).error().message(), "请先选择一个会话");
  EXPECT_EQ(Call("HandoffBuild", Json::array({"/x.jsonl", ""})).error().message(), "会话索引不可用");
  Index();
  EXPECT_EQ(Call("HandoffBuild", Json::array({"/x.jsonl", ""})).error().message(),
            "这个会话不在索引里,请在会话页点「重新索引」后再试");
  EXPECT_TRUE(forgotten_.empty());
}

TEST_F(HandoffTest, BuildSavesAndForgetsTheRun) {
  Index();
  handoff::Request seen;
  handoffRunner = [&](const Context&, const handoff::Request& r) -> Result<handoff::Brief> {
    seen = r;
    handoff::Brief b;
    b.SourceTool = r.Session.Meta.Tool;
    b.SessionID = r.Session.Meta.SessionID;
    b.Markdown = std::string(handoff::kLeadLine) + "\n\n## 目标\nX";
    b.CostUSD = 0.02;
    return b;
  };
  // Looked up without regard to case or a trailing separator.
  auto r = Call("HandoffBuild", Json::array({" " + path_ + "/ ", "no-such-profile"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["sourceTool"], "claude");
  EXPECT_EQ((*r)["costUsd"], 0.02);
  const std::string file = (*r)["filePath"];
  EXPECT_TRUE(file.starts_with(handoffDir() + "/Sess-")) << file;
  EXPECT_EQ(*ReadFile(file), (*r)["markdown"].get<std::string>());
  EXPECT_EQ(seen.Options.Cwd, JoinPath(handoffDir(), ".work"));
  EXPECT_TRUE(fs::is_directory(seen.Options.Cwd));
  EXPECT_DOUBLE_EQ(seen.Options.BudgetUSD, 0.3);
  EXPECT_EQ(seen.Options.Timeout, std::chrono::seconds(180));
  EXPECT_EQ(seen.Options.Model, "");
  ASSERT_EQ(forgotten_.size(), 1u);
  EXPECT_EQ(forgotten_[0], seen.Options.SessionID);
  EXPECT_EQ(forgotten_[0].size(), 36u);
  EXPECT_EQ(seen.Session.Events.size(), 1u);

  // A failed run still forgets its transcript and returns its error.
  handoffRunner = [](const Context&, const handoff::Request&) -> Result<handoff::Brief> {
    return Fail(Error("助手没有返回内容"));
  };
  EXPECT_EQ(Call("HandoffBuild", Json::array({path_, ""})).error().message(), "助手没有返回内容");
  EXPECT_EQ(forgotten_.size(), 2u);
}

TEST_F(HandoffTest, CancelAndNewerBuildCancel) {
  Index();
  // One runner for every build (it is never swapped while a build runs):
  // the first `blocking` calls wait for their cancellation, later ones answer.
  std::atomic<int> started{0};
  std::atomic<int> blocking{1};
  handoffRunner = [&](const Context& ctx, const handoff::Request&) -> Result<handoff::Brief> {
    if (++started <= blocking) {
      while (!ctx.Done()) std::this_thread::yield();
      return Fail(Error("提炼超过 3m0s 未完成,已停止"));
    }
    EXPECT_FALSE(ctx.Done());
    handoff::Brief b;
    b.Markdown = std::string(handoff::kLeadLine);
    return b;
  };
  Result<Json> first;
  std::thread t([&] { first = Call("HandoffBuild", Json::array({path_, ""})); });
  while (started == 0) std::this_thread::yield();
  ASSERT_TRUE(Call("HandoffCancel", Json::array({ToUpperASCII(path_)})));
  t.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "cancelled: 已取消生成");

  // A second build for the same session cancels the first; it finishes itself.
  started = 0;
  std::thread t2([&] { first = Call("HandoffBuild", Json::array({path_, ""})); });
  while (started == 0) std::this_thread::yield();
  auto second = Call("HandoffBuild", Json::array({path_ + "/", ""}));
  t2.join();
  EXPECT_EQ(first.error().message(), "cancelled: 已取消生成");
  ASSERT_TRUE(second) << second.error().message();
  // Cancelling with nothing running does nothing.
  EXPECT_TRUE(Call("HandoffCancel", Json::array({path_})));
}

TEST_F(HandoffTest, TargetsAndLaunchRefusal) {
  auto r = Call("HandoffTargets");
  ASSERT_TRUE(r);
  std::vector<std::string> ids;
  for (const auto& t : *r) ids.push_back(t["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"assist", "claude", "codex", "gemini", "nullclaw", "openclaw", "picoclaw",
                                           "quarn", "zeroclaw"}));
  EXPECT_EQ((*r)[0]["kind"], "assist");
  EXPECT_EQ((*r)[0]["installed"], true);
  EXPECT_EQ((*r)[1]["kind"], "terminal");
  EXPECT_EQ(Call("HandoffLaunch", Json::array({" Vim ", "/tmp"})).error().message(),
            "not-found: 未知的接力目标 \" Vim \"");
  EXPECT_TRUE(Call("HandoffLaunch", Json::array({" ASSIST ", ""})));
}

}  // namespace
}  // namespace deck::app
