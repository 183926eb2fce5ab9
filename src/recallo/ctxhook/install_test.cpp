#include "recallo/ctxhook/install.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"

namespace deck::recallo::ctxhook {
namespace {

using J = nlohmann::ordered_json;
using testutil::TempDir;

const std::string kExe = "/opt/kavra/kavra-deck";

// A SessionStart group of the settings file.
J Group(J hooks, std::string matcher = "") {
  J g = J::object();
  if (!matcher.empty()) g["matcher"] = matcher;
  g["hooks"] = std::move(hooks);
  return g;
}
J Hook(std::string command, J args = J::array({"--memory-context"}), int timeout = 3, bool async = false) {
  J h = {{"type", "command"}, {"command", command}};
  if (!args.is_null()) h["args"] = args;
  if (async) h["async"] = true;
  if (timeout) h["timeout"] = timeout;
  return h;
}

std::string Settings(const J& start_groups) {
  J doc = {{"theme", "dark"}, {"env", {{"A", "1"}}}};
  if (!start_groups.empty()) doc["hooks"] = {{"SessionStart", start_groups}};
  return doc.dump(2);
}

TEST(ContextHookEntry, InstallLeavesExactlyTheOneCanonicalEntry) {
  struct Case {
    const char* what;
    J groups;  // the SessionStart groups before
    bool changed;
    int foreign;  // "--memory-context" entries of other programs that stay
  };
  const Case cases[] = {
      {"none yet", J::array(), true, 0},
      {"already there", J::array({Group(J::array({Hook(kExe)}))}), false, 0},
      {"twice", J::array({Group(J::array({Hook(kExe), Hook(kExe)}))}), true, 0},
      {"timeout 5", J::array({Group(J::array({Hook(kExe, J::array({"--memory-context"}), 5)}))}), true, 0},
      {"with a matcher", J::array({Group(J::array({Hook(kExe)}), "startup")}), true, 0},
      {"async", J::array({Group(J::array({Hook(kExe, J::array({"--memory-context"}), 3, true)}))}), true, 0},
      {"another folder", J::array({Group(J::array({Hook("/old/place/kavra-deck")}))}), true, 0},
      {"another program", J::array({Group(J::array({Hook("/usr/bin/other-tool")}))}), true, 1},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string settings = tmp.path() + "/settings.json";
    const std::string before = Settings(c.groups);
    ASSERT_TRUE(atomicfile::WriteFile(settings, before, 0600));
    auto r = Install(settings, kExe);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(*r, c.changed) << c.what;
    EXPECT_EQ(Exists(hooksmgr::BackupPath(settings)), c.changed) << c.what;
    if (c.changed) {
      EXPECT_EQ(*ReadFile(hooksmgr::BackupPath(settings)), before) << c.what;
    }
    auto all = hooksmgr::List(settings);
    ASSERT_TRUE(all);
    int ours = 0, foreign = 0;
    for (const auto& e : *all) {
      if (e.Command == kExe) {
        ++ours;
        EXPECT_EQ(e.Event, "SessionStart");
        EXPECT_EQ(e.Args, std::vector<std::string>{"--memory-context"});
        EXPECT_EQ(e.Timeout, 3);
        EXPECT_TRUE(e.Matcher.empty());
        EXPECT_FALSE(e.Async);
      } else {
        ++foreign;
      }
    }
    EXPECT_EQ(ours, 1) << c.what;
    EXPECT_EQ(foreign, c.foreign) << c.what;
    J doc = J::parse(*ReadFile(settings));
    EXPECT_EQ(doc["theme"], "dark") << c.what;
    EXPECT_EQ(doc["env"]["A"], "1") << c.what;
    auto st = CurrentStatus(settings, kExe);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Installed);
    EXPECT_FALSE(st->Stale);
    auto again = Install(settings, kExe);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << c.what << ": a second install changes nothing";
  }
}

TEST(ContextHookEntry, StatusAndUninstall) {
  TempDir tmp;
  const std::string settings = tmp.path() + "/settings.json";
  ASSERT_TRUE(atomicfile::WriteFile(
      settings, Settings(J::array({Group(J::array({Hook("/old/place/kavra-deck"), Hook("/usr/bin/other")}))})), 0600));
  auto st = CurrentStatus(settings, kExe);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Installed);
  EXPECT_EQ(st->Command, "/old/place/kavra-deck");
  EXPECT_TRUE(st->Stale);
  EXPECT_FALSE(CurrentStatus(settings, "/opt/kavra/Kavra-Deck")->Installed) << "base names compare exactly";

  auto gone = Uninstall(settings, kExe);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  EXPECT_TRUE(Exists(hooksmgr::BackupPath(settings)));
  auto all = hooksmgr::List(settings);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Command, "/usr/bin/other") << "another program's entry stays";

  ASSERT_TRUE(std::filesystem::remove(hooksmgr::BackupPath(settings)));
  auto none = Uninstall(settings, kExe);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(Exists(hooksmgr::BackupPath(settings))) << "no copy when nothing is ours";

  EXPECT_EQ(Install(settings, "   ").error().message(), "ctxhook: exe 不能为空");
  ASSERT_TRUE(atomicfile::WriteFile(settings, "{\"hooks\": [", 0600));
  EXPECT_FALSE(Install(settings, kExe)) << "a file the editor cannot read is not written";
  EXPECT_EQ(*ReadFile(settings), "{\"hooks\": [");
}

TEST(ContextHookEntry, PathRules) {
  EXPECT_TRUE(sameBaseName("C:\\Deck\\kavra-deck", "/opt/kavra-deck"));
  EXPECT_FALSE(sameBaseName("/a/Kavra-Deck", "/b/kavra-deck"));
  EXPECT_TRUE(samePath("/opt/./kavra//kavra-deck", "/opt/kavra/kavra-deck"));
  EXPECT_TRUE(samePath("/opt/x/../kavra/kavra-deck/", "/opt/kavra/kavra-deck"));
  EXPECT_FALSE(samePath(" /opt/kavra/kavra-deck", "/opt/kavra/kavra-deck")) << "nothing is trimmed";
  EXPECT_TRUE(isOurs(hooksmgr::Entry{"SessionStart", "", "/x/kavra-deck", {"--memory-context"}}, ""));
  EXPECT_FALSE(isOurs(hooksmgr::Entry{"SessionStart", "", "  ", {"--memory-context"}}, ""));
  EXPECT_FALSE(isOurs(hooksmgr::Entry{"SessionEnd", "", "/x/kavra-deck", {"--memory-context"}}, ""));
  EXPECT_FALSE(isOurs(hooksmgr::Entry{"SessionStart", "", "/x/kavra-deck", {"--memory-context", "x"}}, ""));
}

}  // namespace
}  // namespace deck::recallo::ctxhook
