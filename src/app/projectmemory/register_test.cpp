#include "app/projectmemory/register.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/handoff/register.h"
#include "app/services.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "conversation/discovery.h"

namespace deck::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class ProjectMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RegisterProjectMemoryBindings(table_));
    SetCore(&services_);
    proj_ = JoinPath(dir_.path(), "proj");
    fs::create_directories(proj_);
    const std::string data = JoinPath(dir_.path(), "data");
    savedStore_ = distillPendingStore;
    savedWs_ = workstationStore;
    savedDir_ = handoffDir;
    savedAgent_ = handoffFindAgent;
    savedEnv_ = handoffAgentEnv;
    savedForget_ = handoffForget;
    distillPendingStore = [data] { return distill::PendingStore{JoinPath(data, "distill-pending")}; };
    ws_ = std::make_unique<workstation::Store>(JoinPath(data, "workstation"));
    workstationStore = [this]() -> workstation::Store& { return *ws_; };
    handoffDir = [data] { return JoinPath(data, "handoff"); };
  }
  void TearDown() override {
    distillPendingStore = savedStore_;
    workstationStore = savedWs_;
    handoffDir = savedDir_;
    handoffFindAgent = savedAgent_;
    handoffAgentEnv = savedEnv_;
    handoffForget = savedForget_;
    SetCore(nullptr);
  }

  Result<Json> Call(std::string_view method, Json args = Json::array()) { return table_.Call(method, args); }

  testutil::TempDir dir_{"app-projectmemory"};
  Services services_;
  bind::BindingTable table_;
  std::string proj_;
  std::unique_ptr<workstation::Store> ws_;
  decltype(distillPendingStore) savedStore_;
  decltype(workstationStore) savedWs_;
  decltype(handoffDir) savedDir_;
  decltype(handoffFindAgent) savedAgent_;
  decltype(handoffAgentEnv) savedEnv_;
  decltype(handoffForget) savedForget_;
};

Json cand(std::string kind, std::string text) {
  return {{"id", ""}, {"kind", kind}, {"text", text}, {"selected", true}};
}

TEST_F(ProjectMemoryTest, PlanApplyBackupStaleAndRestore) {
  const std::string file = JoinPath(proj_, "CLAUDE.md");
  const std::string original = "# Rules\r\nBe kind.\r\n";
  std::ofstream(file, std::ios::binary) << original;

  auto plan = Call("ProjectMemoryPlan", Json::array({proj_, "claude", Json::array({cand("decision", "用 SQLite")})}));
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ((*plan)["intent"], "project-memory");
  EXPECT_EQ((*plan)["sideEffects"][0], "写入前自动备份原文件,可在本对话框「历史备份」一键还原");

  auto applied = Call("ProjectMemoryApply", Json::array({proj_, "claude", *plan}));
  ASSERT_TRUE(applied);
  EXPECT_EQ((*applied)["success"], true) << applied->dump();
  const std::string now = *ReadFile(file);
  EXPECT_TRUE(now.starts_with(original + "\r\n<!-- kavra-deck:memory:start -->\r\n## 项目记忆\r\n")) << now;
  EXPECT_NE(now.find("] 用 SQLite\r\n<!-- kavra-deck:memory:end -->\r\n"), std::string::npos) << now;
  auto backups = Call("ProjectMemoryBackups", Json::array({proj_, "claude"}));
  ASSERT_TRUE(backups);
  ASSERT_EQ(backups->size(), 1u);

  // The same texts again: nothing new.
  EXPECT_EQ(Call("ProjectMemoryPlan", Json::array({proj_, "claude", Json::array({cand("decision", "用 sqlite。")})}))
                .error()
                .message(),
            "没有新的记忆需要写入(已选内容都已存在)");

  // Edited between plan and apply: refused, nothing written, no backup.
  auto second = Call("ProjectMemoryPlan", Json::array({proj_, "claude", Json::array({cand("todo", "later")})}));
  ASSERT_TRUE(second);
  std::ofstream(file, std::ios::app) << "user edit\r\n";
  const std::string edited = *ReadFile(file);
  auto stale = Call("ProjectMemoryApply", Json::array({proj_, "claude", *second}));
  EXPECT_EQ((*stale)["success"], false);
  EXPECT_EQ((*stale)["whatHappened"], "文件在预览之后被修改过,请重新预览后再应用。");
  EXPECT_EQ((*stale)["rawError"], "stale preview");
  EXPECT_EQ(*ReadFile(file), edited);
  EXPECT_EQ(Call("ProjectMemoryBackups", Json::array({proj_, "claude"}))->size(), 1u);

  // A plan for another project's file is refused.
  const std::string other = JoinPath(dir_.path(), "other");
  fs::create_directories(other);
  auto foreign = Call("ProjectMemoryPlan", Json::array({other, "claude", Json::array({cand("fact", "x")})}));
  ASSERT_TRUE(foreign);
  auto refused = Call("ProjectMemoryApply", Json::array({proj_, "claude", *foreign}));
  EXPECT_EQ((*refused)["whatHappened"], "变更计划指向的不是该项目的指令文件,已拒绝。");
  EXPECT_FALSE(Exists(JoinPath(other, "CLAUDE.md")));

  // Restoring the backup gives back the original bytes.
  const std::string id = (*backups)[0]["id"];
  auto restore = Call("ProjectMemoryPlanRestore", Json::array({proj_, "claude", id}));
  ASSERT_TRUE(restore) << restore.error().message();
  EXPECT_EQ((*restore)["intent"], "project-memory-restore");
  auto back = Call("ProjectMemoryApply", Json::array({proj_, "claude", *restore}));
  EXPECT_EQ((*back)["success"], true) << back->dump();
  EXPECT_EQ(*ReadFile(file), original);
  EXPECT_EQ(Call("ProjectMemoryBackups", Json::array({proj_, "claude"}))->size(), 2u);
}

TEST_F(ProjectMemoryTest, TargetsAndDefault) {
  EXPECT_EQ(defaultMemoryTarget(proj_), "quarn");
  std::ofstream(JoinPath(proj_, "CLAUDE.md")) << "plain\n";
  EXPECT_EQ(defaultMemoryTarget(proj_), "claude");
  std::ofstream(JoinPath(proj_, "AGENTS.md")) << "- [事实 2025-01-01] known\n";
  EXPECT_EQ(defaultMemoryTarget(proj_), "codex");
  auto t = Call("ProjectMemoryTargets", Json::array({proj_}));
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)[2]["entries"], 1);
  EXPECT_EQ(Call("ProjectMemoryTargets", Json::array({" "})).error().message(), "项目目录为空");
}

TEST_F(ProjectMemoryTest, RunWithTheFakeAgentAndPending) {
  EXPECT_EQ(Call("DistillRun", Json::array({proj_, 7, ""})).error().message(), "会话索引不可用");
  auto index = conversation::NewIndex(JoinPath(dir_.path(), "data"));
  ASSERT_TRUE(index);
  services_.conversationIndex = std::move(*index);
  EXPECT_EQ(Call("DistillRun", Json::array({proj_, 7, ""})).error().message(), "这段时间该项目没有可提炼的会话");

  const std::string home = JoinPath(dir_.path(), "home");
  const std::string projects = JoinPath(home, ".claude/projects/-proj");
  fs::create_directories(projects);
  const std::string t = JoinPath(projects, "S1.jsonl");
  std::ofstream(t) << R"({"type":"user","cwd":")" << proj_ << R"(","timestamp":")" << FormatRFC3339(Now())
                   << R"(","message":{"content":"存例程用什么"}})" << "\n";
  conversation::SessionFile f;
  f.Tool = "claude";
  f.SessionID = "S1";
  f.Path = t;
  services_.conversationIndex->rebuildFrom({f});

  auto preview = Call("DistillPreview", Json::array({proj_ + "/", 1}));
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ((*preview)["sources"].size(), 1u);

  handoffFindAgent = [] { return std::string(FAKE_AGENT_BIN); };
  const std::string log = JoinPath(dir_.path(), "agent.log");
  handoffAgentEnv = [home, log] {
    return std::vector<std::string>{"HOME=" + home, "FAKE_AGENT_SCENARIO=memory", "FAKE_AGENT_LOG=" + log,
                                    "PATH=/usr/bin:/bin"};
  };
  // The agent's home stands in for the user's.
  handoffForget = [home](const std::string& id, const std::vector<std::string>& env) {
    return handoff::ForgetTranscript(id, conversation::TranscriptRoots(home, env));
  };
  auto run = Call("DistillRun", Json::array({proj_, 7, ""}));
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ((*run)["candidates"].size(), 2u);
  EXPECT_EQ((*run)["candidates"][0]["id"].get<std::string>().size(), 12u);
  EXPECT_EQ((*run)["summary"], "提炼出 2 条候选(决策 1·约定 0·教训 1·待办 0·事实 0)");
  // It ran in the hand-off work folder and left no transcript there.
  EXPECT_NE(ReadFile(log)->find(R"("cwd":")" + handoffWorkDir() + "\""), std::string::npos);
  size_t left = 0;
  for (const auto& e : fs::recursive_directory_iterator(JoinPath(home, ".claude/projects")))
    if (e.path().extension() == ".jsonl") ++left;
  EXPECT_EQ(left, 1u);

  // A failed registration with the memory service stops the run before the agent starts.
  const auto savedNote = memoryNoteOwnSession;
  const size_t logged = ReadFile(log)->size();
  memoryNoteOwnSession = [](const std::string&) -> Result<void> { return Fail(Error("memory: pipe closed")); };
  auto refused = Call("DistillRun", Json::array({proj_, 7, ""}));
  memoryNoteOwnSession = savedNote;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "无法登记这次沉淀的会话,为避免它的记录被同步进个人记忆,本次没有运行: memory: pipe closed");
  EXPECT_EQ(ReadFile(log)->size(), logged);

  // A record saved for a routine shows in the list and goes on dismissal.
  auto core = distillRunCore(Context(), proj_, 7, "", nullptr);
  ASSERT_TRUE(core);
  distill::Pending p;
  p.ID = "run-1";
  p.Cwd = proj_;
  p.Target = "claude";
  p.CreatedAt = Now();
  p.Candidates = core->Candidates;
  ASSERT_TRUE(distillPendingStore().Save(p));
  auto list = Call("DistillPendingList");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["count"], 2);
  EXPECT_EQ((*Call("DistillPendingGet", Json::array({" run-1 "})))["id"], "run-1");
  ASSERT_TRUE(Call("DistillPendingDismiss", Json::array({"run-1"})));
  EXPECT_TRUE(Call("DistillPendingList")->empty());
}

}  // namespace
}  // namespace deck::app
