/*
 * Tests the reading, scanning, path checking and save planning of context files against real files
 * in a temporary folder, with the environment replaced by a map. The fixture points HOME at a
 * folder that does not exist at first, so a test starts with no context files and creates just
 * what it needs. The path and plan validators touch no files and are tested with plain tables.
 * Messages are mostly compared in full, so a change of wording in the code must be made here as
 * well.
 */
#include "docmgr/docmgr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/testutil.h"

namespace deck::docmgr {
namespace {

namespace fs = std::filesystem;
namespace cfa = configapply;

// Creates the parent folders first, since an ofstream does not, and writes in binary so that line
// endings reach the disk unchanged.
void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class DocMgrTest : public ::testing::Test {
 protected:
  void SetUp() override { SetEnv({}); }
  // HOME is set last, so it wins over one passed in extra. A later call replaces the earlier map
  // as a whole; nothing is merged.
  void SetEnv(std::map<std::string, std::string, std::less<>> extra) {
    extra["HOME"] = home_;
    // Without this reset the assignment would build the new guard first and destroy the old one
    // afterwards, and a restore done at that point would undo the lookup just installed.
    restore_.reset();
    restore_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap(std::move(extra))));
  }

  // Must be declared before home_ and proj_, whose initialisers call dir_.path(); members are
  // initialised in declaration order.
  testutil::TempDir dir_{"docmgr"};
  std::string home_ = JoinPath(dir_.path(), "home");
  std::string proj_ = JoinPath(dir_.path(), "proj");
  std::unique_ptr<EnvLookupRestore> restore_;
  Manager mgr_;
};

TEST_F(DocMgrTest, ResolvesUserAndProjectFilesWithTemplates) {
  struct Case {
    std::string tool, scope, dir, path;
  };
  // Any scope other than "global" selects the project file, which is why "user" and "" appear with
  // project paths. The quarn "global" row shows that a given folder is ignored for that scope.
  const std::vector<Case> cases = {
      {"claude", "global", "", home_ + "/.claude/CLAUDE.md"},
      {"quarn", "global", proj_, home_ + "/.quarn/QUARN.md"},
      {"gemini", "global", "", home_ + "/.gemini/GEMINI.md"},
      {"claude", "project", proj_, proj_ + "/CLAUDE.md"},
      {"claude", "user", proj_, proj_ + "/CLAUDE.md"},
      {"quarn", "", proj_, proj_ + "/QUARN.md"},
      {"gemini", "project", proj_, proj_ + "/.gemini/GEMINI.md"},
      // No project file: the user file whatever the scope, no folder needed.
      {"picoclaw", "project", "", home_ + "/.picoclaw/SYSTEM.md"},
      {"nullclaw", "user", proj_, home_ + "/.nullclaw/SYSTEM.md"},
  };
  for (const auto& c : cases) {
    auto f = mgr_.GetContextFile(c.tool, c.scope, c.dir);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(f) << c.tool << "/" << c.scope << ": " << f.error().message();
    EXPECT_EQ(f->Path, c.path) << c.tool << "/" << c.scope;
    EXPECT_FALSE(f->Exists);
    EXPECT_EQ(f->Content, Template(c.tool));
    EXPECT_EQ(f->Tool, c.tool);
    EXPECT_EQ(f->Scope, c.scope);
  }
  // The loop compares Content with Template() itself and would accept any wording; this pins one
  // template to its literal text.
  EXPECT_EQ(Template("claude"), "# Project Context\n\nDescribe your project, coding standards, and any relevant context here.\n");

  // The CRLF shows that the text comes back byte for byte, with no line-ending conversion.
  put(home_ + "/.claude/CLAUDE.md", "mine\r\n");
  auto f = mgr_.GetContextFile("claude", "global", "");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Exists);
  EXPECT_EQ(f->Content, "mine\r\n");
  // Comparing the dumped string also fixes the order of the keys. home_ is pasted in raw, so it
  // must hold no character that JSON escapes.
  EXPECT_EQ(ContextFileToJSON(*f).dump(),
            R"({"tool":"claude","scope":"global","path":")" + home_ + R"(/.claude/CLAUDE.md","content":"mine\r\n","exists":true})");
}

TEST_F(DocMgrTest, UserFileFollowsTheToolsFolderOverride) {
  const std::string over = JoinPath(dir_.path(), "claude-home");
  SetEnv({{"CLAUDE_CONFIG_DIR", over}});
  auto f = mgr_.GetContextFile("claude", "global", "");
  ASSERT_TRUE(f);
  // The override replaces the whole ".claude" folder, so the file sits directly inside it.
  EXPECT_EQ(f->Path, over + "/CLAUDE.md");
}

TEST_F(DocMgrTest, RefusesUnknownToolsMissingFolderAndUnreadableFiles) {
  // Near misses show that names are matched exactly: a capital letter or a longer name is unknown,
  // and so is the empty name.
  for (std::string tool : {"Claude", "claude-code", "codex", ""}) {
    auto f = mgr_.GetContextFile(tool, "global", "");
    ASSERT_FALSE(f) << tool;
    EXPECT_EQ(f.error().message(), "unknown tool: " + tool);
  }
  // quarn has a project file, so the folder is required; picoclaw with the same empty folder
  // succeeds in the first test.
  EXPECT_EQ(mgr_.GetContextFile("quarn", "project", "").error().message(), "projectDir required for project scope");
  // A folder where the file should be cannot be read as one.
  fs::create_directories(proj_ + "/CLAUDE.md");
  auto f = mgr_.GetContextFile("claude", "project", proj_);
  ASSERT_FALSE(f);
  // Only the start is compared, because the rest is the underlying read error.
  EXPECT_TRUE(f.error().message().starts_with("failed to read context file " + proj_ + "/CLAUDE.md: ")) << f.error().message();
}

TEST_F(DocMgrTest, ScanListsFiveEntriesInOrder) {
  // Only gemini, at index 2, gets a file, so the loop expects real text there and templates in the
  // other four places.
  put(proj_ + "/.gemini/GEMINI.md", "gem\n");
  auto list = mgr_.ScanProjectDir(proj_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 5u);
  const std::vector<std::string> tools = {"quarn", "claude", "gemini", "picoclaw", "nullclaw"};
  const std::vector<std::string> rel = {"QUARN.md", "CLAUDE.md", ".gemini/GEMINI.md", ".picoclaw/SYSTEM.md",
                                        ".nullclaw/SYSTEM.md"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*list)[i].Tool, tools[i]);
    EXPECT_EQ((*list)[i].Path, proj_ + "/" + rel[i]);
    EXPECT_EQ((*list)[i].Scope, "project");
    EXPECT_EQ((*list)[i].Exists, i == 2);
    EXPECT_EQ((*list)[i].Content, i == 2 ? "gem\n" : Template(tools[i]));
  }
  // An unreadable entry is left out, the others stay.
  fs::create_directories(proj_ + "/CLAUDE.md");
  // claude at index 1 drops out and gemini moves from 2 to 1, so callers must go by Tool and not
  // by position.
  list = mgr_.ScanProjectDir(proj_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[1].Tool, "gemini");
  EXPECT_EQ(mgr_.ScanProjectDir("").error().message(), "project directory must not be empty");
}

TEST(ValidatePathTest, Table) {
  const std::string known =
      "not a known context file (QUARN.md, CLAUDE.md, .gemini/GEMINI.md, .picoclaw/SYSTEM.md, .nullclaw/SYSTEM.md)";
  struct Case {
    std::string path;
    std::string err;  // "" = accepted
  };
  // The refused rows fall into two groups: paths that are relative or not clean, then clean
  // absolute paths with a wrong name or parent. "/p/claude.md" shows that case counts, and
  // "/p/GEMINI.md" that the right name fails outside ".gemini".
  const std::vector<Case> cases = {
      {"/p/CLAUDE.md", ""},
      {"/CLAUDE.md", ""},
      {"/p/QUARN.md", ""},
      {"/p/.gemini/GEMINI.md", ""},
      {"/h/.picoclaw/SYSTEM.md", ""},
      {"/h/.nullclaw/SYSTEM.md", ""},
      {"", "context file path must not be empty"},
      {"CLAUDE.md", "context file path must be an absolute, clean path: \"CLAUDE.md\""},
      {"p/CLAUDE.md", "context file path must be an absolute, clean path: \"p/CLAUDE.md\""},
      {"/p/../q/CLAUDE.md", "context file path must be an absolute, clean path: \"/p/../q/CLAUDE.md\""},
      {"/p/./CLAUDE.md", "context file path must be an absolute, clean path: \"/p/./CLAUDE.md\""},
      {"/p//CLAUDE.md", "context file path must be an absolute, clean path: \"/p//CLAUDE.md\""},
      {"/p/CLAUDE.md/", "context file path must be an absolute, clean path: \"/p/CLAUDE.md/\""},
      {"/p/README.md", "refusing to write \"/p/README.md\": " + known},
      {"/p/claude.md", "refusing to write \"/p/claude.md\": " + known},
      {"/p/GEMINI.md", "refusing to write \"/p/GEMINI.md\": " + known},
      {"/p/other/SYSTEM.md", "refusing to write \"/p/other/SYSTEM.md\": " + known},
      {"/SYSTEM.md", "refusing to write \"/SYSTEM.md\": " + known},
      {"/p/.gemini", "refusing to write \"/p/.gemini\": " + known},
  };
  for (const auto& c : cases) {
    auto r = ValidatePath(c.path);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.path << ": " << r.error().message();
    } else {
      // Has to stop the test here, as error() below is meaningful only on a failed result.
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  // The length is given because a plain literal would end at the NUL and leave the valid
  // "/p/CLAUDE.md": 12 bytes of path, the NUL and the x make 14.
  EXPECT_FALSE(ValidatePath(std::string("/p/CLAUDE.md\0x", 14)));
}

TEST_F(DocMgrTest, PlannerKindsLimitsAndDescription) {
  savePlanner p;
  EXPECT_EQ(p.Intent(), "save-context-file");
  EXPECT_EQ(p.Describe(cfa::Json{{"path", "/p/CLAUDE.md"}}), "保存上下文文件 /p/CLAUDE.md");
  // A path that is not text reads as empty, so the description falls back to the general wording
  // instead of failing.
  EXPECT_EQ(p.Describe(cfa::Json{{"path", 7}}), "保存上下文文件");
  EXPECT_EQ(p.Describe(cfa::Json::object()), "保存上下文文件");

  const std::string file = proj_ + "/CLAUDE.md";
  // The project folder does not exist yet; planning a create does not need it.
  auto created = p.Plan(cfa::Json{{"path", file}, {"content", "new\n"}});
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_EQ((*created)->Changes.size(), 1u);
  EXPECT_EQ((*created)->Changes[0].Kind, "create");
  EXPECT_EQ((*created)->Changes[0].Before, "");
  EXPECT_EQ((*created)->Changes[0].After, "new\n");
  EXPECT_EQ((*created)->Changes[0].Mode, 0644u);

  // An existing file saved empty is an update, never a delete.
  put(file, "old\n");
  auto emptied = p.Plan(cfa::Json{{"path", file}, {"content", ""}});
  ASSERT_TRUE(emptied);
  EXPECT_EQ((*emptied)->Changes[0].Kind, "update");
  EXPECT_EQ((*emptied)->Changes[0].Before, "old\n");
  EXPECT_EQ((*emptied)->Changes[0].After, "");
  // Content that is not a text counts as empty.
  auto odd = p.Plan(cfa::Json{{"path", file}, {"content", 42}});
  ASSERT_TRUE(odd);
  EXPECT_EQ((*odd)->Changes[0].After, "");

  // The limit is inclusive: 1048576 bytes pass and one more is refused.
  EXPECT_TRUE(p.Plan(cfa::Json{{"path", file}, {"content", std::string(kMaxContentBytes, 'x')}}));
  auto big = p.Plan(cfa::Json{{"path", file}, {"content", std::string(kMaxContentBytes + 1, 'x')}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "上下文文件内容过大(1048577 字节,上限 1048576):请精简后再保存");
  EXPECT_EQ(p.Plan(cfa::Json{{"path", proj_ + "/README.md"}, {"content", "x"}}).error().message(),
            "refusing to write \"" + proj_ + "/README.md\": not a known context file (QUARN.md, CLAUDE.md, "
            ".gemini/GEMINI.md, .picoclaw/SYSTEM.md, .nullclaw/SYSTEM.md)");
  // A missing parameter reads as empty and meets the empty-path rule.
  EXPECT_EQ(p.Plan(cfa::Json{{"content", "x"}}).error().message(), "context file path must not be empty");
  // After all the plans above the file still holds its old text, which shows that planning only
  // reads.
  EXPECT_EQ(*ReadFile(file), "old\n");
}

TEST_F(DocMgrTest, PlannerReportsAnUnreadableFile) {
  const std::string file = proj_ + "/CLAUDE.md";
  // A folder in the file's place makes the read fail with something other than "missing", so Plan
  // must give an error and not a create with an empty Before.
  fs::create_directories(file);
  auto r = savePlanner().Plan(cfa::Json{{"path", file}, {"content", "x"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("读取现有文件失败,未做任何改动: ")) << r.error().message();
}

TEST(ValidatePlanTest, Table) {
  cfa::ChangePlan good;
  good.Intent = "save-context-file";
  // Filled by position, so reordering the members of FileChange would break this line or shift its
  // values.
  good.Changes.push_back({"/p/CLAUDE.md", "update", "a", "b", 0644, "", ""});
  EXPECT_TRUE(ValidatePlan(&good));
  EXPECT_EQ(ValidatePlan(nullptr).error().message(), "变更计划为空,请重新预览后再保存");

  struct Case {
    std::function<void(cfa::ChangePlan&)> alter;
    std::string err;
  };
  // Each row spoils one thing in an otherwise valid plan, so the expected message can come only
  // from the check for that thing.
  const std::vector<Case> cases = {
      {[](auto& p) { p.Intent = "save-single-file"; },
       "变更计划的意图 \"save-single-file\" 不是上下文文件保存,已拒绝;请重新预览后再保存"},
      {[](auto& p) { p.Changes.push_back(p.Changes[0]); }, "上下文文件保存的计划必须恰好包含一个文件,实际 2 个,已拒绝"},
      {[](auto& p) { p.Changes.clear(); }, "上下文文件保存的计划必须恰好包含一个文件,实际 0 个,已拒绝"},
      {[](auto& p) { p.Changes[0].Path = "/etc/passwd"; },
       "refusing to write \"/etc/passwd\": not a known context file (QUARN.md, CLAUDE.md, .gemini/GEMINI.md, "
       ".picoclaw/SYSTEM.md, .nullclaw/SYSTEM.md)"},
      {[](auto& p) { p.Changes[0].Kind = "delete"; }, "上下文文件保存不允许 \"delete\" 操作,已拒绝"},
      {[](auto& p) { p.Changes[0].After = std::string(kMaxContentBytes + 1, 'y'); },
       "上下文文件内容过大(1048577 字节,上限 1048576)"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one alteration from leaking into the next.
    cfa::ChangePlan p = good;
    c.alter(p);
    auto r = ValidatePlan(&p);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
  cfa::ChangePlan full = good;
  // Content of exactly the limit is still accepted, matching the planner's own bound.
  full.Changes[0].After = std::string(kMaxContentBytes, 'y');
  EXPECT_TRUE(ValidatePlan(&full));
}

}  // namespace
}  // namespace deck::docmgr
