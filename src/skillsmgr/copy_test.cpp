#include "skillsmgr/copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.h"
#include "skillsmgr/internal.h"
#include "skillsmgr/test_util.h"

namespace deck::skillsmgr {
namespace {

using skilltest::readAll;
using skilltest::writeFile;
namespace fs = std::filesystem;

class CopyTest : public skilltest::HomeTest {
 protected:
  std::string demo() { return skill(".claude/skills/demo", "demo", "Demo skill", "v1\n"); }
  CopyPlan plan(const std::string& src, const std::string& kind, const std::string& tool,
                const std::string& scope = "user", const std::string& project = "") {
    auto p = PlanCopy(src, kind, tool, scope, project);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : CopyPlan{};
  }
  std::string planError(const std::string& src, const std::string& kind, const std::string& tool,
                        const std::string& scope = "user", const std::string& project = "") {
    auto p = PlanCopy(src, kind, tool, scope, project);
    return p ? "planned " + p->Conflict : p.error().message();
  }
  std::vector<std::string> backups() {
    std::vector<std::string> out;
    auto entries = ListDir(JoinPath(data_, "skills-backup"));
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.name);
    }
    return out;
  }
};

TEST_F(CopyTest, NewThenSameThenDifferentWithBackup) {
  const std::string src = demo();
  CopyPlan p = plan(src, "skill", "codex");
  EXPECT_EQ(p.Conflict, "new");
  EXPECT_EQ(p.DstPath, at(".agents/skills/demo"));
  EXPECT_EQ(p.DstToolName, "Codex CLI");
  nlohmann::ordered_json j = p;
  EXPECT_FALSE(j.contains("dstProjectDir"));
  auto applied = ApplyCopy(p, false, data_);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(readAll(at(".agents/skills/demo/SKILL.md")), readAll(JoinPath(src, "SKILL.md")));
  EXPECT_TRUE(applied->BackupManifest.empty());

  p = plan(src, "skill", "codex");
  EXPECT_EQ(p.Conflict, "same");
  ASSERT_TRUE(ApplyCopy(p, false, data_));
  EXPECT_TRUE(backups().empty());

  writeFile(at(".agents/skills/demo/SKILL.md"), "old content");
  p = plan(src, "skill", "codex");
  EXPECT_EQ(p.Conflict, "different");
  auto refused = ApplyCopy(p, false, data_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "conflict: 目标已存在且内容不同,需要显式确认覆盖");

  auto overwritten = ApplyCopy(p, true, data_);
  ASSERT_TRUE(overwritten) << overwritten.error().message();
  ASSERT_EQ(backups().size(), 1u);
  const std::string folder = JoinPath(JoinPath(data_, "skills-backup"), backups()[0]);
  EXPECT_TRUE(parseBackupStamp(backups()[0]));
  EXPECT_EQ(overwritten->BackupManifest, JoinPath(folder, "manifest.json"));
  EXPECT_EQ(readAll(JoinPath(folder, "content/demo/SKILL.md")), "old content");
  auto m = json::Unmarshal(readAll(overwritten->BackupManifest));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["originalPath"], at(".agents/skills/demo"));
  EXPECT_EQ((*m)["backupContentPath"], JoinPath(folder, "content/demo"));
  EXPECT_EQ((*m)["kind"], "skill");
  EXPECT_EQ(*hashPath(src), *hashPath(at(".agents/skills/demo")));
  EXPECT_EQ(fs::status(overwritten->BackupManifest).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(CopyTest, PreviewChangedAndMissingPlan) {
  const std::string src = demo();
  CopyPlan p = plan(src, "skill", "cursor");
  skill(".cursor/skills/demo", "demo", "someone else's");
  auto r = ApplyCopy(p, true, data_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "conflict: 目标在预览后发生了变化,请重新预览");
  EXPECT_EQ(ApplyCopy(std::nullopt, true, data_).error().message(), "invalid: 没有可执行的计划");
  // To the very place it lives: same, nothing written.
  EXPECT_EQ(plan(src, "skill", "claude").Conflict, "same");
}

TEST_F(CopyTest, FingerprintIgnoresFoldersTimesAndModes) {
  const std::string a = skill("a/demo", "demo", "d");
  const std::string b = skill("b/demo", "demo", "d");
  fs::create_directories(JoinPath(b, "empty/sub"));
  ::chmod(JoinPath(b, "SKILL.md").c_str(), 0700);
  fs::last_write_time(JoinPath(b, "SKILL.md"), fs::file_time_type::clock::now() - std::chrono::hours(30));
  EXPECT_EQ(*hashPath(a), *hashPath(b));
  writeFile(JoinPath(a, "x/one"), "1");
  writeFile(JoinPath(b, "x/two"), "1");
  EXPECT_NE(*hashPath(a), *hashPath(b));
  writeFile(at("empty-file"), "");
  fs::create_directories(at("empty-folder/sub"));
  EXPECT_EQ(*hashPath(at("empty-file")), *hashPath(at("empty-folder")));
}

TEST_F(CopyTest, RefusedSourcesAndDestinations) {
  const std::string src = demo();
  writeFile(at(".claude/commands/deploy.MD"), "deploy");
  writeFile(at(".claude/commands/ship.toml"), "prompt = 'x'");
  writeFile(at(".claude/commands/noext"), "x");
  writeFile(at(".claude/agents/rev.md"), "x");
  fs::create_directories(at(".claude/skills/bare"));
  const std::string proj = JoinPath(tmp_.path(), "proj");
  fs::create_directories(proj);
  writeFile(JoinPath(tmp_.path(), "proj-file"), "");

  struct Case {
    std::string src, kind, tool, scope, project, want;
  };
  const std::vector<Case> cases = {
      {src + "/..", "skill", "codex", "user", "", "invalid: 源路径不是一个具体的条目,已拒绝: " + src + "/.."},
      {src + "/.", "skill", "codex", "user", "", "invalid: 源路径不是一个具体的条目,已拒绝: " + src + "/."},
      {"/", "skill", "codex", "user", "", "invalid: 源路径不是一个具体的条目,已拒绝: /"},
      {"rel/demo", "skill", "codex", "user", "", "invalid: 源路径必须是完整路径: rel/demo"},
      {at("gone"), "skill", "codex", "user", "",
       "not-found: 源路径不存在: files: stat \"" + at("gone") + "\": no such file or directory"},
      {at(".claude/skills/bare"), "skill", "codex", "user", "",
       "invalid: 这不是一个技能目录(里面没有 SKILL.md): " + at(".claude/skills/bare")},
      {src, "agent", "claude", "user", "", "invalid: 这个条目应当是单个文件: " + src},
      {src, "skill", "nope", "user", "", "not-found: 不认识这个工具: nope"},
      {at(".claude/commands/deploy.MD"), "command", "quarn", "user", "", "planned new"},
      {at(".claude/commands/ship.toml"), "command", "quarn", "user", "",
       "invalid: Quarn 的命令格式是 .md,这个条目是 .toml,无法直接复制,目标工具不会加载它"},
      {at(".claude/commands/noext"), "command", "quarn", "user", "",
       "invalid: Quarn 的命令格式是 .md,这个条目是 .,无法直接复制,目标工具不会加载它"},
      {at(".claude/commands/ship.toml"), "command", "gemini", "user", "", "planned new"},
      {at(".claude/agents/rev.md"), "agent", "codex", "user", "", "invalid: codex 没有已知的用户级目录"},
      {src, "skill", "codex", "Project", "", "planned new"},
      {src, "skill", "codex", "", "", "planned new"},
      {src, "skill", "codex", "project", " ", "invalid: codex 没有已知的项目级目录,或者没有选择项目"},
      {src, "skill", "codex", "project", JoinPath(tmp_.path(), "absent"), "invalid: 这个项目目录已经不存在了"},
      {src, "skill", "codex", "project", JoinPath(tmp_.path(), "proj-file"), "invalid: 这个项目目录已经不存在了"},
      {src, "skill", "codex", "project", proj, "planned new"},
      {at(".claude/agents/rev.md"), "agent", "codex", "project", proj,
       "invalid: codex 没有已知的项目级目录,或者没有选择项目"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(planError(c.src, c.kind, c.tool, c.scope, c.project), c.want) << c.src << " " << c.tool;
  }
  EXPECT_EQ(plan(src, "skill", "codex", "project", proj).DstPath, JoinPath(proj, ".agents/skills/demo"));
}

TEST_F(CopyTest, LinksLeavingTheItemStayBehind) {
  const std::string src = demo();
  writeFile(at(".ssh/id_rsa"), "secret");
  writeFile(JoinPath(src, "ref/notes.md"), "notes");
  ASSERT_EQ(::symlink(at(".ssh/id_rsa").c_str(), JoinPath(src, "key").c_str()), 0);
  ASSERT_EQ(::symlink(JoinPath(src, "ref/notes.md").c_str(), JoinPath(src, "notes-link").c_str()), 0);
  ASSERT_EQ(::symlink(JoinPath(src, "ref").c_str(), JoinPath(src, "ref-link").c_str()), 0);
  ASSERT_EQ(::symlink(at("nowhere").c_str(), JoinPath(src, "dangling").c_str()), 0);

  CopyPlan p = plan(src, "skill", "kiro-cli");
  ASSERT_TRUE(ApplyCopy(p, false, data_));
  const std::string dst = at(".kiro/skills/demo");
  EXPECT_FALSE(fs::exists(fs::symlink_status(JoinPath(dst, "key"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(JoinPath(dst, "ref-link"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(JoinPath(dst, "dangling"))));
  EXPECT_EQ(readAll(JoinPath(dst, "notes-link")), "notes");
  EXPECT_FALSE(fs::is_symlink(JoinPath(dst, "notes-link")));
  EXPECT_EQ(plan(src, "skill", "kiro-cli").Conflict, "same");
}

TEST_F(CopyTest, DanglingLinkAtTheDestinationIsReplacedNotFollowed) {
  writeFile(at(".claude/agents/rev.md"), "review");
  fs::create_directories(at(".quarn/agents"));
  ASSERT_EQ(::symlink(at("victim").c_str(), at(".quarn/agents/rev.md").c_str()), 0);
  CopyPlan p = plan(at(".claude/agents/rev.md"), "agent", "quarn");
  EXPECT_EQ(p.Conflict, "new");
  ASSERT_TRUE(ApplyCopy(p, false, data_));
  EXPECT_FALSE(fs::exists(at("victim")));
  EXPECT_FALSE(fs::is_symlink(at(".quarn/agents/rev.md")));
  EXPECT_EQ(readAll(at(".quarn/agents/rev.md")), "review");
}

TEST_F(CopyTest, OldBackupsArePruned) {
  const std::string root = JoinPath(data_, "skills-backup");
  const Time now = deck::Now();
  const std::string old = backupStamp(now - std::chrono::seconds(2592001));
  const std::string recent = backupStamp(now - std::chrono::hours(24 * 29));
  for (const auto& name : {old, recent, std::string("not-a-stamp"), std::string("20261399-000000.000000000")}) {
    fs::create_directories(JoinPath(root, name));
  }
  writeFile(JoinPath(root, backupStamp(now - std::chrono::hours(24 * 40)) + "-file"), "");
  const std::string src = demo();
  skill(".roo/skills/demo", "demo", "other");
  ASSERT_TRUE(ApplyCopy(plan(src, "skill", "roo-cli"), true, data_));
  const auto left = backups();
  EXPECT_EQ(std::count(left.begin(), left.end(), old), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), recent), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), "not-a-stamp"), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), "20261399-000000.000000000"), 1);
  EXPECT_EQ(left.size(), 5u);
}

TEST_F(CopyTest, RestoreBacksUpTheCurrentContentAndSwaps) {
  const std::string src = demo();
  skill(".cursor/skills/demo", "demo", "the old one", "old\n");
  const std::string before = *hashPath(at(".cursor/skills/demo"));
  auto first = ApplyCopy(plan(src, "skill", "cursor"), true, data_);
  ASSERT_TRUE(first);

  auto restored = Restore(first->BackupManifest, data_);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->DstPath, at(".cursor/skills/demo"));
  EXPECT_EQ(*hashPath(at(".cursor/skills/demo")), before);
  // What the restore replaced has a backup of its own, which brings it back.
  ASSERT_FALSE(restored->BackupManifest.empty());
  EXPECT_NE(restored->BackupManifest, first->BackupManifest);
  ASSERT_TRUE(Restore(restored->BackupManifest, data_));
  EXPECT_EQ(*hashPath(at(".cursor/skills/demo")), *hashPath(src));
  // The same backup can be restored again; no staging folder is left.
  ASSERT_TRUE(Restore(first->BackupManifest, data_));
  EXPECT_EQ(*hashPath(at(".cursor/skills/demo")), before);
  for (const auto& e : fs::directory_iterator(at(".cursor/skills"))) {
    EXPECT_EQ(e.path().filename(), "demo");
  }
  // Gone entirely: restored without a backup of nothing.
  fs::remove_all(at(".cursor/skills/demo"));
  auto again = Restore(first->BackupManifest, data_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->BackupManifest.empty());
}

TEST_F(CopyTest, RestoreRefusals) {
  const std::string src = demo();
  skill(".cursor/skills/demo", "demo", "old");
  auto first = ApplyCopy(plan(src, "skill", "cursor"), true, data_);
  ASSERT_TRUE(first);
  const std::string folder = ParentDir(first->BackupManifest);
  const std::string root = JoinPath(data_, "skills-backup");

  writeFile(at("elsewhere/manifest.json"), readAll(first->BackupManifest));
  fs::create_directories(JoinPath(root, "20260101-000000.000000000"));
  ASSERT_EQ(::symlink(at("elsewhere/manifest.json").c_str(), JoinPath(root, "20260101-000000.000000000/link.json").c_str()),
            0);
  auto manifestWith = [&](const std::string& name, const std::string& original, const std::string& content) {
    const std::string path = JoinPath(folder, name);
    nlohmann::ordered_json j = backupManifest{original, content, "skill", deck::Now()};
    writeFile(path, json::Marshal(j));
    return path;
  };
  const std::string content = JoinPath(folder, "content/demo");
  struct Case {
    std::string manifest, want_prefix;
  };
  const std::vector<Case> cases = {
      {at("elsewhere/manifest.json"), "invalid: 备份清单路径不合法,已拒绝: 路径越界,已拒绝: "},
      {JoinPath(root, "20260101-000000.000000000/link.json"), "invalid: 备份清单路径不合法,已拒绝: 路径越界,已拒绝: "},
      {JoinPath(folder, "absent.json"), "not-found: 找不到这份备份清单: "},
      {manifestWith("x.json", at(".ssh/authorized_keys"), content),
       "invalid: 备份清单里的还原位置不在任何工具的技能、代理或命令目录里,已拒绝: " + at(".ssh/authorized_keys")},
      {manifestWith("y.json", at(".cursor/skills"), content),
       "invalid: 备份清单里的还原位置不在任何工具的技能、代理或命令目录里,已拒绝: "},
      {manifestWith("z.json", at(".cursor/skills/demo"), at(".ssh")),
       "invalid: 备份清单里的备份内容不在备份目录里,已拒绝: "},
      {manifestWith("w.json", at(".cursor/skills/demo"), JoinPath(folder, "content/gone")),
       "not-found: 备份内容已经不在了,无法还原: "},
  };
  for (const auto& c : cases) {
    auto r = Restore(c.manifest, data_);
    ASSERT_FALSE(r) << c.manifest;
    EXPECT_TRUE(r.error().message().starts_with(c.want_prefix)) << r.error().message();
  }
  writeFile(JoinPath(folder, "bad.json"), "{not json");
  EXPECT_TRUE(Restore(JoinPath(folder, "bad.json"), data_).error().message().starts_with("invalid: 备份清单损坏,无法还原"));
  // A project's folder of the kind is a tool folder too.
  const std::string proj = JoinPath(tmp_.path(), "proj");
  auto ok = Restore(manifestWith("p.json", JoinPath(proj, ".claude/skills/demo"), content), data_);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(readAll(JoinPath(proj, ".claude/skills/demo/SKILL.md")), readAll(JoinPath(content, "SKILL.md")));
}

}  // namespace
}  // namespace deck::skillsmgr
