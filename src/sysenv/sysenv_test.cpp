#include "sysenv/sysenv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "platform/userenv/userenv.h"
#include "platform/winreg/winreg.h"

namespace deck::sysenv {
namespace {

class SysenvTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  EnvLookupRestore restore = SetEnvLookupForTest(EnvFromMap({{"APPDATA", dir.path()}, {"HOME", dir.path()}}));
};

TEST_F(SysenvTest, SetRecordsTheOldValueAndRollbackRestoresIt) {
  EXPECT_EQ(*GetEnvVar("OPENAI_BASE_URL"), "");
  ASSERT_TRUE(SetEnvVar("OPENAI_BASE_URL", "http://127.0.0.1:1/v1"));
  ASSERT_TRUE(SetEnvVar("OPENAI_BASE_URL", "http://127.0.0.1:2/v1"));
  EXPECT_EQ(*GetEnvVar("OPENAI_BASE_URL"), "http://127.0.0.1:2/v1");

  auto list = ListRollbacks();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Newest first: the second change remembers the first value.
  EXPECT_EQ((*list)[0].OldValue, "http://127.0.0.1:1/v1");
  EXPECT_EQ((*list)[0].NewValue, "OPENAI_BASE_URL=http://127.0.0.1:2/v1");
  EXPECT_EQ((*list)[1].OldExists, std::optional<bool>(false));

  // Undo newest first: back to the first value, then gone altogether.
  ASSERT_TRUE(ApplyRollback((*list)[0].ID));
  EXPECT_EQ(*GetEnvVar("OPENAI_BASE_URL"), "http://127.0.0.1:1/v1");
  ASSERT_TRUE(ApplyRollback((*list)[1].ID));
  EXPECT_FALSE(platform::winreg::CurrentUser().GetString(kEnvironmentKey, "OPENAI_BASE_URL"));
  // Each undo records its own entry; the undone ones are gone.
  auto after = ListRollbacks();
  ASSERT_TRUE(after);
  for (const auto& e : *after) {
    EXPECT_NE(e.ID, (*list)[0].ID);
    EXPECT_NE(e.ID, (*list)[1].ID);
  }
  EXPECT_EQ(after->size(), 2u);
}

TEST_F(SysenvTest, DeleteEntryPutsTheValueBack) {
  ASSERT_TRUE(SetEnvVar("K", "v"));
  ASSERT_TRUE(DeleteEnvVar("K"));
  auto list = ListRollbacks();
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)[0].Action, "env_delete");
  EXPECT_EQ((*list)[0].NewValue, "K");
  ASSERT_TRUE(ApplyRollback((*list)[0].ID));
  EXPECT_EQ(*GetEnvVar("K"), "v");
}

TEST_F(SysenvTest, MissingOldExistsFallsBackToTheOldValue) {
  ASSERT_TRUE(MkdirAll(RollbackDir(), 0700));
  std::ofstream(JoinPath(RollbackDir(), "old.json"))
      << R"({"id":"old","action":"env_set","oldValue":"","newValue":"X=1","timestamp":"2024-01-01T00:00:00Z"})";
  ASSERT_TRUE(platform::winreg::CurrentUser().SetString(kEnvironmentKey, "X", "1"));
  ASSERT_TRUE(ApplyRollback("old"));
  EXPECT_FALSE(platform::winreg::CurrentUser().GetString(kEnvironmentKey, "X"));  // empty old value: deleted
}

TEST_F(SysenvTest, Errors) {
  EXPECT_EQ(SetEnvVar("", "x").error().message(), "environment variable key must not be empty");
  EXPECT_EQ(GetEnvVar("").error().message(), "environment variable key must not be empty");
  EXPECT_TRUE(ListRollbacks()->empty());  // no folder yet
  auto missing = ApplyRollback("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(HasPrefix(missing.error().message(), "rollback entry \"nope\" not found: "));
  EXPECT_FALSE(ApplyRollback("../../etc/passwd"));

  ASSERT_TRUE(MkdirAll(RollbackDir(), 0700));
  std::ofstream(JoinPath(RollbackDir(), "bad.json")) << "{";
  EXPECT_TRUE(HasPrefix(ApplyRollback("bad").error().message(), "failed to parse rollback entry: "));
  EXPECT_TRUE(ListRollbacks()->empty());  // unparsable entries are skipped

  // A hive that cannot be read refuses the change: no rollback could be made.
  std::ofstream(platform::winreg::CurrentUserPath()) << "{";
  auto r = SetEnvVar("K", "v");
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(),
                        "failed to read current value of K (refusing to change it without a usable rollback): "));
}

TEST_F(SysenvTest, EveryChangeReachesNewShellsAndTheLastUndoTakesItAway) {
  const std::string bashrc = dir.path() + "/.bashrc";
  std::ofstream(bashrc) << "alias ll='ls -l'\n";
  const std::string script = platform::userenv::ScriptPath();
  ASSERT_TRUE(SetEnvVar("OPENAI_BASE_URL", "http://127.0.0.1:19090/v1"));
  ASSERT_TRUE(SetEnvVar("OPENAI_API_KEY", "sk-'x'"));
  ASSERT_TRUE(DeleteEnvVar("OPENAI_BASE_URL"));
  EXPECT_EQ(*ReadFile(script),
            "# The user environment kept by kavra-deck, sourced by the shells' start-up files.\n"
            "# The program writes this file again on every change of the variables.\n"
            "export OPENAI_API_KEY='sk-'\\''x'\\'''\n");
  EXPECT_NE(ReadFile(bashrc)->find("# kavra-deck env\n"), std::string::npos);

  // Undone newest first, as the history lists them.
  auto history = ListRollbacks();
  ASSERT_TRUE(history);
  for (const auto& e : *history) ASSERT_TRUE(ApplyRollback(e.ID)) << e.Action;
  EXPECT_FALSE(platform::winreg::CurrentUser().GetString(kEnvironmentKey, "OPENAI_API_KEY"));
  EXPECT_FALSE(Exists(script));
  EXPECT_EQ(*ReadFile(bashrc), "alias ll='ls -l'\n");
}

TEST_F(SysenvTest, ThePathValuePutsFoldersInFrontOfPath) {
  EnvLookupRestore more =
      SetEnvLookupForTest(EnvFromMap({{"APPDATA", dir.path()}, {"HOME", dir.path()}, {"TOOLS", "/opt/tools"}}));
  ASSERT_TRUE(platform::winreg::CurrentUser().SetString(kEnvironmentKey, "Path", "%TOOLS%/bin; /a:relative;;"));
  ASSERT_TRUE(PublishUserEnvironment());
  const std::string text = *ReadFile(platform::userenv::ScriptPath());
  EXPECT_EQ(text.substr(text.find("case")),
            "case \":${PATH}:\" in *:'/a':*) ;; *) PATH='/a'${PATH:+\":$PATH\"} ;; esac\n"
            "case \":${PATH}:\" in *:'/opt/tools/bin':*) ;; *) PATH='/opt/tools/bin'${PATH:+\":$PATH\"} ;; esac\n"
            "export PATH\n");
}

TEST_F(SysenvTest, NamesAndValuesAShellCannotCarryAreRefused) {
  for (std::string_view name : {"BAD-NAME", "1ST", "A B", "X;rm"}) {
    auto r = SetEnvVar(name, "v");
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(HasPrefix(r.error().message(), "environment variable name \"")) << r.error().message();
  }
  EXPECT_EQ(SetEnvVar("K", std::string("a\0b", 3)).error().message(),
            "the value of K holds a NUL character, which no environment can carry");
  EXPECT_TRUE(ListRollbacks()->empty());  // refused before anything was recorded
}

TEST_F(SysenvTest, AChangeNewShellsCannotSeeIsTakenBack) {
  ASSERT_TRUE(SetEnvVar("K", "old"));
  std::filesystem::remove(dir.path() + "/.bashrc");
  std::filesystem::create_directories(dir.path() + "/.bashrc");  // cannot be edited
  auto r = SetEnvVar("K", "new");
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(), "failed to publish K to new shells, so it was left unchanged: userenv: "))
      << r.error().message();
  EXPECT_EQ(*GetEnvVar("K"), "old");
  EXPECT_FALSE(SetEnvVar("NEW", "v"));
  EXPECT_FALSE(platform::winreg::CurrentUser().GetString(kEnvironmentKey, "NEW"));
  EXPECT_FALSE(DeleteEnvVar("K"));
  EXPECT_EQ(*GetEnvVar("K"), "old");
}

TEST_F(SysenvTest, ConcurrentChangesAllReachEnvSh) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([i] { EXPECT_TRUE(SetEnvVar("V" + std::to_string(i), "x")); });
  }
  for (auto& t : writers) t.join();
  const std::string text = *ReadFile(platform::userenv::ScriptPath());
  for (int i = 0; i < 8; ++i) EXPECT_NE(text.find("export V" + std::to_string(i) + "='x'\n"), std::string::npos) << i;
}

TEST_F(SysenvTest, UserPathIsReadAsStoredAndAMissingValueIsEmpty) {
  EXPECT_TRUE(GetUserPath()->empty());  // no hive yet
  ASSERT_TRUE(SetEnvVar("OTHER", "x"));
  EXPECT_TRUE(GetUserPath()->empty());  // a key without Path
  const std::string bin = dir.path() + "/bin";
  std::filesystem::create_directories(bin);
  ASSERT_TRUE(platform::winreg::CurrentUser().SetString(kEnvironmentKey, "Path", " " + bin + " ;;%NOPE%\\x; "));
  auto path = GetUserPath();
  ASSERT_TRUE(path);
  ASSERT_EQ(path->size(), 2u);
  EXPECT_EQ((*path)[0].Dir, bin);
  EXPECT_TRUE((*path)[0].Exists);
  EXPECT_EQ((*path)[1].Dir, "%NOPE%\\x");  // variables stay unexpanded
  EXPECT_FALSE((*path)[1].Exists);

  std::ofstream(platform::winreg::CurrentUserPath()) << "{";
  auto broken = GetUserPath();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(HasPrefix(broken.error().message(), "failed to open HKCU\\Environment: ")) << broken.error().message();
}

TEST_F(SysenvTest, RemovingFromThePathIsJournalledPublishedAndUndoable) {
  const std::string before = "/opt/keep;" + dir.path() + "/Tool/bin/;/opt/other";
  ASSERT_TRUE(platform::winreg::CurrentUser().SetString(kEnvironmentKey, "Path", before));
  ASSERT_TRUE(PublishUserEnvironment());
  int told = 0;
  auto saved = BroadcastEnvironmentChange;
  BroadcastEnvironmentChange = [&] { ++told; };

  EXPECT_EQ(RemoveFromUserPath("").error().message(), "directory must not be empty");
  ASSERT_TRUE(RemoveFromUserPath("/opt/none"));  // nothing matched: nothing changed or journalled
  EXPECT_TRUE(ListRollbacks()->empty());
  EXPECT_EQ(told, 0);

  // Case and trailing separators are ignored on both sides.
  ASSERT_TRUE(RemoveFromUserPath(dir.path() + "/tool/BIN\\"));
  auto v = platform::winreg::CurrentUser().GetValue(kEnvironmentKey, "Path");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->str, "/opt/keep;/opt/other");
  EXPECT_EQ(v->type, platform::winreg::ValueType::kExpandString);
  EXPECT_EQ(told, 1);
  const std::string script = *ReadFile(platform::userenv::ScriptPath());
  EXPECT_EQ(script.find("/Tool/bin"), std::string::npos);  // new shells no longer get it
  EXPECT_NE(script.find("/opt/other"), std::string::npos);

  auto history = ListRollbacks();
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].Action, "path_remove");
  EXPECT_EQ((*history)[0].OldValue, before);
  EXPECT_EQ((*history)[0].NewValue, dir.path() + "/tool/BIN\\");
  ASSERT_TRUE(ApplyRollback((*history)[0].ID));
  EXPECT_EQ(*GetEnvVar("Path"), before);
  EXPECT_NE(ReadFile(platform::userenv::ScriptPath())->find("/Tool/bin"), std::string::npos);
  BroadcastEnvironmentChange = saved;
}

TEST_F(SysenvTest, AddingToThePathJournalsFirstComparesExactlyAndIsUndoable) {
  const std::string before = "/opt/keep;/opt/Tools/bin/";
  ASSERT_TRUE(platform::winreg::CurrentUser().SetString(kEnvironmentKey, "Path", before));
  EXPECT_EQ(AddToUserPath("  ").error().message(), "directory must not be empty");
  ASSERT_TRUE(AddToUserPath("/opt/Tools/bin"));  // present (trailing "/" aside): nothing changes
  EXPECT_TRUE(ListRollbacks()->empty());

  // Linux folders differ by case, so this one is new.
  const std::string bin = dir.path() + "/tools/bin";
  ASSERT_TRUE(AddToUserPath(bin));
  ASSERT_TRUE(AddToUserPath(bin + "/"));  // the second time changes nothing
  EXPECT_EQ(*GetEnvVar("Path"), before + ":" + bin);
  auto entries = GetUserPath();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[2].Dir, bin);
  EXPECT_NE(ReadFile(platform::userenv::ScriptPath())->find(bin), std::string::npos);  // new shells see it

  auto history = ListRollbacks();
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].Action, "path_add");
  EXPECT_EQ((*history)[0].OldValue, before);
  ASSERT_TRUE(ApplyRollback((*history)[0].ID));
  EXPECT_EQ(*GetEnvVar("Path"), before);
  EXPECT_EQ(ReadFile(platform::userenv::ScriptPath())->find(bin), std::string::npos);
}

TEST_F(SysenvTest, APathRemovalNewShellsCannotSeeIsTakenBack) {
  ASSERT_TRUE(platform::winreg::CurrentUser().SetString(kEnvironmentKey, "Path", "/opt/a;/opt/b"));
  std::filesystem::create_directories(dir.path() + "/.bashrc");  // cannot be edited
  auto r = RemoveFromUserPath("/opt/a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(), "failed to publish Path to new shells, so it was left unchanged: "))
      << r.error().message();
  EXPECT_EQ(*GetEnvVar("Path"), "/opt/a;/opt/b");
}

}  // namespace
}  // namespace deck::sysenv
