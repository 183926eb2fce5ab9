#include "dlengine/prefs.h"

#include <gtest/gtest.h>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"

namespace deck::dlengine {
namespace {

TEST(DownloadPrefsTest, LoadTable) {
  Prefs defaults;
  Prefs onlyAlways;
  onlyAlways.StartMode = "always";
  onlyAlways.FollowDeckProxy = onlyAlways.NotifyDone = onlyAlways.NotifyFailed = onlyAlways.NotifyApproval = false;
  Prefs allOff = onlyAlways;
  allOff.StartMode = "lazy";
  struct Case {
    const char* name;
    std::optional<std::string> file;
    Prefs want;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, defaults},
      {"not JSON", "{oops", defaults},
      {"a list", "[1]", defaults},
      {"only the start mode: every boolean false", R"({"startMode":"always"})", onlyAlways},
      {"start mode in other letters", R"({"startMode":"Always"})", allOff},
      {"unknown start mode", R"({"startMode":"eager"})", allOff},
      {"empty object", "{}", allOff},
      {"unknown key", R"({"startMode":"always","extra":1})", onlyAlways},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir("dl-prefs");
    std::string path = JoinPath(dir.path(), "prefs.json");
    if (c.file) {
      ASSERT_TRUE(atomicfile::WriteFile(path, *c.file, 0644).has_value());
    }
    EXPECT_EQ(loadPrefs(path), c.want) << c.name;
  }
  EXPECT_EQ(defaults.StartMode, "lazy");
  EXPECT_TRUE(defaults.FollowDeckProxy && defaults.NotifyDone && defaults.NotifyFailed && defaults.NotifyApproval);
  EXPECT_FALSE(defaults.ClipboardWatch || defaults.McpAllowRss || defaults.McpAllowDeleteFiles);
}

TEST(DownloadPrefsTest, SaveWritesTheRecordInOrderAndRoundTrips) {
  testutil::TempDir dir("dl-prefs");
  std::string path = JoinPath(dir.path(), "engine/prefs.json");
  ASSERT_TRUE(atomicfile::WriteFile(path, R"({"startMode":"always","extra":1})", 0644).has_value());
  Prefs p = loadPrefs(path);
  p.ClipboardWatch = true;
  p.McpAllowDeleteFiles = true;
  ASSERT_TRUE(savePrefs(path, p).has_value());
  EXPECT_EQ(ReadFile(path).value_or(""),
            "{\n  \"startMode\": \"always\",\n  \"followDeckProxy\": false,\n  \"notifyDone\": false,\n"
            "  \"notifyFailed\": false,\n  \"notifyApproval\": false,\n  \"clipboardWatch\": true,\n"
            "  \"mcpAllowRss\": false,\n  \"mcpAllowDeleteFiles\": true\n}");
  EXPECT_EQ(loadPrefs(path), p);
}

}  // namespace
}  // namespace deck::dlengine
