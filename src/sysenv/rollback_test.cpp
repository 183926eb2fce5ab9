#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "platform/winreg/winreg.h"
#include "sysenv/sysenv.h"

namespace deck::sysenv {
namespace {

class RollbackTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  EnvLookupRestore restore = SetEnvLookupForTest(EnvFromMap({{"APPDATA", dir.path()}, {"HOME", dir.path()}}));

  void write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(rollbackDir());
    std::ofstream(JoinPath(rollbackDir(), name)) << text;
  }
  static std::string entry(const std::string& id, const std::string& action, const std::string& extra,
                           const std::string& ts = "2024-05-01T10:00:00+08:00") {
    return R"({"id":")" + id + R"(","action":")" + action + "\"," + extra + R"(,"timestamp":")" + ts + "\"}";
  }
};

TEST_F(RollbackTest, EntryFilesAreTheRecordInFieldOrderAndPrivate) {
  RollbackEntry e;
  e.Action = "env_set";
  e.NewValue = "KAVRA_T=a b";
  e.OldExists = false;
  ASSERT_TRUE(SaveRollback(e));
  EXPECT_EQ(e.ID.size(), 36u);
  EXPECT_TRUE(std::regex_match(e.ID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << e.ID;
  // Up to nine fraction digits without trailing zeros, and the zone offset.
  EXPECT_TRUE(std::regex_match(e.Timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))")))
      << e.Timestamp;
  const std::string file = JoinPath(rollbackDir(), e.ID + ".json");
  EXPECT_EQ(*ReadFile(file), "{\n  \"id\": \"" + e.ID +
                                 "\",\n  \"action\": \"env_set\",\n  \"oldValue\": \"\",\n  \"newValue\": \"KAVRA_T=a b\",\n"
                                 "  \"oldExists\": false,\n  \"timestamp\": \"" +
                                 e.Timestamp + "\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(rollbackDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Left out when not recorded; the executable when there is one.
  RollbackEntry a{"fixed-id", "autostart_enable", "--minimized", "", std::nullopt, "/opt/kavra-deck",
                  "2024-05-01T10:00:00.5+08:00"};
  EXPECT_EQ(marshalRollbackEntry(a),
            "{\n  \"id\": \"fixed-id\",\n  \"action\": \"autostart_enable\",\n  \"oldValue\": \"--minimized\",\n"
            "  \"newValue\": \"\",\n  \"oldExePath\": \"/opt/kavra-deck\",\n  \"timestamp\": \"2024-05-01T10:00:00.5+08:00\"\n}");

  // An id is a file name: nothing but a plain name is saved.
  RollbackEntry bad;
  bad.ID = "../../x";
  bad.Action = "env_set";
  EXPECT_FALSE(SaveRollback(bad));
  EXPECT_FALSE(Exists(JoinPath(dir.path(), "x.json")));
}

TEST_F(RollbackTest, ListingSkipsWhatIsNotAnEntryAndSortsNewestFirst) {
  EXPECT_TRUE(ListRollbacks()->empty());  // no folder yet
  write("b.json", entry("b", "env_set", R"("newValue":"X=1")", "2024-05-01T10:00:00Z"));
  write("a.json", entry("a", "env_set", R"("newValue":"X=2")", "2024-05-01T10:00:00Z"));
  // 09:00 at +08:00 is 01:00Z: older than both despite its larger clock.
  write("c.json", entry("c", "env_set", R"("newValue":"X=3")", "2024-05-01T09:00:00+08:00"));
  write("d.json", entry("d", "env_set", R"("newValue":"X=4")", "2024-05-02T00:00:00.25Z"));
  write("notes.txt", entry("n", "env_set", R"("newValue":"X=5")"));
  write("broken.json", "{");
  write("list.json", "[]");
  write("badtime.json", entry("t", "env_set", R"("newValue":"X=6")", "yesterday"));
  std::filesystem::create_directories(JoinPath(rollbackDir(), "folder.json"));
  auto list = ListRollbacks();
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& e : *list) ids.push_back(e.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "a", "b", "c"}));
  EXPECT_FALSE((*list)[0].OldExists);
}

TEST_F(RollbackTest, UndoGoesThroughTheWriters) {
  std::vector<std::string> calls;
  auto keep = std::make_tuple(setEnvVarFn, deleteEnvVarFn, addToUserPathFn, removeFromUserPathFn, enableAutostartFn,
                              disableAutostartFn, currentExecutableFn);
  setEnvVarFn = [&](std::string_view n, std::string_view v) -> Result<void> {
    calls.push_back("set " + std::string(n) + " [" + std::string(v) + "]");
    return {};
  };
  deleteEnvVarFn = [&](std::string_view n) -> Result<void> {
    calls.push_back("delete " + std::string(n));
    return {};
  };
  addToUserPathFn = [&](std::string_view d) -> Result<void> {
    calls.push_back("add " + std::string(d));
    return {};
  };
  removeFromUserPathFn = [&](std::string_view d) -> Result<void> {
    calls.push_back("remove " + std::string(d));
    return {};
  };
  enableAutostartFn = [&](std::string_view exe, std::string_view args) -> Result<void> {
    calls.push_back("enable " + std::string(exe) + " [" + std::string(args) + "]");
    return {};
  };
  disableAutostartFn = [&]() -> Result<void> {
    calls.push_back("disable");
    return {};
  };
  std::function<Result<std::string>()> running = [] { return std::string("/usr/bin/kavra-deck"); };
  currentExecutableFn = [&] { return running(); };

  struct Case {
    const char* name;
    RollbackEntry e;
    std::string call;  // empty: nothing called
    std::string error;
  };
  const std::vector<Case> cases = {
      {"set over a value", {"", "env_set", "old", "K=new", true, "", ""}, "set K [old]", ""},
      {"set of a new variable", {"", "env_set", "", "K=new", false, "", ""}, "delete K", ""},
      {"set, no flag, empty old value", {"", "env_set", "", "K=new", std::nullopt, "", ""}, "delete K", ""},
      {"set, no flag, old value", {"", "env_set", "was", "K=a=b", std::nullopt, "", ""}, "set K [was]", ""},
      {"set of an empty value existing before", {"", "env_set", "", "K=x", true, "", ""}, "set K []", ""},
      {"no = in newValue", {"", "env_set", "", "WHOLE", false, "", ""}, "delete WHOLE", ""},
      {"delete", {"", "env_delete", "v", "K", true, "", ""}, "set K [v]", ""},
      {"delete of nothing", {"", "env_delete", "", "K", false, "", ""}, "", ""},
      {"path add", {"", "path_add", "/a:/b", "/d", std::nullopt, "", ""}, "remove /d", ""},
      {"path remove", {"", "path_remove", "/d", "/a:/d", std::nullopt, "", ""}, "add /d", ""},
      {"enable over a command", {"", "autostart_enable", "--minimized", "", true, "/old/deck", ""},
       "enable /old/deck [--minimized]", ""},
      {"enable from nothing", {"", "autostart_enable", "", "--minimized", false, "", ""}, "disable", ""},
      {"disable", {"", "autostart_disable", "--minimized", "", true, "/old/deck", ""}, "enable /old/deck [--minimized]",
       ""},
      {"disable without an executable", {"", "autostart_disable", "-x", "", true, "", ""},
       "enable /usr/bin/kavra-deck [-x]", ""},
      {"letter case differs", {"", "ENV_SET", "", "K=v", false, "", ""}, "", "unknown rollback action: ENV_SET"},
      {"unknown", {"", "registry_poke", "", "", std::nullopt, "", ""}, "", "unknown rollback action: registry_poke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    auto r = applyRollbackAction(c.e);
    EXPECT_EQ(r ? "" : r.error().message(), c.error);
    EXPECT_EQ(calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }

  running = [] { return Result<std::string>(Fail(Error("no /proc"))); };
  calls.clear();
  auto r = applyRollbackAction({"", "autostart_disable", "", "", true, "", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "rollback entry did not record the autostart executable and the current one could not be resolved: no /proc");
  EXPECT_TRUE(calls.empty());

  // A failed undo keeps its file so it can be tried again.
  removeFromUserPathFn = [](std::string_view) -> Result<void> { return Fail(Error("hive locked")); };
  write("p.json", entry("p", "path_add", R"("oldValue":"","newValue":"/d")"));
  EXPECT_EQ(ApplyRollback("p").error().message(), "hive locked");
  EXPECT_TRUE(Exists(JoinPath(rollbackDir(), "p.json")));

  std::tie(setEnvVarFn, deleteEnvVarFn, addToUserPathFn, removeFromUserPathFn, enableAutostartFn, disableAutostartFn,
           currentExecutableFn) = keep;
}

TEST_F(RollbackTest, ApplyingDeletesTheFileAndASecondApplyIsNotFound) {
  write("gone.json", entry("gone", "env_delete", R"("oldValue":"","newValue":"K","oldExists":false)"));
  ASSERT_TRUE(ApplyRollback("gone"));  // nothing to undo: still a success
  EXPECT_FALSE(Exists(JoinPath(rollbackDir(), "gone.json")));
  auto again = ApplyRollback("gone");
  ASSERT_FALSE(again);
  EXPECT_TRUE(HasPrefix(again.error().message(), "rollback entry \"gone\" not found: ")) << again.error().message();
  EXPECT_TRUE(HasPrefix(ApplyRollback("../../etc/passwd").error().message(), "rollback entry \"../../etc/passwd\" not found: "));

  write("bad.json", "{");
  EXPECT_TRUE(HasPrefix(ApplyRollback("bad").error().message(), "failed to parse rollback entry: "));
  EXPECT_TRUE(Exists(JoinPath(rollbackDir(), "bad.json")));
  write("odd.json", entry("odd", "Path_Add", R"("oldValue":"","newValue":"/d")"));
  EXPECT_EQ(ApplyRollback("odd").error().message(), "unknown rollback action: Path_Add");
  EXPECT_TRUE(Exists(JoinPath(rollbackDir(), "odd.json")));
}

TEST_F(RollbackTest, UndoingARemovalWhoseFolderIsBackChangesNothing) {
  ASSERT_TRUE(platform::winreg::CurrentUser().SetString(kEnvironmentKey, kPathValue, "/a:/d"));
  write("r.json", entry("r", "path_remove", R"("oldValue":"/d/","newValue":"/a:/d")"));
  ASSERT_TRUE(ApplyRollback("r"));
  EXPECT_EQ(*GetEnvVar("Path"), "/a:/d");
  EXPECT_TRUE(ListRollbacks()->empty());  // no new entry, the applied one gone
}

}  // namespace
}  // namespace deck::sysenv
