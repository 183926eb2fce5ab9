#include "hookbridge/install.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testutil.h"
#include "hooksmgr/test_files.h"
#include "hooksmgr/hooksmgr.h"

namespace deck::hookbridge {
namespace {

using namespace hooksmgr::testfiles;

class BridgeInstall : public ::testing::Test {
 protected:
  testutil::TempDir dir_{"bridgeinstall"};
  std::string path_ = dir_.path() + "/settings.json";
  std::string exe_ = "/opt/kavra/kavra-deck";

  std::vector<std::string> listed() {
    std::vector<std::string> out;
    auto l = hooksmgr::List(path_);
    if (!l) return {"error: " + l.error().message()};
    for (const auto& e : *l) {
      std::string line = e.Event + "|" + e.Matcher + "|" + e.Command;
      for (const auto& a : e.Args) line += " " + a;
      if (e.Async) line += " async";
      if (e.Timeout) line += " t" + std::to_string(e.Timeout);
      out.push_back(line);
    }
    return out;
  }
};

TEST_F(BridgeInstall, DefaultsAreNineEventsEachWithOneAsyncHandler) {
  ASSERT_TRUE(Install(path_, {}, exe_));
  const auto lines = listed();
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[1], "PostToolUse|Edit|Write|Bash|PowerShell|/opt/kavra/kavra-deck --hook async t5");
  EXPECT_EQ(lines[5], "Stop||/opt/kavra/kavra-deck --hook async t5");
  for (const auto& l : lines) EXPECT_EQ(l.find("PreToolUse"), std::string::npos) << l;

  auto st = CurrentStatus(path_, exe_);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Installed);
  EXPECT_EQ(st->Events.size(), 9u);
  EXPECT_TRUE(std::ranges::is_sorted(st->Events));
  EXPECT_EQ(st->ExePath, exe_);
  EXPECT_FALSE(st->Stale);
  // The file did not exist before: nothing to copy yet.
  EXPECT_FALSE(st->HasSnapshot);
  // Again, and from a moved program: still one handler per event, new path.
  ASSERT_TRUE(Install(path_, {}, exe_));
  ASSERT_TRUE(Install(path_, {}, "/usr/local/bin/kavra-deck"));
  const auto moved = listed();
  ASSERT_EQ(moved.size(), 9u);
  for (const auto& l : moved) EXPECT_NE(l.find("/usr/local/bin/kavra-deck"), std::string::npos) << l;
  st = CurrentStatus(path_, exe_);
  EXPECT_TRUE(st->Stale);
  EXPECT_TRUE(st->HasSnapshot);
}

TEST_F(BridgeInstall, EventChoice) {
  ASSERT_TRUE(Install(path_, {" Stop ", "Stop", ""}, exe_));
  EXPECT_EQ(listed(), std::vector<std::string>{"Stop||/opt/kavra/kavra-deck --hook async t5"});
  const std::string before = slurp(path_);
  ::unlink(hooksmgr::BackupPath(path_).c_str());
  auto bad = Install(path_, {"PostCompact"}, exe_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "hookbridge: 未知事件 \"PostCompact\"");
  EXPECT_EQ(slurp(path_), before);
  EXPECT_FALSE(Exists(hooksmgr::BackupPath(path_)));
  EXPECT_EQ(normalizeEvents({" ", ""}).error().message(), "hookbridge: 请至少选择一个事件");
  EXPECT_EQ(*normalizeEvents({"Stop", "PreToolUse", "Notification"}),
            (std::vector<std::string>{"Notification", "PreToolUse", "Stop"}));
  EXPECT_EQ(Install(path_, {}, " ").error().message(), "hookbridge: exePath 不能为空");
  auto pv = Preview({"PostToolUse"}, exe_);
  ASSERT_TRUE(pv);
  ASSERT_EQ(pv->size(), 1u);
  EXPECT_EQ((*pv)[0].Matcher, "Edit|Write|Bash|PowerShell");
  EXPECT_EQ((*pv)[0].Args, std::vector<std::string>{"--hook"});
  EXPECT_TRUE((*pv)[0].Async);
  EXPECT_EQ((*pv)[0].Timeout, 5);
}

TEST_F(BridgeInstall, WhoseHandlersCount) {
  spit(path_, R"({"hooks": {
    "Stop": [{"hooks": [
      {"type": "command", "command": "/other/notifier", "args": ["--hook"]},
      {"type": "command", "command": "\"/old/place/kavra-deck\" --hook"},
      {"type": "command", "command": "\"/bad\\q/kavra-deck\" --hook"},
      {"type": "command", "command": "/old/KAVRA-DECK", "args": ["--hook", "x"]}
    ]}],
    "PostCompact": [{"hooks": [{"type": "command", "command": "/x/kavra-deck", "args": ["--hook"]}]}],
    "PreToolUse": [{"matcher": "Bash|PowerShell", "hooks": [
      {"type": "command", "command": "/x/kavra-deck", "args": ["--bashguard"], "_kavra": "kavra-bashguard"}]}]
  }})");
  auto st = CurrentStatus(path_, exe_);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Installed);
  EXPECT_EQ(st->Events, std::vector<std::string>{"Stop"});
  EXPECT_EQ(st->ExePath, "/old/place/kavra-deck");
  EXPECT_TRUE(st->Stale);

  ASSERT_TRUE(Uninstall(path_, exe_));
  EXPECT_EQ(listed(), (std::vector<std::string>{
                          "PreToolUse|Bash|PowerShell|/x/kavra-deck --bashguard",
                          "Stop||\"/bad\\q/kavra-deck\" --hook",
                          "Stop||/old/KAVRA-DECK --hook x",
                          "Stop||/other/notifier --hook",
                      }));
  // Nothing of ours left: uninstall still succeeds and refreshes the copy.
  ::unlink(hooksmgr::BackupPath(path_).c_str());
  ASSERT_TRUE(Uninstall(path_, exe_));
  EXPECT_TRUE(Exists(hooksmgr::BackupPath(path_)));
}

TEST_F(BridgeInstall, UnknownProgramPathTakesOnlyHandlersNamedLikeUs) {
  spit(path_, R"({"hooks": {"Stop": [{"hooks": [
      {"type": "command", "command": "/other/notifier", "args": ["--hook"]},
      {"type": "command", "command": "/a/kavra-deck", "args": ["--hook"]}]}]}})");
  auto st = CurrentStatus(path_, "");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->ExePath, "/a/kavra-deck");
  EXPECT_FALSE(st->Stale);
  ASSERT_TRUE(Uninstall(path_, ""));
  EXPECT_EQ(listed(), std::vector<std::string>{"Stop||/other/notifier --hook"});
}

TEST(BridgePaths, LegacyCommandsAndPathComparison) {
  const std::pair<std::string, std::string> legacy[] = {
      {"\"/opt/kavra-deck\" --hook", "/opt/kavra-deck"},
      {"`/opt/my dir/kavra-deck` --hook", "/opt/my dir/kavra-deck"},
      {"\"/opt/a\\\\b\\u00e9\" --hook", "/opt/a\\b\xC3\xA9"},
      {"/opt/kavra-deck --hook", ""},
      {"\"/opt/kavra-deck\" --hooks", ""},
      {"\"/opt/\\q\" --hook", ""},
      {"\"/opt/a\" \"b\" --hook", ""},
  };
  for (const auto& [in, want] : legacy) EXPECT_EQ(parseLegacyHookCommand(in), want) << in;

  struct Case {
    const char* goos;
    const char* a;
    const char* b;
    bool same;
  };
  const Case paths[] = {
      {"windows", "C:\\Tools\\Kavra-Deck.exe", "c:/tools/./kavra-deck.exe", true},
      {"windows", "C:\\Tools\\x\\..\\kavra-deck.exe", "C:/Tools//kavra-deck.exe", true},
      {"linux", "/opt/x/../kavra-deck", "/opt//kavra-deck", true},
      {"linux", "/opt/Kavra-deck", "/opt/kavra-deck", false},
      {"linux", "/opt\\kavra-deck", "/opt/kavra-deck", false},
  };
  for (const auto& c : paths) EXPECT_EQ(samePathFor(c.goos, c.a, c.b), c.same) << c.a << " vs " << c.b;
  EXPECT_TRUE(sameBaseName("C:\\x\\KAVRA-DECK", "/y/kavra-deck"));
}

}  // namespace
}  // namespace deck::hookbridge
