#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "platform/process/process.h"
#include "shareback/shareback.h"

namespace deck::shareback {
namespace {

namespace fs = std::filesystem;
namespace process = platform::process;

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A bare repository in the test's folder, reached as git@host:srv/team.git
// through a fake ssh first on PATH that runs git's pack programs here.
class SharePush : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    put(root_ + "/bin/ssh", "#!/bin/sh\nfor last; do :; done\ncd '" + root_ + "' && exec sh -c \"$last\"\n");
    fs::permissions(root_ + "/bin/ssh", fs::perms::owner_all);
    path_ = std::make_unique<testutil::ScopedEnv>("PATH", root_ + "/bin:" + std::string(std::getenv("PATH")));
    put(root_ + "/gitconfig", "[user]\n\tname = Ann\n\temail = ann@example.invalid\n");
    global_ = std::make_unique<testutil::ScopedEnv>("GIT_CONFIG_GLOBAL", root_ + "/gitconfig");
    fs::create_directories(root_ + "/srv");
    git(root_ + "/srv", {"init", "-q", "--bare", "-b", "main", "team.git"});
    const std::string seed = root_ + "/seed";
    fs::create_directories(seed);
    git(seed, {"init", "-q", "-b", "main"});
    put(seed + "/teampack.yaml", "name: team\n");
    put(seed + "/skills/old/SKILL.md", "old\n");
    git(seed, {"add", "-A"});
    git(seed, {"commit", "-q", "-m", "seed"});
    git(seed, {"push", "-q", root_ + "/srv/team.git", "main"});
  }

  std::string git(const std::string& dir, std::vector<std::string> args) {
    process::Command cmd;
    cmd.path = "git";
    cmd.args = std::move(args);
    cmd.dir = dir;
    auto out = process::Run(cmd);
    EXPECT_TRUE(out && out->exit_code == 0) << (out ? out->stderr_data : out.error().message());
    return out ? std::string(TrimSpace(out->stdout_data)) : std::string();
  }

  Preview preview(const FileTable& files, const std::string& branch = "deck/share/ann/20260101-000000") {
    Preview p;
    p.View.Token = std::string(32, 'a');
    p.View.Branch = branch;
    p.Files = files;
    for (const auto& [path, content] : files) p.View.Files.push_back({path, static_cast<int64_t>(content.size()), {}, {}});
    return p;
  }

  Result<PushResult> push(const Preview& p, Draft d = {}) {
    if (d.Repo.empty()) d.Repo = "git@host:srv/team.git";
    return Push(Context(), teampack::source::GitRunner{}, &p.View, p.Files, d, root_ + "/work");
  }

  bool workEmpty() {
    std::error_code ec;
    return !fs::exists(root_ + "/work") || fs::is_empty(root_ + "/work", ec);
  }

  testutil::TempDir tmp_{"shareback-push"};
  std::string root_;
  std::unique_ptr<testutil::ScopedEnv> path_, global_;
  testutil::ScopedEnv system_{"GIT_CONFIG_NOSYSTEM", "1"};
  testutil::ScopedEnv sshCmd_{"GIT_SSH_COMMAND", std::nullopt};
  testutil::ScopedEnv ssh_{"GIT_SSH", std::nullopt};
  testutil::ScopedEnv count_{"GIT_CONFIG_COUNT", std::nullopt};
};

TEST_F(SharePush, NewBranchHoldsBasePlusPreviewedFiles) {
  Preview p = preview({{"skills/review/SKILL.md", "# review <redacted>\n"},
                       {"skills/review/a.sh", "echo\n"},
                       {"agents/helper.md", "brief\n"}});
  auto got = push(p);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Branch, p.View.Branch);
  EXPECT_EQ(got->CompareURL, "");
  EXPECT_EQ(got->Hint, "已推送到分支 " + p.View.Branch + "。这个托管站点不在比较页白名单里,请在仓库网页上手动发起合并请求。");
  const std::string bare = root_ + "/srv/team.git";
  EXPECT_EQ(git(bare, {"rev-parse", p.View.Branch}), got->Commit);
  EXPECT_EQ(git(bare, {"log", "-1", "--format=%s", p.View.Branch}), "分享 3 个文件到团队资料包");
  EXPECT_EQ(git(bare, {"ls-tree", "-r", "--name-only", p.View.Branch}),
            "agents/helper.md\nskills/old/SKILL.md\nskills/review/SKILL.md\nskills/review/a.sh\nteampack.yaml");
  EXPECT_EQ(git(bare, {"show", p.View.Branch + ":skills/review/SKILL.md"}), "# review <redacted>");
  EXPECT_EQ(git(bare, {"rev-list", "--count", "main"}), "1") << "the base branch is untouched";
  EXPECT_TRUE(workEmpty());

  // The same files again on another branch: nothing differs from that branch's base.
  Draft onBranch;
  onBranch.Ref = p.View.Branch;
  onBranch.Message = "line one\nline\ttwo";
  auto same = push(preview(p.Files, "deck/share/ann/20260101-000001"), onBranch);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), "团队仓库里已经有完全相同的内容,无需再分享");
  EXPECT_TRUE(workEmpty());
}

TEST_F(SharePush, MessageOnOneLine) {
  Draft d;
  d.Message = "Add\nreview\x01 skill  ";
  auto got = push(preview({{"rules/x.md", "x\n"}}), d);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(git(root_ + "/srv/team.git", {"log", "-1", "--format=%B", got->Branch}), "Add review skill");
}

TEST_F(SharePush, RefusesLinksInTheClone) {
  const std::string seed = root_ + "/seed";
  fs::remove_all(seed + "/skills");
  fs::create_symlink("/tmp", seed + "/skills");
  git(seed, {"add", "-A"});
  git(seed, {"commit", "-q", "-m", "link"});
  git(seed, {"push", "-q", root_ + "/srv/team.git", "main"});
  auto got = push(preview({{"skills/review/SKILL.md", "x"}}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "团队仓库里的 skills/review/SKILL.md 是符号链接,已拒绝写入。请联系仓库管理员清理后重试");
  EXPECT_TRUE(workEmpty());
}

TEST_F(SharePush, FailuresInPlainWords) {
  Draft missingBase;
  missingBase.Ref = "release";
  auto noBranch = push(preview({{"rules/x.md", "x"}}), missingBase);
  ASSERT_FALSE(noBranch);
  EXPECT_EQ(noBranch.error().message(), "团队仓库里没有分支 release。请确认基础分支名后重试");

  Draft gone;
  gone.Repo = "git@host:srv/gone.git";
  auto missing = push(preview({{"rules/x.md", "x"}}), gone);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(HasPrefix(missing.error().message(), "git 操作失败: ")) << missing.error().message();
  EXPECT_TRUE(workEmpty());

  // No author known to git.
  put(root_ + "/gitconfig", "");
  testutil::ScopedEnv n("GIT_CONFIG_COUNT", "1"), k("GIT_CONFIG_KEY_0", "user.useConfigOnly"),
      v("GIT_CONFIG_VALUE_0", "true");
  auto anon = push(preview({{"rules/x.md", "x"}}));
  ASSERT_FALSE(anon);
  EXPECT_TRUE(HasPrefix(anon.error().message(), "请先在终端里配置 git 用户名与邮箱(git config --global user.name \"你的名字\""))
      << anon.error().message();

  teampack::source::GitRunner proxied;
  proxied.ProxyURL = [] { return std::string("http://127.0.0.1:9"); };
  Preview p = preview({{"rules/x.md", "x"}});
  auto viaProxy = Push(Context(), proxied, &p.View, p.Files, Draft{.Repo = "git@host:srv/team.git"}, root_ + "/work");
  ASSERT_FALSE(viaProxy);
  EXPECT_EQ(viaProxy.error().message(),
            "已配置上游代理,ssh 形式的仓库地址(git@主机:路径)不会经过代理。请改用 https:// 地址后重试");
}

TEST_F(SharePush, ChecksBeforeAnyGitCommand) {
  Preview ok = preview({{"skills/a/SKILL.md", "x"}});
  struct Case {
    Preview p;
    std::string err;
  };
  Preview blocked = ok;
  blocked.View.Blocked = {"no"};
  Preview badBranch = preview(ok.Files, "main");
  Preview extra = ok;
  extra.Files["skills/b/SKILL.md"] = "y";
  Preview lacking = ok;
  lacking.View.Files.push_back({"skills/c/SKILL.md", 1, {}, {}});
  Preview top = preview({{"README.md", "x"}});
  Preview docs = preview({{"docs/x.md", "x"}});
  Preview unsafe = preview({{"skills/a:b/x.md", "x"}});
  Preview empty = preview({});
  const Case cases[] = {
      {blocked, "预览里还有被阻断的项目,不能推送。请先按提示处理后重新预览"},
      {badBranch, "预览里的分支名不合法。请重新预览后再推送"},
      {extra, "文件 skills/b/SKILL.md 不在预览里。请重新预览后再推送"},
      {lacking, "预览与待推送文件不一致。请重新预览后再推送"},
      {top, "路径 \"README.md\" 不在允许的目录(skills / agents / rules)下"},
      {docs, "路径 \"docs/x.md\" 不在允许的目录(skills / agents / rules)下"},
      {unsafe, "路径 \"skills/a:b/x.md\" 含不安全的名称,已拒绝"},
      {empty, "没有要推送的文件。请先预览再推送"},
  };
  for (const auto& c : cases) {
    auto r = push(c.p);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
  EXPECT_EQ(Push(Context(), {}, nullptr, {}, {}, "").error().message(), "缺少预览结果。请先预览再推送");
  EXPECT_TRUE(looseRepoCheck(""));
  for (const char* repo : {"-uupload-pack=x", "git@host:a b", "https://u@github.com/a/b", "https:///x"}) {
    auto r = push(ok, Draft{.Repo = repo});
    ASSERT_FALSE(r) << repo;
    EXPECT_EQ(r.error().message(), "团队仓库地址不合法。请回到预览页改正后重试") << repo;
  }
  EXPECT_FALSE(fs::exists(root_ + "/work")) << "no temporary folder before the clone";
}

TEST(CompareURL, Forges) {
  const std::string branch = "deck/share/ann/20260101-000000";
  EXPECT_EQ(CompareURL("https://gitlab.com/team/pack.git", "main", branch),
            "https://gitlab.com/team/pack/-/compare/main...deck/share/ann/20260101-000000");
  EXPECT_EQ(CompareURL("https://github.com/team/pack.git", "main", branch),
            "https://github.com/team/pack/compare/main...deck/share/ann/20260101-000000?expand=1");
  EXPECT_EQ(CompareURL("git@GitHub.com:team/pack.git", "", branch),
            "https://github.com/team/pack/compare/main...deck/share/ann/20260101-000000?expand=1");
  EXPECT_EQ(CompareURL("https://gitee.com/team/pack", "rel+1", branch),
            "https://gitee.com/team/pack/compare/rel+1...deck/share/ann/20260101-000000?expand=1");
  for (const char* repo : {"https://git.example.com/team/pack.git", "https://github.com:8443/team/pack",
                           "https://github.com/team/sub/pack", "http://github.com/team/pack",
                           "https://github.com/team/pack?x=1", "https://github.com/../pack", "git@host:srv/team.git"}) {
    EXPECT_EQ(CompareURL(repo, "main", branch), "") << repo;
  }
  EXPECT_EQ(CompareURL("https://github.com/team/pack", "a..b", branch), "");
  EXPECT_TRUE(AllowedHost("GitCode.com"));
  EXPECT_FALSE(AllowedHost("github.com.evil"));
}

TEST(Classify, Messages) {
  const Error base("x");
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"git push: fatal: Authentication failed", "请先在终端完成 git 登录(或配置 SSH key),再重试"},
      {"git clone: terminal prompts disabled", "请先在终端完成 git 登录(或配置 SSH key),再重试"},
      {"git clone: warning: Remote branch dev not found in upstream origin", "团队仓库里没有分支 dev。请确认基础分支名后重试"},
      {"git push: boom", "git 操作失败: git push: boom。请检查网络、仓库地址与权限后重试"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(Context(), Error(c.text), "dev").message(), c.want);
  EXPECT_TRUE(classify(Context(), teampack::source::ErrGitNotFound(), "dev") == teampack::source::ErrGitNotFound());
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(classify(Context(stop.get_token()), Error("any"), "dev").message(), "操作超时或已取消。请检查网络后重试");
}

TEST(CommitMessage, Rules) {
  EXPECT_EQ(commitMessage("", 3), "分享 3 个文件到团队资料包");
  EXPECT_EQ(commitMessage(" \n\t ", 2), "分享 2 个文件到团队资料包");
  EXPECT_EQ(commitMessage("a\r\nb", 1), "a b");
  EXPECT_EQ(RuneCount(commitMessage(std::string(300, 'x'), 1)), 200u);
  std::string cjk;
  for (int i = 0; i < 250; ++i) cjk += "字";
  EXPECT_EQ(RuneCount(commitMessage(cjk, 1)), 200u);
}

}  // namespace
}  // namespace deck::shareback
