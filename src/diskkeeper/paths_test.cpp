#include "diskkeeper/paths.h"

#include <gtest/gtest.h>

#include <map>

#include "base/files.h"
#include "diskkeeper/testtree_test.h"
#include "diskkeeper/errors.h"

namespace deck::diskkeeper {
namespace {

Env testEnv(std::map<std::string, std::string> vars) { return testtree::testEnv("linux", std::move(vars)); }

TEST(ExpandPath, Cases) {
  struct Case {
    const char* tmpl;
    std::map<std::string, std::string> vars;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"~/.claude/projects", {}, "/home/ada/.claude/projects"},
      {"~", {}, "/home/ada"},
      {"  ~/.gemini/tmp  ", {}, "/home/ada/.gemini/tmp"},
      {"{deck}/logs", {}, "/home/ada/.config/kavra-deck/logs"},
      {"{config}/kavra-deck/rollback", {}, "/home/ada/.config/kavra-deck/rollback"},
      {"$CODEX_HOME/sessions", {{"CODEX_HOME", "/data/codex"}}, "/data/codex/sessions"},
      {"${CODEX_HOME}/sessions", {{"CODEX_HOME", "/data/codex"}}, "/data/codex/sessions"},
      {"%CODEX_HOME%/sessions", {{"CODEX_HOME", "/data/codex"}}, "/data/codex/sessions"},
      // Only the first entry of a list, and the value is trimmed.
      {"$GOPATH/pkg/mod", {{"GOPATH", " /go/one;/go/two "}}, "/go/one/pkg/mod"},
      {"$GOPATH/pkg/mod", {{"GOPATH", "/go/one:/go/two"}}, "/go/one/pkg/mod"},
      // Cleaned lexically.
      {"$X//a/./b/../c", {{"X", "/base/"}}, "/base/a/c"},
      // A value is inserted literally and never expanded again.
      {"$A/x", {{"A", "/p/$B"}, {"B", "oops"}}, "/p/$B/x"},
      {"$A/x", {{"A", "/p/%B%"}, {"B", "oops"}}, "/p/%B%/x"},
      {"$A/x", {{"A", "/p/{deck}"}}, "/p/{deck}/x"},
      // Failures: unset or blank variables, malformed names, relative results.
      {"$HF_HOME/hub", {}, std::nullopt},
      {"$HF_HOME/hub", {{"HF_HOME", "   "}}, std::nullopt},
      {"$/x", {}, std::nullopt},
      {"/a/$", {}, std::nullopt},
      {"%LOCALAPPDATA/x", {{"LOCALAPPDATA", "/l"}}, std::nullopt},
      {"%%/x", {}, std::nullopt},
      {"${X/y", {{"X", "/x"}}, std::nullopt},
      {"${}/y", {}, std::nullopt},
      {"$X/y", {{"X", ".cache"}}, std::nullopt},
      {"relative/path", {}, std::nullopt},
      {"", {}, std::nullopt},
      {"   ", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testEnv(c.vars).ExpandPath(c.tmpl), c.want) << c.tmpl;
  }
}

TEST(ExpandPath, BlankPlaceholdersAndHomeFail) {
  Env env = testEnv({});
  env.Data.clear();
  EXPECT_EQ(env.ExpandPath("{deck}/logs"), std::nullopt);
  EXPECT_EQ(env.ExpandPath("~/.cache/uv"), "/home/ada/.cache/uv");
  env.Home.clear();
  EXPECT_EQ(env.ExpandPath("~/.cache/uv"), std::nullopt);
  env.Config = " ";
  EXPECT_EQ(env.ExpandPath("{config}/x"), std::nullopt);
}

TEST(Lookup, WindowsFallsBackToTheHomeFolderOnlyThere) {
  Env env = testEnv({});
  EXPECT_EQ(env.lookup("LOCALAPPDATA"), "");
  env.System = "windows";
  EXPECT_EQ(env.lookup("localappdata"), "/home/ada/AppData/Local");
  EXPECT_EQ(env.lookup("APPDATA"), "/home/ada/AppData/Roaming");
  EXPECT_EQ(env.lookup("USERPROFILE"), "/home/ada");
  EXPECT_EQ(env.ExpandPath("%LOCALAPPDATA%/Ollama"), "/home/ada/AppData/Local/Ollama");
  // A leading separator is kept, not taken as an empty first entry.
  EXPECT_EQ(testEnv({{"P", ";/x"}}).lookup("P"), ";/x");
}

TEST(ForbiddenRoot, Cases) {
  Env env = testEnv({{"XDG_CACHE_HOME", "/home/ada/.cache"},
                     {"XDG_DATA_HOME", "/srv/data"},
                     {"TMPDIR", "/scratch/tmp"}});
  struct Case {
    const char* path;
    bool forbidden;
  };
  const Case cases[] = {
      {"/", true},
      {"/home/ada", true},
      {"/home/ada/", true},
      {"/home", true},
      {"/home/ada/.config", true},
      {"/home/ada/.config/kavra-deck", true},
      {"/home/ada/.cache", true},
      {"/srv/data", true},
      {"/scratch/tmp", true},
      {"/usr", true},
      {"/etc", true},
      {"/var", true},
      {"/opt", true},
      {"/boot", true},
      {"/srv", true},
      {"/tmp", true},
      {"/home/ada/.cache/uv", false},
      {"/home/ada/.npm/_cacache", false},
      {"/home/ada/.config/kavra-deck/logs", false},
      {"/usr/local/cache", false},
      {"/home/bob", false},
      {"/home/adam", false},
  };
  for (const auto& c : cases) EXPECT_EQ(env.forbiddenRoot(c.path), c.forbidden) << c.path;
}

TEST(Within, Cases) {
  struct Case {
    const char* parent;
    const char* child;
    bool in;
    bool inOrEqual;
  };
  const Case cases[] = {
      {"/a", "/a/b", true, true},
      {"/a/", "/a//b/", true, true},
      {"/a", "/a", false, true},
      {"/a/", "/a", false, true},
      {"/a", "/ab", false, false},
      {"/a", "/b/a", false, false},
      {"/a/b", "/a", false, false},
      {"/", "/a", true, true},
      {"/a", "/a/b/../../c", false, false},
      // Case matters on this system's file systems.
      {"/x/_cacache", "/x/_Cacache", false, false},
      {"/x/_cacache", "/x/_Cacache/y", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(within(c.parent, c.child), c.in) << c.parent << " " << c.child;
    EXPECT_EQ(withinOrEqual(c.parent, c.child), c.inOrEqual) << c.parent << " " << c.child;
  }
  EXPECT_EQ(pathKey("/x//Y/./z/"), "/x/Y/z");
}

TEST(Errors, TextKindAndCause) {
  auto cause = deck::Error("permission denied");
  auto err = MakeError(kKindFailed, "无法打开目录 /x", cause);
  EXPECT_EQ(err.message(), "diskkeeper-failed: 无法打开目录 /x: permission denied");
  EXPECT_EQ(ErrorKind(err), "diskkeeper-failed");
  EXPECT_TRUE(Is(err, cause));
  auto wrapped = Wrap(err, "outer");
  EXPECT_EQ(ErrorKind(wrapped), "diskkeeper-failed");
  ASSERT_NE(AsError(wrapped), nullptr);
  EXPECT_EQ(AsError(wrapped)->Msg, "无法打开目录 /x");
  EXPECT_EQ(MakeError(kKindNotFound, "没有这个位置:x").message(), "location-not-found: 没有这个位置:x");
  EXPECT_EQ(ErrorKind(deck::Error("plain")), "");
}

}  // namespace
}  // namespace deck::diskkeeper
