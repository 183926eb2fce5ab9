#include "recallo/memsync/projects.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "atomicfile/atomicfile.h"
#include "base/testcli.h"
#include "base/testutil.h"
#include "recallo/memsync/discovery.h"

namespace deck::recallo::memsync {
namespace {

using testutil::TempDir;

TEST(NormalizePath, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"   ", ""},
      {"C:\\Work\\Proj\\", "c:/work/proj"},
      {"c:/work/proj", "c:/work/proj"},
      {"/mnt/c/Work/Proj", "c:/work/proj"},
      {"/mnt/C/Work/Proj/", "c:/work/proj"},
      {"/mnt/c", "c:/"},
      {"/mnt/cd/x", "/mnt/cd/x"},
      {"D:", "d:/"},
      {"D:\\", "d:/"},
      {"\\\\Server\\Share\\\\Dir\\", "//Server/Share/Dir"},
      {"//host//a///b", "//host/a/b"},
      {"/", "/"},
      {"///", "/"},
      {"/home/Ann/Src//App/", "/home/Ann/Src/App"},
      {"  /srv/app  ", "/srv/app"},
      {"relative\\dir", "relative/dir"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizePath(in), want) << "input: " << in;
}

TEST(IsRootKey, Cases) {
  EXPECT_TRUE(isRootKey("/"));
  EXPECT_TRUE(isRootKey("c:/"));
  EXPECT_FALSE(isRootKey("C:/"));
  EXPECT_FALSE(isRootKey("c:/x"));
  EXPECT_FALSE(isRootKey("//"));
}

TEST(ExcludedByPrefix, Cases) {
  struct Case {
    ProjectKey project;
    std::vector<std::string> prefixes;
    bool want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"c:/"}, false},
      {"c:/work", {"c:/work/"}, true},
      {"c:/work/app", {"c:/work/"}, true},
      {"c:/workshop", {"c:/work/"}, false},
      {"c:/work", {"c:/work"}, true},
      {"c:/work/app", {"c:/work"}, true},
      {"c:/workshop", {"c:/work"}, true},
      {"c:/work/app2", {"C:\\Work\\App"}, true},
      {"c:/work/app", {"C:\\Work\\"}, true},
      {"/home/a/src", {"", "   ", "/home/b/"}, false},
      {"/home/a/src", {"/home/b/", "/home/a/"}, true},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(ExcludedByPrefix(tc.project, tc.prefixes), tc.want)
        << (tc.project ? *tc.project : "<none>") << " / " << (tc.prefixes.empty() ? "" : tc.prefixes.back());
  }
}

TEST(UnderDir, Cases) {
  EXPECT_TRUE(UnderDir("C:\\Work\\App\\src", "c:/work/app/"));
  EXPECT_TRUE(UnderDir("/a/b", "/a/b"));
  EXPECT_FALSE(UnderDir("/a/bc", "/a/b"));
  EXPECT_FALSE(UnderDir("", "/a"));
  EXPECT_FALSE(UnderDir("/a", ""));
  EXPECT_TRUE(UnderDir("/a/b", "/"));
}

// Runs git in dir; false when it fails.
bool Git(const std::string& dir, const std::string& args) {
  const std::string cmd = "cd " + testutil::ShellQuote(dir) + " && git -c user.email=t@t -c user.name=t " +
                          args + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(ProjectResolver, RepositoryWorktreeSubfolderHomeAndRoot) {
  TempDir tmp;
  const std::string home = tmp.path() + "/home";
  const std::string repo = home + "/src/App";
  const std::string tree = tmp.path() + "/trees/feature";
  ASSERT_TRUE(MkdirAll(repo + "/sub/deeper"));
  ASSERT_TRUE(Git(repo, "init -q -b main"));
  ASSERT_TRUE(Git(repo, "commit -q --allow-empty -m first"));
  ASSERT_TRUE(Git(repo, "worktree add -q " + testutil::ShellQuote(tree)));
  ASSERT_TRUE(MkdirAll(tree + "/pkg"));
  ASSERT_TRUE(MkdirAll(home + "/plain/dir"));

  ProjectResolver r;
  r.Home = [home] { return Result<std::string>(home); };
  const std::string main = *ResolveLinks(repo);
  EXPECT_EQ(r.Key(repo), main);
  EXPECT_EQ(r.Key(repo + "/sub/deeper"), main);
  EXPECT_EQ(r.Key("  " + tree + "/pkg  "), main);
  EXPECT_EQ(r.Key(tree), main);
  // No repository: the folder itself; the home folder and the root are no project.
  EXPECT_EQ(r.Key(home + "/plain/dir/"), home + "/plain/dir");
  EXPECT_EQ(r.Key(home), std::nullopt);
  EXPECT_EQ(r.Key(home + "/"), std::nullopt);
  EXPECT_EQ(r.Key("/"), std::nullopt);
  EXPECT_EQ(r.Key("   "), std::nullopt);
}

TEST(ProjectResolver, GitAnswersAndFailures) {
  struct Case {
    Result<std::string> answer;
    std::string dir;
    ProjectKey want;
  };
  const std::vector<Case> cases = {
      {std::string("C:\\Src\\App\\.git"), "c:/src/app/wt/x", "c:/src/app"},
      {std::string("/srv/repo.git"), "/srv/work", "/srv/work"},  // bare: the folder stays
      {std::string("/.git"), "/x", std::nullopt},                 // the root is no project
      {std::string("d:/.git"), "d:/x", std::nullopt},
      {Result<std::string>(Fail(Error("git: not found"))), "/srv/Work/", "/srv/Work"},
      {std::string(""), "/srv/empty", "/srv/empty"},
  };
  for (const auto& tc : cases) {
    ProjectResolver r;
    r.Home = [] { return Result<std::string>("/home/nobody"); };
    std::string asked;
    r.GitCommonDir = [&](const Context&, std::string_view dir) {
      asked = std::string(dir);
      return tc.answer;
    };
    EXPECT_EQ(r.Key(tc.dir), tc.want) << tc.dir;
    EXPECT_EQ(asked, tc.dir) << "git is asked about the folder as written";
  }
}

TEST(ProjectResolver, CachesAnswersButNotOnesCutShort) {
  ProjectResolver r;
  r.Home = [] { return Result<std::string>("/home/nobody"); };
  int calls = 0;
  r.GitCommonDir = [&](const Context&, std::string_view) {
    ++calls;
    return Result<std::string>("/srv/main/.git");
  };
  EXPECT_EQ(r.Key("/srv/a"), "/srv/main");
  EXPECT_EQ(r.Key(" /srv/a "), "/srv/main");
  EXPECT_EQ(calls, 1);

  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(r.KeyCtx(Context(stop.get_token()), "/srv/b"), "/srv/main");
  EXPECT_EQ(r.Key("/srv/b"), "/srv/main");
  EXPECT_EQ(calls, 3) << "the cancelled answer was not kept";

  // Past 4,095 entries the cache starts again.
  for (int i = 0; i < 5000; ++i) r.Key("/srv/x" + std::to_string(i));
  EXPECT_LE(r.cachedForTest(), kResolverCacheLimit);
  EXPECT_GE(r.cachedForTest(), 1u);
}

TEST(RunGitCommonDir, NoRepositoryFailsAndMissingFolderFails) {
  TempDir tmp;
  EXPECT_FALSE(runGitCommonDir(Context(), tmp.path(), std::chrono::seconds(10)));
  EXPECT_FALSE(runGitCommonDir(Context(), tmp.path() + "/none", std::chrono::seconds(10)));
  ASSERT_TRUE(Git(tmp.path(), "init -q"));
  auto dir = runGitCommonDir(Context(), tmp.path(), std::chrono::seconds(10));
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, *ResolveLinks(tmp.path()) + "/.git");
}

void Touch(const std::string& path) {
  ASSERT_TRUE(MkdirAll(ParentDir(path)));
  ASSERT_TRUE(atomicfile::WriteFile(path, "{}\n", 0644));
}

TEST(Discovery, GeminiChatsWithTheirProjects) {
  TempDir tmp;
  const std::string g = tmp.path();
  ASSERT_TRUE(atomicfile::WriteFile(
      g + "/projects.json",
      R"({"projects":{"/z/later":"alpha","/a/first":"alpha","/b/beta":"beta","/c/blank":""}})", 0644));
  Touch(g + "/tmp/alpha/chats/session-1.jsonl");
  Touch(g + "/tmp/alpha/chats/session-2.json");
  Touch(g + "/tmp/alpha/chats/other.jsonl");
  ASSERT_TRUE(MkdirAll(g + "/tmp/alpha/chats/session-dir.jsonl"));
  Touch(g + "/tmp/gamma/chats/session-9.jsonl");
  Touch(g + "/tmp/beta/logs.json");
  auto files = GeminiFiles(g);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Tool, "gemini");
  EXPECT_EQ(files[0].SessionID, "session-1");
  EXPECT_EQ(files[0].Cwd, "/a/first");
  EXPECT_EQ(files[0].Path, g + "/tmp/alpha/chats/session-1.jsonl");
  EXPECT_EQ(files[0].Size, 3);
  EXPECT_GT(files[0].ModTime, 0);
  EXPECT_EQ(files[1].SessionID, "session-9");
  EXPECT_EQ(files[1].Cwd, "") << "a project missing from projects.json has no folder";
  EXPECT_TRUE(GeminiFiles(g + "/none").empty());
}

TEST(Discovery, CodexRolloutsAtMostFiveDeep) {
  TempDir tmp;
  const std::string s = tmp.path() + "/sessions";
  Touch(s + "/rollout-top.jsonl");
  Touch(s + "/2025/01/02/rollout-a.jsonl");
  Touch(s + "/2025/01/02/rollout-a.json");
  Touch(s + "/a/b/c/d/rollout-five.jsonl");
  Touch(s + "/a/b/c/d/e/rollout-six.jsonl");
  Touch(s + "/2025/01/02/other.jsonl");
  auto files = CodexFiles(tmp.path());
  std::vector<std::string> ids;
  for (const auto& f : files) {
    ids.push_back(f.SessionID);
    EXPECT_EQ(f.Tool, "codex");
    EXPECT_EQ(f.Cwd, "");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"rollout-a", "rollout-five", "rollout-top"}));
  EXPECT_TRUE(CodexFiles(tmp.path() + "/none").empty());
}

TEST(Discovery, DefaultExtraFilesFollowTheSourcesAndCodexHome) {
  TempDir tmp;
  const std::string home = tmp.path() + "/home";
  Touch(home + "/.gemini/tmp/p/chats/session-g.jsonl");
  Touch(home + "/.codex/sessions/rollout-default.jsonl");
  Touch(tmp.path() + "/codexhome/sessions/rollout-moved.jsonl");
  auto restore = SetEnvLookupForTest(EnvFromMap({{"HOME", home}}));
  EXPECT_TRUE(DefaultExtraFiles({}).empty());
  auto both = DefaultExtraFiles({true, true});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].SessionID, "session-g");
  EXPECT_EQ(both[1].SessionID, "rollout-default");
  auto moved = SetEnvLookupForTest(EnvFromMap({{"HOME", home}, {"CODEX_HOME", tmp.path() + "/codexhome"}}));
  auto codex = DefaultExtraFiles({false, true});
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_EQ(codex[0].SessionID, "rollout-moved");
}

}  // namespace
}  // namespace deck::recallo::memsync
