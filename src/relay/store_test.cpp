#include "relay/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"
#include "secretbox/secretbox.h"

namespace deck::relay {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;

void WriteText(const std::string& path, const std::string& text) {
  ASSERT_TRUE(atomicfile::WriteFile(path, text, 0600));
}

std::vector<std::string> Names(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    data_ = tmp_.path() + "/data";
    UseUser("alice");
    atomicfile::ResetNotes();
  }
  void TearDown() override { restore_.reset(); }

  // Sealing is per user: each user has their own home and master key.
  void UseUser(const std::string& user) {
    restore_.reset();
    restore_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap({
        {"HOME", tmp_.path() + "/" + user},
        {"XDG_DATA_HOME", tmp_.path() + "/" + user + "/share"},
    })));
  }
  std::string MasterKeyPath(const std::string& user) const {
    return tmp_.path() + "/" + user + "/share/kavra-deck-keys/master.key";
  }

  std::unique_ptr<Store> Open(StoreOptions opts = {}) {
    if (!opts.clock) opts.clock = &clock_;
    auto store = NewStore(data_, std::move(opts));
    EXPECT_TRUE(store) << store.error().message();
    return store ? std::move(*store) : nullptr;
  }

  // The store's background tasks, held until the test runs them.
  StoreOptions Queued() {
    StoreOptions opts;
    opts.background = [this](std::function<void()> task) {
      std::lock_guard lock(tasks_mu_);
      tasks_.push_back(std::move(task));
    };
    return opts;
  }
  size_t RunTasks() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(tasks_mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
    return tasks.size();
  }

  std::string ListPath() const { return data_ + "/relay-endpoints.json"; }
  std::string MapPath() const { return data_ + "/relay-mapping.json"; }
  std::string Text(const std::string& path) const { return ReadFile(path).value_or(""); }
  Json FileJSON(const std::string& path) const { return Json::parse(Text(path)); }

  static RelayEndpoint Channel(std::string id, std::string name, std::string key = "") {
    RelayEndpoint e;
    e.ID = std::move(id);
    e.Name = std::move(name);
    e.Kind = "custom";
    e.URL = "https://api.example.com/v1";
    e.APIKey = std::move(key);
    return e;
  }

  testutil::TempDir tmp_{"relay-store"};
  std::string data_;
  FakeClock clock_{Time::FromUnix(1760000000)};
  std::mutex tasks_mu_;
  std::vector<std::function<void()>> tasks_;
  std::unique_ptr<EnvLookupRestore> restore_;
};

TEST_F(StoreTest, FreshFolderListsOnlyTheBuiltInChannelAndWritesNothing) {
  auto store = Open();
  ASSERT_TRUE(store);
  auto list = store->ListEndpoints();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const RelayEndpoint& b = list->front();
  EXPECT_EQ(b.ID, "kavra-api");
  EXPECT_EQ(b.Name, "Kavra 官方网关");
  EXPECT_EQ(b.Kind, "kavra");
  EXPECT_EQ(b.URL, DefaultBuiltinURL());
  EXPECT_EQ(b.Description, "全格式 AI 网关，支持 OpenAI/Claude/Gemini，30+ 模型供应商");
  EXPECT_TRUE(b.Keys().empty());
  EXPECT_TRUE(store->GetToolMapping()->empty());
  EXPECT_THAT(store->LoadWarnings(), IsEmpty());
  EXPECT_FALSE(store->hasUserEndpoints());
  auto entries = ListDir(data_);
  ASSERT_TRUE(entries);
  EXPECT_THAT(*entries, IsEmpty());
}

TEST_F(StoreTest, CreatesTheFolderAndFailsWhenItCannotBeMade) {
  WriteText(tmp_.path() + "/file", "x");
  auto bad = NewStore(tmp_.path() + "/file/sub");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("relay store: create dir: "));
}

TEST_F(StoreTest, SavingGivesAnIdSealsEveryKeyAndWritesTheFixedKeyOrder) {
  auto store = Open();
  ASSERT_TRUE(store);
  std::vector<RelayEndpoint> hooked;
  store->SetEndpointSavedHook([&](const RelayEndpoint& e) { hooked.push_back(e); });

  RelayEndpoint e = Channel("", "Relay A", "sk-primary");
  e.ExtraKeys = {"sk-extra-1", "", "sk-extra-2"};
  e.Description = "desc";
  e.ServesOnlyModelPrefix = "claude-";
  e.UpstreamProtocol = "anthropic";
  e.WireNames = {{"claude-sonnet-4", "anthropic/claude-sonnet-4"}};
  e.ExtraBody = {{"thinking", R"({"type":"enabled"})"}};
  ASSERT_TRUE(store->SaveEndpoint(e));

  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_TRUE(std::regex_match(hooked[0].ID, std::regex("relay-[0-9a-f]{16}"))) << hooked[0].ID;
  const std::string raw = Text(ListPath());
  for (const char* secret : {"sk-primary", "sk-extra-1", "sk-extra-2", "enabled"}) {
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  }
  const Json file = FileJSON(ListPath());
  EXPECT_THAT(file[0]["extraBody"]["thinking"].get<std::string>(), StartsWith("sbx1:"));
  ASSERT_TRUE(file.is_array());
  ASSERT_EQ(file.size(), 1u);
  EXPECT_THAT(Names(file[0]), ElementsAre("id", "name", "kind", "url", "apiKeySealed", "extraKeysSealed",
                                          "description", "servesOnlyModelPrefix", "upstreamProtocol", "wireNames",
                                          "extraBody", "latencyMs", "healthy"));
  EXPECT_EQ(file[0]["extraKeysSealed"].size(), 2u);  // the empty extra key is not written
  EXPECT_THAT(file[0]["apiKeySealed"].get<std::string>(), StartsWith("sbx1:"));
  EXPECT_THAT(raw, HasSubstr("[\n  {\n    \"id\": \"relay-"));
  struct stat st{};
  ASSERT_EQ(::stat(ListPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = Open();
  ASSERT_TRUE(again);
  auto list = again->ListEndpoints();
  ASSERT_EQ(list->size(), 2u);
  const RelayEndpoint& got = (*list)[1];
  EXPECT_EQ(got.ID, hooked[0].ID);
  EXPECT_EQ(got.APIKey, "sk-primary");
  EXPECT_THAT(got.ExtraKeys, ElementsAre("sk-extra-1", "sk-extra-2"));
  EXPECT_EQ(got.WireNames, e.WireNames);
  EXPECT_EQ(got.ExtraBody, e.ExtraBody);
  EXPECT_EQ(got.UpstreamProtocol, "anthropic");
  EXPECT_THAT(again->LoadWarnings(), IsEmpty());
}

TEST_F(StoreTest, ClearSecretsOfAnOlderFileAreSealedAtLoad) {
  ASSERT_TRUE(MkdirAll(data_));
  WriteText(ListPath(), R"([{"id":"a","name":"A","kind":"custom","url":"https://x","apiKey":"sk-old-plain",
    "extraKeys":["sk-old-extra"],"extraBody":{"metadata":{"api_token":"tok-old-plain"}},"latencyMs":0,"healthy":false}])");
  auto store = Open();
  ASSERT_TRUE(store);
  const RelayEndpoint a = (*store->ListEndpoints())[1];
  EXPECT_EQ(a.APIKey, "sk-old-plain");
  EXPECT_THAT(a.ExtraKeys, ElementsAre("sk-old-extra"));
  EXPECT_EQ(a.ExtraBody.at("metadata"), R"({"api_token":"tok-old-plain"})");
  // Loading alone seals them, in the file and in its backup.
  for (const std::string& path : {ListPath(), ListPath() + ".bak"}) {
    const std::string raw = Text(path);
    for (const char* secret : {"sk-old-plain", "sk-old-extra", "tok-old-plain"}) {
      EXPECT_EQ(raw.find(secret), std::string::npos) << secret << " in " << path << "\n" << raw;
    }
  }
  EXPECT_EQ((*Open()->ListEndpoints())[1].ExtraBody, a.ExtraBody);
}

TEST_F(StoreTest, TheSavedHookRunsAfterTheLockIsReleased) {
  auto store = Open();
  ASSERT_TRUE(store);
  size_t seen_in_hook = 0;
  store->SetEndpointSavedHook([&](const RelayEndpoint& e) {
    seen_in_hook = store->ListEndpoints()->size();
    if (e.ID == "a") {
      EXPECT_TRUE(store->UpdateEndpointLatency("a", 5));
    }
  });
  ASSERT_TRUE(store->SaveEndpoint(Channel("a", "A")));
  EXPECT_EQ(seen_in_hook, 2u);
  EXPECT_EQ((*store->ListEndpoints())[1].LatencyMs, 5);
}

TEST_F(StoreTest, SameIdIsReplacedInPlaceAndNewIdsAreAppended) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SaveEndpoint(Channel("a", "A")));
  ASSERT_TRUE(store->SaveEndpoint(Channel("b", "B")));
  ASSERT_TRUE(store->SaveEndpoint(Channel("a", "A2")));
  ASSERT_TRUE(store->SaveEndpoint(Channel("kavra-api", "user copy")));
  auto list = store->ListEndpoints();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].Name, "Kavra 官方网关");
  EXPECT_EQ((*list)[1].Name, "A2");
  EXPECT_EQ((*list)[2].Name, "B");
  EXPECT_EQ((*list)[3].Name, "user copy");  // ids are compared with the user's channels only
  EXPECT_EQ(FileJSON(ListPath()).size(), 3u);
}

TEST_F(StoreTest, ClearLegacyKeysLoadAndOneSaveLeavesOnlySealedKeysInFileAndBackup) {
  ASSERT_TRUE(MkdirAll(data_));
  WriteText(ListPath(), R"([{"id":"old","name":"Old","kind":"custom","url":"https://x","apiKey":"sk-legacy-clear",
    "extraKeys":["sk-legacy-extra"],"latencyMs":0,"healthy":false}])");
  auto store = Open();
  ASSERT_TRUE(store);
  auto list = store->ListEndpoints();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].APIKey, "sk-legacy-clear");
  EXPECT_THAT((*list)[1].ExtraKeys, ElementsAre("sk-legacy-extra"));
  EXPECT_THAT(store->LoadWarnings(), IsEmpty());

  ASSERT_TRUE(store->SaveEndpoint(Channel("new", "New", "sk-new")));
  for (const std::string& path : {ListPath(), ListPath() + ".bak"}) {
    const std::string raw = Text(path);
    EXPECT_EQ(raw.find("sk-legacy"), std::string::npos) << path << "\n" << raw;
    const Json file = Json::parse(raw);
    // The keys were sealed at load already, so the backup is that version.
    ASSERT_EQ(file.size(), path == ListPath() ? 2u : 1u) << path;
    EXPECT_FALSE(file[0].contains("apiKey")) << path;
    EXPECT_FALSE(file[0].contains("extraKeys")) << path;
    EXPECT_THAT(file[0]["apiKeySealed"].get<std::string>(), StartsWith("sbx1:")) << path;
  }
}

TEST_F(StoreTest, KeysSealedUnderAnotherMasterKeyLoadEmptyAndSurviveWrites) {
  UseUser("bob");
  {
    auto store = Open();
    ASSERT_TRUE(store);
    RelayEndpoint a = Channel("a", "渠道甲", "sk-bob-a");
    a.ExtraKeys = {"sk-bob-a2"};
    ASSERT_TRUE(store->SaveEndpoint(a));
    ASSERT_TRUE(store->SaveEndpoint(Channel("b", "渠道乙", "sk-bob-b")));
  }
  const Json before = FileJSON(ListPath());

  UseUser("alice");
  auto store = Open();
  ASSERT_TRUE(store);
  auto list = store->ListEndpoints();
  ASSERT_EQ(list->size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE((*list)[i].Keys().empty()) << i;
    EXPECT_TRUE((*list)[i].APIKey.empty()) << i;
  }
  EXPECT_THAT(store->LoadWarnings(),
              ElementsAre("渠道「渠道甲」的密钥无法解密(文件可能来自另一台电脑或另一个系统账户),已按未填写处理;请到「渠道」页重新填写该渠道的密钥",
                          "渠道「渠道乙」的密钥无法解密(文件可能来自另一台电脑或另一个系统账户),已按未填写处理;请到「渠道」页重新填写该渠道的密钥"));

  // A latency report rewrites the whole list: the sealed texts stay as they were.
  ASSERT_TRUE(store->UpdateEndpointLatency("a", 120));
  Json after;
  for (int i = 0; i < 500; ++i) {
    after = FileJSON(ListPath());
    if (after[0]["latencyMs"] == 120) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(after[0]["latencyMs"], 120);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(after[i]["apiKeySealed"], before[i]["apiKeySealed"]) << i;
    EXPECT_EQ(after[i].value("extraKeysSealed", Json()), before[i].value("extraKeysSealed", Json())) << i;
  }

  // The front-end's round trip (the sealed text is not part of it) keeps it too.
  auto edited = RelayEndpointFromJSON(RelayEndpointToJSON((*store->ListEndpoints())[1]));
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_FALSE(RelayEndpointToJSON(*edited).dump().contains("sbx1:"));
  edited->Name = "渠道甲 改名";
  ASSERT_TRUE(store->SaveEndpoint(*edited));
  after = FileJSON(ListPath());
  EXPECT_EQ(after[0]["apiKeySealed"], before[0]["apiKeySealed"]);
  EXPECT_EQ(after[0]["extraKeysSealed"], before[0]["extraKeysSealed"]);

  // A key the user enters takes the place of the one that could not be opened.
  RelayEndpoint replaced = (*store->ListEndpoints())[2];
  replaced.APIKey = "sk-alice-b";
  ASSERT_TRUE(store->SaveEndpoint(replaced));
  after = FileJSON(ListPath());
  EXPECT_NE(after[1]["apiKeySealed"], before[1]["apiKeySealed"]);
  EXPECT_EQ(secretbox::Open(after[1]["apiKeySealed"].get<std::string>()).value_or(""), "sk-alice-b");
}

TEST_F(StoreTest, AnUnavailableKeySourceIsToldApartFromAForeignKey) {
  {
    auto store = Open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->SaveEndpoint(Channel("a", "A", "sk-a")));
  }
  const std::string sealed = FileJSON(ListPath())[0]["apiKeySealed"];
  // The key file cannot be used (it holds the wrong number of bytes).
  WriteText(MasterKeyPath("alice"), "short");
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_EQ(store->LoadWarnings().size(), 1u);
  EXPECT_THAT(store->LoadWarnings()[0], StartsWith("渠道「A」的密钥暂时无法解密(本机的密钥来源不可用: "));
  EXPECT_THAT(store->LoadWarnings()[0], HasSubstr("原密文已保留"));
  ASSERT_TRUE(store->SaveEndpoint(Channel("b", "B")));
  EXPECT_EQ(FileJSON(ListPath())[0]["apiKeySealed"], sealed);
}

TEST_F(StoreTest, KeysAreTrimmedAndDeduplicated) {
  RelayEndpoint e = Channel("x", "X", "b");
  e.ExtraKeys = {"a", " a", "", "b", "  "};
  EXPECT_THAT(e.Keys(), ElementsAre("b", "a"));
  EXPECT_THAT(NormalizeKeys({" k1 ", "k2", "k1", "\t"}), ElementsAre("k1", "k2"));
  EXPECT_THAT(Channel("y", "Y").Keys(), IsEmpty());
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{{" Anthropic ", "anthropic"}, {"ANTHROPIC", "anthropic"},
                                         {"claude", "openai"}, {"", "openai"}, {"openai", "openai"}}) {
    EXPECT_EQ(NormalizeUpstreamProtocol(c.in), c.want) << c.in;
  }
}

// A report is made on a request's thread: it shows in the list at once and
// reaches the disk only through the background task, the first one at once
// and then at most every 5 s.
TEST_F(StoreTest, LatencyReportsReachTheDiskFromTheBackgroundAtMostEveryFiveSeconds) {
  auto store = Open(Queued());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SaveEndpoint(Channel("a", "A")));
  auto disk_latency = [&] { return FileJSON(ListPath())[0]["latencyMs"].get<int64_t>(); };

  ASSERT_TRUE(store->UpdateEndpointLatency("", 1));
  ASSERT_TRUE(store->UpdateEndpointLatency("unknown", 1));
  ASSERT_TRUE(store->UpdateEndpointLatency("kavra-api", 1));
  EXPECT_EQ((*store->ListEndpoints())[0].LatencyMs, 0);
  EXPECT_EQ(RunTasks(), 0u);

  ASSERT_TRUE(store->UpdateEndpointLatency("a", 100));
  EXPECT_EQ((*store->ListEndpoints())[1].LatencyMs, 100);
  EXPECT_EQ(disk_latency(), 0);  // nothing written on the reporting thread
  EXPECT_EQ(RunTasks(), 1u);
  EXPECT_EQ(disk_latency(), 100);  // the first report is written at once
  clock_.Advance(2s);
  ASSERT_TRUE(store->UpdateEndpointLatency("a", 150));
  ASSERT_TRUE(store->UpdateEndpointLatency("a", 200));  // one task for reports close together
  EXPECT_EQ(RunTasks(), 1u);
  EXPECT_EQ(disk_latency(), 100);
  RelayEndpoint mem = (*store->ListEndpoints())[1];
  EXPECT_EQ(mem.LatencyMs, 200);
  EXPECT_TRUE(mem.Healthy);
  EXPECT_EQ(mem.LastChecked, FormatRFC3339(clock_.Now().Local()));
  clock_.Advance(3s);
  ASSERT_TRUE(store->UpdateEndpointLatency("a", 300));
  EXPECT_EQ(disk_latency(), 100);
  EXPECT_EQ(RunTasks(), 1u);
  EXPECT_EQ(disk_latency(), 300);
  const Json file = FileJSON(ListPath());
  EXPECT_TRUE(file[0]["healthy"].get<bool>());
  EXPECT_EQ(file[0]["lastChecked"], FormatRFC3339(clock_.Now().Local()));

  // A report still waiting when the channel is saved stays on top of it, and
  // is not lost by the save.
  ASSERT_TRUE(store->UpdateEndpointLatency("a", 400));
  ASSERT_TRUE(store->SaveEndpoint(Channel("a", "A2")));
  EXPECT_EQ((*store->ListEndpoints())[1].LatencyMs, 400);
  EXPECT_EQ((*store->ListEndpoints())[1].Name, "A2");
  EXPECT_EQ(RunTasks(), 1u);
  EXPECT_EQ((*store->ListEndpoints())[1].LatencyMs, 400);
}

// Without a runner the store's own thread writes; a write still due when the
// store closes is made then.
TEST_F(StoreTest, LatencyReportsAreWrittenByTheStoresOwnThread) {
  {
    auto store = Open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->SaveEndpoint(Channel("a", "A")));
    ASSERT_TRUE(store->UpdateEndpointLatency("a", 70));
    int64_t seen = 0;
    for (int i = 0; i < 500 && seen != 70; ++i) {
      seen = FileJSON(ListPath())[0]["latencyMs"].get<int64_t>();
      if (seen != 70) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(seen, 70);
    clock_.Advance(6s);
    ASSERT_TRUE(store->UpdateEndpointLatency("a", 80));
  }
  EXPECT_EQ(FileJSON(ListPath())[0]["latencyMs"], 80);
}

TEST_F(StoreTest, DeletingRewritesTheFileAndItsBackup) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SaveEndpoint(Channel("a", "A")));
  ASSERT_TRUE(store->SaveEndpoint(Channel("b", "B")));
  ASSERT_TRUE(store->DeleteEndpoint("nobody"));
  EXPECT_EQ(FileJSON(ListPath()).size(), 2u);
  ASSERT_TRUE(store->DeleteEndpoint("kavra-api"));
  EXPECT_EQ((*store->ListEndpoints())[0].ID, "kavra-api");
  ASSERT_TRUE(store->DeleteEndpoint("a"));
  auto list = store->ListEndpoints();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].ID, "b");
  EXPECT_EQ(FileJSON(ListPath()).size(), 1u);
  EXPECT_EQ(Text(ListPath() + ".bak"), Text(ListPath()));
}

TEST_F(StoreTest, ADamagedListFallsBackToTheBackupOrStartsEmptyWithAWarning) {
  ASSERT_TRUE(MkdirAll(data_));
  const std::string good = R"([{"id":"a","name":"A","kind":"custom","url":"https://x","latencyMs":0,"healthy":false}])";
  struct Case {
    std::string name, current;
    std::optional<std::string> bak;
    bool from_bak;
  };
  for (const Case& c : std::vector<Case>{{"object, good bak", R"({"id":"a"})", good, true},
                                         {"object, no bak", R"({"id":"a"})", std::nullopt, false},
                                         {"wrong type, no bak", R"([{"id":7}])", std::nullopt, false},
                                         {"truncated, good bak", R"([{"id":)", good, true},
                                         {"truncated, object bak", R"([{"id":)", R"({"x":1})", false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_);
    ASSERT_TRUE(MkdirAll(data_));
    WriteText(ListPath(), c.current);
    if (c.bak) WriteText(ListPath() + ".bak", *c.bak);
    auto store = Open();
    ASSERT_TRUE(store);
    auto list = store->ListEndpoints();
    if (c.from_bak) {
      ASSERT_EQ(list->size(), 2u);
      EXPECT_EQ((*list)[1].ID, "a");
      EXPECT_THAT(store->LoadWarnings(), IsEmpty());
    } else {
      EXPECT_EQ(list->size(), 1u);
      ASSERT_EQ(store->LoadWarnings().size(), 1u);
      EXPECT_THAT(store->LoadWarnings()[0],
                  StartsWith("渠道列表 relay-endpoints.json 无法读取,已按空列表启动(原文件保留,下次保存时另存为 .bad-*;"
                             "可从 .bak 或导出的配置还原): "));
    }
    // The damaged file is still there until a write keeps it aside.
    EXPECT_EQ(Text(ListPath()), c.current);
  }
}

TEST_F(StoreTest, TheNextWriteKeepsADamagedListAside) {
  ASSERT_TRUE(MkdirAll(data_));
  WriteText(ListPath(), "[{\"id\":");
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SaveEndpoint(Channel("a", "A")));
  auto entries = ListDir(data_);
  ASSERT_TRUE(entries);
  bool kept = false;
  for (const auto& e : *entries) {
    if (e.name.starts_with("relay-endpoints.json.bad-")) kept = Text(data_ + "/" + e.name) == "[{\"id\":";
  }
  EXPECT_TRUE(kept);
}

TEST_F(StoreTest, InvalidWireSettingsAreDroppedOnLoadAndRefusedOnSave) {
  ASSERT_TRUE(MkdirAll(data_));
  WriteText(ListPath(), R"([{"id":"a","name":"A","kind":"custom","url":"https://x",
    "wireNames":{"claude-sonnet-4":"gpt-4o"},"extraBody":{"model":"\"x\""},"latencyMs":0,"healthy":false}])");
  auto store = Open();
  ASSERT_TRUE(store);
  RelayEndpoint a = (*store->ListEndpoints())[1];
  EXPECT_TRUE(a.WireNames.empty());
  EXPECT_TRUE(a.ExtraBody.empty());
  ASSERT_EQ(store->LoadWarnings().size(), 1u);
  EXPECT_THAT(store->LoadWarnings()[0], StartsWith("渠道「A」的线上模型名/自定义请求体设置不合法("));
  EXPECT_THAT(store->LoadWarnings()[0], HasSubstr("已忽略这两项;请到「渠道」页重新设置后保存"));

  const std::string file_before = Text(ListPath());
  RelayEndpoint bad = Channel("b", "B");
  bad.ExtraBody = {{"stream", "true"}};
  auto r = store->SaveEndpoint(bad);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("渠道「B」的线上模型名/自定义请求体设置不合法,未保存: "));
  EXPECT_EQ(store->ListEndpoints()->size(), 2u);
  EXPECT_EQ(Text(ListPath()), file_before);
}

TEST_F(StoreTest, SealingOrRandomFailuresWriteNothing) {
  StoreOptions opts;
  opts.seal = [](std::string_view) -> Result<std::string> { return Fail("no key store"); };
  opts.random = [](size_t) -> Result<std::string> { return Fail("no entropy"); };
  auto store = Open(opts);
  ASSERT_TRUE(store);
  auto r = store->SaveEndpoint(Channel("a", "A", "sk"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "渠道「A」的密钥无法加密保存(未写入任何明文): no key store");
  RelayEndpoint extra = Channel("a", "A");
  extra.ExtraKeys = {"sk2"};
  EXPECT_EQ(store->SaveEndpoint(extra).error().message(), "渠道「A」的备用密钥无法加密保存(未写入任何明文): no key store");
  EXPECT_EQ(store->SaveEndpoint(Channel("", "B")).error().message(), "generate endpoint ID: no entropy");
  EXPECT_FALSE(Exists(ListPath()));
  EXPECT_FALSE(store->hasUserEndpoints());

  auto migrated = store->MigrateLegacyFallbacks({{"n", "https://x", "t"}});
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().message(), "generate endpoint ID: no entropy");
  EXPECT_FALSE(Exists(ListPath()));
}

TEST_F(StoreTest, LegacyFallbacksMigrateOnlyIntoAnEmptyStore) {
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->MigrateLegacyFallbacks({}).value_or(-1), 0);
  EXPECT_EQ(store->MigrateLegacyFallbacks({{"x", "", "t"}}).value_or(-1), 0);
  EXPECT_FALSE(Exists(ListPath()));
  auto n = store->MigrateLegacyFallbacks({{"", "https://one", "t1"}, {"two", "", "t"}, {"Two", "https://two", ""}});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  auto list = store->ListEndpoints();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[1].Name, "migrated");
  EXPECT_EQ((*list)[1].Kind, "custom");
  EXPECT_EQ((*list)[1].APIKey, "t1");
  EXPECT_EQ((*list)[1].Description, "migrated from legacy gateway fallbacks");
  EXPECT_TRUE(std::regex_match((*list)[2].ID, std::regex("relay-[0-9a-f]{16}")));
  EXPECT_EQ(store->MigrateLegacyFallbacks({{"again", "https://three", ""}}).value_or(-1), 0);
  EXPECT_EQ(FileJSON(ListPath()).size(), 2u);
}

TEST_F(StoreTest, TheMappingIsWrittenWithSortedKeysAndFallsBackLikeTheList) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SaveToolMapping({{"codex", "b"}, {"claude", "a"}}));
  EXPECT_EQ(Text(MapPath()), "{\n  \"claude\": \"a\",\n  \"codex\": \"b\"\n}");
  ToolRelayMapping copy = *store->GetToolMapping();
  copy["gemini"] = "c";
  EXPECT_EQ(store->GetToolMapping()->size(), 2u);

  auto again = Open();
  EXPECT_EQ(again->GetToolMapping()->at("codex"), "b");

  WriteText(MapPath(), "[1,2]");
  WriteText(MapPath() + ".bak", "not json");
  auto broken = Open();
  EXPECT_TRUE(broken->GetToolMapping()->empty());
  ASSERT_EQ(broken->LoadWarnings().size(), 1u);
  EXPECT_THAT(broken->LoadWarnings()[0],
              StartsWith("工具与渠道的对应关系 relay-mapping.json 无法读取,已按空处理(原文件保留,下次保存时另存为 .bad-*;"));

  WriteText(MapPath(), "null");
  auto null_map = Open();
  EXPECT_TRUE(null_map->GetToolMapping()->empty());
  EXPECT_THAT(null_map->LoadWarnings(), IsEmpty());
}

TEST_F(StoreTest, TheFrontEndFormHasItsKeyOrderAndReadsNamesInAnyCase) {
  RelayEndpoint e = Channel("a", "A", "sk");
  e.ExtraKeys = {"k2"};
  e.WireNames = {{"m", "up/m"}};
  e.LatencyMs = 42;
  e.UnopenedKeySealed = "sbx1:AAAA";
  const Json j = RelayEndpointToJSON(e);
  EXPECT_THAT(Names(j), ElementsAre("id", "name", "kind", "url", "apiKey", "extraKeys", "wireNames", "latencyMs",
                                    "healthy"));
  auto back = RelayEndpointFromJSON(j);
  ASSERT_TRUE(back) << back.error().message();
  e.UnopenedKeySealed.clear();
  EXPECT_EQ(*back, e);

  auto loose = RelayEndpointFromJSON(Json::parse(R"({"ID":"x","Url":"https://u","apikey":"k","unknown":1,
    "WireNames":{"a":"b"},"extraBody":{"temperature":0.5},"healthy":null})"));
  ASSERT_TRUE(loose) << loose.error().message();
  EXPECT_EQ(loose->ID, "x");
  EXPECT_EQ(loose->URL, "https://u");
  EXPECT_EQ(loose->APIKey, "k");
  EXPECT_EQ(loose->WireNames.at("a"), "b");
  EXPECT_EQ(loose->ExtraBody.at("temperature"), "0.5");
  EXPECT_FALSE(RelayEndpointFromJSON(Json::parse(R"({"latencyMs":"slow"})")));
}

}  // namespace
}  // namespace deck::relay
