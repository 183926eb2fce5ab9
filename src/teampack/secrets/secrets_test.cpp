#include "teampack/secrets/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/testutil.h"

namespace deck::teampack::secrets {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) { return ReadFile(path).value_or(""); }

// A data folder and a key folder of the test's own, with no keyring to ask.
class Vault : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    env_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap({
        {"HOME", tmp_.path() + "/home"},
        {"XDG_DATA_HOME", tmp_.path() + "/home/.local/share"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
    })));
    path_ = tmp_.path() + "/data/teampack/secrets.json";
    store_ = std::make_shared<Store>(path_, [this] { return clock_; });
  }

  nlohmann::ordered_json file() const { return nlohmann::ordered_json::parse(readAll(path_)); }

  testutil::TempDir tmp_{"teampack-secrets"};
  std::unique_ptr<EnvLookupRestore> env_;
  std::string path_;
  Time clock_ = Time::FromUnix(1760000000);
  std::shared_ptr<Store> store_;
};

TEST_F(Vault, ValuesAreSealedSortedAndNeverWrittenInClear) {
  const std::string first = "plain-value-one-7781", second = "plain-value-two-7782";
  ASSERT_TRUE(store_->Set("ts-00000002", "B_KEY", first));
  clock_ = clock_ + std::chrono::seconds(5);
  ASSERT_TRUE(store_->Set("*", "A_KEY", second));

  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto doc = file();
  EXPECT_EQ(doc["version"], 1);
  ASSERT_EQ(doc["entries"].size(), 2u);
  EXPECT_EQ(doc["entries"][0]["scope"], "*");
  EXPECT_EQ(doc["entries"][1]["scope"], "ts-00000002");
  EXPECT_EQ(doc["entries"][0]["updatedAt"], "2025-10-09T08:53:25Z");
  for (const auto& e : doc["entries"]) {
    EXPECT_TRUE(e["sealed"].get<std::string>().starts_with("sbx1:")) << e.dump();
    EXPECT_EQ(std::vector<std::string>({"scope", "key", "sealed", "updatedAt"}),
              [&] {
                std::vector<std::string> keys;
                for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
                return keys;
              }());
  }
  EXPECT_TRUE(readAll(path_).starts_with("{\n  \"version\": 1,\n  \"entries\": [\n    {\n"));
  // Nothing anywhere in the test's folders (the key folder included) holds a value.
  for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
    if (!e.is_regular_file()) continue;
    const std::string bytes = readAll(e.path());
    EXPECT_EQ(bytes.find(first), std::string::npos) << e.path();
    EXPECT_EQ(bytes.find(second), std::string::npos) << e.path();
  }
  auto got = store_->Get("ts-00000002", "B_KEY");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, first);
}

TEST_F(Vault, RefusalsWriteNothing) {
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"", "K", "v", "teampack/secrets: scope 不能为空(通用请用 \"*\")"},
      {"s", "1K", "v", "teampack/secrets: 密钥名不合法(需匹配 [A-Za-z_][A-Za-z0-9_]*)"},
      {"s", "A-B", "v", "teampack/secrets: 密钥名不合法(需匹配 [A-Za-z_][A-Za-z0-9_]*)"},
      {"s", "", "v", "teampack/secrets: 密钥名不合法(需匹配 [A-Za-z_][A-Za-z0-9_]*)"},
      {"s", "K", "", "teampack/secrets: 值不能为空(要清除请删除该条目)"},
  };
  for (const auto& [scope, key, value, want] : cases) {
    auto r = store_->Set(scope, key, value);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message(), want);
  }
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(Vault, SecondSetReplacesInPlaceAndDeleteOfAbsentLeavesTheFile) {
  ASSERT_TRUE(store_->Set("s", "K", "first"));
  ASSERT_TRUE(store_->Set("s", "L", "other"));
  clock_ = clock_ + std::chrono::hours(1);
  ASSERT_TRUE(store_->Set("s", "K", "second"));
  auto doc = file();
  ASSERT_EQ(doc["entries"].size(), 2u);
  EXPECT_EQ(doc["entries"][0]["key"], "K");
  EXPECT_EQ(doc["entries"][0]["updatedAt"], "2025-10-09T09:53:20Z");
  EXPECT_EQ(**store_->Get("s", "K"), "second");

  const std::string before = readAll(path_);
  struct stat st1{}, st2{};
  ::stat(path_.c_str(), &st1);
  EXPECT_TRUE(store_->Delete("s", "NOPE"));
  EXPECT_TRUE(store_->Delete("other", "K"));
  ::stat(path_.c_str(), &st2);
  EXPECT_EQ(readAll(path_), before);
  EXPECT_EQ(st1.st_ino, st2.st_ino) << "the file was rewritten";

  ASSERT_TRUE(store_->Delete("s", "K"));
  EXPECT_FALSE(*store_->Get("s", "K"));
  ASSERT_TRUE(store_->Delete("s", "L"));
  EXPECT_EQ(file()["entries"], nlohmann::ordered_json::array()) << "an emptied vault stays a file";
}

TEST_F(Vault, ListsByScope) {
  ASSERT_TRUE(store_->Set("b", "Y", "v1"));
  ASSERT_TRUE(store_->Set("*", "Z", "v2"));
  ASSERT_TRUE(store_->Set("a", "X", "v3"));
  auto all = store_->List("");
  ASSERT_TRUE(all);
  std::vector<std::string> seen;
  for (const auto& e : *all) seen.push_back(e.Scope + "/" + e.Key + "/" + e.State);
  EXPECT_EQ(seen, (std::vector<std::string>{"*/Z/set", "a/X/set", "b/Y/set"}));
  auto shared = store_->List("*");
  ASSERT_TRUE(shared);
  ASSERT_EQ(shared->size(), 1u);
  EXPECT_EQ((*shared)[0].Key, "Z");
  nlohmann::ordered_json j = (*shared)[0];
  EXPECT_EQ(j.dump(), R"({"scope":"*","key":"Z","state":"set","updatedAt":"2025-10-09T08:53:20Z"})");
}

TEST_F(Vault, EmptyOrMissingFileIsAnEmptyVault) {
  EXPECT_TRUE(store_->List("")->empty());
  fs::create_directories(fs::path(path_).parent_path());
  std::ofstream(path_, std::ios::binary).flush();
  EXPECT_TRUE(store_->List("")->empty());
  EXPECT_FALSE(*store_->Get("s", "K"));
}

TEST_F(Vault, DamagedFileBlocksReadsAndIsSetAsideByTheNextSet) {
  fs::create_directories(fs::path(path_).parent_path());
  for (const std::string damaged : {"not json", R"({"entries": {"a": 1}})", R"({"version": "one"})", "[]"}) {
    SCOPED_TRACE(damaged);
    std::ofstream(path_, std::ios::binary) << damaged;
    auto get = store_->Get("s", "K");
    auto list = store_->List("");
    auto del = store_->Delete("s", "K");
    ASSERT_TRUE(!get && !list && !del);
    for (const auto& err : {get.error(), list.error(), del.error()}) {
      EXPECT_EQ(err.message(), "teampack/secrets: 密钥库文件已损坏");
    }
    EXPECT_EQ(readAll(path_), damaged) << "a read changes nothing";
  }
  std::ofstream(path_, std::ios::binary) << "not json";
  ASSERT_TRUE(store_->Set("s", "K", "fresh"));
  ASSERT_TRUE(store_->Set("s", "K", "fresh again"));
  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path())) {
    if (e.path().filename().string().starts_with("secrets.json.corrupt-")) copies.push_back(e.path().string());
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(readAll(copies[0]), "not json");
  EXPECT_EQ(file()["entries"].size(), 1u);
  EXPECT_EQ(**store_->Get("s", "K"), "fresh again");
}

TEST_F(Vault, ValueSealedElsewhereIsUndecryptable) {
  ASSERT_TRUE(store_->Set("s", "GOOD", "value"));
  auto doc = file();
  doc["entries"].push_back({{"scope", "s"}, {"key", "BAD"}, {"sealed", "sbx1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
                            {"updatedAt", ""}});
  std::ofstream(path_, std::ios::binary) << doc.dump(2);
  auto got = store_->Get("s", "BAD");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrUndecryptable()));
  EXPECT_EQ(got.error().message(), "teampack/secrets: 密钥无法解密(可能来自另一台机器或账户),请删除后重新填写");
  auto list = store_->List("s");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Key, "BAD");
  EXPECT_EQ((*list)[0].State, "undecryptable");
  nlohmann::ordered_json j = (*list)[0];
  EXPECT_FALSE(j.contains("updatedAt"));
}

TEST_F(Vault, ResolveOrderAndFallbacks) {
  ASSERT_TRUE(store_->Set("src", "OWN", "own-value"));
  ASSERT_TRUE(store_->Set("*", "OWN", "shared-own"));
  ASSERT_TRUE(store_->Set("*", "SHARED", "shared-value"));
  ASSERT_TRUE(store_->Set("*", "BROKEN", "shared-for-broken"));
  // Under the source's own scope these two hold values sealed elsewhere.
  auto doc = file();
  doc["entries"].push_back({{"scope", "src"}, {"key", "BROKEN"}, {"sealed", "sbx1:AAAA"}, {"updatedAt", ""}});
  doc["entries"].push_back({{"scope", "src"}, {"key", "ONLYBAD"}, {"sealed", "sbx1:AAAA"}, {"updatedAt", ""}});
  std::ofstream(path_, std::ios::binary) << doc.dump(2);

  std::map<std::string, std::string> env = {{"FROM_ENV", "env-value"}, {"OWN", "env-own"}, {"ONLYBAD", "env-bad"},
                                            {"bad-key", "x"}, {"EMPTY", ""}};
  Resolver r{store_, [&](std::string_view k) -> std::optional<std::string> {
               auto it = env.find(std::string(k));
               if (it == env.end()) return std::nullopt;
               return it->second;
             },
             true};
  const std::vector<SecretDecl> decls = {{"OWN", "d", "https://x"}, {"SHARED", "", ""}, {"BROKEN", "", ""},
                                         {"FROM_ENV", "", ""},      {"ONLYBAD", "", ""}, {"bad-key", "", ""},
                                         {"EMPTY", "", ""},          {"NONE", "", ""}};
  const std::map<std::string, std::string> base = {{"SHARED", "base"}, {"KEEP", "base-keep"}};
  Resolved got = r.Resolve("src", decls, &base);
  std::vector<std::string> states;
  for (const auto& s : got.statuses) states.push_back(s.Key + "=" + s.State + "@" + s.Scope);
  EXPECT_EQ(states, (std::vector<std::string>{"OWN=set@src", "SHARED=set@*", "BROKEN=set@*", "FROM_ENV=env@",
                                              "ONLYBAD=env@", "bad-key=missing@", "EMPTY=missing@", "NONE=missing@"}));
  EXPECT_EQ(got.values, (std::map<std::string, std::string>{{"OWN", "own-value"},
                                                            {"SHARED", "shared-value"},
                                                            {"BROKEN", "shared-for-broken"},
                                                            {"FROM_ENV", "env-value"},
                                                            {"ONLYBAD", "env-bad"},
                                                            {"KEEP", "base-keep"}}));
  nlohmann::ordered_json j = got.statuses[0];
  EXPECT_EQ(j.dump(), R"({"key":"OWN","description":"d","url":"https://x","state":"set","scope":"src"})");

  // Without the environment a value that cannot be opened is reported as such.
  r.AllowEnv = false;
  got = r.Resolve("src", {{"ONLYBAD", "", ""}, {"FROM_ENV", "", ""}}, nullptr);
  EXPECT_EQ(got.statuses[0].State, "undecryptable");
  EXPECT_EQ(got.statuses[1].State, "missing");
  // "*" itself is tried once; no store answers "missing".
  got = r.Resolve("*", {{"SHARED", "", ""}}, nullptr);
  EXPECT_EQ(got.statuses[0].Scope, "*");
  got = Resolver{nullptr, nullptr, false}.Resolve("src", {{"OWN", "", ""}}, nullptr);
  EXPECT_EQ(got.statuses[0].State, "missing");
}

TEST_F(Vault, DamagedVaultMakesSlotsUndecryptableUnlessTheEnvironmentFills) {
  fs::create_directories(fs::path(path_).parent_path());
  std::ofstream(path_, std::ios::binary) << "{";
  Resolver r{store_, [](std::string_view k) -> std::optional<std::string> {
               if (k == "E") return "from-env";
               return std::nullopt;
             },
             true};
  auto got = r.Resolve("src", {{"K", "", ""}, {"E", "", ""}}, nullptr);
  EXPECT_EQ(got.statuses[0].State, "undecryptable");
  EXPECT_EQ(got.statuses[1].State, "env");
}

TEST(Expand, Placeholders) {
  const std::map<std::string, std::string> values = {{"A", "1"}, {"EMPTY", ""}, {"LOOP", "${A}"}};
  struct Case {
    std::string in, out;
    std::vector<std::string> missing;
  };
  const std::vector<Case> cases = {
      {"plain $A {A}", "plain $A {A}", {}},
      {"${A}-${EMPTY}-${A}", "1--1", {}},
      {"${X} and ${X} and ${Y}", "${X} and ${X} and ${Y}", {"X", "Y"}},
      {"${} ${1A} ${A", "${} ${1A} ${A", {}},
      {"${a-b}${A}", "${a-b}1", {}},
      {"${LOOP}", "${A}", {}},
      {"$${A}}", "$1}", {}},
  };
  for (const auto& c : cases) {
    Expanded e = Expand(c.in, values);
    EXPECT_EQ(e.text, c.out) << c.in;
    EXPECT_EQ(e.missing, c.missing) << c.in;
  }
}

TEST(MaskPlan, HidesValuesAndTheirJSONForms) {
  EXPECT_EQ(maskOf("abcd"), "ab\u2022\u2022\u2022\u20224");
  EXPECT_EQ(maskOf("密钥值很长"), "密钥\u2022\u2022\u2022\u20225");
  EXPECT_EQ(jsonForms("a\"b\\c<d"), (std::vector<std::string>{"a\\\"b\\\\c<d", "a\\\"b\\\\c\\u003cd"}));
  EXPECT_TRUE(jsonForms("plain").empty());

  configapply::ChangePlan plan;
  plan.ID = "id-abc";
  plan.Intent = "teampack-apply";
  plan.Description = "uses abcd and xyz";
  plan.CreatedAt = "2025-01-01T00:00:00Z";
  plan.Changes.push_back(configapply::FileChange{"/p/abcd.json", "update", "old abcd",
                                                 R"({"k": "q\"uo", "t": "abcd-long-secret", "u": "abcd"})", 0600,
                                                 "+1 -1", "-old abcd\n+new"});
  plan.SideEffects = {"restart with abcd", ""};
  const configapply::ChangePlan original = plan;
  const auto masked = MaskPlan({"xyz", "abcd", "q\"uo", "abcd-long-secret"}, plan);
  const std::string m4 = "ab\u2022\u2022\u2022\u20224";
  EXPECT_EQ(masked.Description, "uses " + m4 + " and xyz") << "three characters stay visible";
  EXPECT_EQ(masked.Changes[0].Before, "old " + m4);
  EXPECT_EQ(masked.Changes[0].After, "{\"k\": \"q\"\u2022\u2022\u2022\u20224\", \"t\": \"ab\u2022\u2022\u2022\u202216\", \"u\": \"" +
                                         m4 + "\"}");
  EXPECT_EQ(masked.Changes[0].UnifiedDiff, "-old " + m4 + "\n+new");
  EXPECT_EQ(masked.SideEffects, (std::vector<std::string>{"restart with " + m4, ""}));
  EXPECT_EQ(masked.Changes[0].Path, "/p/abcd.json") << "paths are kept";
  EXPECT_EQ(masked.Changes[0].Mode, 0600u);
  EXPECT_EQ(masked.ID, "id-abc");
  EXPECT_EQ(plan.Changes[0].After, original.Changes[0].After) << "the caller's plan is untouched";
  EXPECT_EQ(MaskPlan({"abc"}, plan).Description, plan.Description);
}

TEST(ReservedEnvKey, NamesPrefixesAndReasons) {
  EXPECT_EQ(reservedEnvKeyCount(), 53u);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"path", "会改变命令的查找路径"},
      {"PATHX", ""},
      {"Dyld_Insert_Libraries", "可向进程注入动态库(macOS 动态链接器)"},
      {"BASH_FUNC_x%%", "可经导出函数向 shell 注入代码"},
      {"__PSLockdownPolicy", "会改变语言模式锁定策略"},
      {"no_proxy", "网络出口由用户自己的代理设置决定"},
      {"GIT_ASKPASS", "可让 git 执行任意程序取口令"},
      {"MY_TOKEN", ""},
  };
  for (const auto& [name, reason] : cases) EXPECT_EQ(ReservedEnvKey(name).value_or(""), reason) << name;
}

TEST(ValidEnvKey, Identifiers) {
  for (auto ok : {"A", "_", "a_1", "_9Z"}) EXPECT_TRUE(ValidEnvKey(ok)) << ok;
  for (auto bad : {"", "1A", "A-B", "A B", "名", "A.B"}) EXPECT_FALSE(ValidEnvKey(bad)) << bad;
}

}  // namespace
}  // namespace deck::teampack::secrets
