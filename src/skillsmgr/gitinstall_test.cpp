#include "skillsmgr/gitinstall.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/fmt.h"
#include "skillsmgr/skillsmgr.h"
#include "skillsmgr/test_util.h"

namespace deck::skillsmgr {
namespace {

using skilltest::readAll;
using skilltest::writeFile;

std::string errText(const deck::Error& e) {
  const Error* rec = AsError(e);
  return rec ? rec->Kind + ": " + rec->Message : "<not a skills error> " + e.message();
}

TEST(SanitizeSubdir, CleansOrRefuses) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"skills/pdf", "skills/pdf"},
      {"skills\\pdf", "skills/pdf"},
      {"./skills/pdf/", "skills/pdf"},
      {"skills//a/../pdf", "skills/pdf"},
      {".", "invalid: 子目录不能为空"},
      {"./", "invalid: 子目录不能为空"},
      {"../x", "invalid: 子目录不能越出仓库: ../x"},
      {"a/../../x", "invalid: 子目录不能越出仓库: a/../../x"},
      {"..", "invalid: 子目录不能越出仓库: .."},
      {"/etc", "invalid: 子目录不能越出仓库: /etc"},
      {"\\etc", "invalid: 子目录不能越出仓库: \\etc"},
      {"C:\\skills", "invalid: 子目录必须是仓库内的相对路径: C:\\skills"},
      {"-x/skill", "invalid: 子目录不能以 - 开头: -x/skill"},
      {std::string("a\0b", 3), std::string("invalid: 子目录含非法字符: ") + std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    auto got = sanitizeSubdir(c.in);
    EXPECT_EQ(got ? *got : errText(got.error()), c.want) << c.in;
  }
}

TEST(BuildCloneArgs, ProxyOnlyWhenNotBlank) {
  const std::vector<std::string> plain{"clone", "--depth", "1", "--filter=blob:none", "--sparse", "--", "https://h/r", "/t"};
  EXPECT_EQ(buildCloneArgs("https://h/r", "/t", ""), plain);
  EXPECT_EQ(buildCloneArgs("https://h/r", "/t", " \t"), plain);
  EXPECT_EQ(buildCloneArgs("https://h/r", "/t", " http://p:1"),
            (std::vector<std::string>{"clone", "--depth", "1", "--filter=blob:none", "--sparse", "-c",
                                      "http.proxy= http://p:1", "-c", "https.proxy= http://p:1", "--", "https://h/r",
                                      "/t"}));
}

TEST(GitCommand, NeverPromptsAndOverridesInheritedSettings) {
  ::setenv("GIT_TERMINAL_PROMPT", "1", 1);
  auto cmd = gitCommand({"status"}, "/w");
  ::unsetenv("GIT_TERMINAL_PROMPT");
  EXPECT_EQ(cmd.path, "git");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"-c", "core.symlinks=false", "status"}));
  EXPECT_EQ(cmd.dir, "/w");
  EXPECT_TRUE(cmd.merge_stderr);
  ASSERT_TRUE(cmd.env);
  const auto& env = *cmd.env;
  ASSERT_GE(env.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(env.end() - 3, env.end()),
            (std::vector<std::string>{"GIT_TERMINAL_PROMPT=0", "GCM_INTERACTIVE=never", "GIT_CONFIG_NOSYSTEM=1"}));
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("GIT_TERMINAL_PROMPT="); }),
            1);
  EXPECT_NE(std::find_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("PATH="); }), env.end());
}

TEST(TrimOutput, CutsAtFiveHundredCodePoints) {
  EXPECT_EQ(trimOutput("  fatal: nope \n"), "fatal: nope");
  EXPECT_EQ(trimOutput(std::string(500, 'x')), std::string(500, 'x'));
  EXPECT_EQ(trimOutput(std::string(600, 'x')), std::string(500, 'x') + "…");
  std::string wide;
  for (int i = 0; i < 501; ++i) wide += "错";
  std::string want;
  for (int i = 0; i < 500; ++i) want += "错";
  EXPECT_EQ(trimOutput(wide), want + "…");
}

// A local repository served through file:// (the address check is replaced
// for these tests) with a real skill, links that leave it and a folder that
// is no skill.
class GitInstallTest : public skilltest::HomeTest {
 protected:
  void SetUp() override {
    useEnv({{"TMPDIR", tmpdir_}});
    std::filesystem::create_directories(tmpdir_);
    writeFile(JoinPath(repo_, "skills/pdf/SKILL.md"), "---\nname: pdf\ndescription: PDF forms\n---\nbody\n");
    writeFile(JoinPath(repo_, "skills/pdf/scripts/fill.py"), "print('fill')\n");
    writeFile(JoinPath(repo_, "skills/readme/README.md"), "no skill here\n");
    writeFile(JoinPath(tmp_.path(), "outside/SKILL.md"), "---\nname: outside\n---\n");
    std::filesystem::create_symlink("/etc/hostname", JoinPath(repo_, "skills/pdf/host"));
    std::filesystem::create_symlink("../../outside", JoinPath(repo_, "skills/evil"));
    std::filesystem::create_symlink("../outside", JoinPath(repo_, "ext"));
    git({"init", "-q", "-b", "main", repo_});
    git({"-C", repo_, "add", "-A"});
    git({"-C", repo_, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "fixture"});
    git({"-C", repo_, "config", "uploadpack.allowFilter", "true"});
    saved_allowed_ = repoURLAllowed;
    repoURLAllowed = [](std::string_view r) { return r.starts_with("file://"); };
  }
  void TearDown() override {
    repoURLAllowed = saved_allowed_;
    gitAvailable = [] { return platform::process::LookPath("git").has_value(); };
  }
  void git(std::vector<std::string> args) {
    platform::process::Command cmd;
    cmd.path = "git";
    cmd.args = std::move(args);
    cmd.merge_stderr = true;
    auto out = platform::process::Run(cmd);
    ASSERT_TRUE(out && out->exit_code == 0) << (out ? out->stdout_data : out.error().message());
  }
  Result<GitInstallResult> install(const std::string& subdir, bool consent = false) {
    return InstallFromGit(Context(), url(), subdir, "claude", "user", "", consent, data_, "");
  }
  std::string url() const { return "file://" + repo_; }
  std::vector<std::string> leftInTmp() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmpdir_)) names.push_back(e.path().filename());
    return names;
  }

  std::string repo_ = JoinPath(tmp_.path(), "repo");
  std::string tmpdir_ = JoinPath(tmp_.path(), "tmp");
  std::function<bool(std::string_view)> saved_allowed_;
};

TEST_F(GitInstallTest, InstallsThenSameThenConflictThenBackup) {
  auto first = install("skills\\pdf");
  ASSERT_TRUE(first) << first.error().message();
  const std::string dst = at(".claude/skills/pdf");
  EXPECT_EQ(first->DstPath, dst);
  EXPECT_EQ(first->BackupManifest, "");
  EXPECT_EQ(readAll(JoinPath(dst, "scripts/fill.py")), "print('fill')\n");
  // The repository's link came out as a plain file holding its target.
  EXPECT_EQ(readAll(JoinPath(dst, "host")), "/etc/hostname");
  EXPECT_FALSE(std::filesystem::is_symlink(JoinPath(dst, "host")));
  EXPECT_TRUE(leftInTmp().empty());

  const auto written = std::filesystem::last_write_time(JoinPath(dst, "SKILL.md"));
  auto same = install("skills/pdf/");
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->DstPath, dst);
  EXPECT_EQ(std::filesystem::last_write_time(JoinPath(dst, "SKILL.md")), written);
  EXPECT_FALSE(std::filesystem::exists(JoinPath(data_, "skills-backup")));

  writeFile(JoinPath(dst, "SKILL.md"), "edited\n");
  auto refused = install("skills/pdf");
  ASSERT_FALSE(refused);
  EXPECT_EQ(errText(refused.error()), "conflict: 目标已存在且内容不同,需要显式确认覆盖");
  EXPECT_EQ(readAll(JoinPath(dst, "SKILL.md")), "edited\n");

  auto replaced = install("skills/pdf", true);
  ASSERT_TRUE(replaced) << replaced.error().message();
  ASSERT_FALSE(replaced->BackupManifest.empty());
  EXPECT_TRUE(replaced->BackupManifest.starts_with(JoinPath(data_, "skills-backup") + "/"));
  EXPECT_EQ(readAll(JoinPath(dst, "SKILL.md")), "---\nname: pdf\ndescription: PDF forms\n---\nbody\n");
  EXPECT_TRUE(leftInTmp().empty());
}

TEST_F(GitInstallTest, RefusalsLeaveNothingBehind) {
  struct Case {
    std::string repo, subdir, want;
  };
  const std::string link = "invalid: 子目录解析失败,已拒绝(可能是仓库里的符号链接试图逃出检出目录)";
  const Case cases[] = {
      {url(), "skills/evil", link},
      {url(), "ext/x", link},
      {url(), "skills/readme", "invalid: skills/readme 下没有 SKILL.md,这不是一个有效的技能目录"},
      {url(), " ", "invalid: 仓库地址和子目录都不能为空"},
      {" ", "skills/pdf", "invalid: 仓库地址和子目录都不能为空"},
      {" " + url(), "skills/pdf", "invalid: 仓库地址必须是 https:// 开头的地址"},
      {url(), "../x", "invalid: 子目录不能越出仓库: ../x"},
      {"file://" + JoinPath(tmp_.path(), "nothing"), "skills/pdf", "failed: 克隆仓库失败: "},
  };
  for (const Case& c : cases) {
    auto got = InstallFromGit(Context(), c.repo, c.subdir, "claude", "user", "", false, data_, "");
    ASSERT_FALSE(got) << c.subdir;
    const std::string text = errText(got.error());
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.want) && text.size() > c.want.size()) << text;
    } else {
      EXPECT_EQ(text, c.want) << c.subdir;
    }
    EXPECT_TRUE(leftInTmp().empty()) << c.subdir;
  }
  EXPECT_FALSE(std::filesystem::exists(at(".claude/skills")));
}

TEST(RepoURLAllowed, OnlyHttpsInLowerCase) {
  for (std::string_view bad : {"http://h/r", "HTTPS://h/r", "git@h:r.git", " https://h/r", "file:///r"}) {
    EXPECT_FALSE(repoURLAllowed(bad)) << bad;
  }
  EXPECT_TRUE(repoURLAllowed("https://h/r.git"));
}

TEST_F(GitInstallTest, WithoutGitTellsWhereToFetchByHand) {
  gitAvailable = [] { return false; };
  auto got = install("skills//pdf");
  ASSERT_FALSE(got);
  EXPECT_EQ(errText(got.error()),
            "unsupported: 没有检测到 git,请先安装 git,或者手动从 " + url() + " 下载 skills//pdf 目录");
  EXPECT_TRUE(leftInTmp().empty());
}

TEST_F(GitInstallTest, CancelledContextEndsBeforeCloning) {
  std::stop_source stop;
  stop.request_stop();
  auto got = InstallFromGit(Context(stop.get_token()), url(), "skills/pdf", "claude", "user", "", false, data_, "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errText(got.error()).starts_with("failed: 克隆仓库失败"));
  EXPECT_TRUE(Is(got.error(), ErrContextCanceled()));
  EXPECT_TRUE(leftInTmp().empty());
}

}  // namespace
}  // namespace deck::skillsmgr
