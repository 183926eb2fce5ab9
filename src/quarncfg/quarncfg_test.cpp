#include "quarncfg/quarncfg.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "appfiles/appfiles.h"
#include "base/files.h"
#include "base/jsonfile.h"
#include "base/testutil.h"
#include "cfgedit/toolfile.h"

namespace deck::quarncfg {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

TEST(ConfigDir, VariableWinsAsWrittenElseHomeFolder) {
  struct Case {
    Env env;
    std::string want;
  } cases[] = {
      {{{"HOME", "/h"}, {"QUARN_CONFIG_DIR", "/etc/q"}}, "/etc/q"},
      {{{"HOME", "/h"}, {"QUARN_CONFIG_DIR", "rel/q"}}, "rel/q"},    // relative is used unchanged
      {{{"HOME", "/h"}, {"QUARN_CONFIG_DIR", " rel/q "}}, " rel/q "},  // not trimmed either
      {{{"HOME", "/h"}, {"QUARN_CONFIG_DIR", ""}}, "/h/.quarn"},
      {{{"HOME", "/h"}}, "/h/.quarn"},
  };
  for (const auto& c : cases) {
    auto restore = SetEnvLookupForTest(EnvFromMap(c.env));
    auto dir = ConfigDir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, c.want);
    EXPECT_EQ(*SettingsPath(), JoinPath(c.want, "settings.json"));
  }
}

TEST(IsAnthropicHost, AnyMentionOfTheCloudHostsCounts) {
  struct Case {
    std::string url;
    bool want;
  } cases[] = {
      {"https://api.anthropic.com", true},
      {"HTTPS://API.ANTHROPIC.COM/v1", true},
      {"https://claude.ai/chat", true},
      {"https://console.anthropic.com", true},
      {"http://127.0.0.1:19090/?up=api.anthropic.com", true},  // a query counts too
      {"https:\\\\Claude.AI", true},
      {"http://127.0.0.1:19090", false},
      {"https://anthropic.example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAnthropicHost(c.url), c.want) << c.url;
  EXPECT_EQ(indexFold("xxABc", "abc"), 2u);
  EXPECT_EQ(indexFold("ab", "abc"), std::string_view::npos);
  EXPECT_TRUE(containsFold("", ""));
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vars_["HOME"] = dir_.path();
    apply();
  }
  // The old lookup goes back before the new one is set.
  void apply() {
    restore_.reset();
    restore_.emplace(SetEnvLookupForTest(EnvFromMap(vars_)));
  }
  std::string path() const { return dir_.path() + "/.quarn/settings.json"; }
  void put(const std::string& text) {
    ASSERT_TRUE(MkdirAll(dir_.path() + "/.quarn", 0700));
    ASSERT_TRUE(cfgedit::WriteAtomic(path(), text, 0644));
  }
  std::string read() const { return ReadFile(path()).value_or("<missing>"); }

  testutil::TempDir dir_;
  Env vars_;
  std::optional<EnvLookupRestore> restore_;
};

TEST_F(SettingsTest, NewFileHoldsGatewayKeyAndDefaultModelPrivately) {
  ASSERT_TRUE(ConfigureGateway("http://127.0.0.1:19090", "sk-deck-x"));
  EXPECT_EQ(read(),
            "{\n"
            "  \"env\": {\n"
            "    \"ANTHROPIC_AUTH_TOKEN\": \"sk-deck-x\",\n"
            "    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:19090\",\n"
            "    \"ANTHROPIC_MODEL\": \"glm-4-flash\",\n"
            "    \"QUARN_API_KEY\": \"sk-deck-x\",\n"
            "    \"QUARN_BASE_URL\": \"http://127.0.0.1:19090\",\n"
            "    \"QUARN_MODEL\": \"glm-4-flash\"\n"
            "  }\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_.path() + "/.quarn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto back = ReadGatewayEnv();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->base_url, "http://127.0.0.1:19090");
  EXPECT_EQ(back->key, "sk-deck-x");
}

// Only the env members that change are written: the user's order, layout
// and number literals stay as they were.
TEST_F(SettingsTest, ExistingMembersKeptAsWritten) {
  put("{\n"
      "\t\"zeta\": 12345678901234567890123,\n"
      "\t\"rate\": 1.10,\n"
      "\t\"a\": {\"y\": [3, {\"q\": 1, \"p\": \"<&>\"}], \"x\": true},\n"
      "\t\"env\": {\n"
      "\t\t\"KEEP\": \"k\",\n"
      "\t\t\"ANTHROPIC_API_KEY\": \"old\"\n"
      "\t}\n"
      "}\n");
  ASSERT_TRUE(ConfigureGateway("http://127.0.0.1:19090", "sk-deck-x"));
  EXPECT_EQ(read(),
            "{\n"
            "\t\"zeta\": 12345678901234567890123,\n"
            "\t\"rate\": 1.10,\n"
            "\t\"a\": {\"y\": [3, {\"q\": 1, \"p\": \"<&>\"}], \"x\": true},\n"
            "\t\"env\": {\n"
            "\t\t\"KEEP\": \"k\",\n"
            "\t\t\"QUARN_BASE_URL\": \"http://127.0.0.1:19090\",\n"
            "\t\t\"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:19090\",\n"
            "\t\t\"QUARN_API_KEY\": \"sk-deck-x\",\n"
            "\t\t\"ANTHROPIC_AUTH_TOKEN\": \"sk-deck-x\",\n"
            "\t\t\"ANTHROPIC_MODEL\": \"glm-4-flash\",\n"
            "\t\t\"QUARN_MODEL\": \"glm-4-flash\"\n"
            "\t}\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // an existing file keeps its mode
}

TEST_F(SettingsTest, EnvMembersFollowTheRules) {
  struct Case {
    std::string name;
    std::string before;
    std::string url, key, control;
    std::string want_env;  // the env object, compact and sorted
  } cases[] = {
      {"model kept", R"({"env":{"ANTHROPIC_MODEL":"kimi-k2"}})", "http://127.0.0.1:19090", "", "",
       R"({"ANTHROPIC_BASE_URL":"http://127.0.0.1:19090","ANTHROPIC_MODEL":"kimi-k2","QUARN_BASE_URL":"http://127.0.0.1:19090"})"},
      {"blank model replaced", R"({"env":{"QUARN_MODEL":"   "}})", "", "", "",
       R"({"ANTHROPIC_MODEL":"glm-4-flash","QUARN_MODEL":"glm-4-flash"})"},
      {"empty key leaves keys", R"({"env":{"ANTHROPIC_API_KEY":"a","QUARN_MODEL":"m"}})", "", "", "",
       R"({"ANTHROPIC_API_KEY":"a","QUARN_MODEL":"m"})"},
      {"env not an object", R"({"env":"x","other":1})", "", "k", "",
       R"({"ANTHROPIC_AUTH_TOKEN":"k","ANTHROPIC_MODEL":"glm-4-flash","QUARN_API_KEY":"k","QUARN_MODEL":"glm-4-flash"})"},
      {"control copied", "null", "", "", " http://127.0.0.1:7000 ",
       R"({"ANTHROPIC_MODEL":"glm-4-flash","QUARN_CONTROL_URL":"http://127.0.0.1:7000","QUARN_MODEL":"glm-4-flash"})"},
      {"cloud control ignored", "  \n", "", "", "https://api.anthropic.com",
       R"({"ANTHROPIC_MODEL":"glm-4-flash","QUARN_MODEL":"glm-4-flash"})"},
      {"repeated names: last wins", R"({"env":{"QUARN_MODEL":"a","QUARN_MODEL":"b"}})", "", "", "",
       R"({"QUARN_MODEL":"b"})"},
  };
  for (const auto& c : cases) {
    put(c.before);
    vars_.erase("QUARN_CONTROL_URL");
    if (!c.control.empty()) vars_["QUARN_CONTROL_URL"] = c.control;
    apply();
    ASSERT_TRUE(ConfigureGateway(c.url, c.key)) << c.name;
    auto doc = json::Parse(read());
    ASSERT_TRUE(doc) << c.name;
    // As Quarn reads it: the last of repeated names counts.
    json::CollapseDuplicates(doc->root);
    json::EncodeOptions compact;
    compact.sort_keys = true;
    EXPECT_EQ(json::Encode(*doc->root.Find("env"), compact), c.want_env) << c.name;
  }
}

TEST_F(SettingsTest, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nullopt: no file
    std::string url;
  } cases[] = {
      {"cloud url, no file", std::nullopt, "https://api.anthropic.com"},
      {"cloud url in capitals", std::string(R"({"env":{}})"), "HTTPS://API.ANTHROPIC.COM"},
      {"comment", std::string("{\n  // mine\n  \"env\": {}\n}"), "http://127.0.0.1:19090"},
      {"syntax error", std::string("{\"env\": {"), "http://127.0.0.1:19090"},
      {"array", std::string("[1]"), "http://127.0.0.1:19090"},
  };
  for (const auto& c : cases) {
    ::unlink(path().c_str());
    if (c.before) put(*c.before);
    auto r = ConfigureGateway(c.url, "k");
    ASSERT_FALSE(r) << c.name;
    if (isAnthropicHost(c.url)) {
      EXPECT_EQ(r.error().message(), "refusing Anthropic cloud URL \"" + c.url + "\" — use company New API gateway");
    } else {
      EXPECT_NE(r.error().message().find(path()), std::string::npos) << r.error().message();
    }
    EXPECT_EQ(read(), c.before.value_or("<missing>")) << c.name;
    if (c.before && !isAnthropicHost(c.url)) {
      EXPECT_FALSE(SetDefaultModel("m")) << c.name;
      EXPECT_EQ(read(), *c.before) << c.name;
    }
  }
}

TEST_F(SettingsTest, WritesHappenUnderTheAgentSettingsLock) {
  // Told of each write while it is being made: another thread must find the lock taken.
  std::vector<bool> free_during_write;
  appfiles::SetOwnWriteHook([&](const std::string& p, std::string_view) {
    if (p != path()) return;
    std::thread probe([&] {
      const bool got = appfiles::ClaudeSettingsMu().try_lock();
      if (got) appfiles::ClaudeSettingsMu().unlock();
      free_during_write.push_back(got);
    });
    probe.join();
  });
  auto a = ConfigureGateway("http://127.0.0.1:19090", "k");
  auto b = SetDefaultModel("m");
  appfiles::SetOwnWriteHook(nullptr);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(free_during_write, (std::vector<bool>{false, false}));
}

TEST_F(SettingsTest, SetDefaultModelSetsBothAndRefusesBlank) {
  put(R"({"env":{"ANTHROPIC_MODEL":"a","QUARN_BASE_URL":"u"},"n":1})");
  auto blank = SetDefaultModel("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "empty model");
  ASSERT_TRUE(SetDefaultModel(" kimi "));
  EXPECT_EQ(read(), R"({"env":{"ANTHROPIC_MODEL":"kimi","QUARN_BASE_URL":"u","QUARN_MODEL":"kimi"},"n":1})");
}

TEST_F(SettingsTest, RelativeConfigDirIsWrittenWhereItPoints) {
  // The relative folder is taken against the working folder, as given.
  testutil::TempDir work;
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(work.path());
  vars_["QUARN_CONFIG_DIR"] = "rel/dir";
  apply();
  auto r = ConfigureGateway("http://127.0.0.1:19090", "k");
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(Exists(work.path() + "/rel/dir/settings.json"));
  EXPECT_FALSE(Exists(path()));
}

TEST_F(SettingsTest, ReadGatewayEnvChoosesInOrder) {
  struct Case {
    std::optional<std::string> file;
    bool ok;
    std::string url, key;
  } cases[] = {
      {std::nullopt, true, "", ""},
      {std::string(R"({"env":{"ANTHROPIC_BASE_URL":" b ","QUARN_BASE_URL":" ","ANTHROPIC_API_KEY":"k3"}})"), true, "b",
       "k3"},
      {std::string(R"({"env":{"QUARN_API_KEY":"k1","ANTHROPIC_AUTH_TOKEN":"k2","QUARN_BASE_URL":"a"}})"), true, "a",
       "k1"},
      {std::string(R"({"env":"x"})"), true, "", ""},
      {std::string("{oops"), false, "", ""},
  };
  for (const auto& c : cases) {
    ::unlink(path().c_str());
    if (c.file) put(*c.file);
    auto r = ReadGatewayEnv();
    ASSERT_EQ(bool(r), c.ok) << c.file.value_or("none");
    if (!r) continue;
    EXPECT_EQ(r->base_url, c.url);
    EXPECT_EQ(r->key, c.key);
  }
}

TEST(CheckoutRoots, OrderAndRepeatsDropped) {
  auto restore = SetEnvLookupForTest(EnvFromMap({{"HOME", "/h"}, {"KAVRA_QUARN_ROOT", " /h/kavra/quarn/ "}}));
  auto old = executablePath;
  executablePath = [] { return Result<std::string>("/opt/deck/bin/kavra-deck"); };
  auto roots = CheckoutRoots();
  executablePath = old;
  EXPECT_EQ(roots, (std::vector<std::string>{
                       "/h/kavra/quarn",  // the variable's own, and home's repeat dropped
                       "/h/Desktop/kavra/quarn",
                       "/h/Documents/kavra/quarn",
                       "/h/source/kavra/quarn",
                       "/h/src/kavra/quarn",
                       "/h/code/kavra/quarn",
                       "/opt/deck/bin/quarn",
                       "/opt/deck/quarn",
                       "/opt/quarn",
                       "/opt/deck/bin/kavra/quarn",
                       "/opt/deck/kavra/quarn",
                   }));
}

TEST(CheckoutRoots, ScriptsFoundInTheFirstCheckoutThatHasThem) {
  testutil::TempDir dir;
  const std::string first = dir.path() + "/first", second = dir.path() + "/home/Desktop/kavra/quarn";
  ASSERT_TRUE(MkdirAll(first + "/scripts/install-quarn.sh", 0700));  // a folder is not the script
  ASSERT_TRUE(MkdirAll(second + "/scripts", 0700));
  ASSERT_TRUE(MkdirAll(second + "/bin", 0700));
  ASSERT_TRUE(MkdirAll(first + "/bin", 0700));
  ASSERT_TRUE(cfgedit::WriteAtomic(second + "/scripts/install-quarn.sh", "#!/bin/sh\n", 0700));
  ASSERT_TRUE(cfgedit::WriteAtomic(first + "/bin/quarn.js", "", 0600));
  ASSERT_TRUE(cfgedit::WriteAtomic(second + "/bin/quarn.js", "", 0600));
  auto restore = SetEnvLookupForTest(EnvFromMap({{"HOME", dir.path() + "/home"}, {"KAVRA_QUARN_ROOT", first}}));
  EXPECT_EQ(InstallScriptPath("linux"), second + "/scripts/install-quarn.sh");
  EXPECT_EQ(InstallScriptPath("windows"), "");
  EXPECT_EQ(EntryJSPath(), first + "/bin/quarn.js");
}

}  // namespace
}  // namespace deck::quarncfg
