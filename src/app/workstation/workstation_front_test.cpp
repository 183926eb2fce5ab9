#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/projectmemory/register.h"
#include "app/workstation/register.h"
#include "base/files.h"
#include "base/testutil.h"
#include "datadir/datadir.h"

namespace deck::app {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) { return ReadFile(path).value_or("<missing>"); }

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string block(const std::string& id, const std::string& body) {
  return workstation::StartMarker(id) + "\n" + body + "\n" + workstation::EndMarker(id);
}

class WorkstationFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = HomeDir().value();
    fs::remove_all(home_ + "/.claude");
    fs::remove_all(home_ + "/.codex");
  }
  std::string home_;
};

TEST_F(WorkstationFrontTest, TheFourTargetsInOrder) {
  put(home_ + "/.codex/AGENTS.override.md", "shadow\n");
  auto targets = GetInstructionTargets();
  ASSERT_EQ(targets.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"quarn", home_ + "/.quarn/QUARN.md"},
      {"claude", home_ + "/.claude/CLAUDE.md"},
      {"codex", home_ + "/.codex/AGENTS.md"},
      {"gemini", home_ + "/.gemini/GEMINI.md"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(targets[i].Target, want[i].first);
    EXPECT_EQ(targets[i].Path, want[i].second);
    EXPECT_FALSE(targets[i].Exists);
    EXPECT_TRUE(targets[i].Blocks.empty());
  }
  EXPECT_EQ(targets[2].OverrideShadow, home_ + "/.codex/AGENTS.override.md");
  EXPECT_EQ(nlohmann::ordered_json(targets[1]).dump(),
            R"({"target":"claude","path":")" + home_ + R"(/.claude/CLAUDE.md","exists":false,"blocks":[]})");
}

TEST_F(WorkstationFrontTest, WriteABlockWithABackupThenRefuseWhatIsStale) {
  const std::string file = home_ + "/.claude/CLAUDE.md";
  put(file, "My own rules.\n");
  const std::string b = block("team-notes", "Be brief.");
  auto plan = PlanInstructionBlock("claude", "team-notes", b);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->Changes.size(), 1u);
  EXPECT_EQ(plan->Changes[0].Kind, "update");
  EXPECT_EQ(plan->Changes[0].After, "My own rules.\n\n" + b + "\n");
  EXPECT_EQ(plan->Intent, "instruction-block");
  EXPECT_EQ(plan->Description, "在 " + file + " 写入 Deck 管理的「team-notes」区块（区块外内容不变）");
  EXPECT_EQ(plan->SideEffects, std::vector<std::string>{"写入前自动备份原文件，可在「我的工作站 → 预设」一键还原"});
  EXPECT_FALSE(plan->Changes[0].UnifiedDiff.empty());

  const size_t before = ListInstructionBackups("claude")->size();
  auto wrong = ApplyInstructionBlock("codex", *plan);
  EXPECT_FALSE(wrong.Success);
  EXPECT_EQ(wrong.Phase, "validate");
  EXPECT_EQ(wrong.WhatHappened, "变更计划指向的不是该工具的指令文件，已拒绝。");
  EXPECT_EQ(wrong.WhatExpected, "写入前文件应与预览时一致，且目标是受支持的指令文件。");
  EXPECT_EQ(wrong.RawError, file);

  auto done = ApplyInstructionBlock("claude", *plan);
  ASSERT_TRUE(done.Success) << done.WhatHappened << " " << done.RawError;
  EXPECT_EQ(slurp(file), "My own rules.\n\n" + b + "\n");
  auto backups = ListInstructionBackups("claude");
  ASSERT_EQ(backups->size(), before + 1);
  EXPECT_EQ(backups->front().Label, "instruction-block");
  EXPECT_EQ(backups->front().Path, file);
  EXPECT_EQ(backups->front().Size, 14);

  auto again = ApplyInstructionBlock("claude", *plan);
  EXPECT_FALSE(again.Success);
  EXPECT_EQ(again.WhatHappened, "文件在预览之后被修改过，请重新预览后再应用。");
  EXPECT_EQ(again.RawError, "stale preview");

  auto next = PlanInstructionBlock("claude", "team-notes", block("team-notes", "Be briefer."));
  ASSERT_TRUE(next);
  put(file, slurp(file) + "hand edit\n");
  EXPECT_EQ(ApplyInstructionBlock("claude", *next).RawError, "stale preview");
  EXPECT_EQ(ListInstructionBackups("claude")->size(), before + 1) << "no backup for a refusal";
}

TEST_F(WorkstationFrontTest, RefusalsAndTheChangeFreeApply) {
  const std::string file = home_ + "/.codex/AGENTS.md";
  put(file, "x\n");
  auto plan = PlanInstructionBlock("codex", "a", block("a", "1"));
  ASSERT_TRUE(plan);
  auto two = *plan;
  two.Changes.push_back(two.Changes[0]);
  EXPECT_EQ(ApplyInstructionBlock("codex", two).RawError, "changes=2");
  auto zero = *plan;
  zero.Changes.clear();
  auto refused = ApplyInstructionBlock("codex", zero);
  EXPECT_EQ(refused.WhatHappened, "变更计划格式不对：应只包含一个文件。");
  EXPECT_EQ(refused.RawError, "changes=0");
  EXPECT_EQ(ApplyInstructionBlock("nano", *plan).WhatHappened, "无法解析指令文件路径。");

  // A blank text removes a block that is not there: before and after agree.
  auto same = PlanInstructionBlock("codex", "a", "  \n");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Changes[0].Before, same->Changes[0].After);
  EXPECT_EQ(same->Description, "从 " + file + " 移除 Deck 管理的「a」区块");
  const size_t backups = ListInstructionBackups("codex")->size();
  auto nothing = ApplyInstructionBlock("codex", *same);
  EXPECT_TRUE(nothing.Success);
  EXPECT_EQ(nothing.Phase, "done");
  EXPECT_EQ(nothing.WhatHappened, "内容已是最新，无需写入。");
  EXPECT_EQ(ListInstructionBackups("codex")->size(), backups) << "no backup for no write";

  EXPECT_EQ(PlanInstructionBlock("codex", "Bad", block("Bad", "1")).error().message(), "invalid block id \"Bad\"");
  EXPECT_EQ(PlanInstructionBlock("cursor", "a", block("a", "1")).error().message(),
            "unknown instruction target \"cursor\"");
}

TEST_F(WorkstationFrontTest, RemoveTheOnlyBlockThenRestoreTheBackup) {
  const std::string file = home_ + "/.claude/CLAUDE.md";
  auto created = PlanInstructionBlock("claude", "solo", block("solo", "Alone."));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->Changes[0].Kind, "create");
  EXPECT_EQ(created->Changes[0].After, block("solo", "Alone.") + "\n");
  ASSERT_TRUE(ApplyInstructionBlock("claude", *created).Success);

  auto removal = PlanInstructionBlock("claude", "solo", "");
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->Changes[0].Kind, "update");
  EXPECT_EQ(removal->Changes[0].After, "\n");
  ASSERT_TRUE(ApplyInstructionBlock("claude", *removal).Success);
  EXPECT_EQ(slurp(file), "\n");

  auto backups = ListInstructionBackups("claude");
  ASSERT_GE(backups->size(), 2u);
  const auto& newest = backups->front();
  EXPECT_EQ(newest.Existed, true);
  auto restore = PlanInstructionRestore("claude", newest.ID);
  ASSERT_TRUE(restore) << restore.error().message();
  EXPECT_EQ(restore->Intent, "instruction-restore");
  EXPECT_EQ(restore->Description, "把 " + file + " 还原到 " + newest.TakenAt + " 的备份");
  EXPECT_EQ(restore->SideEffects, std::vector<std::string>{"还原前同样会备份当前内容，可再次撤销"});
  ASSERT_TRUE(ApplyInstructionBlock("claude", *restore).Success);
  EXPECT_EQ(slurp(file), block("solo", "Alone.") + "\n");

  // The backup of the time before the file existed: the restore deletes it again.
  const workstation::BackupMeta first = (*ListInstructionBackups("claude"))[2];
  ASSERT_FALSE(first.Existed);
  auto gone = PlanInstructionRestore("claude", first.ID);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_EQ(gone->Changes[0].Kind, "delete");

  // A backup of another path of the same target is not this file's.
  auto other = workstationStore().TakeBackup("claude", "/proj/CLAUDE.md", "p", true, "project-memory");
  ASSERT_TRUE(other);
  EXPECT_EQ(PlanInstructionRestore("claude", other->ID).error().message(),
            "backup belongs to /proj/CLAUDE.md, current target is " + file);
  EXPECT_EQ(PlanInstructionRestore("claude", "../x").error().message(), "invalid backup id \"../x\"");
}

TEST(SnapshotVersions, FromTheProfile) {
  sysprofile::Profile p;
  auto tool = [](std::string id, bool installed, std::string version) {
    sysprofile::Tool t;
    t.ID = std::move(id);
    t.Installed = installed;
    t.Version = std::move(version);
    return t;
  };
  p.DevEnv.Tools = {tool("claude", true, "2.1.0"), tool("codex", true, ""), tool("gemini", false, "1")};
  auto py = [](std::string v) {
    sysprofile::PyInstall i;
    i.Version = std::move(v);
    return i;
  };
  p.DevEnv.Python.Installs = {py("3.12.1"), py("3.11.9")};
  p.OS.WSL.Distros = {{"Ubuntu", "", 2, true}, {"Debian", "", 2, false}};
  p.OS.BuildFull = "Debian GNU/Linux 12 (bookworm) 6.1.0";
  sysprofile::GPU virt;
  virt.Name = "VirtualBox";
  virt.Discrete = true;
  virt.Virtual = true;
  sysprofile::GPU real;
  real.Name = "RTX 4090";
  real.Discrete = true;
  p.Hardware.GPUs = {virt, real};
  p.Hardware.NvidiaSMI = sysprofile::NvidiaSMI{};
  p.Hardware.NvidiaSMI->DriverVersion = "550.1";
  EXPECT_EQ(snapshotVersions(p), (std::map<std::string, std::string>{
                                     {"claude", "2.1.0"},
                                     {"codex", "installed"},
                                     {"python-installs", "3.11.9,3.12.1"},
                                     {"wsl", "Debian,Ubuntu"},
                                     {"os-build", "Debian GNU/Linux 12 (bookworm) 6.1.0"},
                                     {"gpu", "RTX 4090"},
                                     {"nvidia-driver", "550.1"},
                                 }));
  p.Hardware.GPUs = {virt};
  p.Hardware.NvidiaSMI.reset();
  EXPECT_FALSE(snapshotVersions(p).contains("gpu")) << "a virtual GPU is no GPU";
}

TEST(WorkstationTimeline, AnUnchangedMachineAddsOneEntry) {
  auto saved = workstationProfile;
  auto profile = std::make_shared<sysprofile::Profile>();
  profile->Facts = {"os:linux", "product:deck"};
  profile->OS.BuildFull = "Linux 6.1";
  workstationProfile = [profile] { return std::shared_ptr<const sysprofile::Profile>(profile); };
  const size_t before = ListWorkstationSnapshots()->size();
  auto one = RecordWorkstationSnapshot();
  auto two = RecordWorkstationSnapshot();
  workstationProfile = saved;
  ASSERT_TRUE(one && two);
  EXPECT_EQ(two->size(), before + 1);
  EXPECT_EQ(two->back().Facts, std::vector<std::string>{"os:linux"});
  EXPECT_EQ(two->back().Versions.at("os-build"), "Linux 6.1");
}

TEST(DeliverLedgerFront, OneEntryPerPathInTheDataFolder) {
  auto empty = DeliverLedgerList();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->is_null()) << "an empty ledger gives no list";
  ASSERT_TRUE(DeliverLedgerRecord("/h/.claude/CLAUDE.md", "h1", "team-pack", "claude"));
  ASSERT_TRUE(DeliverLedgerRecord("/h/.claude/CLAUDE.md", "h2", "team-pack", ""));
  auto list = DeliverLedgerList();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["hash"], "h2");
  EXPECT_FALSE((*list)[0].contains("toolId"));
  EXPECT_TRUE(Exists(datadir::AppDataBaseDir() + "/deliver-ledger.json"));
  EXPECT_EQ((*deliverStore())->path(), datadir::AppDataBaseDir() + "/deliver-ledger.json");
}

}  // namespace
}  // namespace deck::app
