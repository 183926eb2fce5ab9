/*
 * Drives connect, disconnect, warnings and token edits against real files in a temporary home,
 * then compares exact bytes as well as the returned results. Most tests seed config.toml, connect,
 * look at the file and the backup beside it, and disconnect to see what comes back. Which way a
 * disconnect goes depends on two things the tests vary: whether a backup exists, and whether
 * config.toml still holds what the connect wrote. Expected lists are compared with their order, so
 * the sequence of change and warning codes is part of the contract.
 */
#include "codexenv/codexenv.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/testutil.h"
#include "cfgedit/toolfile.h"

namespace deck::codexenv {
namespace {

// An empty environment, so a CODEX_HOME set on the machine running the tests cannot change a
// result.
const EnvLookup kNoEnv = EnvFromMap({});
constexpr std::string_view kURL = "http://localhost:19090/";
constexpr std::string_view kWantURL = "http://127.0.0.1:19090/v1";

class CodexEnvTest : public ::testing::Test {
 protected:
  std::string home() const { return JoinPath(tmp_.path(), ".codex"); }
  std::string config() const { return JoinPath(home(), "config.toml"); }
  std::string backupFile() const { return JoinPath(home(), ".kavra-deck-connect.json"); }
  // Creates the home directory first, so a test that never calls this starts without even the
  // directory. A failed ASSERT here leaves only this helper; the test body carries on.
  void write(const std::string& text) {
    ASSERT_TRUE(MkdirAll(home()));
    ASSERT_TRUE(cfgedit::WriteAtomic(config(), text, 0600));
  }
  // The marker keeps an absent or unreadable file distinct from an empty one, which would read as
  // "".
  std::string read(const std::string& path) const { return ReadFile(path).value_or("<missing>"); }
  // GoogleTest builds a new fixture object for each test, so every test gets its own directory and
  // no config or backup carries over.
  testutil::TempDir tmp_{"codexenv"};
};

TEST_F(CodexEnvTest, FreshHomeGetsSevenLinesAndDisconnectRemovesEverything) {
  auto r = Connect(home(), kURL, "sk-deck-abc", kNoEnv);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Changes, (std::vector<std::string>{"set:model_provider", "add-provider"}));
  EXPECT_TRUE(r->FirstConnect);
  EXPECT_EQ(r->BaseURL, kWantURL);
  // The whole text is compared, which pins key order, the blank line before the table and the
  // single newline at the end.
  EXPECT_EQ(read(config()),
            "model_provider = \"kavra-deck\"\n"
            "\n"
            "[model_providers.kavra-deck]\n"
            "name = \"Kavra Deck\"\n"
            "base_url = \"http://127.0.0.1:19090/v1\"\n"
            "wire_api = \"responses\"\n"
            "experimental_bearer_token = \"sk-deck-abc\"\n");
  // The mask drops the file type bits and leaves the permissions. The backup must be readable by
  // its owner alone.
  struct stat st {};
  ASSERT_EQ(::stat(backupFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // ordered_json keeps the keys in file order; plain json would sort them, and the comparison
  // below could not check the order.
  auto b = nlohmann::ordered_json::parse(read(backupFile()));
  std::vector<std::string> keys;
  for (const auto& [k, v] : b.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "createdAt", "existed", "prevModelProvider", "writtenSha"}));
  EXPECT_FALSE(b["existed"].get<bool>());
  EXPECT_EQ(b["writtenSha"].get<std::string>().size(), 64u);

  auto c = ReadConnection(home());
  EXPECT_TRUE(c.Connected);
  EXPECT_EQ(c.BaseURL, kWantURL);
  EXPECT_EQ(BearerToken(home()), (std::pair<std::string, bool>{"sk-deck-abc", true}));

  // No file existed before the connect, so restoring means deleting config.toml, not leaving an
  // empty one behind.
  auto d = Disconnect(home());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->Restored);
  EXPECT_FALSE(Exists(config()));
  EXPECT_FALSE(Exists(backupFile()));
}

TEST_F(CodexEnvTest, HandWrittenFileKeepsBytesAndComesBackByteForByte) {
  // Combines a byte-order mark, CRLF line ends and a trailing comment, the details that a
  // parse-and-rewrite would lose.
  const std::string original =
      "\xEF\xBB\xBF# my settings\r\nmodel = \"gpt-5\" # pinned\r\nmodel_provider = \"mine\"\r\n\r\n"
      "[model_providers.mine]\r\nname = \"Mine\"\r\nbase_url = \"https://example.invalid/v1\"\r\n";
  write(original);
  auto r = Connect(home(), kURL, "sk-deck-1", kNoEnv);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->CurrentProvider, "mine");
  EXPECT_EQ(r->CurrentBaseURL, "https://example.invalid/v1");
  std::string now = read(config());
  // rfind with position 0 can match only at the start, so this is a starts-with check.
  EXPECT_EQ(now.rfind("\xEF\xBB\xBF# my settings\r\nmodel = \"gpt-5\" # pinned\r\n", 0), 0u) << now;
  EXPECT_NE(now.find("model_provider = \"kavra-deck\"\r\n"), std::string::npos);
  // A mark that follows a newline would mean a line had been inserted in front of it.
  EXPECT_EQ(now.find("\n\xEF\xBB\xBF"), std::string::npos);

  // A second connect only updates the table and keeps the first record.
  auto again = Connect(home(), kURL, "sk-deck-2", kNoEnv);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Changes, (std::vector<std::string>{"update-provider"}));
  EXPECT_FALSE(again->FirstConnect);

  // The second connect changed the token and so the file, yet this still counts as unchanged. The
  // record of what was written must therefore follow the latest connect, while the saved original
  // stays that of the first.
  auto d = Disconnect(home());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->Restored);
  EXPECT_EQ(read(config()), original);
  EXPECT_FALSE(Exists(backupFile()));
}

TEST_F(CodexEnvTest, HandEditAfterConnectIsKeptAndOnlyOurEntriesGo) {
  write("model = \"m\"\nmodel_provider = \"mine\"\n\n[model_providers.mine]\nname = \"Mine\"\nbase_url = \"https://x.invalid\"\n");
  ASSERT_TRUE(Connect(home(), kURL, "sk-deck-1", kNoEnv));
  std::string text = read(config());
  // 29 is the length of the searched text: 14 for the key, 3 for " = " and 12 for the quoted
  // value. The newline after it stays.
  text.replace(text.find("model_provider = \"kavra-deck\""), 29, "model_provider = \"other\"");
  write(text);
  auto d = Disconnect(home());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_FALSE(d->Restored);
  // The user's "other" wins: it is neither removed nor replaced by the earlier "mine". The table
  // still belongs to the program, so it goes.
  EXPECT_EQ(d->Kept, (std::vector<std::string>{"model_provider"}));
  EXPECT_EQ(d->Reverted, (std::vector<std::string>{"model_providers.kavra-deck"}));
  std::string after = read(config());
  EXPECT_NE(after.find("model_provider = \"other\""), std::string::npos);
  EXPECT_EQ(after.find("kavra-deck"), std::string::npos) << after;
}

TEST_F(CodexEnvTest, LegacyChatProviderIsMigratedAndReportedOnDisconnect) {
  // The old provider is named twice, at the top level and in a profile. Both must be moved once
  // its table is removed, or they would point at nothing.
  write("model_provider = \"old\"\n\n[model_providers.old]\nname = \"Deck\"\nbase_url = \"http://127.0.0.1:19090/v1\"\n"
        "wire_api = \"chat\"\n\n[profiles.work]\nmodel_provider = \"old\"\n");
  auto r = Connect(home(), kURL, "sk-deck-1", kNoEnv);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Changes, (std::vector<std::string>{"remove-legacy:old", "repoint-profile:work", "set:model_provider",
                                                  "add-provider"}));
  EXPECT_EQ(r->LegacyMigrated, (std::vector<std::string>{"old"}));
  auto b = nlohmann::ordered_json::parse(read(backupFile()));
  // The removed table is saved as a list of lines, with its header first.
  EXPECT_EQ(b["legacyRemoved"]["old"][0], "[model_providers.old]");
  EXPECT_EQ(b["repointedProfiles"], nlohmann::ordered_json({"work"}));
  auto d = Disconnect(home());
  ASSERT_TRUE(d) << d.error().message();
  // Restored is true here although the text differs from the seed: the old table stays out and is
  // reported instead. Both model_provider lines that named it go too, while the profile's header
  // remains.
  EXPECT_TRUE(d->Restored);
  EXPECT_EQ(d->LegacyNotRestored, (std::vector<std::string>{"old"}));
  std::string after = read(config());
  EXPECT_EQ(after.find("model_providers.old"), std::string::npos) << after;
  EXPECT_EQ(after.find("model_provider ="), std::string::npos) << after;
  EXPECT_NE(after.find("[profiles.work]"), std::string::npos);
}

TEST_F(CodexEnvTest, RefusalsWriteNothing) {
  struct Case {
    std::string name, text, url, token, want;
  };
  // An empty text means that no file is created at all, and want is only a substring of the
  // expected message.
  const std::vector<Case> cases = {
      {"not toml", "model = \n", std::string(kURL), "sk-deck-1", "codex config.toml is not valid TOML"},
      {"duplicate key", "a = 1\na = 2\n", std::string(kURL), "sk-deck-1", "拒绝改写无法解析的 config.toml"},
      {"duplicate table", "[x]\n[x]\n", std::string(kURL), "sk-deck-1", "拒绝改写无法解析的 config.toml"},
      {"inline legacy", "model_providers = { old = { base_url = \"http://localhost:1\", wire_api = \"chat\" } }\n",
       std::string(kURL), "sk-deck-1", "legacy provider \"old\" is not a plain table"},
      {"blank token", "", std::string(kURL), "   ", "codex connect: token is required"},
      {"no scheme", "", "127.0.0.1:19090", "sk-deck-1", "codex connect: invalid base URL \"127.0.0.1:19090\""},
      {"ftp", "", "ftp://127.0.0.1", "sk-deck-1", "codex connect: invalid base URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.text.empty()) write(c.text);
    auto r = Connect(home(), c.url, c.token, kNoEnv);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    // A refusal must leave the file exactly as it was, or still absent, and must not leave a
    // backup that a later disconnect would act on.
    EXPECT_EQ(read(config()), c.text.empty() ? "<missing>" : c.text);
    EXPECT_FALSE(Exists(backupFile()));
    // Checks the kind of error, not just its wording, and that Preview and Disconnect refuse the
    // same file in the same way.
    if (c.name == "not toml") {
      EXPECT_TRUE(r.error().Is(ErrInvalidConfig()));
      EXPECT_TRUE(Is(Preview(home(), kURL, kNoEnv).error(), ErrInvalidConfig()));
      EXPECT_TRUE(Is(Disconnect(home()).error(), ErrInvalidConfig()));
    }
    ::unlink(config().c_str());
  }
}

TEST_F(CodexEnvTest, ExistingTableLosesEnvKeyAndKeepsOtherKeys) {
  // The table already exists but no top-level key selects it, so the connect reports an update of
  // the table together with a newly set model_provider.
  write("[model_providers.kavra-deck]\nname = \"Kavra Deck\"\nenv_key = \"X\"\nrequest_max_retries = 0 # keep\n");
  auto r = Connect(home(), "https://127.0.0.1:19090/v1", "sk-deck-1", kNoEnv);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Changes, (std::vector<std::string>{"set:model_provider", "update-provider"}));
  std::string after = read(config());
  EXPECT_EQ(after.find("env_key"), std::string::npos);
  EXPECT_NE(after.find("request_max_retries = 0 # keep"), std::string::npos);
}

TEST_F(CodexEnvTest, DisconnectMend) {
  // The file vanished after the connect: the backup's original comes back.
  write("model = \"mine\"\n");
  ASSERT_TRUE(Connect(home(), kURL, "sk-deck-1", kNoEnv));
  ::unlink(config().c_str());
  auto d = Disconnect(home());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->Restored);
  EXPECT_EQ(read(config()), "model = \"mine\"\n");
  EXPECT_FALSE(Exists(backupFile()));

  // An empty original: nothing to write back, and the backup stays.
  write("");
  // The first half ended with its backup deleted, so this connect makes a new one, recording a
  // file that existed but was empty.
  ASSERT_TRUE(Connect(home(), kURL, "sk-deck-1", kNoEnv));
  ::unlink(config().c_str());
  d = Disconnect(home());
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->BackupKept);
  EXPECT_FALSE(d->Restored);
  EXPECT_TRUE(Exists(backupFile()));
}

TEST_F(CodexEnvTest, WithoutBackupOnlyLoopbackTableGoes) {
  // The table has the program's name but a remote address. Without a backup to prove who wrote it,
  // the table stays, and only the two model_provider lines that select it are removed.
  write("model_provider = \"kavra-deck\"\n\n[model_providers.kavra-deck]\nname = \"Kavra Deck\"\n"
        "base_url = \"https://remote.invalid/v1\"\n\n[profiles.p]\nmodel_provider = \"kavra-deck\"\n");
  auto d = Disconnect(home());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_FALSE(d->HadBackup);
  EXPECT_EQ(d->Reverted, (std::vector<std::string>{"model_provider", "profiles.p.model_provider"}));
  EXPECT_NE(read(config()).find("[model_providers.kavra-deck]"), std::string::npos);

  // With no backup and no entry of the program, a disconnect succeeds and reports nothing.
  write("model = \"x\"\n");
  d = Disconnect(home());
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->Reverted.empty());
  EXPECT_TRUE(d->Kept.empty());
}

TEST_F(CodexEnvTest, WarningsInOrder) {
  // Written mainly to create the home directory that the two files below need; the text being
  // checked is passed in directly.
  write("");
  ASSERT_TRUE(cfgedit::WriteAtomic(JoinPath(home(), "work.config.toml"), "model_provider = \"openai\"\n", 0600));
  ASSERT_TRUE(cfgedit::WriteAtomic(JoinPath(home(), "bad.config.toml"), "x = \n", 0600));
  // Profile a already selects the gateway and gives no warning. Provider z is flagged for its chat
  // wire_api and y for its empty name; y is reported first although z comes first in the text. The
  // unparsable bad.config.toml is passed over.
  const std::string text =
      "[profiles.b]\nmodel_provider = \"x\"\n[profiles.a]\nmodel_provider = \"kavra-deck\"\n"
      "[model_providers.z]\nwire_api = \"chat\"\nname = \"Z\"\n[model_providers.y]\nname = \"\"\n";
  auto env = EnvFromMap({{"CODEX_HOME", home()}});
  EXPECT_EQ(Warnings(home(), text, env),
            (std::vector<std::string>{"codex-home:" + home(), "profile:b", "profile-file:work.config.toml",
                                      "model-unset", "broken-provider:y", "broken-provider:z"}));
  // When the text does not parse, only the environment warning is left; even the one for
  // work.config.toml is dropped.
  EXPECT_EQ(Warnings(home(), "x = ", env), (std::vector<std::string>{"codex-home:" + home()}));
  EXPECT_EQ(Home(tmp_.path(), env), home());
  EXPECT_EQ(Home(tmp_.path(), kNoEnv), home());
}

TEST_F(CodexEnvTest, TokenAndTopLevelString) {
  // Goes through three states in turn: no file, a file without the gateway's provider, and a
  // connected one. Only the last accepts a token.
  auto r = SetBearerToken(home(), "sk-deck-9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "codex config.toml not found; connect Codex to the gateway first");
  write("model = \"a\"\n");
  r = SetBearerToken(home(), "sk-deck-9");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("codex is not connected to the gateway"), std::string::npos);
  ASSERT_TRUE(Connect(home(), kURL, "sk-deck-1", kNoEnv));
  ASSERT_TRUE(SetBearerToken(home(), "sk-deck-9"));
  EXPECT_EQ(BearerToken(home()).first, "sk-deck-9");
  // The quotes inside the value must be escaped on writing and come back unescaped on reading.
  ASSERT_TRUE(SetTopLevelString(home(), "model", "gpt \"5\""));
  EXPECT_EQ(ReadConnection(home()).Model, "gpt \"5\"");
  // The file no longer matches the connect: a disconnect reverts instead of restoring.
  auto d = Disconnect(home());
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->Restored);
  // The later model value survives instead of the original "a", and the entries leave no blank
  // lines behind.
  EXPECT_EQ(read(config()), "model = \"gpt \\\"5\\\"\"\n");
}

TEST_F(CodexEnvTest, PreviewWritesNothing) {
  auto p = Preview(home(), kURL, kNoEnv);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->ConfigPath, config());
  EXPECT_EQ(p->Changes, (std::vector<std::string>{"set:model_provider", "add-provider"}));
  EXPECT_EQ(p->Warnings, (std::vector<std::string>{"model-unset"}));
  // Checks the directory rather than just config.toml, so a preview may not even create the home.
  EXPECT_FALSE(Exists(home()));
}

}  // namespace
}  // namespace deck::codexenv
