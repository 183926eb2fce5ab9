#include "geminienv/geminienv.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/testutil.h"
#include "cfgedit/toolfile.h"

namespace deck::geminienv {
namespace {

class GeminiEnvTest : public ::testing::Test {
 protected:
  std::string home() const { return tmp_.path(); }
  void put(const std::string& path, const std::string& text) { ASSERT_TRUE(cfgedit::WriteAtomic(path, text, 0600)); }
  std::string read(const std::string& path) const { return ReadFile(path).value_or("<missing>"); }
  testutil::TempDir tmp_{"geminienv"};
};

TEST_F(GeminiEnvTest, FirstConnectOnEmptyHomeAndDisconnectDeletesAll) {
  auto r = Connect(home(), "  http://localhost:19090/ ", "sk-deck-abc", nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->baseUrl, "http://127.0.0.1:19090");
  EXPECT_TRUE(r->firstConnect);
  EXPECT_EQ(r->warnings, (std::vector<std::string>{"project-env", "folder-trust"}));
  EXPECT_EQ(read(EnvPath(home())), "GEMINI_API_KEY=sk-deck-abc\nGOOGLE_GEMINI_BASE_URL=http://127.0.0.1:19090\n");
  EXPECT_EQ(read(SettingsPath(home())), "{\n  \"security\": {\n    \"auth\": {\n      \"selectedType\": \"gemini-api-key\"\n    }\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(EnvPath(home()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto b = nlohmann::ordered_json::parse(read(BackupPath(home())));
  std::vector<std::string> keys;
  for (const auto& [k, v] : b.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "createdAt", "envExisted", "settingsExisted", "prevEnv",
                                            "prevSelectedType", "written"}));
  auto c = ReadConnection(home());
  EXPECT_TRUE(c.connected);
  EXPECT_EQ(c.baseURL, "http://127.0.0.1:19090");

  auto d = Disconnect(home());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->reverted,
            (std::vector<std::string>{"GOOGLE_GEMINI_BASE_URL", "GEMINI_API_KEY", "security.auth.selectedType"}));
  EXPECT_FALSE(Exists(EnvPath(home())));
  EXPECT_FALSE(Exists(SettingsPath(home())));
  EXPECT_FALSE(Exists(BackupPath(home())));
}

TEST_F(GeminiEnvTest, UserValuesComeBackAndHandChangesStay) {
  put(EnvPath(home()), "# mine\r\nGEMINI_API_KEY=user-key\r\nOTHER=1\r\n");
  put(SettingsPath(home()), R"({"theme":"<Dark & Co>","n":1.50,"security":{"auth":{"selectedType":"oauth-personal"}}})");
  ASSERT_TRUE(Connect(home(), "http://127.0.0.1:19090/v1/", "sk-deck-1", nullptr));
  // Only the auth type changes: the user's order, layout and number stay.
  EXPECT_EQ(read(SettingsPath(home())),
            R"({"theme":"<Dark & Co>","n":1.50,"security":{"auth":{"selectedType":"gemini-api-key"}}})");
  auto again = Connect(home(), "http://127.0.0.1:19090", "sk-deck-2", nullptr);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->firstConnect);
  // The user changes the key by hand after the connect.
  std::string env = read(EnvPath(home()));
  put(EnvPath(home()), env.replace(env.find("sk-deck-2"), 9, "hand-key"));
  auto d = Disconnect(home());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->kept, (std::vector<std::string>{"GEMINI_API_KEY"}));
  EXPECT_EQ(d->reverted, (std::vector<std::string>{"GOOGLE_GEMINI_BASE_URL", "security.auth.selectedType"}));
  EXPECT_EQ(read(EnvPath(home())), "# mine\r\nGEMINI_API_KEY=hand-key\r\nOTHER=1\r\n");
  EXPECT_EQ(read(SettingsPath(home())),
            R"({"theme":"<Dark & Co>","n":1.50,"security":{"auth":{"selectedType":"oauth-personal"}}})");
}

// The user's own layout: keys out of byte order, tab indentation. Connecting,
// naming a model and disconnecting touch only the members they change.
TEST_F(GeminiEnvTest, WritesKeepEveryOtherLineOfTheUsersFile) {
  const std::string before =
      "{\n"
      "\t\"theme\": \"Dark\",\n"
      "\t\"general\": {\"vimMode\": true},\n"
      "\t\"mcpServers\": {}\n"
      "}\n";
  put(SettingsPath(home()), before);
  ASSERT_TRUE(Connect(home(), "http://127.0.0.1:19090", "sk-deck-1", nullptr));
  EXPECT_EQ(read(SettingsPath(home())),
            "{\n"
            "\t\"theme\": \"Dark\",\n"
            "\t\"general\": {\"vimMode\": true},\n"
            "\t\"mcpServers\": {},\n"
            "\t\"security\": {\n"
            "\t\t\"auth\": {\n"
            "\t\t\t\"selectedType\": \"gemini-api-key\"\n"
            "\t\t}\n"
            "\t}\n"
            "}\n");
  ASSERT_TRUE(SetModelName(home(), "gemini-2.5-pro"));
  const std::string named = read(SettingsPath(home()));
  EXPECT_NE(named.find("\t\"mcpServers\": {},\n\t\"security\": {\n"), std::string::npos) << named;
  EXPECT_NE(named.find("\t\"model\": {\n\t\t\"name\": \"gemini-2.5-pro\"\n\t}\n}\n"), std::string::npos) << named;
  EXPECT_EQ(named.find("\t\"theme\": \"Dark\",\n\t\"general\": {\"vimMode\": true},\n"), 2u) << named;
}

TEST_F(GeminiEnvTest, SettingsThatAreNotOneObjectAreRefusedUntouched) {
  const std::vector<std::string> bad = {"{\"a\":1} // trailing comment\n", "{\"a\":1}{\"b\":2}", "// c\n{}", "[1]",
                                        "null"};
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    put(SettingsPath(home()), text);
    auto r = Connect(home(), "http://127.0.0.1:1", "sk-deck-1", nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrSettingsNotPlainJSON()));
    EXPECT_NE(r.error().message().find("refusing to rewrite"), std::string::npos);
    EXPECT_FALSE(SettingsParseProblem(home()).empty());
    EXPECT_EQ(read(SettingsPath(home())), text);
    EXPECT_FALSE(Exists(EnvPath(home())));
    EXPECT_FALSE(Exists(BackupPath(home())));
    EXPECT_FALSE(PlanLegacySettingsFix(home()));
  }
  // A byte-order mark: the connect reads it, the preview refuses it.
  put(SettingsPath(home()), "\xEF\xBB\xBF{}");
  EXPECT_TRUE(Connect(home(), "http://127.0.0.1:1", "sk-deck-1", nullptr));
  EXPECT_FALSE(SettingsParseProblem(home()).empty());
}

TEST_F(GeminiEnvTest, DisconnectWithBrokenSettingsRevertsEnvFirstAndKeepsBackup) {
  ASSERT_TRUE(Connect(home(), "http://127.0.0.1:1", "sk-deck-1", nullptr));
  put(SettingsPath(home()), "{} // now with a comment");
  auto d = Disconnect(home());
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(ErrSettingsNotPlainJSON()));
  EXPECT_FALSE(Exists(EnvPath(home())));
  EXPECT_TRUE(Exists(BackupPath(home())));
}

TEST_F(GeminiEnvTest, WithoutBackupOnlyDeckValuesGo) {
  put(EnvPath(home()), "GOOGLE_GEMINI_BASE_URL=http://localhost:19090\nGEMINI_API_KEY=sk-deck-x\nKEEP=1\n");
  auto d = Disconnect(home());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->reverted, (std::vector<std::string>{"GOOGLE_GEMINI_BASE_URL", "GEMINI_API_KEY"}));
  EXPECT_EQ(read(EnvPath(home())), "KEEP=1\n");
  put(EnvPath(home()), "GOOGLE_GEMINI_BASE_URL=http://localhost:19090\nGEMINI_API_KEY=AIza-user\n");
  d = Disconnect(home());
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->reverted.empty());
  EXPECT_EQ(read(EnvPath(home())), "GOOGLE_GEMINI_BASE_URL=http://localhost:19090\nGEMINI_API_KEY=AIza-user\n");
}

TEST_F(GeminiEnvTest, RefusedInputs) {
  struct Case {
    std::string url, token, want;
  };
  for (const auto& c : std::vector<Case>{{"", "t", "gemini connect: base URL and token are required"},
                                         {"http://x", " ", "gemini connect: base URL and token are required"},
                                         {"ftp://127.0.0.1", "t", "gemini connect: invalid base URL \"ftp://127.0.0.1\""},
                                         {"127.0.0.1:19090", "t", "gemini connect: invalid base URL"}}) {
    auto r = Connect(home(), c.url, c.token, nullptr);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
  EXPECT_FALSE(Exists(JoinPath(home(), ".gemini")));
}

TEST_F(GeminiEnvTest, WarningsInOrder) {
  put(SettingsPath(home()),
      R"({"proxy":"http://corp:3128","security":{"auth":{"enforcedType":"oauth-personal"},"folderTrust":{"enabled":false}}})");
  auto env = EnvFromMap({{"GEMINI_API_KEY", "k"}, {"GOOGLE_GEMINI_BASE_URL", " "}});
  EXPECT_EQ(Warnings(home(), env),
            (std::vector<std::string>{"env:GEMINI_API_KEY", "project-env", "enforced-auth:oauth-personal", "proxy"}));
  put(SettingsPath(home()), R"({"security":{"folderTrust":{"enabled":"false"}}})");
  EXPECT_EQ(Warnings(home(), nullptr), (std::vector<std::string>{"project-env", "folder-trust"}));
}

TEST(SameOrigin, Cases) {
  EXPECT_TRUE(SameOrigin("http://localhost:19090/v1", "HTTP://127.0.0.1:19090"));
  EXPECT_FALSE(SameOrigin("http://127.0.0.1", "http://127.0.0.1:80"));
  EXPECT_FALSE(SameOrigin("", ""));
  EXPECT_FALSE(SameOrigin("http://A.example", "http://a.example"));
}

TEST_F(GeminiEnvTest, LegacySettingsFix) {
  put(SettingsPath(home()), R"({"apiKey":"sk-deck-old","apiEndpoint":"http://127.0.0.1:19090/","theme":"x"})");
  auto fix = PlanLegacySettingsFix(home());
  ASSERT_TRUE(fix) << fix.error().message();
  EXPECT_EQ(fix->changes, (std::vector<std::string>{"remove:apiKey", "env:GEMINI_API_KEY", "remove:apiEndpoint",
                                                    "env:GOOGLE_GEMINI_BASE_URL", "set:selectedType"}));
  EXPECT_EQ(fix->notes, (std::vector<std::string>{"deck-legacy"}));
  EXPECT_EQ(fix->EnvAfter, "GEMINI_API_KEY=sk-deck-old\nGOOGLE_GEMINI_BASE_URL=http://127.0.0.1:19090\n");
  EXPECT_EQ(fix->SettingsAfter, R"({"theme":"x","security":{"auth":{"selectedType":"gemini-api-key"}}})");
  EXPECT_FALSE(fix->EnvExists);
  EXPECT_EQ(read(EnvPath(home())), "<missing>");

  put(EnvPath(home()), "GEMINI_API_KEY=mine\n");
  put(SettingsPath(home()), R"({"apiKey":"other","security":{"auth":{"selectedType":"oauth-personal"}}})");
  fix = PlanLegacySettingsFix(home());
  ASSERT_TRUE(fix);
  EXPECT_EQ(fix->changes, (std::vector<std::string>{"remove:apiKey"}));
  EXPECT_EQ(fix->notes, (std::vector<std::string>{"env-kept:GEMINI_API_KEY"}));
  EXPECT_EQ(fix->EnvAfter, fix->EnvBefore);
}

}  // namespace
}  // namespace deck::geminienv
