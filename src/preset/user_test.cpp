/*
 * Runs a UserPresetStore on a temporary folder and checks it from both sides, through its methods
 * and through the raw files it leaves. The fixture redirects the home and data folders, supplies a
 * clock that the tests advance themselves, and has helpers to build a preset, read a file's text
 * or plant a file by hand. Planted files create states that Save does not produce, such as broken
 * JSON, plain secrets and stray entries. validKey is tested without the fixture, as it touches no
 * files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/testutil.h"
#include "preset/preset.h"
#include "secretbox/secretbox.h"

namespace deck::preset {
namespace {

using Json = nlohmann::ordered_json;

// Gives only the permission bits, and 0 when the path cannot be examined. The tests expect 0700 or
// 0600, so a missing file fails them too.
uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class UserPresetStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    // Replaced before the store exists, so that lookups of these variables during a test lead into
    // the temporary folder and not to the real home.
    env_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap({
        {"HOME", root_.path() + "/home"},
        {"XDG_DATA_HOME", root_.path() + "/home/data"},
    })));
    store_ = std::make_unique<UserPresetStore>(root_.path() + "/data", clock_);
  }
  // Leaves the description empty and both times at zero, so what Save fills in can be observed.
  static UserPreset Make(std::string id, std::string name, Json config = nullptr) {
    UserPreset p;
    p.ID = std::move(id);
    p.Name = std::move(name);
    p.ToolType = "claude";
    p.Config = std::move(config);
    return p;
  }
  std::string Dir() const { return root_.path() + "/data/presets/claude"; }
  // An unreadable file becomes "<missing>", so a comparison fails with readable text instead of
  // dereferencing an error.
  std::string Raw(const std::string& id) const {
    auto t = ReadFile(Dir() + "/" + id + ".json");
    return t ? *t : "<missing>";
  }
  // Goes around Save and creates the folder with default permissions, so a check of the folder's
  // mode needs a Save to have made it.
  void Put(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(Dir());
    std::ofstream(Dir() + "/" + name, std::ios::binary) << text;
  }

  // The order of these members matters: they are destroyed in reverse, so the store goes before
  // the clock it refers to, and the temporary folder goes last.
  testutil::TempDir root_;
  std::unique_ptr<EnvLookupRestore> env_;
  FakeClock clock_;
  std::unique_ptr<UserPresetStore> store_;
};

// The accepted rows matter as much as the refusals: a single dot inside a name and a leading space
// are allowed, while two dots in a row are refused even in the middle.
TEST(ValidKey, PlainNamesOnly) {
  struct Case {
    std::string value;
    std::string want;  // empty: accepted
  };
  const std::string plain = "must be a plain name with no path separators";
  const Case cases[] = {
      {"work", ""},
      {" lead", ""},
      {"a.b", ""},
      {"", "id must not be empty"},
      {"   ", "id must not be empty"},
      {"a/b", "invalid id \"a/b\": " + plain},
      {"a\\b", "invalid id \"a\\\\b\": " + plain},
      {"..", "invalid id \"..\": " + plain},
      {"a..b", "invalid id \"a..b\": " + plain},
      {"C:x", "invalid id \"C:x\": " + plain},
      {"x/", "invalid id \"x/\": " + plain},
      {".", "invalid id \".\": " + plain},
  };
  for (const auto& c : cases) {
    auto r = validKey("id", c.value);
    // Brackets make a value of spaces visible in the failure text.
    EXPECT_EQ(r ? std::string() : r.error().message(), c.want) << "[" << c.value << "]";
  }
  EXPECT_EQ(validKey("toolType", "").error().message(), "toolType must not be empty");
}

TEST_F(UserPresetStoreTest, SecretsAreSealedAtRestAndShownInClear) {
  // Puts secrets at the top, in a nested object and in an object inside an array, so the walk has
  // to descend through both kinds of container.
  Json config = {{"model", "m"},
                 {"apiKey", "sk-top"},
                 {"nested", {{"api_key", "k2"}, {"list", Json::array({Json{{"auth_token", "t3"}}})}}},
                 {"empty", {{"apiKey", ""}}},
                 {"notSecret", "plain"}};
  ASSERT_TRUE(store_->Save(Make("p1", "Mine", config)));

  EXPECT_EQ(ModeOf(Dir()), 0700u);
  EXPECT_EQ(ModeOf(Dir() + "/p1.json"), 0600u);
  EXPECT_FALSE(Exists(Dir() + "/p1.json.tmp"));
  std::string raw = Raw("p1");
  // The short values are searched for with their quotes, since k2 or t3 alone could turn up by
  // chance inside sealed text.
  for (const char* secret : {"sk-top", "\"k2\"", "\"t3\""}) EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  auto file = json::Unmarshal(raw);
  ASSERT_TRUE(file);
  EXPECT_TRUE(secretbox::IsSealed((*file)["config"]["apiKey"].get<std::string>()));
  EXPECT_TRUE(secretbox::IsSealed((*file)["config"]["nested"]["list"][0]["auth_token"].get<std::string>()));
  EXPECT_EQ((*file)["config"]["empty"]["apiKey"], "");
  EXPECT_EQ((*file)["config"]["notSecret"], "plain");
  std::vector<std::string> keys;
  for (auto it = file->begin(); it != file->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "toolType", "config", "createdAt", "updatedAt"}));
  EXPECT_NE(raw.find("\n  \"id\": \"p1\""), std::string::npos) << "two-space indentation";

  auto got = store_->GetByID("claude", "p1");
  ASSERT_TRUE(got) << got.error().message();
  // Equality of the whole document covers the secrets at each depth and the untouched members
  // together.
  EXPECT_EQ(got->Config, config);
  auto listed = store_->List("claude");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Config["nested"]["api_key"], "k2");

  // Saving what was read back does not seal twice; a sealed value is kept as it is.
  std::string sealed = (*file)["config"]["apiKey"].get<std::string>();
  ASSERT_TRUE(store_->Save(Make("p2", "Other", Json{{"apiKey", sealed}})));
  EXPECT_EQ((*json::Unmarshal(Raw("p2")))["config"]["apiKey"], sealed);
  // Had the value been sealed a second time, one opening would give back the sealed text and not
  // sk-top.
  EXPECT_EQ(store_->GetByID("claude", "p2")->Config["apiKey"], "sk-top");
}

TEST_F(UserPresetStoreTest, PlainValuesOnDiskStillLoad) {
  // The record also lacks a description and both times, so it shows that missing members do not
  // stop a load.
  Put("old.json", R"({"id":"old","name":"Old","toolType":"claude","config":{"apiKey":"plain-key"}})");
  auto got = store_->GetByID("claude", "old");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Config["apiKey"], "plain-key");
}

TEST_F(UserPresetStoreTest, CreatedAtSurvivesResavesAndUpdatedAtMoves) {
  // Read before the save while the clock stands still, so it is exactly the creation time to
  // expect.
  Time first = clock_.Now().UTC();
  ASSERT_TRUE(store_->Save(Make("p", "One")));
  clock_.Advance(std::chrono::seconds(90));
  UserPreset again = Make("p", "Two");
  again.CreatedAt = Time::FromUnix(1000);  // the caller's value loses to the stored one
  ASSERT_TRUE(store_->Save(again));
  auto got = store_->GetByID("claude", "p");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "Two");
  EXPECT_EQ(got->CreatedAt, first);
  EXPECT_EQ(got->UpdatedAt, first + std::chrono::seconds(90));

  UserPreset fresh = Make("q", "New");
  // No file exists for q, so the caller's time is kept. 1600000000 seconds is
  // 2020-09-13T12:26:40Z, and 5000 nanoseconds add .000005, written without trailing zeros.
  fresh.CreatedAt = Time::FromUnix(1600000000, 5000);
  ASSERT_TRUE(store_->Save(fresh));
  EXPECT_EQ(store_->GetByID("claude", "q")->CreatedAt, Time::FromUnix(1600000000, 5000));
  EXPECT_NE(Raw("q").find("\"createdAt\": \"2020-09-13T12:26:40.000005Z\""), std::string::npos) << Raw("q");
}

TEST_F(UserPresetStoreTest, SaveRefusals) {
  struct Case {
    UserPreset p;
    std::string want;
  };
  UserPreset noType = Make("a", "A");
  // Set afterwards because Make fills in "claude" for every preset.
  noType.ToolType = " ";
  UserPreset badType = Make("a", "A");
  badType.ToolType = "../x";
  const Case cases[] = {
      {noType, "toolType must not be empty"},
      {badType, "invalid toolType \"../x\": must be a plain name with no path separators"},
      {Make("a/b", "A"), "invalid id \"a/b\": must be a plain name with no path separators"},
      {Make("a", " \t"), "preset name must not be empty"},
  };
  for (const auto& c : cases) {
    auto r = store_->Save(c.p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Has to come before the Put below, which creates that folder itself.
  EXPECT_FALSE(Exists(root_.path() + "/data/presets")) << "nothing is written for a refused preset";

  Put("bad.json", "{not json");
  auto r = store_->Save(Make("bad", "Bad"));
  ASSERT_FALSE(r);
  // rfind with position 0 is a starts-with test; the parser's own wording after the prefix is left
  // open.
  EXPECT_EQ(r.error().message().rfind("read existing preset: corrupt preset claude/bad: ", 0), 0u) << r.error().message();
  EXPECT_EQ(Raw("bad"), "{not json") << "a damaged preset is not overwritten";
}

TEST_F(UserPresetStoreTest, ListOrdersByNameThenIdAndSkipsDamage) {
  auto empty = store_->List("claude");
  ASSERT_TRUE(empty) << "a tool never saved lists nothing";
  EXPECT_TRUE(empty->empty());

  // Saved as b 2, a 9, b 1, so neither the saving order nor the identifier order gives the
  // expected result.
  ASSERT_TRUE(store_->Save(Make("2", "b")));
  ASSERT_TRUE(store_->Save(Make("9", "a")));
  ASSERT_TRUE(store_->Save(Make("1", "b")));
  Put("broken.json", "[1,");
  // If this leftover were listed, "a 3" would come out ahead of "a 9". The folder created next has
  // the right suffix but is no file.
  Put("3.json.tmp", R"({"id":"3","name":"a"})");
  std::filesystem::create_directories(Dir() + "/sub.json");

  auto listed = store_->List("claude");
  ASSERT_TRUE(listed);
  std::vector<std::string> order;
  for (const auto& p : *listed) order.push_back(p.Name + " " + p.ID);
  EXPECT_EQ(order, (std::vector<std::string>{"a 9", "b 1", "b 2"}));

  // Left out of the list, the damaged file still reports its error when asked for by identifier.
  auto broken = store_->GetByID("claude", "broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("corrupt preset claude/broken: ", 0), 0u) << broken.error().message();
  auto missing = store_->GetByID("claude", "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist()));
}

// Only the emptiness check trims, so the space must survive in the file name and in the record.
TEST_F(UserPresetStoreTest, LeadingSpaceIsKeptInTheFileName) {
  ASSERT_TRUE(store_->Save(Make(" lead", "Lead")));
  EXPECT_TRUE(Exists(Dir() + "/ lead.json"));
  EXPECT_EQ(store_->GetByID("claude", " lead")->ID, " lead");
}

TEST_F(UserPresetStoreTest, DeleteIsIdempotent) {
  ASSERT_TRUE(store_->Save(Make("p", "P")));
  EXPECT_TRUE(store_->Delete("claude", "p"));
  EXPECT_FALSE(Exists(Dir() + "/p.json"));
  // This call meets a missing file and the next one a missing folder; both count as removed. An
  // invalid name still fails, because it is checked before the file system is touched.
  EXPECT_TRUE(store_->Delete("claude", "p"));
  EXPECT_TRUE(store_->Delete("never", "p"));
  EXPECT_EQ(store_->Delete("claude", "..").error().message(),
            "invalid id \"..\": must be a plain name with no path separators");
}

}  // namespace
}  // namespace deck::preset
