#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "platform/process/process.h"
#include "sysenv/sysenv.h"

namespace deck::sysenv {
namespace {

class AutostartTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  EnvLookupRestore restore = SetEnvLookupForTest(
      EnvFromMap({{"APPDATA", dir.path() + "/roam"}, {"HOME", dir.path()}, {"XDG_CONFIG_HOME", dir.path() + "/cfg"}}));

  static void writeEntry(const std::string& text) {
    std::filesystem::create_directories(ParentDir(AutostartEntryPath()));
    std::ofstream(AutostartEntryPath()) << text;
  }
  static std::vector<RollbackEntry> history() {
    auto h = ListRollbacks();
    EXPECT_TRUE(h);
    return h ? *h : std::vector<RollbackEntry>{};
  }
};

TEST_F(AutostartTest, ParseAutostartCommand) {
  struct Case {
    std::string text, exe, args;
  };
  const std::vector<Case> cases = {
      {R"("C:\Program Files\App\tool.exe"  --minimized)", R"(C:\Program Files\App\tool.exe)", "--minimized"},
      {R"(C:\Apps\tool.exe --minimized)", R"(C:\Apps\tool.exe)", "--minimized"},
      {"/opt/my app/deck --x", "/opt/my", "app/deck --x"},  // unquoted: cut at the space
      {R"("/opt/never closed --minimized)", "/opt/never closed --minimized", ""},
      {"   ", "", ""},
      {R"("")", "", ""},
      {"/usr/bin/deck", "/usr/bin/deck", ""},
      {"\t/usr/bin/deck \t--minimized  --verbose ", "/usr/bin/deck", "--minimized --verbose"},
      // The Desktop Entry quoting this program writes, read back.
      {R"("/opt/a \"b\" \$c \`d\` e\\f" "--dir=/x y" 100%%)", R"(/opt/a "b" $c `d` e\f)", "--dir=/x y 100%"},
  };
  for (const auto& c : cases) {
    auto got = parseAutostartCommand(c.text);
    EXPECT_EQ(got.exe, c.exe) << c.text;
    EXPECT_EQ(got.args, c.args) << c.text;
  }
}

TEST_F(AutostartTest, WhatCountsAsRegistered) {
  EXPECT_EQ(AutostartEntryPath(), dir.path() + "/cfg/autostart/kavra-deck.desktop");
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool enabled;
    std::string exe, args;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false, "", ""},
      {"hidden", "[Desktop Entry]\nExec=/old/deck\nHidden=true\n", false, "", ""},
      {"no Exec", "[Desktop Entry]\nType=Application\n", false, "", ""},
      {"Exec of another group", "[Desktop Action x]\nExec=/old/deck\n[Desktop Entry]\nName=x\n", false, "", ""},
      {"blank Exec", "[Desktop Entry]\nExec=   \n", false, "", ""},
      {"two quotes", "[Desktop Entry]\nExec=\"\"\n", false, "", ""},
      {"plain", "# mine\n[Desktop Entry]\nExec=/old/deck --minimized\nHidden=false\n", true, "/old/deck", "--minimized"},
      {"value escapes", "[Desktop Entry]\nExec=\"/opt/a\\\\\\\\b\\sc\" -x\n", true, "/opt/a\\b c", "-x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(ParentDir(AutostartEntryPath()));
    if (c.file) writeEntry(*c.file);
    auto cfg = IsAutostartEnabled();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Enabled, c.enabled);
    EXPECT_EQ(cfg->Exe, c.exe);
    EXPECT_EQ(cfg->Args, c.args);
  }
  // Something at the path that cannot be read is nothing registered.
  std::filesystem::remove_all(ParentDir(AutostartEntryPath()));
  std::filesystem::create_directories(AutostartEntryPath());
  EXPECT_FALSE(IsAutostartEnabled()->Enabled);
}

TEST_F(AutostartTest, EnablingWritesAValidEntryAndJournalsTheOldCommand) {
  const std::string exe = dir.path() + "/my \"deck\" $HOME `x` 100%/kavra-deck";
  ASSERT_TRUE(EnableAutostart(exe, " --minimized  --data=/a b\\c "));
  auto cfg = IsAutostartEnabled();
  EXPECT_TRUE(cfg->Enabled);
  EXPECT_EQ(cfg->Exe, exe);
  EXPECT_EQ(cfg->Args, "--minimized --data=/a b\\c");
  const std::string text = *ReadFile(AutostartEntryPath());
  EXPECT_EQ(text.find("Hidden"), std::string::npos);
  EXPECT_EQ(Split(text, "\n").size(), 8u) << text;  // seven lines, each ending in a break

  auto h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Action, "autostart_enable");
  EXPECT_EQ(h[0].OldValue, "");
  EXPECT_EQ(h[0].NewValue, " --minimized  --data=/a b\\c ");
  EXPECT_EQ(h[0].OldExists, std::optional<bool>(false));
  EXPECT_EQ(h[0].OldExePath, "");

  // Debian's validator accepts the entry.
  auto validate = platform::process::LookPath("desktop-file-validate");
  if (validate) {
    platform::process::Command cmd;
    cmd.path = *validate;
    cmd.args = {AutostartEntryPath()};
    cmd.merge_stderr = true;
    auto out = platform::process::Run(cmd);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 0) << out->stdout_data << text;
    EXPECT_EQ(out->stdout_data, "") << text;
  } else {
    ADD_FAILURE() << "desktop-file-validate is missing (Debian desktop-file-utils)";
  }

  // The same again: the same file, and a second entry whose states are equal.
  ASSERT_TRUE(EnableAutostart(exe, " --minimized  --data=/a b\\c "));
  EXPECT_EQ(*ReadFile(AutostartEntryPath()), text);
  h = history();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].OldValue, "--minimized --data=/a b\\c");
  EXPECT_EQ(h[0].OldExePath, exe);
  EXPECT_EQ(h[0].OldExists, std::optional<bool>(true));
}

TEST_F(AutostartTest, RefusalsWriteAndJournalNothing) {
  EXPECT_EQ(EnableAutostart("", "").error().message(), "executable path must not be empty");
  for (std::string args : std::vector<std::string>{"--a\nExec=/bin/evil", "--a\r", "\t-x", "\x1b[31m"}) {
    EXPECT_EQ(EnableAutostart("/usr/bin/deck", args).error().message(),
              "autostart arguments must not contain control characters");
  }
  EXPECT_FALSE(Exists(AutostartEntryPath()));
  EXPECT_TRUE(history().empty());

  // The autostart folder cannot be made: the entry stays journalled.
  std::filesystem::create_directories(dir.path() + "/cfg");
  std::ofstream(dir.path() + "/cfg/autostart") << "a file";
  auto r = EnableAutostart("/usr/bin/deck", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(),
                        "failed to open HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run: "))
      << r.error().message();
  EXPECT_EQ(history().size(), 1u);
}

TEST_F(AutostartTest, DisablingAndUndoing) {
  ASSERT_TRUE(DisableAutostart());  // nothing registered: nothing journalled
  EXPECT_TRUE(history().empty());

  writeEntry("[Desktop Entry]\nType=Application\nName=x\nExec=/old/deck --minimized\n");
  ASSERT_TRUE(DisableAutostart());
  EXPECT_FALSE(Exists(AutostartEntryPath()));
  auto h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Action, "autostart_disable");
  EXPECT_EQ(h[0].OldValue, "--minimized");
  EXPECT_EQ(h[0].NewValue, "");
  EXPECT_EQ(h[0].OldExePath, "/old/deck");

  // Undoing the disable registers the old command again...
  ASSERT_TRUE(ApplyRollback(h[0].ID));
  auto cfg = IsAutostartEnabled();
  EXPECT_EQ(cfg->Exe, "/old/deck");
  EXPECT_EQ(cfg->Args, "--minimized");

  // ...and undoing an enable from nothing takes the entry away.
  std::filesystem::remove(AutostartEntryPath());
  std::filesystem::remove_all(rollbackDir());
  ASSERT_TRUE(EnableAutostart("/new/deck", ""));
  ASSERT_TRUE(ApplyRollback(history()[0].ID));
  EXPECT_FALSE(Exists(AutostartEntryPath()));

  // An enable over another command brings that command back.
  writeEntry("[Desktop Entry]\nExec=/old/deck\n");
  std::filesystem::remove_all(rollbackDir());
  ASSERT_TRUE(EnableAutostart("/new/deck", "--minimized"));
  ASSERT_TRUE(ApplyRollback(history()[0].ID));
  cfg = IsAutostartEnabled();
  EXPECT_EQ(cfg->Exe, "/old/deck");
  EXPECT_EQ(cfg->Args, "");
}

TEST_F(AutostartTest, CurrentExecutableIsThisTest) {
  auto exe = CurrentExecutable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(HasSuffix(*exe, "/sysenv_test")) << *exe;
}

}  // namespace
}  // namespace deck::sysenv
