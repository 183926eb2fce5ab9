#include "cistatus/cistatus.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"

namespace deck::cistatus {
namespace {

TEST(ParseGitHubRemote, FormsOfTheGitHubHost) {
  struct Case {
    std::string remote;
    bool ok;
    std::string owner, name;
  } cases[] = {
      {"https://github.com/o/r.git", true, "o", "r"},
      {"  https://user:tok@GitHub.com/Owner/Repo/  ", true, "Owner", "Repo"},
      {"http://github.com/o/r", true, "o", "r"},
      {"git@github.com:o/r.git", true, "o", "r"},
      {"ssh://git@github.com/o/r", true, "o", "r"},
      {"SSH://git@GITHUB.COM/o/r.git/", true, "o", "r"},
      {"https://github.com/o/r.x", true, "o", "r.x"},
      {"https://github.com:443/o/r", false, "", ""},
      {"https://github.com/o/r/extra", false, "", ""},
      {"https://gitlab.com/o/r", false, "", ""},
      {"https://github.com.evil.example/o/r", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto p = ParseGitHubRemote(c.remote);
    EXPECT_EQ(p.OK, c.ok) << c.remote;
    EXPECT_EQ(p.Owner, c.owner) << c.remote;
    EXPECT_EQ(p.Name, c.name) << c.remote;
  }
}

class FakeOrigin : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Ops();
    Ops().ReadOrigin = [this](const Context&, const std::string& dir) -> Result<std::string> {
      ++reads[dir];
      auto it = remotes.find(dir);
      if (it == remotes.end()) return Fail(Error("no origin"));
      return it->second;
    };
  }
  void TearDown() override { Ops() = saved_; }
  std::map<std::string, std::string> remotes;
  std::map<std::string, int> reads;
  Operations saved_;
};

TEST_F(FakeOrigin, ResolveGivesOwnerNameOrTheReason) {
  remotes = {{"/p/ok", "git@github.com:o/r.git"},
             {"/p/port", "https://github.com:8443/o/r"},
             {"/p/path", "https://github.com/o/r/tree"},
             {"/p/other", "https://gitlab.com/o/r"},
             {"/p/lookalike", "https://github.com.evil.example/o/r"},
             {"/p/empty", ""}};
  Discoverer d(std::chrono::minutes(10));
  struct Case {
    std::string folder, dir, reason;
    bool supported;
  } cases[] = {
      {" /p/ok/ ", "/p/ok", "", true},
      {"/p/port", "/p/port", "不支持这种远端地址格式", false},
      {"/p/path", "/p/path", "不支持这种远端地址格式", false},
      {"/p/other", "/p/other", "远端不是 GitHub 仓库", false},
      {"/p/lookalike", "/p/lookalike", "远端不是 GitHub 仓库", false},
      {"/p/empty", "/p/empty", "这个目录看不到 git 远端 origin", false},
      {"/p/none", "/p/none", "这个目录看不到 git 远端 origin", false},
      {"   ", ".", "没有项目目录", false},
  };
  for (const auto& c : cases) {
    RepoRef r = d.Resolve(Context(), c.folder);
    EXPECT_EQ(r.Dir, c.dir) << c.folder;
    EXPECT_EQ(r.Supported, c.supported) << c.folder;
    EXPECT_EQ(r.UnsupportedReason, c.reason) << c.folder;
  }
  EXPECT_EQ(d.Resolve(Context(), "/p/ok").Slug(), "o/r");
  EXPECT_EQ(reads["/p/ok"], 1);
}

TEST_F(FakeOrigin, FailuresAreCachedUntilForgottenOrExpired) {
  Time now = Time::FromUnix(1700000000);
  Discoverer d(std::chrono::minutes(10), [&] { return now; });
  EXPECT_FALSE(d.Resolve(Context(), "/p/a").Supported);
  remotes["/p/a"] = "https://github.com/o/a";
  now += std::chrono::minutes(9);
  EXPECT_FALSE(d.Resolve(Context(), "/p/a/.").Supported);
  EXPECT_EQ(reads["/p/a"], 1);
  d.Forget("/p/a/");
  EXPECT_TRUE(d.Resolve(Context(), "/p/a").Supported);
  remotes.erase("/p/a");
  now += std::chrono::minutes(10);
  EXPECT_FALSE(d.Resolve(Context(), "/p/a").Supported);
  EXPECT_EQ(reads["/p/a"], 3);
}

TEST(Config, LoadFillsDefaultsAndRepairsTheInterval) {
  testutil::TempDir dir;
  auto none = Load(dir.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Enabled);
  EXPECT_EQ(none->IntervalMin, 3);
  struct Case {
    std::string text;
    bool enabled;
    int interval;
    std::map<std::string, bool> repos;
  } cases[] = {
      {R"({"enabled":true})", true, 3, {}},
      {R"({"intervalMin":0,"repoEnabled":null})", false, 3, {}},
      {R"({"intervalMin":10,"repoEnabled":{"o/r":false}})", false, 10, {{"o/r", false}}},
      {"null", false, 3, {}},
  };
  for (const auto& c : cases) {
    std::ofstream(JoinPath(dir.path(), "cistatus.json")) << c.text;
    auto cfg = Load(dir.path());
    ASSERT_TRUE(cfg) << c.text;
    EXPECT_EQ(cfg->Enabled, c.enabled) << c.text;
    EXPECT_EQ(cfg->IntervalMin, c.interval) << c.text;
    EXPECT_EQ(cfg->RepoEnabled, c.repos) << c.text;
    EXPECT_EQ(cfg->RepoEnabledOrDefault("o/r"), !c.repos.contains("o/r")) << c.text;
    EXPECT_TRUE(cfg->RepoEnabledOrDefault("x/y"));
  }
  for (std::string bad : {"{", R"({"enabled":"yes"})", "[]"}) {
    std::ofstream(JoinPath(dir.path(), "cistatus.json")) << bad;
    EXPECT_FALSE(Load(dir.path())) << bad;
  }
}

TEST(Config, SaveWritesSortedKeysPrivatelyWithoutFinalNewline) {
  testutil::TempDir dir;
  Config c;
  c.Enabled = true;
  c.IntervalMin = 5;
  c.RepoEnabled = {{"z/z", true}, {"a/b", false}};
  ASSERT_TRUE(Save(dir.path(), c));
  std::string path = JoinPath(dir.path(), "cistatus.json");
  EXPECT_EQ(*ReadFile(path),
            "{\n  \"enabled\": true,\n  \"intervalMin\": 5,\n  \"repoEnabled\": {\n    \"a/b\": false,\n    \"z/z\": "
            "true\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = Load(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->RepoEnabled, c.RepoEnabled);
}

TEST(Overview, JSONOmitsAbsentFieldsAndNeverListsNull) {
  Overview o;
  EXPECT_EQ(ToJSON(o).dump(),
            R"({"cliInstalled":false,"cliLoggedIn":false,"enabled":false,"intervalMin":3,"repos":[]})");
  RepoStatus s;
  s.Dir = "/p";
  s.LastCheckedAt = Time::FromUnix(1700000000, 500000000);
  auto j = ToJSON(s);
  EXPECT_FALSE(j.contains("lastRun"));
  EXPECT_FALSE(j.contains("lastError"));
  EXPECT_FALSE(j.contains("unsupportedReason"));
  EXPECT_FALSE(j.contains("nextCheckAt"));
  EXPECT_EQ(j["lastCheckedAt"], "2023-11-14T22:13:20.5Z");
}

// A stub gh: answers from files in its folder, records its arguments.
class StubGH : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Ops();
    gh_ = JoinPath(dir_.path(), "gh");
    std::ofstream(gh_) << "#!/bin/sh\n"
                          "d=$(dirname \"$0\")\n"
                          "echo \"$@\" >>\"$d/args\"\n"
                          "[ -f \"$d/stderr\" ] && cat \"$d/stderr\" >&2\n"
                          "[ -f \"$d/stdout\" ] && cat \"$d/stdout\"\n"
                          "exit $(cat \"$d/code\" 2>/dev/null || echo 0)\n";
    ::chmod(gh_.c_str(), 0755);
    Ops().LocateGH = [this]() -> Result<std::string> { return gh_; };
  }
  void TearDown() override { Ops() = saved_; }
  void put(const std::string& name, const std::string& text) { std::ofstream(JoinPath(dir_.path(), name)) << text; }
  testutil::TempDir dir_;
  std::string gh_;
  Operations saved_;
};

TEST_F(StubGH, ListsRunsWithTheAskedArguments) {
  put("stdout", R"([{"databaseId":42,"name":"CI","status":"completed","conclusion":"failure",
                     "url":"https://github.com/o/r/actions/runs/42","createdAt":"2026-01-02T03:04:05Z","headBranch":"main"},
                    {"databaseId":41,"name":"CI","status":"in_progress","conclusion":"","url":"u","createdAt":"2026-01-02T03:00:00Z","headBranch":"dev"}])");
  auto runs = Ops().ListRuns(Context(), "o/r", 0);
  ASSERT_TRUE(runs) << runs.error().message();
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].ID, 42);
  EXPECT_TRUE((*runs)[0].Failed());
  EXPECT_FALSE((*runs)[1].Failed());
  EXPECT_EQ((*runs)[0].CreatedAt, Time::FromUnix(1767323045));
  EXPECT_EQ(*ReadFile(JoinPath(dir_.path(), "args")),
            "run list --repo o/r --json databaseId,name,status,conclusion,url,createdAt,headBranch --limit 10\n");
}

TEST_F(StubGH, OutsideNamesAreMadeValidAndCutOnCharacters) {
  std::string longBranch;
  for (int i = 0; i < 250; ++i) longBranch += "分";
  put("stdout", "[{\"databaseId\":1,\"name\":\"bad\xff\xfe name\",\"status\":\"completed\",\"conclusion\":\"failure\","
                "\"headBranch\":\"" + longBranch + "\"}]");
  auto runs = Ops().ListRuns(Context(), "o/r", 10);
  ASSERT_TRUE(runs) << runs.error().message();
  EXPECT_TRUE(ValidUTF8((*runs)[0].Name));
  EXPECT_EQ(RuneCount((*runs)[0].HeadBranch), kNameRunes + 1);
  EXPECT_TRUE(ValidUTF8((*runs)[0].HeadBranch));
  EXPECT_TRUE(HasSuffix((*runs)[0].HeadBranch, "分…"));
}

TEST_F(StubGH, FailuresNameTheRepositoryAndKeepSomeOfTheToolsWords) {
  std::string err(299, 'x');
  err += "错误";  // the cut falls inside this character
  put("stderr", err);
  put("code", "4");
  auto runs = Ops().ListRuns(Context(), "o/r", 10);
  ASSERT_FALSE(runs);
  EXPECT_EQ(runs.error().message(), "gh run list o/r: exit status 4: " + std::string(299, 'x') + "…");

  put("code", "0");
  std::remove(JoinPath(dir_.path(), "stderr").c_str());
  put("stdout", "not json");
  runs = Ops().ListRuns(Context(), "o/r", 10);
  ASSERT_FALSE(runs);
  EXPECT_TRUE(HasPrefix(runs.error().message(), "解析 CI 运行列表失败:")) << runs.error().message();

  Ops().LocateGH = []() -> Result<std::string> { return Fail(Error("not found")); };
  runs = Ops().ListRuns(Context(), "o/r", 10);
  ASSERT_FALSE(runs);
  EXPECT_EQ(runs.error().message(), "gh run list o/r: not found");
  EXPECT_FALSE(CLIInstalled());
  EXPECT_FALSE(CLILoggedIn(Context()));
}

TEST_F(StubGH, SignInIsTheExitStatusOfAuthStatus) {
  EXPECT_TRUE(CLIInstalled());
  EXPECT_TRUE(CLILoggedIn(Context()));
  EXPECT_EQ(*ReadFile(JoinPath(dir_.path(), "args")), "auth status --hostname github.com\n");
  put("code", "1");
  EXPECT_FALSE(CLILoggedIn(Context()));
}

TEST_F(StubGH, AHungToolEndsWithTheCallersDeadline) {
  std::ofstream(gh_) << "#!/bin/sh\nexec sleep 30\n";
  std::stop_source stop;
  auto started = std::chrono::steady_clock::now();
  auto runs = Ops().ListRuns(Context(stop.get_token()).WithTimeout(std::chrono::milliseconds(200)), "o/r", 10);
  ASSERT_FALSE(runs);
  EXPECT_TRUE(runs.error().Is(ErrContextDeadlineExceeded())) << runs.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace deck::cistatus
