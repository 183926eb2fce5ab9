/*
 * Exercises CustomStore against real files in a temporary folder, then the JSON forms used by the
 * front-end and the audit journal. The fixture supplies a fake clock and an environment that can
 * pose as different users, which decides whose sealed values can be opened. Many tests follow one
 * path: open a store, save, inspect or alter the file directly, then open a second store on the
 * same folder as a restart would. Because each Open reads the file anew, file edits and user
 * switches take effect for the next store, not for one already open.
 */
#include "provider/custom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/testutil.h"
#include "secretbox/secretbox.h"

namespace deck::provider {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A failed ASSERT leaves only this helper, not the test that called it, so the test carries on
// with whatever the file holds.
void WriteText(const std::string& path, const std::string& text) {
  ASSERT_TRUE(atomicfile::WriteFile(path, text, 0600));
}

class CustomStoreTest : public ::testing::Test {
 protected:
  // Starts each test with an empty data folder, as the user alice. The recovery notes are cleared
  // because they are kept outside the store and would otherwise carry over from an earlier test.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    data_ = tmp_.path() + "/data";
    ASSERT_TRUE(MkdirAll(data_));
    UseUser("alice");
    atomicfile::ResetNotes();
  }
  void TearDown() override { restore_.reset(); }

  // Sealing is per user: each user has their own home and key folder.
  void UseUser(const std::string& user) {
    // Dropped before the new override is made. Assigning directly would destroy the old one only
    // after the new one was already in place.
    restore_.reset();
    restore_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap({
        {"HOME", tmp_.path() + "/" + user},
        {"XDG_DATA_HOME", tmp_.path() + "/" + user + "/share"},
    })));
  }

  std::unique_ptr<CustomStore> Open(CustomStoreOptions opts = {}) {
    // Swaps in the fake clock unless the test brought its own, so creation times are exact.
    // Opening twice on data_ stands for a restart.
    if (opts.clock == &SystemClock()) opts.clock = &clock_;
    auto store = NewCustomStore(data_, std::move(opts));
    EXPECT_TRUE(store) << store.error().message();
    return store ? std::move(*store) : nullptr;
  }

  std::string FilePath() const { return data_ + "/custom-providers.json"; }
  Json FileJSON() const {
    auto text = ReadFile(FilePath());
    EXPECT_TRUE(text);
    // A file that could not be read becomes a JSON null instead of making parse throw, after the
    // failed expectation is recorded.
    return Json::parse(text.value_or("null"));
  }

  // Leaves ID empty, so Save draws one.
  CustomProvider Provider(std::string name, std::string base, std::string key = "") {
    CustomProvider p;
    p.Name = std::move(name);
    p.BaseURL = std::move(base);
    p.APIKey = std::move(key);
    return p;
  }

  testutil::TempDir tmp_{"provider-custom"};
  std::string data_;
  // The 123 milliseconds show that a fraction of a second survives being written and read back.
  FakeClock clock_{Time::FromUnix(1760000000, 123000000)};
  std::unique_ptr<EnvLookupRestore> restore_;
};

TEST_F(CustomStoreTest, SavesSealedKeysAndReadsThemBack) {
  auto store = Open();
  ASSERT_TRUE(store);
  // The spaces around both texts must go. The id's slug follows from "my relay (cn)": the space
  // gives one hyphen, " (" gives one more, and the closing bracket at the end gives none. Plain
  // http is accepted for this local network address, while the next test sees it refused for a
  // public host.
  auto saved = store->Save(Provider("  My Relay (CN) ", " http://192.168.1.20:8080/v1 ", "sk-secret-1"));
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->Name, "My Relay (CN)");
  EXPECT_EQ(saved->BaseURL, "http://192.168.1.20:8080/v1");
  EXPECT_THAT(saved->ID, StartsWith("custom-my-relay-cn-"));
  EXPECT_EQ(saved->CreatedAt, clock_.Now());

  const Json file = FileJSON();
  ASSERT_TRUE(file.is_array());
  ASSERT_EQ(file.size(), 1u);
  const std::string sealed = file[0]["apiKeySealed"];
  EXPECT_THAT(sealed, StartsWith("sbx1:"));
  EXPECT_FALSE(file[0].contains("apiKeyB64"));
  EXPECT_EQ(file[0]["createdAt"], "2025-10-09T08:53:20.123Z");
  // An empty model list is stored as null, not as [].
  EXPECT_EQ(file[0]["defaultModels"], nullptr);
  auto raw = ReadFile(FilePath());
  // Searches the raw text, so the clear key would be found under whatever field it had been
  // written.
  EXPECT_EQ(raw->find("sk-secret-1"), std::string::npos);
  EXPECT_THAT(*raw, HasSubstr("\n  {\n    \"id\""));
  struct stat st{};
  // Only the owner may read or write the file.
  ASSERT_EQ(::stat(FilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = Open();
  ASSERT_TRUE(again);
  auto list = again->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].APIKey, "sk-secret-1");
  EXPECT_EQ(list[0].CreatedAt, clock_.Now());
  EXPECT_TRUE(again->LoadWarnings().empty());
}

TEST_F(CustomStoreTest, AddressRulesGuardSaving) {
  auto store = Open();
  ASSERT_TRUE(store);
  // Two spaces trim to nothing, so the missing address is reported before the address rules are
  // reached.
  EXPECT_EQ(store->Save(Provider("x", "  ")).error().message(), "base URL is required");
  EXPECT_THAT(store->Save(Provider("x", "http://api.example.com/v1", "k")).error().message(),
              HasSubstr("必须使用 https"));
  EXPECT_THAT(store->Save(Provider("x", "https://api.example.com/v 1")).error().message(),
              HasSubstr("含有空白或控制字符"));
  EXPECT_THAT(store->Save(Provider("x", "https://u:p@api.example.com/v1")).error().message(),
              HasSubstr("API key 请填在「密钥」一栏"));
  CustomProvider bad_docs = Provider("x", "https://api.example.com/v1");
  bad_docs.DocsURL = " ftp://docs.example.com ";
  EXPECT_THAT(store->Save(bad_docs).error().message(), HasSubstr("文档链接无效"));
  // Each save above was refused before the store was touched, so there is no record and not even a
  // file.
  EXPECT_TRUE(store->List().empty());
  EXPECT_FALSE(Exists(FilePath()));
}

TEST_F(CustomStoreTest, NamesIdsAndCreationTimes) {
  auto store = Open();
  ASSERT_TRUE(store);
  // Without a name, the host serves both as the name and as the source of the id, with the port
  // cut off.
  auto hostless = store->Save(Provider("", "https://relay.example.com:8443/v1"));
  ASSERT_TRUE(hostless);
  EXPECT_EQ(hostless->Name, "relay.example.com");
  EXPECT_THAT(hostless->ID, StartsWith("custom-relay-example-com-"));

  const Time first = clock_.Now();
  // Time moves on between saves so that the order of the list below is decided by creation time.
  clock_.Advance(std::chrono::minutes(1));
  auto chinese = store->Save(Provider("我的中转", "https://zh.example.com/v1"));
  ASSERT_TRUE(chinese);
  // The name holds no ASCII letters or digits, so the slug falls back to "provider".
  EXPECT_THAT(chinese->ID, StartsWith("custom-provider-"));

  clock_.Advance(std::chrono::hours(1));
  CustomProvider again = *hostless;
  again.Name = "renamed";
  // The store takes the creation time from the record it already holds, so an edit cannot move a
  // record within the list.
  again.CreatedAt = Time::FromUnix(1);  // ignored
  auto resaved = store->Save(again);
  ASSERT_TRUE(resaved);
  EXPECT_EQ(resaved->CreatedAt, first);

  CustomProvider with_id = Provider("later", "https://later.example.com");
  // An id chosen by the caller is kept as it stands, without a slug or number, and a record new to
  // the store gets the current time.
  with_id.ID = "any id at all";
  auto later = store->Save(with_id);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->CreatedAt, clock_.Now());

  auto list = store->List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Name, "renamed");
  EXPECT_EQ(list[1].Name, "我的中转");
  EXPECT_EQ(list[2].ID, "any id at all");
  EXPECT_EQ(store->Get("any id at all")->Name, "later");
  // Ids are matched exactly, unlike the keys of the front-end's JSON.
  EXPECT_FALSE(store->Get("ANY ID AT ALL"));

  EXPECT_EQ(slugify("  My Relay (CN) "), "my-relay-cn");
  EXPECT_EQ(slugify("--a__b--"), "a-b");
  EXPECT_EQ(slugify("中文"), "");
  EXPECT_EQ(hostFromURL("https://Host.Example:1/x"), "Host.Example");
  EXPECT_EQ(hostFromURL("host/x"), "host");
}

TEST_F(CustomStoreTest, IdsMadeInOneBatchNeverCollide) {
  // A generator that repeats itself: the store must draw again rather than fail.
  int calls = 0;
  CustomStoreOptions opts;
  // Gives 42 three times, then 4, 5, 6 and so on. The first save takes 42; the second draws 42
  // twice more, finds it taken and settles on 4; the remaining three get 5, 6 and 7. That makes
  // five different ids from seven draws.
  opts.random = [&calls] { return static_cast<uint64_t>(calls++ < 3 ? 42 : calls); };
  auto store = Open(opts);
  ASSERT_TRUE(store);
  std::set<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    auto saved = store->Save(Provider("Relay", "https://r.example.com/v1"));
    ASSERT_TRUE(saved) << saved.error().message();
    ids.insert(saved->ID);
  }
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_TRUE(ids.contains("custom-relay-42"));

  // The same check with the real generator, in a store that has also loaded the five records
  // above.
  auto real = Open();
  ASSERT_TRUE(real);
  std::set<std::string> many;
  for (int i = 0; i < 40; ++i) many.insert(real->Save(Provider("Same", "https://s.example.com/v1"))->ID);
  EXPECT_EQ(many.size(), 40u);
}

TEST_F(CustomStoreTest, DeleteAndFailedWritesLeaveMemoryAsItWas) {
  auto store = Open();
  ASSERT_TRUE(store);
  auto saved = store->Save(Provider("keep", "https://keep.example.com/v1", "k1"));
  ASSERT_TRUE(saved);
  auto before = ReadFile(FilePath());

  EXPECT_TRUE(store->Delete("no-such-id"));
  EXPECT_EQ(ReadFile(FilePath()).value(), before.value());
  // The first save had no earlier file to keep, so a backup would appear only with a second write.
  EXPECT_FALSE(Exists(FilePath() + ".bak"));  // nothing was written

  // From here on writes fail, which puts each of the three undo paths to the test: an edit gets
  // its old record back, a new record is taken out, and a deleted one is put back.
  auto old_hook = atomicfile::SetWriteHookForTest([](std::string_view) -> Result<void> { return Fail("disk full"); });
  CustomProvider changed = *saved;
  changed.Name = "changed";
  auto failed = store->Save(changed);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), StartsWith("write custom providers: "));
  EXPECT_FALSE(store->Save(Provider("new", "https://new.example.com")));
  EXPECT_FALSE(store->Delete(saved->ID));
  atomicfile::SetWriteHookForTest(old_hook);

  auto list = store->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "keep");

  ASSERT_TRUE(store->Delete(saved->ID));
  EXPECT_TRUE(store->List().empty());
  // Deleting the last record leaves an empty array in the file; the file itself stays.
  EXPECT_EQ(FileJSON(), Json::array());
}

TEST_F(CustomStoreTest, ObjectFileWithoutCopyStartsEmptyWithWarning) {
  // Valid JSON but not a list, so it passes the first check in Load and fails when parsed as
  // records. With no backup to turn to, the store starts empty.
  WriteText(FilePath(), "{}");
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->List().empty());
  auto warnings = store->LoadWarnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], StartsWith("自定义渠道文件 custom-providers.json 已损坏("));
  EXPECT_THAT(warnings[0], HasSubstr("已按「还没有自定义渠道」启动"));
  EXPECT_EQ(ReadFile(FilePath()).value(), "{}");  // left for the user

  // The next save puts the damaged file aside as the last-good copy (it is valid JSON).
  ASSERT_TRUE(store->Save(Provider("n", "https://n.example.com")));
  EXPECT_EQ(ReadFile(FilePath() + ".bak").value(), "{}");
}

TEST_F(CustomStoreTest, DamagedFileIsServedFromTheLastGoodCopy) {
  {
    auto store = Open();
    ASSERT_TRUE(store->Save(Provider("first", "https://first.example.com/v1", "k-first")));
    ASSERT_TRUE(store->Save(Provider("second", "https://second.example.com/v1")));  // first becomes .bak
  }
  // The three kinds of damage reach the backup by two routes. "{}" is valid JSON and is caught
  // when the records are parsed; the cut-off text and the zero bytes are not JSON and are caught
  // on reading.
  for (const std::string& damaged : {std::string("{}"), std::string("[{\"id\""), std::string(16, '\0')}) {
    SCOPED_TRACE(damaged.size());
    WriteText(FilePath(), damaged);
    auto store = Open();
    ASSERT_TRUE(store);
    auto list = store->List();
    // Only the first record returns, because the backup dates from before the second save.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Name, "first");
    EXPECT_EQ(list[0].APIKey, "k-first");
    // A recovery is noted by atomicfile and is not one of the store's warnings.
    EXPECT_TRUE(store->LoadWarnings().empty());
    EXPECT_FALSE(atomicfile::Recovered().empty());
  }
  WriteText(FilePath(), "");
  // Now the backup is unusable as well, so the store has to start empty, and its warning names
  // what is wrong with the main file.
  ASSERT_TRUE(atomicfile::WriteFile(FilePath() + ".bak", "not json", 0600));
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_THAT(store->LoadWarnings().at(0), HasSubstr("文件是空的"));
}

TEST_F(CustomStoreTest, LegacyAndUnopenableKeys) {
  {
    auto store = Open();
    ASSERT_TRUE(store->Save(Provider("alice's", "https://a.example.com/v1", "alice-key")));
  }
  Json file = FileJSON();
  const std::string alice_sealed = file[0]["apiKeySealed"];
  // Both added records are dated after the first one, so persist keeps this order and the indexes
  // used further down stay valid: alice's record at 0, the legacy one at 1.
  file.push_back(Json{{"id", "legacy"},
                      {"name", "legacy"},
                      {"baseUrl", "https://l.example.com/v1"},
                      {"apiKeyB64", StdEncoding.Encode("legacy-key")},
                      {"defaultModels", {"m1"}},
                      {"createdAt", "2026-01-02T03:04:05.5+08:00"}});
  file.push_back(Json{{"id", "badb64"},
                      {"name", "bad"},
                      {"baseUrl", "https://b.example.com/v1"},
                      {"apiKeyB64", "%%%"},
                      {"defaultModels", nullptr},
                      {"createdAt", "2026-01-03T00:00:00Z"}});
  WriteText(FilePath(), file.dump(2));

  UseUser("bob");
  // Opening as bob already rewrites the file, since the older key form counts as clear. The legacy
  // key is sealed for bob, and alice's sealed text is carried over untouched.
  auto store = Open();
  ASSERT_TRUE(store);
  auto alice = store->Get(file[0]["id"].get<std::string>());
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->APIKey, "");  // sealed for another user
  EXPECT_EQ(store->Get("legacy")->APIKey, "legacy-key");
  EXPECT_EQ(store->Get("legacy")->DefaultModels, std::vector<std::string>{"m1"});
  EXPECT_EQ(store->Get("badb64")->APIKey, "");

  // Saving the record again without a new key keeps the key it could not open.
  CustomProvider edited = *alice;
  edited.Description = "edited by bob";
  ASSERT_TRUE(store->Save(edited));
  Json after = FileJSON();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0]["apiKeySealed"], alice_sealed);
  EXPECT_EQ(after[0]["description"], "edited by bob");
  EXPECT_FALSE(after[1].contains("apiKeyB64"));
  const std::string legacy_sealed = after[1]["apiKeySealed"];
  EXPECT_THAT(legacy_sealed, StartsWith("sbx1:"));
  EXPECT_EQ(secretbox::Open(legacy_sealed).value(), "legacy-key");

  UseUser("alice");
  auto back = Open();
  // The key is readable for alice again, although bob's store has written the file twice in
  // between.
  EXPECT_EQ(back->Get(alice->ID)->APIKey, "alice-key");

  // A new key replaces it.
  UseUser("bob");
  auto bobs = Open();
  // With a new key given, Save no longer carries over the sealed text, so alice's key is replaced
  // for good.
  edited.APIKey = "bob-key";
  ASSERT_TRUE(bobs->Save(edited));
  EXPECT_EQ(Open()->Get(alice->ID)->APIKey, "bob-key");
}

TEST_F(CustomStoreTest, HeaderValuesAreSealedAndOlderClearOnesSealedAtLoad) {
  {
    auto store = Open();
    CustomProvider p = Provider("hdr", "https://h.example.com/v1", "sk-hdr");
    p.Headers = {{"X-Api-Token", "hdr-secret-1"}, {"X-Empty", ""}};
    ASSERT_TRUE(store->Save(p));
  }
  auto raw = ReadFile(FilePath());
  EXPECT_EQ(raw->find("hdr-secret-1"), std::string::npos) << *raw;
  Json file = FileJSON();
  EXPECT_THAT(file[0]["headers"]["X-Api-Token"].get<std::string>(), StartsWith("sbx1:"));
  // An empty value is written as it is, without being sealed.
  EXPECT_EQ(file[0]["headers"]["X-Empty"], "");
  EXPECT_EQ(Open()->List()[0].Headers.at("X-Api-Token"), "hdr-secret-1");

  // A file from before header sealing: read as it is, and sealed at once.
  file[0]["headers"]["X-Api-Token"] = "hdr-plain-2";
  WriteText(FilePath(), file.dump(2));
  auto store = Open();
  EXPECT_EQ(store->List()[0].Headers.at("X-Api-Token"), "hdr-plain-2");
  // Nothing was saved in between: opening the store alone replaced the clear value in the file.
  raw = ReadFile(FilePath());
  EXPECT_EQ(raw->find("hdr-plain-2"), std::string::npos) << *raw;
  EXPECT_EQ(Open()->List()[0].Headers.at("X-Api-Token"), "hdr-plain-2");

  // Sealed for someone else: kept as it is, never sealed a second time.
  UseUser("bob");
  auto bobs = Open();
  // In bob's store the header still holds alice's sealed text. Saving recognises it as sealed and
  // writes it through, so alice gets her value back after one opening, not another sealed text.
  CustomProvider edited = bobs->List()[0];
  edited.Description = "bob";
  ASSERT_TRUE(bobs->Save(edited));
  UseUser("alice");
  EXPECT_EQ(Open()->List()[0].Headers.at("X-Api-Token"), "hdr-plain-2");
}

TEST_F(CustomStoreTest, BadRecordsFallBackAndOtherFailuresStop) {
  // Valid JSON in the right shape, but the time does not parse, and that rejects the whole file.
  // The warning must quote the offending text so the user can find it.
  WriteText(FilePath(), R"([{"id":"x","createdAt":"yesterday"}])");
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_EQ(store->LoadWarnings().size(), 1u);
  EXPECT_THAT(store->LoadWarnings()[0], HasSubstr("yesterday"));

  // A byte order mark at the start is tolerated, and the fields the record lacks keep their
  // defaults.
  WriteText(FilePath(), "\xEF\xBB\xBF[{\"id\":\"bom\",\"baseUrl\":\"https://x.example.com\",\"createdAt\":\"2026-01-01T00:00:00Z\"}]");
  auto bom = Open();
  ASSERT_TRUE(bom);
  EXPECT_TRUE(bom->Get("bom"));
  WriteText(FilePath(), "null");
  EXPECT_TRUE(Open()->List().empty());

  EXPECT_EQ(NewCustomStore("").error().message(), "appDataDir is required");
  // A regular file takes the place of the data folder, so reading fails for a reason other than a
  // missing or damaged file. The store must then refuse to open instead of starting empty.
  ASSERT_TRUE(atomicfile::WriteFile(data_ + "/dir/keep", "x", 0600));
  auto as_dir = NewCustomStore(data_ + "/dir/keep");
  ASSERT_FALSE(as_dir);
  EXPECT_THAT(as_dir.error().message(), StartsWith("read custom providers: "));
}

TEST(CustomProviderJSONTest, FrontEndFormRoundTrips) {
  CustomProvider p;
  p.ID = "custom-a-1";
  p.Name = "A";
  p.BaseURL = "https://a.example.com/v1";
  p.APIKey = "sk-a";
  p.DefaultModels = {"m"};
  p.CreatedAt = Time::FromUnix(1760000000);
  Json j = CustomProviderToJSON(p);
  // Empty headers, docsUrl and description are left out, and a whole second is written without a
  // fraction.
  EXPECT_EQ(j.dump(), R"({"id":"custom-a-1","name":"A","baseUrl":"https://a.example.com/v1","apiKey":"sk-a",)"
                      R"("defaultModels":["m"],"createdAt":"2025-10-09T08:53:20Z"})");
  // "ID" and "baseurl" match although their case differs, and the null key is read as if it were
  // absent.
  auto back = CustomProviderFromJSON(Json{{"ID", "x"}, {"baseurl", "b"}, {"headers", {{"X-A", "1"}}}, {"apiKey", nullptr}});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ID, "x");
  EXPECT_EQ(back->BaseURL, "b");
  EXPECT_EQ(back->Headers.at("X-A"), "1");
  // A single string is not accepted in place of a list.
  EXPECT_FALSE(CustomProviderFromJSON(Json{{"defaultModels", "m"}}));
  Json summary = CustomProviderSummary(p);
  EXPECT_EQ(summary["apiKey"], "set");
  // Checks the whole summary text, so the key may not turn up under another field either.
  EXPECT_EQ(summary.dump().find("sk-a"), std::string::npos);
}

}  // namespace
}  // namespace deck::provider
