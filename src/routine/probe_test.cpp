#include "routine/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"

namespace deck::routine {
namespace {

namespace fs = std::filesystem;

class ProbeTest : public ::testing::Test {
 protected:
  // git with no user or system configuration, an identity and a fixed branch name.
  std::string git(const std::string& dir, const std::string& args) {
    std::string cmd = "cd '" + dir + "' && HOME='" + dir_.path() + "' GIT_CONFIG_NOSYSTEM=1 git -c user.name=t " +
                      "-c user.email=t@example.invalid -c init.defaultBranch=main " + args + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      EXPECT_EQ(::pclose(p), 0) << cmd;
    }
    return std::string(TrimSpace(out));
  }
  std::string repo(const std::string& name, const std::string& init_args = "") {
    std::string d = dir_.path() + "/" + name;
    fs::create_directories(d);
    git(d, "init -q " + init_args);
    return d;
  }
  void write(const std::string& path, const std::string& body) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << body;
  }
  void commit(const std::string& d, const std::string& file) {
    write(d + "/" + file, file);
    git(d, "add -A");
    git(d, "commit -q -m " + file);
  }

  testutil::TempDir dir_;
};

TEST_F(ProbeTest, LooseThenPackedRefs) {
  std::string d = repo("loose");
  commit(d, "a.txt");
  std::string head = git(d, "rev-parse HEAD");
  auto got = ReadGitHead(d);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Commit, head);
  EXPECT_EQ(got->Branch, "main");
  git(d, "pack-refs --all --prune");
  ASSERT_FALSE(fs::exists(d + "/.git/refs/heads/main"));
  got = ReadGitHead(d);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Commit, head);

  auto obs = DefaultProbe(Context(), EventTrigger{.Kind = "git_commit", .Path = d});
  ASSERT_TRUE(obs);
  EXPECT_EQ(obs->Sig, head);
  EXPECT_EQ(obs->Cwd, d);
  EXPECT_EQ(obs->Detail, "「loose」的 main 分支有新提交 " + head.substr(0, 7));
}

TEST_F(ProbeTest, PackedRefsSkipCommentsAndPeeledLines) {
  std::string d = dir_.path() + "/hand";
  std::string sha(40, 'a');
  write(d + "/.git/HEAD", "ref: refs/heads/dev\n");
  write(d + "/.git/packed-refs", "# pack-refs with: peeled fully-peeled sorted\n^" + std::string(40, 'b') +
                                     " refs/heads/dev\n" + sha + " refs/heads/dev\n");
  auto got = ReadGitHead(d);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Commit, sha);
  EXPECT_EQ(got->Branch, "dev");
}

TEST_F(ProbeTest, LinkedWorktreeUsesItsHeadAndTheCommonRefs) {
  std::string d = repo("main");
  commit(d, "a.txt");
  std::string first = git(d, "rev-parse HEAD");
  git(d, "branch side");
  commit(d, "b.txt");
  std::string wt = dir_.path() + "/wt";
  git(d, "worktree add -q " + wt + " side");
  ASSERT_TRUE(fs::is_regular_file(wt + "/.git"));
  auto got = ReadGitHead(wt);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Commit, first);
  EXPECT_EQ(got->Branch, "side");
  // A relative gitdir line is taken from the worktree folder.
  write(wt + "/.git", "gitdir: ../main/.git/worktrees/wt\n");
  got = ReadGitHead(wt);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Commit, first);
}

TEST_F(ProbeTest, UnbornBranchAndSha256) {
  std::string fresh = repo("fresh");
  auto unborn = ReadGitHead(fresh);
  ASSERT_FALSE(unborn);
  EXPECT_TRUE(unborn.error().Is(ErrNoCommit()));
  EXPECT_EQ(unborn.error().message(), "仓库还没有任何提交");
  auto probed = DefaultProbe(Context(), EventTrigger{.Kind = "git_commit", .Path = fresh});
  ASSERT_FALSE(probed);
  EXPECT_TRUE(probed.error().Is(ErrNoCommit()));

  std::string s = repo("sha256", "--object-format=sha256");
  commit(s, "a.txt");
  auto got = ReadGitHead(s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Commit.size(), 64u);
  EXPECT_EQ(got->Commit, git(s, "rev-parse HEAD"));
}

TEST_F(ProbeTest, HeadErrorsAndDetached) {
  std::string d = dir_.path() + "/plain";
  fs::create_directories(d);
  auto none = ReadGitHead(d);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoRepo()));
  EXPECT_EQ(none.error().message(), d + ":不是 git 仓库(找不到 .git)");
  EXPECT_EQ(ReadGitHead("  ").error().message(), "仓库目录为空");

  std::string h = dir_.path() + "/heads";
  struct Case {
    std::string head;
    std::string want;
  } cases[] = {
      {"ref: refs/heads/../../x", "无法识别的分支引用 \"refs/heads/../../x\""},
      {"ref: /etc/passwd", "无法识别的分支引用 \"/etc/passwd\""},
      {"ref: ", "无法识别的分支引用 \"\""},
      {"garbage", "无法识别的 HEAD 内容"},
  };
  for (const auto& c : cases) {
    write(h + "/.git/HEAD", c.head);
    auto r = ReadGitHead(h);
    ASSERT_FALSE(r) << c.head;
    EXPECT_EQ(r.error().message(), c.want);
  }
  std::string sha = "ABCDEF0123" + std::string(30, '9');
  write(h + "/.git/HEAD", sha + "\n");
  auto detached = ReadGitHead(h);
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->Commit, sha);
  EXPECT_EQ(detached->Branch, "");
  EXPECT_EQ(describeCommit(h, sha, ""), "「heads」有新提交 ABCDEF0");
  write(h + "/.git", "nonsense");
  fs::remove_all(h + "/.git");
  write(h + "/.git", "nonsense");
  EXPECT_EQ(ReadGitHead(h).error().message(), "无法识别的 .git 文件");
}

TEST_F(ProbeTest, GitFallbackWhenFilesCannotBeRead) {
  std::string d = dir_.path() + "/odd";
  write(d + "/.git/HEAD", "ref: refs/heads/main\n");
  write(d + "/.git/refs/heads/main", "ref: refs/heads/other\n");  // symbolic: passed over
  write(d + "/.git/HEAD", "weird");
  std::string sha(40, 'c');
  auto saved = gitRunner();
  std::vector<std::string> seen;
  gitRunner() = [&](const Context&, const std::string& dir, const std::vector<std::string>& args) -> Result<std::string> {
    seen = args;
    seen.insert(seen.begin(), dir);
    return sha;
  };
  auto obs = DefaultProbe(Context(), EventTrigger{.Kind = "git_commit", .Path = d});
  ASSERT_TRUE(obs);
  EXPECT_EQ(obs->Sig, sha);
  EXPECT_EQ(seen, (std::vector<std::string>{d, "rev-parse", "HEAD"}));
  gitRunner() = [](const Context&, const std::string&, const std::vector<std::string>&) -> Result<std::string> {
    return std::string("not a sha");
  };
  obs = DefaultProbe(Context(), EventTrigger{.Kind = "git_commit", .Path = d});
  ASSERT_FALSE(obs);
  EXPECT_EQ(obs.error().message(), "读取仓库 HEAD 失败:无法识别的 HEAD 内容");
  gitRunner() = saved;
  EXPECT_EQ(DefaultProbe(Context(), EventTrigger{.Kind = "ci_failed"}).error().message(),
            "事件 \"ci_failed\" 不需要轮询");
}

void touch(const std::string& path, int64_t sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

TEST_F(ProbeTest, FingerprintFollowsSizeTimeAndDepth) {
  std::string d = dir_.path() + "/tree";
  write(d + "/a/b/c.txt", "x");        // three elements: hashed
  write(d + "/a/b/c/deep.txt", "x");   // four elements: not walked
  write(d + "/node_modules/m.js", "x");
  write(d + "/top.txt", "x");
  auto base = Fingerprint(d);
  ASSERT_TRUE(base);
  EXPECT_TRUE(base->IsDir);
  EXPECT_EQ(base->Entries, 5);  // a, a/b, a/b/c.txt, a/b/c, top.txt
  EXPECT_TRUE(base->Sig.starts_with("d:5:"));
  auto sig = [&] { return Fingerprint(d)->Sig; };

  write(d + "/a/b/c/deep.txt", "longer");
  EXPECT_EQ(sig(), base->Sig);
  write(d + "/node_modules/m.js", "changed");
  EXPECT_EQ(sig(), base->Sig);
  write(d + "/a/b/c.txt", "size");
  std::string after_size = sig();
  EXPECT_NE(after_size, base->Sig);
  touch(d + "/top.txt", 1000000);
  std::string after_time = sig();
  EXPECT_NE(after_time, after_size);
  fs::remove_all(d + "/a/b/c");
  EXPECT_NE(sig(), after_time);

  std::string f = d + "/top.txt";
  auto file = Fingerprint(f);
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->IsDir);
  EXPECT_EQ(file->Sig, "f:1:1000000000000000");
  auto obs = DefaultProbe(Context(), EventTrigger{.Kind = "file_change", .Path = f});
  ASSERT_TRUE(obs);
  EXPECT_EQ(obs->Cwd, d);
  EXPECT_EQ(obs->Detail, "「top.txt」有文件变化");
  EXPECT_EQ(Fingerprint(d + "/missing").error().message(), "监视路径不存在:" + d + "/missing");
}

TEST_F(ProbeTest, FingerprintStopsAt2000Entries) {
  std::string d = dir_.path() + "/many";
  fs::create_directories(d);
  for (int i = 0; i < 2500; ++i) std::ofstream(d + "/f" + std::to_string(i));
  auto fp = Fingerprint(d);
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->Entries, 2000);
  EXPECT_TRUE(fp->Limited);
  EXPECT_TRUE(fp->Sig.starts_with("d:2000:"));
}

}  // namespace
}  // namespace deck::routine
