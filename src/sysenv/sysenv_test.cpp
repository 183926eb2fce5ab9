#include "sysenv/sysenv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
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

namespace winreg = platform::winreg;

class SysenvTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  EnvLookupRestore restore = SetEnvLookupForTest(EnvFromMap({{"APPDATA", dir.path()}, {"HOME", dir.path()}}));

  static winreg::Hive hive() { return winreg::CurrentUser(); }
  static void setPath(const std::string& text) {
    winreg::Value v;
    v.type = winreg::ValueType::kExpandString;
    v.str = text;
    ASSERT_TRUE(hive().SetValue(kEnvironmentKey, kPathValue, v));
  }
  static std::string storedPath() {
    auto v = hive().GetString(kEnvironmentKey, kPathValue);
    return v ? *v : "<absent>";
  }
  static std::vector<RollbackEntry> history() {
    auto h = ListRollbacks();
    EXPECT_TRUE(h) << h.error().message();
    return h ? *h : std::vector<RollbackEntry>{};
  }
};

TEST_F(SysenvTest, SetRecordsTheOldValueAndRollbackRestoresIt) {
  EXPECT_EQ(*GetEnvVar("OPENAI_BASE_URL"), "");
  ASSERT_TRUE(SetEnvVar("OPENAI_BASE_URL", "http://127.0.0.1:1/v1"));
  ASSERT_TRUE(SetEnvVar("OPENAI_BASE_URL", "http://127.0.0.1:2/v1"));
  EXPECT_EQ(*GetEnvVar("OPENAI_BASE_URL"), "http://127.0.0.1:2/v1");

  auto list = history();
  ASSERT_EQ(list.size(), 2u);
  // Newest first: the second change remembers the first value.
  EXPECT_EQ(list[0].OldValue, "http://127.0.0.1:1/v1");
  EXPECT_EQ(list[0].NewValue, "OPENAI_BASE_URL=http://127.0.0.1:2/v1");
  EXPECT_EQ(list[0].OldExists, std::optional<bool>(true));
  EXPECT_EQ(list[1].OldExists, std::optional<bool>(false));

  // Undo newest first: back to the first value, then gone altogether.
  ASSERT_TRUE(ApplyRollback(list[0].ID));
  EXPECT_EQ(*GetEnvVar("OPENAI_BASE_URL"), "http://127.0.0.1:1/v1");
  ASSERT_TRUE(ApplyRollback(list[1].ID));
  EXPECT_FALSE(lookupEnvVar("OPENAI_BASE_URL")->exists);
  // Each undo records its own entry; the undone ones are gone.
  auto after = history();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].Action, "env_delete");
  EXPECT_EQ(after[1].Action, "env_set");
  for (const auto& e : after) {
    EXPECT_NE(e.ID, list[0].ID);
    EXPECT_NE(e.ID, list[1].ID);
  }
}

TEST_F(SysenvTest, VariablesReadSetAndDelete) {
  int told = 0;
  auto saved = BroadcastEnvironmentChange;
  BroadcastEnvironmentChange = [&] { ++told; };

  // An empty value leaves the variable present; its entry says it was absent.
  ASSERT_TRUE(SetEnvVar("EMPTY", ""));
  auto got = lookupEnvVar("EMPTY");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->exists);
  EXPECT_EQ(got->value, "");
  EXPECT_EQ(history()[0].OldExists, std::optional<bool>(false));
  EXPECT_EQ(told, 1);

  // Deleting a variable that is not there journals and tells nothing.
  ASSERT_TRUE(DeleteEnvVar("NEVER_SET"));
  EXPECT_EQ(history().size(), 1u);
  EXPECT_EQ(told, 1);

  ASSERT_TRUE(DeleteEnvVar("EMPTY"));
  EXPECT_FALSE(lookupEnvVar("EMPTY")->exists);
  EXPECT_EQ(history()[0].Action, "env_delete");
  EXPECT_EQ(history()[0].NewValue, "EMPTY");
  EXPECT_EQ(history()[0].OldExists, std::optional<bool>(true));
  EXPECT_EQ(told, 2);
  BroadcastEnvironmentChange = saved;
}

TEST_F(SysenvTest, AValueThatIsNotAStringIsRefusedWithoutAnEntry) {
  winreg::Value dword;
  dword.type = winreg::ValueType::kDword;
  dword.num = 7;
  ASSERT_TRUE(hive().SetValue(kEnvironmentKey, "NUM", dword));
  auto read = lookupEnvVar("NUM");
  ASSERT_FALSE(read);
  EXPECT_TRUE(HasPrefix(read.error().message(), "failed to read HKCU\\Environment\\NUM: ")) << read.error().message();
  auto set = SetEnvVar("NUM", "8");
  ASSERT_FALSE(set);
  EXPECT_TRUE(HasPrefix(set.error().message(),
                        "failed to read current value of NUM (refusing to change it without a usable rollback): "));
  auto del = DeleteEnvVar("NUM");
  ASSERT_FALSE(del);
  EXPECT_TRUE(HasPrefix(del.error().message(),
                        "failed to read current value of NUM (refusing to delete it without a usable rollback): "));
  EXPECT_TRUE(history().empty());
  EXPECT_EQ(hive().GetValue(kEnvironmentKey, "NUM")->num, 7u);
}

TEST_F(SysenvTest, Errors) {
  for (auto r : {SetEnvVar("", "x"), DeleteEnvVar("")}) {
    EXPECT_EQ(r.error().message(), "environment variable key must not be empty");
  }
  EXPECT_EQ(GetEnvVar("").error().message(), "environment variable key must not be empty");

  // A hive that cannot be read refuses the change: no rollback could be made.
  std::ofstream(winreg::CurrentUserPath()) << "{";
  auto r = SetEnvVar("K", "v");
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(),
                        "failed to read current value of K (refusing to change it without a usable rollback): "
                        "failed to open HKCU\\Environment: "))
      << r.error().message();
  EXPECT_TRUE(HasPrefix(GetUserPath().error().message(), "failed to open HKCU\\Environment: "));
  EXPECT_TRUE(HasPrefix(AddToUserPath("/x").error().message(), "failed to open HKCU\\Environment: "));
  EXPECT_TRUE(history().empty());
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
  for (const auto& e : history()) ASSERT_TRUE(ApplyRollback(e.ID)) << e.Action;
  EXPECT_FALSE(lookupEnvVar("OPENAI_API_KEY")->exists);
  EXPECT_FALSE(Exists(script));
  EXPECT_EQ(*ReadFile(bashrc), "alias ll='ls -l'\n");
}

TEST_F(SysenvTest, ThePathValuePutsFoldersInFrontOfPath) {
  EnvLookupRestore more =
      SetEnvLookupForTest(EnvFromMap({{"APPDATA", dir.path()}, {"HOME", dir.path()}, {"TOOLS", "/opt/tools"}}));
  ASSERT_TRUE(hive().SetString(kEnvironmentKey, "Path", "%TOOLS%/bin; /a:relative;;"));
  ASSERT_TRUE(PublishUserEnvironment());
  const std::string text = *ReadFile(platform::userenv::ScriptPath());
  EXPECT_EQ(text.substr(text.find("case")),
            "case \":${PATH}:\" in *:'/a':*) ;; *) PATH='/a'${PATH:+\":$PATH\"} ;; esac\n"
            "case \":${PATH}:\" in *:'/opt/tools/bin':*) ;; *) PATH='/opt/tools/bin'${PATH:+\":$PATH\"} ;; esac\n"
            "export PATH\n");
}

TEST_F(SysenvTest, NamesAndValuesAShellCannotCarryAreRefused) {
  for (std::string_view name : {"BAD-NAME", "1ST", "A B", "X;rm", "A=B"}) {
    auto r = SetEnvVar(name, "v");
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(HasPrefix(r.error().message(), "environment variable name \"")) << r.error().message();
  }
  EXPECT_EQ(SetEnvVar("K", std::string("a\0b", 3)).error().message(),
            "the value of K holds a NUL character, which no environment can carry");
  EXPECT_TRUE(history().empty());  // refused before anything was recorded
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
  EXPECT_FALSE(lookupEnvVar("NEW")->exists);
  EXPECT_FALSE(DeleteEnvVar("K"));
  EXPECT_EQ(*GetEnvVar("K"), "old");

  setPath("/opt/a:/opt/b");
  r = RemoveFromUserPath("/opt/a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(), "failed to publish Path to new shells, so it was left unchanged: "))
      << r.error().message();
  EXPECT_EQ(storedPath(), "/opt/a:/opt/b");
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

TEST_F(SysenvTest, ConcurrentPathAddsAllLand) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([i] { EXPECT_TRUE(AddToUserPath("/opt/p" + std::to_string(i))); });
  }
  for (auto& t : writers) t.join();
  auto entries = GetUserPath();
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 8u) << storedPath();
  EXPECT_EQ(history().size(), 8u);
}

TEST_F(SysenvTest, ParsePathEntries) {
  const std::string bin = dir.path() + "/bin";
  std::filesystem::create_directories(bin);
  std::ofstream(dir.path() + "/file") << "x";
  struct Case {
    std::string text, sep;
    std::vector<std::pair<std::string, bool>> want;
  };
  const std::vector<Case> cases = {
      {"", ":", {}},
      {":: : ", ":", {}},
      {" " + bin + " :/no/such::" + bin, ":", {{bin, true}, {"/no/such", false}, {bin, true}}},
      {dir.path() + "/file;%HOME%", ";", {{dir.path() + "/file", true}, {"%HOME%", false}}},
      {"/a;/b", ":", {{"/a;/b", false}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& e : ParsePathEntries(c.text, c.sep)) got.emplace_back(e.Dir, e.Exists);
    EXPECT_EQ(got, c.want) << "[" << c.text << "]";
  }
}

TEST_F(SysenvTest, UserPathIsReadAsStoredAndAMissingValueIsEmpty) {
  EXPECT_TRUE(GetUserPath()->empty());  // no hive yet
  ASSERT_TRUE(SetEnvVar("OTHER", "x"));
  EXPECT_TRUE(GetUserPath()->empty());  // a key without Path
  const std::string bin = dir.path() + "/bin";
  std::filesystem::create_directories(bin);
  // Written by an older build with ";"; references stay unexpanded and are
  // not tested for existence through expansion.
  setPath(" " + bin + " ;;%HOME%/bin: /opt/none ");
  std::filesystem::create_directories(dir.path() + "/bin");
  auto path = GetUserPath();
  ASSERT_TRUE(path);
  ASSERT_EQ(path->size(), 3u);
  EXPECT_EQ((*path)[0].Dir, bin);
  EXPECT_TRUE((*path)[0].Exists);
  EXPECT_EQ((*path)[1].Dir, "%HOME%/bin");
  EXPECT_FALSE((*path)[1].Exists);
  EXPECT_EQ((*path)[2].Dir, "/opt/none");
  EXPECT_FALSE((*path)[2].Exists);
}

TEST_F(SysenvTest, AddingToThePath) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string dir;
    std::string after;  // the stored text; equal to before when nothing is written
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "/d/bin", "/d/bin"},
      {"empty", "", "/d/bin", "/d/bin"},
      {"appended", "/a:/b", "/d/bin", "/a:/b:/d/bin"},
      {"trailing separator", "/a:/b:", "/d/bin", "/a:/b:/d/bin"},
      {"older separator", "/a;/b;", "/d/bin", "/a;/b;/d/bin"},
      {"present with blanks and slash", "/a: /d/bin/ :/b", "/d/bin", "/a: /d/bin/ :/b"},
      {"present, asked with a slash", "/d/bin", "/d/bin//", "/d/bin"},
      {"present in the older form", "/a;/d/bin", "/d/bin", "/a;/d/bin"},
      {"case differs", "/D/Bin", "/d/bin", "/D/Bin:/d/bin"},
      {"kept exactly as passed", "/a", "/d/bin/", "/a:/d/bin/"},
      {"references untouched", "%HOME%/bin", "/d", "%HOME%/bin:/d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(rollbackDir());
    (void)hive().DeleteValue(kEnvironmentKey, kPathValue);
    if (c.before) setPath(*c.before);
    ASSERT_TRUE(AddToUserPath(c.dir));
    EXPECT_EQ(storedPath(), c.after);
    const bool wrote = !c.before || *c.before != c.after;
    auto h = history();
    ASSERT_EQ(h.size(), wrote ? 1u : 0u);
    if (!wrote) continue;
    EXPECT_EQ(h[0].Action, "path_add");
    EXPECT_EQ(h[0].OldValue, c.before.value_or(""));
    EXPECT_EQ(h[0].NewValue, c.dir);
    EXPECT_FALSE(h[0].OldExists);
    EXPECT_EQ(hive().GetValue(kEnvironmentKey, kPathValue)->type, winreg::ValueType::kExpandString);
  }
}

TEST_F(SysenvTest, AFolderThatWouldBecomeTwoEntriesIsRefused) {
  setPath("/a");
  for (std::string dir : std::vector<std::string>{"/x:/y", "/x;/y", "/x\n/y", "/x\t", "/x\x7f"}) {
    auto r = AddToUserPath(dir);
    ASSERT_FALSE(r) << dir;
    EXPECT_TRUE(HasPrefix(r.error().message(), "directory must not contain a PATH separator or control character: \""))
        << r.error().message();
  }
  for (std::string dir : {"", "  "}) EXPECT_EQ(AddToUserPath(dir).error().message(), "directory must not be empty");
  EXPECT_EQ(RemoveFromUserPath("").error().message(), "directory must not be empty");
  EXPECT_EQ(storedPath(), "/a");
  EXPECT_TRUE(history().empty());
}

TEST_F(SysenvTest, RemovingFromThePath) {
  struct Case {
    const char* name;
    std::string before, dir;
    std::string after;  // equal to before when nothing is written
  };
  const std::vector<Case> cases = {
      {"all duplicates, tidied", "/a: /t/ :/b::/t", "/t", "/a:/b"},
      {"asked with a slash, older separator", "/a;/t;/b", "/t/", "/a:/b"},
      {"case differs: no match", "/a:/T", "/t", "/a:/T"},
      {"not there", "/a:/b", "/c", "/a:/b"},
      {"references survive", "%HOME%/bin:/a: ", "/a", "%HOME%/bin"},
      {"the last entry", "/a", "/a", ""},
  };
  int told = 0;
  auto saved = BroadcastEnvironmentChange;
  BroadcastEnvironmentChange = [&] { ++told; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(rollbackDir());
    setPath(c.before);
    told = 0;
    ASSERT_TRUE(RemoveFromUserPath(c.dir));
    EXPECT_EQ(storedPath(), c.after);
    const bool wrote = c.before != c.after;
    EXPECT_EQ(told, wrote ? 1 : 0);
    auto h = history();
    ASSERT_EQ(h.size(), wrote ? 1u : 0u);
    if (!wrote) continue;
    EXPECT_EQ(h[0].Action, "path_remove");
    EXPECT_EQ(h[0].OldValue, c.dir);
    EXPECT_EQ(h[0].NewValue, c.before);
  }
  BroadcastEnvironmentChange = saved;
}

TEST_F(SysenvTest, PathChangesReachNewShellsAndUndoKeepsLaterFolders) {
  setPath("/opt/keep");
  const std::string bin = dir.path() + "/tools/bin";
  ASSERT_TRUE(AddToUserPath(bin));
  EXPECT_NE(ReadFile(platform::userenv::ScriptPath())->find(bin), std::string::npos);  // new shells see it
  const std::string addId = history()[0].ID;
  ASSERT_TRUE(AddToUserPath("/opt/later"));

  // Undoing the first add takes only its folder: the later one stays.
  ASSERT_TRUE(ApplyRollback(addId));
  EXPECT_EQ(storedPath(), "/opt/keep:/opt/later");
  EXPECT_EQ(ReadFile(platform::userenv::ScriptPath())->find(bin), std::string::npos);
  auto h = history();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].Action, "path_remove");  // the undo was journalled in turn
  EXPECT_EQ(h[0].OldValue, bin);

  // Undoing the removal brings the folder back at the end.
  ASSERT_TRUE(ApplyRollback(h[0].ID));
  EXPECT_EQ(storedPath(), "/opt/keep:/opt/later:" + bin);
}

TEST_F(SysenvTest, DetectGit) {
  const char* saved = std::getenv("PATH");
  const std::string old = saved ? saved : "";
  const std::string bin = dir.path() + "/fakebin";
  std::filesystem::create_directories(bin);

  ::setenv("PATH", bin.c_str(), 1);  // no git at all
  auto none = DetectGit();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Installed);
  EXPECT_EQ(none->Version, "");

  // A git whose user.email lookup fails: that field stays empty.
  const std::string git = bin + "/git";
  std::ofstream(git) << "#!/bin/sh\n"
                        "case \"$*\" in\n"
                        "  --version) echo '  git version 2.39.5  ' ;;\n"
                        "  'config --global user.name') printf 'Ada Lovelace\\n' ;;\n"
                        "  *) exit 1 ;;\n"
                        "esac\n";
  ::chmod(git.c_str(), 0755);
  auto found = DetectGit();
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->Installed);
  EXPECT_EQ(found->Version, "git version 2.39.5");
  EXPECT_EQ(found->UserName, "Ada Lovelace");
  EXPECT_EQ(found->UserEmail, "");
}

}  // namespace
}  // namespace deck::sysenv
