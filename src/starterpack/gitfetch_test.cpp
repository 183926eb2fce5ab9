#include "starterpack/gitfetch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "platform/process/process.h"

namespace deck::starterpack {
namespace {

void put(const std::string& path, const std::string& text) {
  (void)MkdirAll(ParentDir(path), 0755);
  std::ofstream(path, std::ios::binary) << text;
}

bool git(const std::string& dir, std::vector<std::string> args) {
  platform::process::Command c;
  c.path = "git";
  c.args = {"-c", "user.name=t", "-c", "user.email=t@localhost", "-c", "init.defaultBranch=main"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.dir = dir;
  auto out = platform::process::Run(c);
  return out && out->exit_code == 0;
}

// A bare repository on disk, made from a work tree the test fills.
struct Repo {
  testutil::TempDir tmp{"deck-pack-git"};
  std::string work() const { return tmp.path() + "/work"; }
  std::string url() const { return "file://" + tmp.path() + "/srv.git"; }
  std::string scratch() const { return tmp.path() + "/scratch"; }
  bool publish() {
    return git(work(), {"init", "-q"}) && git(work(), {"add", "-A"}) && git(work(), {"commit", "-qm", "fixture"}) &&
           git(tmp.path(), {"clone", "-q", "--bare", work(), tmp.path() + "/srv.git"}) &&
           git(tmp.path() + "/srv.git", {"config", "uploadpack.allowFilter", "true"});
  }
  GitFetcher fetcher() const {
    GitFetcher f;
    f.AllowRepo = [u = url()](const std::string& r) { return r == u; };
    return f;
  }
};

struct scratchTmp {
  testutil::ScopedEnv env;
  explicit scratchTmp(const std::string& dir) : env("TMPDIR", dir) { (void)MkdirAll(dir, 0700); }
};

TEST(GitFetcher, SparseFoldersIntoMemory) {
  Repo r;
  put(r.work() + "/skills/docx/SKILL.md", "docx");
  put(r.work() + "/skills/docx/scripts/a.py", "a");
  put(r.work() + "/skills/pdf/SKILL.md", "pdf");
  put(r.work() + "/other/big.bin", "not asked for");
  ::symlink("SKILL.md", (r.work() + "/skills/docx/link.md").c_str());
  ASSERT_TRUE(r.publish());
  scratchTmp t(r.scratch());
  auto got = r.fetcher().Fetch(Context(), r.url(), {"skills\\docx", "skills/none"});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at("skills\\docx"), (FileMap{{"SKILL.md", "docx"}, {"scripts/a.py", "a"}}));
  EXPECT_TRUE(got->at("skills/none").empty());
  EXPECT_TRUE(ListDir(r.scratch())->empty()) << "the clone is removed";
}

TEST(GitFetcher, APinnedCommit) {
  Repo r;
  put(r.work() + "/skills/pdf/SKILL.md", "first");
  ASSERT_TRUE(r.publish());
  platform::process::Command rev;
  rev.path = "git";
  rev.args = {"rev-parse", "HEAD"};
  rev.dir = r.work();
  auto first = platform::process::Run(rev);
  ASSERT_TRUE(first && first->exit_code == 0);
  const std::string commit(TrimSpace(first->stdout_data));
  // A newer commit on the branch head; the pinned fetch still gets the first.
  put(r.work() + "/skills/pdf/SKILL.md", "second");
  ASSERT_TRUE(git(r.work(), {"commit", "-qam", "newer"}));
  ASSERT_TRUE(git(r.work(), {"push", "-q", r.tmp.path() + "/srv.git", "HEAD:main"}));
  ASSERT_TRUE(git(r.tmp.path() + "/srv.git", {"config", "uploadpack.allowAnySHA1InWant", "true"}));
  scratchTmp t(r.scratch());
  auto pinned = r.fetcher().FetchAt(Context(), r.url(), commit, {"skills/pdf"});
  ASSERT_TRUE(pinned) << pinned.error().message();
  EXPECT_EQ(pinned->at("skills/pdf").at("SKILL.md"), "first");
  auto head = r.fetcher().Fetch(Context(), r.url(), {"skills/pdf"});
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->at("skills/pdf").at("SKILL.md"), "second");
}

TEST(GitFetcher, LimitsAtTheBoundaryAndOnePast) {
  Repo r;
  for (int i = 0; i < 300; ++i) put(r.work() + "/ok300/f" + std::to_string(i), "x");
  for (int i = 0; i < 301; ++i) put(r.work() + "/no301/f" + std::to_string(i), "x");
  put(r.work() + "/big/exact", std::string(size_t{8} << 20, 'a'));
  put(r.work() + "/big2/over", std::string((size_t{8} << 20) + 1, 'a'));
  for (const char* d : {"ten1", "ten2"}) {
    put(r.work() + "/" + d + "/a", std::string(size_t{5} << 20, 'a'));
    put(r.work() + "/" + d + "/b", std::string(size_t{5} << 20, 'b'));
  }
  put(r.work() + "/one/x", "y");
  ASSERT_TRUE(r.publish());
  scratchTmp t(r.scratch());
  const GitFetcher f = r.fetcher();
  EXPECT_TRUE(f.Fetch(Context(), r.url(), {"ok300"}));
  EXPECT_EQ(f.Fetch(Context(), r.url(), {"no301"}).error().message(), "no301: too many files");
  EXPECT_TRUE(f.Fetch(Context(), r.url(), {"big"}));
  EXPECT_EQ(f.Fetch(Context(), r.url(), {"big2"}).error().message(), "big2: file over is too large");
  EXPECT_TRUE(f.Fetch(Context(), r.url(), {"ten1", "ten2"}));
  EXPECT_EQ(f.Fetch(Context(), r.url(), {"ten1", "ten2", "one"}).error().message(), "one: download is too large");
  EXPECT_TRUE(ListDir(r.scratch())->empty());
}

TEST(GitFetcher, RefusalsBeforeGitRuns) {
  GitFetcher f;
  int looked = 0;
  f.FindGit = [&]() -> Result<std::string> {
    ++looked;
    return std::string("/nonexistent/git");
  };
  EXPECT_EQ(f.FetchAt(Context(), "https://github.com/anthropics/skills", "ABCDEF1", {"s"}).error().message(),
            "pinned ref is not a commit id");
  EXPECT_EQ(f.FetchAt(Context(), "https://github.com/anthropics/skills", "abcdef", {"s"}).error().message(),
            "pinned ref is not a commit id");
  EXPECT_EQ(f.Fetch(Context(), "http://github.com/anthropics/skills", {"s"}).error().message(),
            "repository is not on the official-source list");
  EXPECT_EQ(f.Fetch(Context(), "https://github.com/Anthropics/skills", {"s"}).error().message(),
            "repository is not on the official-source list");
  EXPECT_TRUE(f.allowed("https://github.com/anthropics/skills//"));
  EXPECT_EQ(f.Fetch(Context(), "https://github.com/anthropics/skills", {"a", "../x"}).error().message(),
            "unsafe subdirectory \"../x\"");
  EXPECT_EQ(looked, 0);
  GitFetcher none;
  none.FindGit = []() -> Result<std::string> { return Fail(Error("no")); };
  EXPECT_EQ(none.Fetch(Context(), "https://github.com/anthropics/skills", {"s"}).error().message(),
            "没有检测到 git（请先在「开始」页安装 Git）/ git was not found");
}

TEST(SanitizeSubdir, Cases) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  };
  const Case cases[] = {{"skills/docx", "skills/docx"}, {"skills\\docx", "skills/docx"}, {"a//b/./c/", "a/b/c"},
                        {"a/../b", "b"},                {"..", ""},                      {"a/../../x", ""},
                        {"/etc", ""},                   {"-x", ""},                      {"c:/x", ""},
                        {"", ""},                       {".", ""}};
  for (const auto& c : cases) {
    auto got = sanitizeSubdir(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), "unsafe subdirectory \"" + c.in + "\"") << c.in;
    } else {
      EXPECT_EQ(got.value_or("<refused>"), c.want) << c.in;
    }
  }
}

TEST(ProxyEnv, NumberedAfterTheInheritedCount) {
  {
    testutil::ScopedEnv n("GIT_CONFIG_COUNT", "2");
    EXPECT_EQ(proxyEnv(" http://p:1 "),
              (std::vector<std::string>{"GIT_CONFIG_COUNT=4", "GIT_CONFIG_KEY_2=http.proxy", "GIT_CONFIG_VALUE_2=http://p:1",
                                        "GIT_CONFIG_KEY_3=https.proxy", "GIT_CONFIG_VALUE_3=http://p:1"}));
  }
  testutil::ScopedEnv n("GIT_CONFIG_COUNT", "abc");
  EXPECT_EQ(proxyEnv("http://p:1")[1], "GIT_CONFIG_KEY_0=http.proxy");
  EXPECT_TRUE(proxyEnv("  ").empty());
}

TEST(GitFetcher, FailureCarriesGitsOutputCut) {
  testutil::TempDir tmp;
  const std::string fake = tmp.path() + "/git";
  put(fake, "#!/bin/sh\nprintf '%0400d' 0\nexit 3\n");
  ::chmod(fake.c_str(), 0755);
  scratchTmp t(tmp.path() + "/scratch");
  GitFetcher f;
  f.AllowRepo = [](const std::string&) { return true; };
  f.FindGit = [&]() -> Result<std::string> { return fake; };
  auto got = f.Fetch(Context(), "file:///nowhere", {"s"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "git clone: " + std::string(300, '0') + "\u2026: exit status 3");
  EXPECT_TRUE(ListDir(tmp.path() + "/scratch")->empty());
}

TEST(GitFetcher, CancelKillsGit) {
  testutil::TempDir tmp;
  const std::string fake = tmp.path() + "/git";
  const std::string pidfile = tmp.path() + "/pid";
  put(fake, "#!/bin/sh\necho $$ > " + pidfile + "\nexec sleep 300\n");
  ::chmod(fake.c_str(), 0755);
  scratchTmp t(tmp.path() + "/scratch");
  GitFetcher f;
  f.AllowRepo = [](const std::string&) { return true; };
  f.FindGit = [&]() -> Result<std::string> { return fake; };
  std::stop_source stop;
  std::thread canceller([&] {
    testutil::PollUntil([&] { return Exists(pidfile) && !ReadFile(pidfile).value_or("").empty(); });
    stop.request_stop();
  });
  auto got = f.Fetch(Context(stop.get_token()), "file:///nowhere", {"s"});
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrContextCanceled())) << got.error().message();
  const int pid = std::stoi(ReadFile(pidfile).value_or("0"));
  EXPECT_TRUE(testutil::PollUntil([&] { return testutil::GoneOrZombie(pid); }));
}

}  // namespace
}  // namespace deck::starterpack
