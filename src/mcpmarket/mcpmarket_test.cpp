#include "mcpmarket/mcpmarket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/testutil.h"
#include "platform/http/server.h"

namespace deck::mcpmarket {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using OJ = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
std::string Read(const std::string& path) { return ReadFile(path).value_or("<none>"); }
size_t Count(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  return std::distance(fs::directory_iterator(dir), {});
}

// A registry page with an entry shadowing a built-in one, one without a
// qualified name and one whose name npx must never be handed.
const char* kPage = R"json({"servers": [
  {"id": "smithery/github", "qualifiedName": "@modelcontextprotocol/server-github", "displayName": "GitHub (registry)",
   "description": "d1", "homepage": "https://example.test/gh", "namespace": "mcp", "verified": true, "useCount": 99,
   "remote": false, "isDeployed": true, "bySmithery": false, "iconUrl": null, "owner": "o",
   "createdAt": "2025-03-01T10:00:00.123Z"},
  {"id": "plain-id", "qualifiedName": "", "displayName": "Plain", "description": "d2", "verified": true,
   "useCount": 3, "createdAt": null},
  {"id": "evil", "qualifiedName": "-e=require('child_process')", "displayName": "Evil", "verified": true}
], "pagination": {"currentPage": 1, "pageSize": 40, "totalPages": 1, "totalCount": 3}})json";

// The registry on loopback: answers as `mode` says and records each request.
class FakeRegistry {
 public:
  FakeRegistry() {
    http::ServerOptions opts;
    opts.handler = [this](http::Request& req, http::ResponseWriter& w) {
      std::string mode;
      {
        std::lock_guard lock(mu_);
        targets_.push_back(req.target);
        accepts_.push_back(req.header.Get("Accept"));
        mode = mode_;
      }
      if (mode == "503") {
        w.WriteHeader(503);
        return;
      }
      w.header().Set("ETag", "\"v1\"");
      if (mode == "bad-created") {
        (void)w.Write(R"({"servers":[{"id":"x","qualifiedName":"x","createdAt":"yesterday"}]})");
      } else if (mode == "huge") {
        (void)w.Write(std::string((size_t{16} << 20) + 1, ' '));
      } else {
        (void)w.Write(kPage);
      }
    };
    server_ = std::make_unique<http::Server>(opts);
    EXPECT_TRUE(server_->Start());
  }
  ~FakeRegistry() { (void)server_->Shutdown(std::chrono::milliseconds(2000)); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  void set(std::string mode) {
    std::lock_guard lock(mu_);
    mode_ = std::move(mode);
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  std::vector<std::string> accepts() {
    std::lock_guard lock(mu_);
    return accepts_;
  }

 private:
  std::mutex mu_;
  std::string mode_ = "page";
  std::vector<std::string> targets_, accepts_;
  std::unique_ptr<http::Server> server_;
};

class MarketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path() + "/home";
    data_ = tmp_.path() + "/appdata/kavra-deck";
    fs::create_directories(home_);
    env_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap(vars_)));
  }
  // Another set of variables for the tools' folders (the journal and the
  // sealing key stay in the test's folder).
  void UseVars(std::map<std::string, std::string, std::less<>> extra) {
    auto all = vars_;
    for (auto& [k, v] : extra) all[k] = v;
    env_.reset();
    env_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap(all)));
  }
  Market market(const std::string& registry = "") {
    Market::Options o;
    o.registryURL = registry.empty() ? std::string("http://127.0.0.1:1") : registry;
    o.clock = &clock_;
    return Market(o);
  }
  std::string journal() const { return data_ + "/configapply"; }

  testutil::TempDir tmp_{"mcpmarket"};
  std::string home_, data_;
  std::map<std::string, std::string, std::less<>> vars_{{"HOME", tmp_.path() + "/home"},
                                                        {"APPDATA", tmp_.path() + "/appdata"},
                                                        {"XDG_DATA_HOME", tmp_.path() + "/home/.local/share"}};
  std::unique_ptr<EnvLookupRestore> env_;
  FakeClock clock_;
};

TEST_F(MarketTest, WithoutACacheTheListIsTheTwelveBuiltInEntries) {
  auto list = market().ListServers();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  std::vector<std::string> ids;
  for (const auto& s : *list) {
    ids.push_back(s.ID);
    EXPECT_TRUE(s.Builtin && s.Verified) << s.ID;
    EXPECT_TRUE(s.FetchedAt.IsZero()) << s.ID;
    EXPECT_EQ(s.InstallCommand, "npx -y " + s.QualifiedName);
  }
  EXPECT_THAT(ids, ElementsAre("github", "filesystem", "postgres", "sqlite", "playwright", "fetch", "brave-search",
                               "slack", "linear", "notion", "memory", "sequential-thinking"));
  OJ slack = (*list)[7];
  EXPECT_EQ(slack["configSchema"]["required"], OJ::parse(R"(["SLACK_BOT_TOKEN","SLACK_TEAM_ID"])"));
  EXPECT_EQ(slack["fetchedAt"], "0001-01-01T00:00:00Z");
  OJ fetch = (*list)[5];
  EXPECT_FALSE(fetch.contains("configSchema"));
  std::vector<std::string> keys;
  for (auto it = fetch.begin(); it != fetch.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("id", "qualifiedName", "name", "description", "category", "author", "installCommand",
                                "capabilities", "stars", "verified", "homepage", "builtin", "fetchedAt"));
  auto got = market().GetServer("@modelcontextprotocol/server-memory");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, "memory");
  EXPECT_EQ(market().GetServer("Memory").error().message(), "mcpmarket: server not found: Memory");
}

TEST_F(MarketTest, RefreshFetchesOnePagePerSearchTextAndKeepsItTwelveHours) {
  FakeRegistry reg;
  Market m = market(reg.url() + "/");
  ASSERT_TRUE(m.RefreshFromRegistry(Context(), "git hub").has_value());
  EXPECT_THAT(reg.targets(), ElementsAre("/servers?pageSize=40&q=git+hub"));
  EXPECT_THAT(reg.accepts(), ElementsAre("application/json"));
  struct stat st {};
  ASSERT_EQ(::stat(m.cachePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto cache = json::Unmarshal(Read(m.cachePath()));
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ((*cache)["query"], "git hub");
  EXPECT_EQ((*cache)["etag"], "\"v1\"");

  // The same text within 12 hours asks nothing; another text, or the same
  // text later, fetches again.
  clock_.Advance(std::chrono::hours(11));
  ASSERT_TRUE(m.RefreshFromRegistry(Context(), "git hub").has_value());
  EXPECT_EQ(reg.targets().size(), 1u);
  ASSERT_TRUE(m.RefreshFromRegistry(Context(), "").has_value());
  EXPECT_EQ(reg.targets().back(), "/servers?pageSize=40");
  clock_.Advance(std::chrono::hours(12));
  ASSERT_TRUE(m.RefreshFromRegistry(Context(), "").has_value());
  EXPECT_EQ(reg.targets().size(), 3u);
}

TEST_F(MarketTest, RegistryEntriesJoinTheListAndReplaceABuiltInOneInItsPlace) {
  FakeRegistry reg;
  Market m = market(reg.url());
  ASSERT_TRUE(m.RefreshFromRegistry(Context(), "").has_value());
  auto list = m.ListServers();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 14u);
  const MarketServer& gh = (*list)[0];
  EXPECT_EQ(gh.ID, "smithery/github");
  EXPECT_EQ(gh.Name, "GitHub (registry)");
  EXPECT_FALSE(gh.Builtin);
  EXPECT_EQ(gh.Author, "mcp");
  EXPECT_EQ(gh.Stars, 99);
  EXPECT_EQ(gh.Category, "");
  EXPECT_EQ(gh.InstallCommand, "npx -y @modelcontextprotocol/server-github");
  EXPECT_EQ(gh.FetchedAt, clock_.Now());
  const MarketServer& plain = (*list)[12];
  EXPECT_EQ(plain.ID, "plain-id");
  EXPECT_EQ(plain.InstallCommand, "");
  EXPECT_TRUE(plain.Verified);
  EXPECT_EQ(serverSlug(plain), "plain-id");
  EXPECT_THAT(buildMCPServer(plain, {}).Args, ElementsAre("-y", "plain-id"));
  const MarketServer& evil = (*list)[13];
  EXPECT_FALSE(evil.Verified);
  EXPECT_EQ(evil.InstallCommand, "");
  auto refused = m.InstallToTools(Context(), evil, {}, {"cursor"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("cannot be installed"));
  EXPECT_FALSE(Exists(home_ + "/.cursor/mcp.json"));
  // Nor can it become a preset, which would reach a tool's file on the next apply.
  auto store = mcp::NewStore(data_);
  ASSERT_TRUE(store.has_value());
  auto saved = SaveAsPreset(&*store, evil, {});
  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(saved.error().message(), HasSubstr("cannot be installed"));
  EXPECT_TRUE(store->ListPresets()->empty());
}

TEST_F(MarketTest, AFailedRefreshIsAFailureAndLeavesTheCacheAsItWas) {
  FakeRegistry reg;
  Market m = market(reg.url());
  ASSERT_TRUE(m.RefreshFromRegistry(Context(), "first").has_value());
  const std::string cached = Read(m.cachePath());
  struct Case {
    std::string mode, registry, want;
  };
  for (const Case& c : {Case{"503", "", "mcpmarket: registry answered 503"},
                        Case{"bad-created", "", "mcpmarket: parse registry response: createdAt"},
                        Case{"huge", "", "mcpmarket: read registry response: "},
                        Case{"page", "file:///etc", "mcpmarket: build request: registry address \"file:///etc\""},
                        Case{"page", "http://127.0.0.1:1", "mcpmarket: registry unreachable: "}}) {
    reg.set(c.mode);
    const size_t asked = reg.targets().size();
    Market other = market(c.registry.empty() ? reg.url() : c.registry);
    auto got = other.RefreshFromRegistry(Context(), "second " + c.mode);
    ASSERT_FALSE(got.has_value()) << c.mode;
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.want)) << c.mode;
    EXPECT_EQ(Read(m.cachePath()), cached) << c.mode;
    EXPECT_TRUE(other.HasCache());
    if (!c.registry.empty()) {
      EXPECT_EQ(reg.targets().size(), asked) << c.mode;
    }
  }
}

TEST_F(MarketTest, InstallWritesEachSupportedToolThroughATransaction) {
  auto gh = market().GetServer("github");
  ASSERT_TRUE(gh.has_value());
  const std::string cursor = home_ + "/.cursor/mcp.json";
  Write(cursor, "{\n  // mine\n  \"mcpServers\": {\n    \"other\": {\"command\": \"x\"}\n  }\n}\n");
  auto report = market().InstallToTools(Context(), *gh, {{"GITHUB_PERSONAL_ACCESS_TOKEN", "ghp_1"}},
                                        {"claude_code", "cursor", "codex", "gemini"});
  ASSERT_TRUE(report.has_value()) << report.error().message();
  ASSERT_EQ(report->Statuses.size(), 4u);
  const auto& s = report->Statuses;
  EXPECT_EQ(OJ(s[0]).dump(), OJ({{"tool", "claude_code"}, {"ok", true}, {"path", home_ + "/.claude.json"}}).dump());
  EXPECT_TRUE(s[1].OK) << s[1].Error;
  EXPECT_EQ(OJ(s[2]).dump(), R"({"tool":"codex","ok":false,"error":"mcpmarket: unsupported target tool: codex"})");
  EXPECT_EQ(s[3].Path, home_ + "/.gemini/settings.json");
  EXPECT_EQ(Count(journal()), 3u);
  EXPECT_EQ(Read(cursor),
            "{\n  // mine\n  \"mcpServers\": {\n    \"other\": {\"command\": \"x\"},\n"
            "    \"modelcontextprotocol-server-github\": {\n      \"args\": [\n        \"-y\",\n"
            "        \"@modelcontextprotocol/server-github\"\n      ],\n      \"command\": \"npx\",\n"
            "      \"env\": {\n        \"GITHUB_PERSONAL_ACCESS_TOKEN\": \"ghp_1\"\n      },\n"
            "      \"type\": \"stdio\"\n    }\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/.claude.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same entry again: nothing written, no transaction.
  const std::string claude = Read(home_ + "/.claude.json");
  auto again = market().InstallToTools(Context(), *gh, {{"GITHUB_PERSONAL_ACCESS_TOKEN", "ghp_1"}}, {"claude"});
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->Statuses[0].OK);
  EXPECT_EQ(Count(journal()), 3u);
  EXPECT_EQ(Read(home_ + "/.claude.json"), claude);
}

TEST_F(MarketTest, TargetsFollowTheToolsFolderOverrides) {
  UseVars({{"CLAUDE_CONFIG_DIR", tmp_.path() + "/cc"}, {"LOCALAPPDATA", tmp_.path() + "/local"}});
  auto mem = market().GetServer("memory");
  ASSERT_TRUE(mem.has_value());
  auto report = market().InstallToTools(Context(), *mem, {}, {"claude-code", "antigravity", "quarn"});
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->Statuses[0].Path, tmp_.path() + "/cc/.claude.json");
  EXPECT_EQ(report->Statuses[1].Path, tmp_.path() + "/local/Antigravity/config.json");
  EXPECT_EQ(report->Statuses[2].Path, home_ + "/.quarn.json");
  for (const auto& st : report->Statuses) EXPECT_TRUE(st.OK) << st.Tool << ": " << st.Error;
  // No variables in the entry: no env key.
  EXPECT_THAT(Read(report->Statuses[1].Path), ::testing::Not(HasSubstr("\"env\"")));
}

TEST_F(MarketTest, ABrokenFileAndATeamPackSlotAreLeftUntouched) {
  auto gh = market().GetServer("github");
  ASSERT_TRUE(gh.has_value());
  const std::string gemini = home_ + "/.gemini/settings.json";
  const std::string cursor = home_ + "/.cursor/mcp.json";
  Write(gemini, "{\"theme\": ");
  Write(cursor, "{}\n");
  Write(data_ + "/teampack/ledger.json",
        R"({"version":1,"entries":[{"path":")" + home_ +
            R"(/.cursor//mcp.json","kind":"mcp","locator":"mcpServers/modelcontextprotocol-server-github",)"
            R"("sourceId":"s1","packName":"Platform Team"}]})");
  auto report = market().InstallToTools(Context(), *gh, {}, {"gemini", "cursor"});
  ASSERT_TRUE(report.has_value());
  EXPECT_THAT(report->Statuses[0].Error,
              ::testing::StartsWith("mcpmarket: refusing to rewrite " + gemini +
                                    ", it is not valid JSON (file left untouched; fix its syntax and retry): "));
  EXPECT_EQ(report->Statuses[1].Error,
            "mcpmarket: \"modelcontextprotocol-server-github\" in " + cursor +
                " is managed by team pack \"Platform Team\" and was not overwritten; update or remove it from the team "
                "pack page / 该条目由团队资料包「Platform Team」管理,未覆盖;请在团队资料包页更新或移除");
  EXPECT_EQ(Read(gemini), "{\"theme\": ");
  EXPECT_EQ(Read(cursor), "{}\n");
  EXPECT_EQ(Count(journal()), 0u);
  EXPECT_EQ(market().InstallToTools(Context(), *gh, {}, {}).error().message(),
            "mcpmarket.InstallToTools: at least one target tool required");
}

TEST_F(MarketTest, SavingARegistryEntryAsAPresetTagsItMarket) {
  auto store = mcp::NewStore(data_);
  ASSERT_TRUE(store.has_value());
  MarketServer reg;
  reg.ID = "acme/tool";
  reg.QualifiedName = "@acme/tool";
  reg.Name = "Acme";
  reg.Description = "d";
  auto saved = SaveAsPreset(&*store, reg, {{"KEY", "v"}});
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_THAT(saved->ID, ::testing::MatchesRegex("user-[0-9a-f]{16}"));
  auto listed = store->ListPresets();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_THAT((*listed)[0].Tags, ElementsAre("", "market"));
  EXPECT_EQ((*listed)[0].Server.Name, "acme-tool");
  EXPECT_THAT((*listed)[0].Server.Args, ElementsAre("-y", "@acme/tool"));
  EXPECT_EQ((*listed)[0].Server.Env.at("KEY"), "v");
  EXPECT_EQ(SaveAsPreset(nullptr, reg, {}).error().message(), "mcpmarket.SaveAsPreset: store must not be nil");
}

TEST(PackageNameTest, OnlyNamesNpmWouldPublish) {
  struct Case {
    std::string name;
    bool ok;
  };
  for (const Case& c : {Case{"@modelcontextprotocol/server-github", true}, Case{"exa", true},
                        Case{"a.b_c~d-e", true}, Case{"@*/x", true}, Case{"-y", false}, Case{"--eval=x", false},
                        Case{"", false}, Case{"@scope", false}, Case{"@/x", false}, Case{"@s/", false},
                        Case{".hidden", false}, Case{"_x", false}, Case{"Upper", false}, Case{"a b", false},
                        Case{"a/b", false}, Case{"@s/x/y", false}, Case{"x;rm", false},
                        Case{std::string(214, 'a'), true}, Case{std::string(215, 'a'), false}}) {
    EXPECT_EQ(ValidPackageName(c.name), c.ok) << c.name;
  }
  MarketServer s;
  s.ID = "id";
  s.QualifiedName = "@modelcontextprotocol/server-github";
  EXPECT_EQ(serverSlug(s), "modelcontextprotocol-server-github");
}

}  // namespace
}  // namespace deck::mcpmarket
