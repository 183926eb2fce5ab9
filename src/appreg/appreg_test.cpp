#include "appreg/appreg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <set>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "secretbox/secretbox.h"

namespace deck::appreg {
namespace {

using Json = nlohmann::ordered_json;

class AppregTest : public ::testing::Test {
 protected:
  void SetUp() override { UseUser("alice"); }
  void UseUser(const std::string& user) {
    restore_.reset();
    restore_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap({
        {"HOME", root_.path() + "/" + user},
        {"XDG_DATA_HOME", root_.path() + "/" + user + "/data"},
    })));
  }
  std::string Path() const { return JoinPath(data_.path(), "app-registry.json"); }
  Json File() const {
    auto text = ReadFile(Path());
    EXPECT_TRUE(text);
    return *json::Unmarshal(*text);
  }
  void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  Opened Open() { return NewRegistry(data_.path(), Options{.clock = &clock_, .random = {}}); }

  testutil::TempDir root_;
  testutil::TempDir data_;
  FakeClock clock_{Time::FromUnix(1700000000)};
  std::unique_ptr<EnvLookupRestore> restore_;
};

TEST_F(AppregTest, FirstStartWritesFifteenSealedBuiltins) {
  auto opened = Open();
  ASSERT_FALSE(opened.error) << opened.error->message();
  auto& reg = *opened.registry;
  auto apps = reg.List();
  ASSERT_EQ(apps.size(), 15u);
  std::set<std::string> tokens;
  for (const auto& app : apps) {
    EXPECT_EQ(app.kind, "builtin");
    EXPECT_FALSE(app.connected);
    EXPECT_TRUE(app.last_seen_at.IsZero());
    ASSERT_TRUE(HasPrefix(app.token, "sk-deck-")) << app.token;
    EXPECT_EQ(app.token.size(), 8u + 32u);
    EXPECT_EQ(app.token.find_first_not_of("0123456789abcdef", 8), std::string::npos);
    EXPECT_EQ(reg.LookupByToken(app.token), app.id);
    tokens.insert(app.token);
  }
  EXPECT_EQ(tokens.size(), 15u);
  EXPECT_EQ(reg.Get("zed-ai")->icon, "zed");
  EXPECT_EQ(reg.Get("cursor")->tier, 2);

  Json file = File();
  ASSERT_EQ(file.size(), 15u);
  for (const auto& j : file) {
    const std::string token = j["token"];
    EXPECT_TRUE(HasPrefix(token, "sbx1:")) << token;  // never in clear on disk
    EXPECT_EQ(j["lastSeenAt"], "0001-01-01T00:00:00Z");
    EXPECT_FALSE(j.contains("ownerEmployeeId"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AppregTest, RestartKeepsStoredFieldsAndSealsClearTokens) {
  Write(Path(),
        "\xEF\xBB\xBF"
        R"([{"id":"codex","name":"My Codex","kind":"builtin","tier":1,"token":"sk-deck-clear",
    "createdAt":"2024-01-02T03:04:05Z","lastSeenAt":"0001-01-01T00:00:00Z","connected":true},
    null, {"id":"","name":"dropped"}, {"id":"app-1","name":"no token","kind":"user","tier":4}])");
  auto opened = Open();
  ASSERT_FALSE(opened.error);
  auto& reg = *opened.registry;
  EXPECT_EQ(reg.List().size(), 16u);
  EXPECT_EQ(reg.Get("codex")->name, "My Codex");
  EXPECT_EQ(reg.LookupByToken("sk-deck-clear"), "codex");
  EXPECT_EQ(reg.LookupByToken(""), "");
  EXPECT_EQ(reg.LookupByToken("sk-deck-nobody"), "");
  EXPECT_EQ(reg.Get("app-1")->token, "");
  EXPECT_EQ(reg.ConnectedCount(), 1);
  for (const auto& j : File()) {
    if (j["id"] == "codex") {
      EXPECT_TRUE(HasPrefix(j["token"].get<std::string>(), "sbx1:"));
    }
  }
}

TEST_F(AppregTest, DamagedFileFallsBackToTheLastGoodCopy) {
  std::string bak = R"([{"id":"app-9","name":"from bak","kind":"user","tier":4,"token":"sk-deck-bak"}])";
  struct Case {
    const char* name;
    std::string file;
    bool want_bak;
  };
  const Case cases[] = {
      {"not json", "{{{", true},
      {"object not array", R"({"id":"x"})", true},
      {"wrong member type", R"([{"id":5}])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(Path(), c.file);
    Write(Path() + ".bak", bak);
    auto opened = Open();
    EXPECT_FALSE(opened.error);
    ASSERT_TRUE(opened.registry->Get("app-9"));
    EXPECT_EQ(opened.registry->LookupByToken("sk-deck-bak"), "app-9");
  }
}

TEST_F(AppregTest, UnusableFileAndCopyStartWithBuiltinsAndReportIt) {
  Write(Path(), "{{{");
  Write(Path() + ".bak", R"({"not":"a list"})");
  auto opened = Open();
  ASSERT_TRUE(opened.error);
  EXPECT_TRUE(HasPrefix(opened.error->message(), "load app registry: ")) << opened.error->message();
  EXPECT_EQ(opened.registry->List().size(), 15u);
  EXPECT_EQ(File().size(), 15u);  // the next save replaced the damaged file
}

TEST_F(AppregTest, MissingFileIgnoresAStrayCopy) {
  Write(Path() + ".bak", R"([{"id":"app-9","name":"old","kind":"user","tier":4,"token":"sk-deck-bak"}])");
  auto opened = Open();
  EXPECT_FALSE(opened.error);
  EXPECT_FALSE(opened.registry->Get("app-9"));
  EXPECT_EQ(opened.registry->List().size(), 15u);
}

TEST_F(AppregTest, TokenOfAnotherUserIsKeptSealedAndWrittenBackUnchanged) {
  { auto first = Open(); }  // sealed under alice's key
  std::string sealed_codex;
  for (const auto& j : File()) {
    if (j["id"] == "codex") sealed_codex = j["token"];
  }
  UseUser("bob");
  auto opened = Open();
  ASSERT_TRUE(opened.error);
  EXPECT_TRUE(Contains(opened.error->message(), "\"codex\"")) << opened.error->message();
  auto& reg = *opened.registry;
  EXPECT_EQ(reg.Get("codex")->token, "");  // unusable until reset
  // Saves in between leave the text alone, so going back to alice still works.
  ASSERT_TRUE(reg.SetConnected("claude", true));
  for (const auto& j : File()) {
    if (j["id"] == "codex") {
      EXPECT_EQ(j["token"], sealed_codex);
    }
  }
  // A reset gives a fresh token bob can use.
  auto fresh = reg.ResetToken("codex");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(reg.LookupByToken(*fresh), "codex");
  for (const auto& j : File()) {
    if (j["id"] == "codex") {
      EXPECT_NE(j["token"], sealed_codex);
      EXPECT_EQ(*secretbox::Open(j["token"].get<std::string>()), *fresh);
    }
  }
}

TEST_F(AppregTest, RegisterDeleteAndResetRevokeAtOnce) {
  auto opened = Open();
  auto& reg = *opened.registry;
  EXPECT_EQ(reg.Register("", "", "").error().message(), "app name is required");
  EXPECT_EQ(reg.Register(" \t ", "", "").error().message(), "app name is required");
  auto app = reg.Register("  My tool ", "icon", "desc");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->name, "My tool");
  // Another app of the same name, the built-ins' included, is refused.
  for (const char* same : {"My tool", " my TOOL", "Codex CLI"}) {
    auto twice = reg.Register(same, "", "");
    ASSERT_FALSE(twice) << same;
    EXPECT_NE(twice.error().message().find("already exists"), std::string::npos) << twice.error().message();
  }
  EXPECT_EQ(app->tier, 4);
  EXPECT_EQ(app->kind, "user");
  EXPECT_TRUE(app->connected);
  EXPECT_EQ(app->id.size(), 4u + 16u);
  EXPECT_TRUE(HasPrefix(app->id, "app-"));
  EXPECT_EQ(reg.ConnectedCount(), 1);
  EXPECT_EQ(reg.List().size(), 16u);

  // Revoking also scrubs the last-good copy.
  ASSERT_TRUE(reg.SetConnected(app->id, false));  // makes a .bak holding the token
  ASSERT_TRUE(Contains(*ReadFile(Path() + ".bak"), app->id));
  ASSERT_TRUE(reg.Delete(app->id));
  EXPECT_EQ(reg.LookupByToken(app->token), "");
  EXPECT_FALSE(Contains(*ReadFile(Path() + ".bak"), app->id));

  EXPECT_EQ(reg.Delete("codex").error().message(), "cannot delete builtin app \"codex\"");
  EXPECT_EQ(reg.Delete("nope").error().message(), "app \"nope\" not found");
  EXPECT_EQ(reg.ResetToken("nope").error().message(), "app \"nope\" not found");
  EXPECT_EQ(reg.SetConnected("nope", true).error().message(), "app \"nope\" not found");

  const std::string old = reg.Get("codex")->token;
  auto fresh = reg.ResetToken("codex");
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, old);
  EXPECT_EQ(reg.LookupByToken(old), "");
  EXPECT_EQ(reg.LookupByToken(*fresh), "codex");
}

TEST_F(AppregTest, ResetKeepsTheNewTokenWhenTheSaveFails) {
  auto opened = Open();
  auto& reg = *opened.registry;
  const std::string old = reg.Get("gemini")->token;
  auto hook = atomicfile::SetWriteHookForTest([](std::string_view) -> Result<void> { return Fail("disk full"); });
  auto fresh = reg.ResetToken("gemini");
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(HasPrefix(fresh.error().message(), "save registry: ")) << fresh.error().message();
  EXPECT_EQ(reg.LookupByToken(old), "");
  EXPECT_EQ(reg.LookupByToken(reg.Get("gemini")->token), "gemini");
  // Register rolls its entry back.
  auto app = reg.Register("x", "", "");
  ASSERT_FALSE(app);
  EXPECT_TRUE(HasPrefix(app.error().message(), "save registry: ")) << app.error().message();
  EXPECT_EQ(reg.List().size(), 15u);
  atomicfile::SetWriteHookForTest(hook);
}

TEST_F(AppregTest, RandomFailureIsReported) {
  auto opened = NewRegistry(data_.path(), Options{.clock = &clock_, .random = [](std::size_t) -> Result<std::string> {
                                                    return Fail("no entropy");
                                                  }});
  EXPECT_TRUE(opened.registry->List().empty());  // built-ins without a token are skipped
  EXPECT_EQ(opened.registry->Register("x", "", "").error().message(), "generate token: no entropy");
}

TEST_F(AppregTest, TouchSavesAtMostEveryThirtySeconds) {
  auto opened = Open();
  auto& reg = *opened.registry;
  auto stamp_in_file = [&] {
    for (const auto& j : File()) {
      if (j["id"] == "aider") return j["lastSeenAt"].get<std::string>();
    }
    return std::string();
  };
  reg.TouchLastSeen("aider");  // first touch saves
  EXPECT_EQ(stamp_in_file(), "2023-11-14T22:13:20Z");
  clock_.Advance(std::chrono::seconds(10));
  reg.TouchLastSeen("aider");
  EXPECT_EQ(stamp_in_file(), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339(reg.Get("aider")->last_seen_at), "2023-11-14T22:13:30Z");
  reg.TouchLastSeen("unknown");  // nothing happens
  clock_.Advance(std::chrono::seconds(21));
  reg.TouchLastSeen("aider");
  EXPECT_EQ(stamp_in_file(), "2023-11-14T22:13:51Z");
}

TEST_F(AppregTest, OwnershipEmptyStringsLeaveTheFile) {
  auto opened = Open();
  auto& reg = *opened.registry;
  auto app = reg.SetOwnership("cline", "E42", "CC-7");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->cost_center, "CC-7");
  EXPECT_EQ(reg.LookupOwnership("cline").owner_employee_id, "E42");
  EXPECT_EQ(reg.LookupOwnership("nope").owner_employee_id, "");
  ASSERT_TRUE(reg.SetOwnership("cline", "", ""));
  for (const auto& j : File()) {
    EXPECT_FALSE(j.contains("ownerEmployeeId"));
    EXPECT_FALSE(j.contains("costCenter"));
  }
  // Copies only: changing one does not change the registry.
  auto copy = reg.Get("cline");
  copy->name = "changed";
  EXPECT_EQ(reg.Get("cline")->name, "Cline");
}

}  // namespace
}  // namespace deck::appreg
