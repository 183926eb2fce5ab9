#include <gtest/gtest.h>

#include "base/files.h"
#include "base/fmt.h"
#include "base/testutil.h"
#include "dlnmh/dlnmh.h"

namespace deck::dlnmh {
namespace {

TEST(Targets, FourBrowsersSharingTheChromiumManifest) {
  auto t = Targets("/m");
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].Label, "Chrome");
  EXPECT_EQ(t[1].Label, "Edge");
  EXPECT_EQ(t[2].Label, "Firefox");
  EXPECT_EQ(t[3].Label, "Chromium");
  EXPECT_EQ(t[0].ManifestPath, "/m/com.ravozizu.nmh.json");
  EXPECT_EQ(t[1].ManifestPath, t[0].ManifestPath);
  EXPECT_EQ(t[3].ManifestPath, t[0].ManifestPath);
  EXPECT_EQ(t[2].ManifestPath, "/m/com.ravozizu.nmh.firefox.json");
  EXPECT_EQ(t[2].Kind, "firefox");
  for (const auto& e : Targets("")) EXPECT_EQ(e.ManifestPath, "") << e.Browser;
}

TEST(ManagedKey, OnlyTheHostKeysAndTheirAncestors) {
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {"Software\\Mozilla", true},
      {"\\Software\\mozilla\\NativeMessagingHosts\\", true},
      {"Software\\Google\\Chrome\\NativeMessagingHosts\\com.ravozizu.nmh", true},
      {"SOFTWARE\\CHROMIUM\\NATIVEMESSAGINGHOSTS", true},
      {"Software", false},
      {"\\Software\\", false},
      {"Software\\Mozilla\\Firefox", false},
      {"Software\\Google\\Chrome\\NativeMessagingHosts\\other", false},
      {"Software\\Google\\Chrome\\NativeMessagingHosts\\com.ravozizu.nmh\\sub", false},
      {"Software\\Policies\\Google\\Chrome", false},
  };
  for (const auto& c : cases) {
    auto r = managedKey(c.key);
    EXPECT_EQ(r.has_value(), c.ok) << c.key;
    if (!r) {
      EXPECT_EQ(r.error().message(), "dlnmh: refusing to modify unmanaged registry key " + Quote(c.key));
    }
  }
}

TEST(SamePath, ExactAfterLexicalCleaning) {
  EXPECT_TRUE(samePath("/a/x/../y//relay", "/a/y/relay"));
  EXPECT_TRUE(samePath("/a/./y/relay/", "/a/y/relay"));
  EXPECT_FALSE(samePath("/a/y/RELAY", "/a/y/relay"));  // Linux names keep their case
  EXPECT_FALSE(samePath("/a/y/relay", "/a/z/relay"));
}

TEST(Manifests, KeysInOrderAmpersandKeptFinalLineFeed) {
  auto t = Targets("/m");
  const std::string chromium = manifestFor("/opt/a&b/deck-dl-nmh", t[0]);
  EXPECT_EQ(chromium,
            "{\n  \"name\": \"com.ravozizu.nmh\",\n  \"description\": \"Kavra Deck download center - browser extension "
            "relay\",\n  \"path\": \"/opt/a&b/deck-dl-nmh\",\n  \"type\": \"stdio\",\n  \"allowed_origins\": [\n    "
            "\"chrome-extension://meleenglfggcmcajknpeeeiobnpfmahc/\",\n    "
            "\"chrome-extension://nglkkjbogjghekbhhcnccnpfedjbdhhd/\"\n  ]\n}\n");
  auto ff = parseManifest(manifestFor("/r", t[2]));
  ASSERT_TRUE(ff.has_value());
  EXPECT_TRUE(allowsExtensions(*ff, "firefox"));
  EXPECT_FALSE(allowsExtensions(*ff, "chromium"));
  EXPECT_EQ(firefoxAddonID.size(), 21u);
}

TEST(AllowsExtensions, BothChromiumOriginsNeeded) {
  parsedManifest m;
  m.AllowedOrigins = {std::string(kChromiumOrigin1)};
  EXPECT_FALSE(allowsExtensions(m, "chromium"));
  m.AllowedOrigins.push_back("chrome-extension://other/");
  m.AllowedOrigins.push_back(std::string(kChromiumOrigin2));
  EXPECT_TRUE(allowsExtensions(m, "chromium"));
  m.AllowedOrigins = {std::string(kChromiumOrigin1), "CHROME-EXTENSION://NGLKKJBOGJGHEKBHHCNCCNPFEDJBDHHD/"};
  EXPECT_FALSE(allowsExtensions(m, "chromium"));
}

TEST(Sidecar, WrittenAndReadBack) {
  const std::string text = sidecarText("\\\\.\\pipe\\kavra-deck-dl-x", "/usr/bin/kavra-deck");
  EXPECT_EQ(text,
            "{\n  \"pipe\": \"\\\\\\\\.\\\\pipe\\\\kavra-deck-dl-x\",\n  \"launch\": {\n    \"exe\": "
            "\"/usr/bin/kavra-deck\",\n    \"args\": [\n      \"--minimized\"\n    ]\n  }\n}\n");
  auto s = parseSidecar(text);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Pipe, "\\\\.\\pipe\\kavra-deck-dl-x");
  EXPECT_EQ(s->LaunchExe, "/usr/bin/kavra-deck");
  EXPECT_FALSE(parseSidecar("[1]").has_value());
}

TEST(Backup, SavedPrivateEscapedWithoutFinalLineFeedAndReadBack) {
  testutil::TempDir tmp;
  const std::string path = tmp.path() + "/engine/nmh-backup.json";
  Backup b;
  b.Version = 7;
  b.Enabled = true;
  b.Pipe = "\\\\.\\pipe\\p";
  b.Relay = "/opt/a<b>&c/relay";
  b.Keys.push_back({"chrome", "Software\\Google\\Chrome\\NativeMessagingHosts\\com.ravozizu.nmh", false, false, "",
                    false, "/m/com.ravozizu.nmh.json", {"Software\\Google\\Chrome\\NativeMessagingHosts"}});
  b.Keys.push_back({"edge", "k", true, true, "v", false, "w", {}});
  b.Files.push_back({"/m/com.ravozizu.nmh.json", false, "", digest("x")});
  ASSERT_TRUE(saveBackup(path, b).has_value());
  auto text = ReadFile(path);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\"version\": 1"), std::string::npos);
  EXPECT_NE(text->find("/opt/a\\u003cb\\u003e\\u0026c/relay"), std::string::npos);
  EXPECT_NE(text->back(), '\n');
  EXPECT_EQ(text->find("createdParents"), text->rfind("createdParents"));  // omitted when empty
  EXPECT_EQ(Stat(path)->mode & 0777, 0600u);
  auto back = loadBackup(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Version, 1);
  EXPECT_EQ(back->Relay, b.Relay);
  ASSERT_EQ(back->Keys.size(), 2u);
  EXPECT_EQ(back->Keys[0].CreatedParents, b.Keys[0].CreatedParents);
  EXPECT_EQ(back->Files[0].WrittenSHA256, "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
  ASSERT_TRUE(removeBackup(path).has_value());
  EXPECT_FALSE(loadBackup(path).has_value());
  EXPECT_TRUE(removeBackup(path).has_value());
  for (std::string bad : {"not json", R"({"enabled": "yes"})"}) {
    ASSERT_TRUE(saveBackup(path, b).has_value());
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(bad.c_str(), f);
    std::fclose(f);
    EXPECT_FALSE(loadBackup(path).has_value()) << bad;
  }
}

TEST(Helpers, Wow6432AndIsUnderAndRandomID) {
  EXPECT_EQ(wow6432Path("SOFTWARE\\Mozilla\\X"), "Software\\WOW6432Node\\Mozilla\\X");
  EXPECT_EQ(wow6432Path("Other\\X"), "Other\\X");
  EXPECT_TRUE(isUnder("/bin/root/v1/ravozizu", "/bin/root"));
  EXPECT_TRUE(isUnder("/bin/root", "/bin/root/"));
  EXPECT_FALSE(isUnder("/bin/rootx/ravozizu", "/bin/root"));
  EXPECT_FALSE(isUnder("/bin/root/../other", "/bin/root"));
  const std::string id = randomID();
  EXPECT_EQ(id.size(), 24u);
  EXPECT_NE(id, randomID());
}

}  // namespace
}  // namespace deck::dlnmh
