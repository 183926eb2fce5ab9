/*
 * Tests the settings rules at two levels: DecodeConfig and EffectiveRetries directly through
 * tables of cases, and the file's life on disk through Server, which loads, saves and sets damaged
 * files aside. ReadConfig serves as the independent reader that shows what really reached the
 * disk. Each test gets its own temporary folder and starts as the user "alice", since sealed
 * tokens open only for the user who sealed them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "gateway/config.h"
#include "gateway/server.h"
#include "gateway/testenv_test.h"
#include "secretbox/secretbox.h"

namespace deck::gateway {
namespace {

// Gives each test a fresh folder and user environment. Write plants raw bytes, bypassing the
// encoder, so that legacy and damaged files can be set up; File returns an empty string when the
// file cannot be read.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.Use("alice"); }
  std::string Path() const { return JoinPath(dir_.path(), kConfigFileName); }
  void Write(const std::string& text) { std::ofstream(Path(), std::ios::binary) << text; }
  std::string File() const { return ReadFile(Path()).value_or(""); }

  testing::UserEnv env_;
  testutil::TempDir dir_;
};

// The damaged rows cover three different failures: a wrong type, broken syntax, and valid JSON
// that is not an object. A null or unknown key is not damage.
TEST_F(ConfigTest, LoadRules) {
  struct Case {
    const char* file;
    int port;
    int max_concurrent;
    bool damaged;
  } cases[] = {
      {R"({"port":0})", 19090, 64, false},
      {R"({"port":-5,"maxConcurrent":-3})", -5, 64, false},
      {R"({"maxConcurrent":500})", 19090, 500, false},
      {R"({"port":"19091"})", 19090, 64, true},
      {R"({"port":19091,)", 19090, 64, true},
      {R"([1,2])", 19090, 64, true},
      {R"({"port":null,"fallbacks":null,"extra":1})", 19090, 64, false},
  };
  for (const auto& c : cases) {
    auto loaded = DecodeConfig(std::string_view(c.file));
    EXPECT_EQ(loaded.cfg.Port, c.port) << c.file;
    EXPECT_EQ(loaded.cfg.MaxConcurrent, c.max_concurrent) << c.file;
    EXPECT_EQ(loaded.damage.has_value(), c.damaged) << c.file;
    EXPECT_EQ(loaded.cfg.UpstreamURL, "") << c.file;
  }
  // No file at all must equal a default Config and must not count as damage.
  auto none = DecodeConfig(std::nullopt);
  EXPECT_EQ(none.cfg, Config{});
  EXPECT_FALSE(none.damage);
}

// Covers the default for 0, a value below the cap, the cap itself, a value beyond it, and a
// negative one, which gets no extra try for a rate limit.
TEST_F(ConfigTest, EffectiveRetries) {
  struct Case {
    int configured, plain, rate_limited;
  } cases[] = {{0, 2, 3}, {1, 1, 2}, {5, 5, 6}, {9, 5, 6}, {-1, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(EffectiveRetries(c.configured, false), c.plain) << c.configured;
    EXPECT_EQ(EffectiveRetries(c.configured, true), c.rate_limited) << c.configured;
  }
}

TEST_F(ConfigTest, SaveSealsTokensWritesPrivateFileAndOmitsZeroKeys) {
  auto s = Server::NewServer(dir_.path(), nullptr, nullptr);
  Config c;
  // Zero port and limit show that the two are treated differently on saving: the port is written
  // as 19090, while the limit's key is left out.
  c.Port = 0;
  c.UpstreamURL = "https://up.example/v1";
  c.UserToken = "sk-user";
  c.MaxConcurrent = 0;
  FallbackEntry b, e;
  b.Name = "backup";
  b.URL = "https://b.example";
  b.Token = "sk-b";
  b.Priority = 3;
  b.Protocol = "anthropic";
  // This entry has neither token nor protocol, to check that an empty token is written unsealed
  // and an empty protocol is omitted.
  e.Name = "empty";
  e.URL = "https://c.example";
  c.Fallbacks = {b, e};
  ASSERT_TRUE(s->SaveConfig(c));

  std::string text = File();
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find("sk-user"), std::string::npos);
  EXPECT_EQ(text.find("sk-b"), std::string::npos);
  auto j = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(j["port"], 19090);
  EXPECT_FALSE(j.contains("maxConcurrent"));
  EXPECT_FALSE(j.contains("upstreamRetries"));
  // The prefix marks a sealed value; together with the searches for the plain keys above, it shows
  // that both the user token and the fallback token were sealed.
  EXPECT_TRUE(HasPrefix(j["userToken"].get<std::string>(), "sbx1:"));
  EXPECT_TRUE(HasPrefix(j["fallbacks"][0]["token"].get<std::string>(), "sbx1:"));
  EXPECT_EQ(j["fallbacks"][0]["protocol"], "anthropic");
  EXPECT_EQ(j["fallbacks"][1]["token"], "");
  EXPECT_FALSE(j["fallbacks"][1].contains("protocol"));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Compares the whole key list, so it pins the order as well as the absence of the omitted keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"port", "upstreamUrl", "userToken", "autoStart", "fallbacks"}));
  EXPECT_NE(text.find("\n  \"upstreamUrl\""), std::string::npos);  // two-space indentation

  struct stat st{};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  // The mask strips the file type bits, leaving the permissions: read and write for the owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Config back = ReadConfig(dir_.path());
  EXPECT_EQ(back.UserToken, "sk-user");
  EXPECT_EQ(back.Fallbacks[0].Token, "sk-b");
  // The omitted limit comes back as the default 64, so leaving out the zero does not change what a
  // reader gets.
  EXPECT_EQ(back.MaxConcurrent, 64);
}

// A token stored unsealed loads without a warning, and the next save replaces it with a sealed
// one.
TEST_F(ConfigTest, PlainLegacyTokenIsUsedAndSealedAtNextSave) {
  Write(R"({"port":19095,"upstreamUrl":"https://u","userToken":"sk-plain"})");
  auto s = Server::NewServer(dir_.path(), nullptr, nullptr);
  EXPECT_EQ(s->GetConfig().UserToken, "sk-plain");
  EXPECT_FALSE(s->LoadWarning());
  // The same token is passed again, so its disappearance from the file comes from sealing and not
  // from a changed value.
  ASSERT_TRUE(s->UpdateUpstream("https://v", "sk-plain"));
  EXPECT_EQ(File().find("sk-plain"), std::string::npos);
  EXPECT_EQ(ReadConfig(dir_.path()).UserToken, "sk-plain");
}

TEST_F(ConfigTest, TokenSealedByAnotherUserIsDroppedOthersKept) {
  auto sealed = secretbox::Seal("sk-alice");
  ASSERT_TRUE(sealed);
  Write(R"({"port":19111,"upstreamUrl":"https://u","userToken":")" + *sealed + R"(","autoStart":true})");
  // The switch must come after Seal: the token is then bound to alice, and bob's attempt to open
  // it fails.
  env_.Use("bob");
  ::testing::internal::CaptureStderr();
  Config c = ReadConfig(dir_.path());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.UserToken, "");
  EXPECT_EQ(c.Port, 19111);
  EXPECT_TRUE(c.AutoStart);
  EXPECT_EQ(c.UpstreamURL, "https://u");
  EXPECT_TRUE(HasPrefix(err, "gateway: dropping unreadable stored user token: ")) << err;
  // One dropped token gives exactly one line on stderr.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

// The file is valid JSON with one wrong type, so the whole record falls back to defaults,
// including the good upstreamUrl. The server must copy the original bytes aside first, or a later
// save would lose that address.
TEST_F(ConfigTest, DamagedFileIsKeptAsideBeforeDefaultsCanReplaceIt) {
  Write(R"({"port": "oops", "upstreamUrl": "https://mine"})");
  // The read-only loader of other processes changes nothing.
  EXPECT_EQ(ReadConfig(dir_.path()).Port, 19090);
  // Checked before the server exists, because creating it is what makes the copy.
  EXPECT_TRUE(atomicfile::CorruptBackups(Path())->empty());

  auto s = Server::NewServer(dir_.path(), nullptr, nullptr);
  ASSERT_TRUE(s->LoadWarning());
  EXPECT_NE(s->LoadWarning()->find(".corrupt-"), std::string::npos) << *s->LoadWarning();
  auto copies = atomicfile::CorruptBackups(Path());
  ASSERT_TRUE(copies);
  ASSERT_EQ(copies->size(), 1u);
  EXPECT_EQ(ReadFile((*copies)[0]).value_or(""), R"({"port": "oops", "upstreamUrl": "https://mine"})");
  EXPECT_EQ(s->GetConfig(), Config{});
}

TEST_F(ConfigTest, FailedUpstreamWriteIsReportedAndValuesStayInMemory) {
  Write(R"({"upstreamUrl":"https://old","userToken":"sk-old"})");
  auto s = Server::NewServer(dir_.path(), nullptr, nullptr);
  // The hook makes the write fail without touching the disk's real state; the previous hook is put
  // back right after the call so that it cannot affect later tests.
  auto previous = atomicfile::SetWriteHookForTest([](std::string_view) -> Result<void> { return Fail("disk full"); });
  auto r = s->UpdateUpstream("https://new", "sk-new");
  atomicfile::SetWriteHookForTest(previous);
  EXPECT_FALSE(r);
  // After a failed write, memory and disk disagree: the server keeps using the new values while
  // the file still holds the old ones.
  EXPECT_EQ(s->GetConfig().UpstreamURL, "https://new");
  EXPECT_EQ(s->GetConfig().UserToken, "sk-new");
  EXPECT_EQ(ReadConfig(dir_.path()).UpstreamURL, "https://old");
}

}  // namespace
}  // namespace deck::gateway
