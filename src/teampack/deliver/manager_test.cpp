#include "teampack/deliver/manager.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/testutil.h"

namespace deck::teampack::deliver {
namespace {

namespace fs = std::filesystem;
using OJ = nlohmann::ordered_json;

// Hands out a fixed pack tree, or fails, and counts the calls.
struct FakeFetcher : source::Fetcher {
  std::map<std::string, std::string> files;
  std::optional<Error> fail;
  mutable int calls = 0;

  Result<source::Fetched> Fetch(const Context&, const source::Source&) const override {
    ++calls;
    if (fail) return Fail(*fail);
    return source::Fetched{MakeFiles(files), "rev-1", "2026-01-01T08:00:00+08:00"};
  }
};

const std::map<std::string, std::string> kPack = {
    {"teampack.yaml",
     "name: Team Kit\nversion: 2.0.0\ndescription: shared\nnamespaces: [web]\nroles:\n"
     "  - id: dev\n    description: Developers\n    resources: {skills: [web]}\n  - id: ops\n"},
    {"env/secrets.yaml", "secrets:\n  - key: GH_TOKEN\n    description: a token\n    url: https://example.com/t\n"
                         "  - key: NPM_TOKEN\n"},
    {"skills/review/SKILL.md", "# review\n"},
};

uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    env_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap({
        {"HOME", tmp_.path() + "/home"},
        {"XDG_DATA_HOME", tmp_.path() + "/home/.local/share"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
    })));
    dir_ = tmp_.path() + "/data/teampack";
    fetcher_->files = kPack;
    cfg_.Fetcher = fetcher_;
    cfg_.Sources = std::make_shared<source::Store>(dir_ + "/sources.json", [] { return false; }, [this] { return clock_; });
    cfg_.Secrets = std::make_shared<secrets::Store>(dir_ + "/secrets.json", [this] { return clock_; });
    cfg_.Ledger = std::make_shared<Ledger>(dir_ + "/ledger.json", [this] { return clock_; });
    cfg_.Applier = std::make_shared<configapply::Applier>(nullptr);
    cfg_.Dir = dir_;
    cfg_.Now = [this] { return clock_; };
  }

  std::shared_ptr<Manager> make() {
    auto m = NewManager(cfg_);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : nullptr;
  }

  std::string addLocal(Manager& m, const std::string& folder = "/srv/packs/team") {
    auto v = m.AddSource("local", folder, "", "", "");
    EXPECT_TRUE(v) << v.error().message();
    return v ? v->ID : "";
  }

  testutil::TempDir tmp_{"deliver-manager"};
  std::unique_ptr<EnvLookupRestore> env_;
  std::string dir_;
  Time clock_ = Time::FromUnix(1'767'225'600);
  std::shared_ptr<FakeFetcher> fetcher_ = std::make_shared<FakeFetcher>();
  Config cfg_;
};

TEST_F(ManagerTest, NewManagerChecksItsPartsInOrder) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;
  } cases[] = {
      {"nothing", [](Config& c) { c = Config{}; }, "teampack: 需要 Fetcher"},
      {"no registry", [](Config& c) { c.Sources = nullptr; c.Dir.clear(); }, "teampack: 需要来源登记簿"},
      {"no ledger", [](Config& c) { c.Ledger = nullptr; c.Applier = nullptr; c.Dir.clear(); }, "teampack: 需要交付账本"},
      {"no ledger only", [](Config& c) { c.Ledger = nullptr; }, "teampack: 需要交付账本"},
      {"no applier", [](Config& c) { c.Applier = nullptr; c.Dir.clear(); }, "teampack: 需要 configapply.Applier"},
      {"no folder", [](Config& c) { c.Dir.clear(); }, "teampack: 需要数据目录"},
  };
  for (const auto& c : cases) {
    Config cfg = cfg_;
    c.change(cfg);
    auto m = NewManager(cfg);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message(), c.want) << c.name;
  }
  Config no_vault = cfg_;
  no_vault.Secrets = nullptr;
  no_vault.Env = nullptr;
  no_vault.AllowEnvSecrets = nullptr;
  ASSERT_TRUE(NewManager(no_vault));
  EXPECT_EQ(ModeOf(dir_), 0700u);

  std::ofstream(tmp_.path() + "/file") << "x";
  Config blocked = cfg_;
  blocked.Dir = tmp_.path() + "/file/teampack";
  auto m = NewManager(blocked);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("teampack: 创建数据目录失败: ")) << m.error().message();
}

TEST(DefaultLabel, ByKind) {
  struct Case {
    std::string kind, locator, want;
  } cases[] = {
      {"git", "https://example.com/team/pack.git", "pack"},
      {"git", "https://example.com/team/pack.git/", "pack"},
      {"git", "git@example.com:team/tools", "tools"},
      {"git", "git@example.com:pack", "pack"},
      {"git", ".git", ""},
      {"http", "https://H/packs/team.tgz", "Hteam.tgz"},
      {"http", "https://H/", "H/"},
      {"http", "https://H", "H."},
      {"http", "https://H:8443/a/b/", "H:8443b"},
      {"http", "not a url\x7f", ""},
      {"http", "/no/host", ""},
      {"local", "/srv/packs//team/", "team"},
      {"local", "/", "/"},
      {"ftp", "ftp://x/y", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultLabel(c.kind, c.locator), c.want) << c.kind << " " << c.locator;
}

TEST_F(ManagerTest, SourcesAreAddedListedAndGivenRoles) {
  auto m = make();
  ASSERT_TRUE(m);
  auto ftp = m->AddSource("ftp", "ftp://x", "", "", "");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().message(), "teampack source: 不支持的来源类型: \"ftp\"");
  EXPECT_TRUE(ftp.error().Is(source::ErrUnsupportedKind()));
  EXPECT_EQ(m->AddSource(" FTP", "x", "", "", "").error().message(),
            "teampack source: 不支持的来源类型: \" FTP\"");

  auto none = m->ListSources();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto git = m->AddSource(" git ", " https://example.com/team/pack.git ", " main ", "ignored", " ");
  ASSERT_TRUE(git) << git.error().message();
  EXPECT_EQ(git->Kind, "git");
  EXPECT_EQ(git->Label, "pack");
  EXPECT_EQ(git->Locator, "https://example.com/team/pack.git");
  EXPECT_EQ(git->Ref, "main");
  EXPECT_EQ(git->AddedAt, "2026-01-01T00:00:00Z");
  auto local = m->AddSource("local", "/srv/packs/team", "ignored-ref", "", "Mine");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Label, "Mine");
  EXPECT_EQ(local->Ref, "");

  auto list = m->ListSources();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(OJ((*list)[1]).dump(),
            R"({"id":")" + local->ID +
                R"(","kind":"local","label":"Mine","locator":"/srv/packs/team","ref":"","roles":[],)"
                R"("addedAt":"2026-01-01T00:00:00Z","lastRev":"","lastFetchedAt":"","lastPackName":"",)"
                R"("lastPackVersion":"","system":false})");

  ASSERT_TRUE(m->SetSourceRoles(local->ID, {"dev", "ops"}));
  EXPECT_EQ((*m->ListSources())[1].Roles, (std::vector<std::string>{"dev", "ops"}));
  EXPECT_EQ(m->SetSourceRoles("ts-none", {"dev"}).error().message(), "teampack source: 来源不存在");
  EXPECT_FALSE(m->SetSourceRoles(local->ID, {"bad role"}));
}

TEST_F(ManagerTest, PackRolesComeFromTheCachedSummary) {
  auto m = make();
  ASSERT_TRUE(m);
  const std::string id = addLocal(*m);
  fetcher_->fail = Error("teampack source: unreachable");
  auto failed = m->PackRoles(Context(), id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "teampack source: unreachable");
  EXPECT_FALSE(fs::exists(m->cacheDir(id) + "/pack.json"));

  fetcher_->fail.reset();
  auto roles = m->PackRoles(Context(), id);
  ASSERT_TRUE(roles) << roles.error().message();
  ASSERT_EQ(roles->size(), 2u);
  EXPECT_EQ((*roles)[0].ID, "dev");
  EXPECT_EQ((*roles)[0].Description, "Developers");
  EXPECT_EQ((*roles)[1].Description, "");
  const std::string pack_json = m->cacheDir(id) + "/pack.json";
  EXPECT_EQ(ModeOf(pack_json), 0600u);
  EXPECT_EQ(ModeOf(m->cacheDir(id)), 0700u);
  EXPECT_EQ(ModeOf(dir_ + "/cache"), 0700u);
  EXPECT_EQ(ReadFile(pack_json).value_or(""), R"({
  "name": "Team Kit",
  "version": "2.0.0",
  "description": "shared",
  "rev": "rev-1",
  "fetchedAt": "2026-01-01T08:00:00+08:00",
  "roles": [
    {
      "id": "dev",
      "description": "Developers"
    },
    {
      "id": "ops",
      "description": ""
    }
  ],
  "secrets": [
    {
      "key": "GH_TOKEN",
      "description": "a token",
      "url": "https://example.com/t"
    },
    {
      "key": "NPM_TOKEN"
    }
  ]
})");

  // The source is unreachable now, yet the summary answers without asking it.
  fetcher_->fail = Error("teampack source: unreachable");
  const int calls = fetcher_->calls;
  ASSERT_TRUE(m->PackRoles(Context(), id));
  EXPECT_EQ(fetcher_->calls, calls);
  // A fetch itself never falls back to the cache.
  auto src = m->getSource(id);
  ASSERT_TRUE(src);
  EXPECT_EQ(m->fetchPack(Context(), *src).error().message(), "teampack source: unreachable");
  EXPECT_EQ(m->PackRoles(Context(), "ts-none").error().message(), "teampack source: 来源不存在");
}

TEST_F(ManagerTest, FetchedPacksAreParsedAndValidated) {
  auto m = make();
  ASSERT_TRUE(m);
  const std::string id = addLocal(*m);
  auto src = m->getSource(id);
  ASSERT_TRUE(src);
  fetcher_->files = {{"README.md", "x"}};
  auto noManifest = m->fetchPack(Context(), *src);
  ASSERT_FALSE(noManifest);
  EXPECT_TRUE(noManifest.error().Is(ErrNoManifest())) << noManifest.error().message();
  fetcher_->files = {{"teampack.yaml", "name: p\nversion: 1\n"}, {"skills/tools/a/SKILL.md", "x"}};
  auto invalid = m->fetchPack(Context(), *src);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().Is(ErrPackInvalid())) << invalid.error().message();
  EXPECT_FALSE(fs::exists(m->cacheDir(id) + "/pack.json"));
  fetcher_->files = kPack;
  fetcher_->files["skills/stray.md"] = "x";
  auto ok = m->fetchPack(Context(), *src);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->pack.Manifest.Name, "Team Kit");
  EXPECT_EQ(ok->fetched.Rev, "rev-1");
  EXPECT_EQ(ok->warnings.size(), 1u);
}

TEST_F(ManagerTest, CacheFoldersOfUnsafeIDsAreShared) {
  auto m = make();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cacheDir("ts-00000001"), dir_ + "/cache/ts-00000001");
  EXPECT_EQ(m->cacheDir("a.b_C-9"), dir_ + "/cache/a.b_C-9");
  for (const std::string bad : {"", ".", "..", "a/b", "../x", "tëst", "a b"}) {
    EXPECT_EQ(m->cacheDir(bad), dir_ + "/cache/_invalid") << bad;
  }
  m->writeCache("a/b", "x.json", OJ{{"k", 1}});
  EXPECT_EQ(ReadFile(dir_ + "/cache/_invalid/x.json").value_or(""), "{\n  \"k\": 1\n}");
  packInfo info;
  EXPECT_FALSE(m->readCache("a/b", "missing.json", info));
  m->writeCache("a/b", "bad.json", OJ::array());
  EXPECT_FALSE(m->readCache("a/b", "bad.json", info));
}

TEST_F(ManagerTest, SecretsAreCheckedStoredListedAndDeleted) {
  auto m = make();
  ASSERT_TRUE(m);
  const std::string id = addLocal(*m);
  // Before any preview there is no summary to compare with.
  ASSERT_TRUE(m->SetSecret(id, "ANY_KEY", "v1"));
  ASSERT_TRUE(m->PackRoles(Context(), id));
  struct Case {
    std::string key, want;
  } cases[] = {
      {"1ABC", "密钥名不合法"},
      {"", "密钥名不合法"},
      {"A-B", "密钥名不合法"},
      {"PATH", "PATH 是保留名(" + *secrets::ReservedEnvKey("PATH") + "),不能作为密钥"},
      {"OTHER", "资料包没有声明密钥 OTHER"},
  };
  for (const auto& c : cases) EXPECT_EQ(m->SetSecret(id, c.key, "v").error().message(), c.want) << c.key;
  EXPECT_EQ(m->SetSecret("ts-none", "GH_TOKEN", "v").error().message(), "teampack source: 来源不存在");
  const std::string value = "ghp-value-for-the-test-0042";
  ASSERT_TRUE(m->SetSecret(id, "GH_TOKEN", value));
  ASSERT_TRUE(cfg_.Secrets->Set("*", "NPM_TOKEN", "shared-npm-value"));

  auto list = m->ListSecrets(Context(), id);
  ASSERT_TRUE(list) << list.error().message();
  OJ j = OJ::array();
  for (const auto& s : *list) j.push_back(s);
  EXPECT_EQ(j.dump(),
            R"([{"key":"GH_TOKEN","description":"a token","url":"https://example.com/t","state":"set","scope":")" + id +
                R"("},{"key":"NPM_TOKEN","description":"","url":"","state":"set","scope":"*"}])");
  EXPECT_EQ(j.dump().find(value), std::string::npos);

  EXPECT_EQ(m->storedSecretValues(id), (std::vector<std::string>{"v1", value, "shared-npm-value"}));
  ASSERT_TRUE(cfg_.Secrets->Set("*", "GH_TOKEN", value));
  EXPECT_EQ(m->storedSecretValues(id), (std::vector<std::string>{"v1", value, value, "shared-npm-value"}));

  EXPECT_EQ(m->DeleteSecret("*", "1X").error().message(), "密钥名不合法");
  ASSERT_TRUE(m->DeleteSecret("*", "GH_TOKEN"));
  ASSERT_TRUE(m->DeleteSecret("ts-gone", "GH_TOKEN"));
  EXPECT_EQ(m->storedSecretValues(id), (std::vector<std::string>{"v1", value, "shared-npm-value"}));

  Config no_vault = cfg_;
  no_vault.Secrets = nullptr;
  auto bare = NewManager(no_vault);
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->SetSecret(id, "GH_TOKEN", "v").error().message(), "密钥库不可用");
  EXPECT_EQ((*bare)->DeleteSecret("*", "GH_TOKEN").error().message(), "密钥库不可用");
  EXPECT_TRUE((*bare)->storedSecretValues(id).empty());
  auto missing = (*bare)->ListSecrets(Context(), id);
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)[0].State, "missing");
}

TEST_F(ManagerTest, SecretsFromTheEnvironmentOnlyWhenAllowed) {
  bool allow = false;
  cfg_.AllowEnvSecrets = [&] { return allow; };
  auto m = make();
  ASSERT_TRUE(m);
  const std::string id = addLocal(*m);
  auto restore = SetEnvLookupForTest(EnvFromMap({{"NPM_TOKEN", "from-env"},
                                                  {"HOME", tmp_.path() + "/home"},
                                                  {"XDG_DATA_HOME", tmp_.path() + "/home/.local/share"},
                                                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}}));
  EXPECT_EQ((*m->ListSecrets(Context(), id))[1].State, "missing");
  allow = true;
  EXPECT_EQ((*m->ListSecrets(Context(), id))[1].State, "env");
  EXPECT_EQ(usableDecls({{"GOOD", "", ""}, {"PATH", "", ""}, {"9X", "", ""}, {"_ok", "", ""}}).dropped,
            (std::vector<std::string>{"PATH", "9X"}));
}

TEST_F(ManagerTest, RemovingASourceDropsItsSecretsButKeepsWhatItDelivered) {
  auto m = make();
  ASSERT_TRUE(m);
  const std::string id = addLocal(*m);
  const std::string other = addLocal(*m, "/srv/packs/other");
  ASSERT_TRUE(m->PackRoles(Context(), id));
  ASSERT_TRUE(m->SetSecret(id, "GH_TOKEN", "mine-1234"));
  ASSERT_TRUE(m->SetSecret(other, "GH_TOKEN", "other-1234"));
  ASSERT_TRUE(cfg_.Secrets->Set("*", "GH_TOKEN", "shared-1234"));
  cfg_.Ledger->Put(Entry{"/h/.claude/skills/review/SKILL.md", "skill", "review", "", "claude", "file", "", "h", id, "Team Kit"});
  ASSERT_TRUE(cfg_.Ledger->Save());

  ASSERT_TRUE(m->RemoveSource(id));
  EXPECT_EQ(m->RemoveSource(id).error().message(), "teampack source: 来源不存在");
  auto left = cfg_.Secrets->List("");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].Scope, "*");
  EXPECT_EQ((*left)[1].Scope, other);
  EXPECT_TRUE(fs::exists(m->cacheDir(id) + "/pack.json"));
  Ledger reread(dir_ + "/ledger.json");
  EXPECT_EQ(reread.ByPack(id).size(), 1u);
}

TEST_F(ManagerTest, ARealLocalFolderThroughTheLocalFetcher) {
  const std::string folder = tmp_.path() + "/pack";
  for (const auto& [rel, text] : kPack) {
    fs::create_directories(fs::path(folder + "/" + rel).parent_path());
    std::ofstream(folder + "/" + rel, std::ios::binary) << text;
  }
  cfg_.Fetcher = source::NewFetcher(source::Options{});
  auto m = make();
  ASSERT_TRUE(m);
  const std::string id = addLocal(*m, folder);
  auto roles = m->PackRoles(Context(), id);
  ASSERT_TRUE(roles) << roles.error().message();
  EXPECT_EQ(roles->size(), 2u);
  fs::remove_all(folder);
  EXPECT_TRUE(m->PackRoles(Context(), id)) << "answered from pack.json";
  auto src = m->getSource(id);
  EXPECT_FALSE(m->fetchPack(Context(), *src));
}

TEST_F(ManagerTest, BaseEnvAndConflictWording) {
  auto m = make();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->baseEnv().Home, tmp_.path() + "/home");
  cfg_.Env = [] {
    RenderEnv e;
    e.Home = "/given";
    e.Lang = "en";
    return e;
  };
  EXPECT_EQ(make()->baseEnv().Home, "/given");
  EXPECT_EQ(conflictStrings({NSConflict{"skill", "review", {"team-a", "team-b"}}, NSConflict{"rule", "x", {"a"}}}),
            (std::vector<std::string>{"skill/review: team-a, team-b", "rule/x: a"}));
}

TEST(DeliveredValues, FromTheEnvAndHeaderSectionsOfDeliveredServers) {
  std::map<std::string, std::string> files = {
      {"/h/.claude.json",
       "{\n  // mine\n  \"mcpServers\": {\n    \"gh\": {\"command\": \"npx\", \"env\": {\"TOKEN\": \"tok-1\", \"N\": 3},\n"
       "      \"headers\": {\"Authorization\": \"Bearer abc\"}},\n    \"web\": {\"url\": \"u\", \"headers\": {\"X\": \"hx\"},}\n  }\n}"},
      {"/h/.codex/config.toml",
       "[mcp_servers.gh]\ncommand = \"npx\"\n\n[mcp_servers.gh.env]\nQUOTED = \"a\\\"b\\u00e9\"\nLITERAL = 'lit'\n"
       "NUM = 42\n  SPACED  =   \"sp\"   \nBAD = \"x\\q\"\nEMPTY = \"\"\n# NOTE = \"comment\"\n\n[after]\nNEXT = \"no\"\n"},
  };
  Reader reader = [&](const std::string& path) -> Result<FileRead> {
    if (auto it = files.find(path); it != files.end()) return FileRead{it->second, true};
    return FileRead{};
  };
  auto entry = [](std::string path, std::string kind, std::string mode, std::string locator) {
    Entry e;
    e.Path = std::move(path);
    e.Kind = std::move(kind);
    e.Mode = std::move(mode);
    e.Locator = std::move(locator);
    return e;
  };
  const std::vector<Entry> entries = {
      entry("/h/.claude.json", "mcp", "json-key", "mcpServers/gh"),
      entry("/h/.claude.json", "mcp", "json-key", "mcpServers/web"),
      entry("/h/.claude.json", "mcp", "json-key", "mcpServers/absent"),
      entry("/h/.codex/config.toml", "mcp", "toml-table", "mcp_servers/gh"),
      entry("/h/.claude.json", "skill", "file", ""),
      entry("/h/.claude.json", "hook", "json-key", "hooks/x"),
      entry("/h/missing.json", "mcp", "json-key", "mcpServers/gh"),
  };
  EXPECT_EQ(deliveredMCPValues(entries, reader, nullptr),
            (std::vector<std::string>{"Bearer abc", "hx", "a\"bé", "sp"}));
  const std::set<std::string> known = {"hx"};
  EXPECT_EQ(deliveredMCPValues(entries, reader, &known), (std::vector<std::string>{"Bearer abc", "a\"bé", "sp"}));
  EXPECT_TRUE(deliveredMCPValues({entries[4], entries[5]}, reader, nullptr).empty());
  // The default reader reads the real file.
  testutil::TempDir tmp("deliver-mask");
  std::ofstream(tmp.path() + "/mcp.json") << R"({"mcpServers":{"gh":{"env":{"K":"real-value"}}}})";
  EXPECT_EQ(deliveredMCPValues({entry(tmp.path() + "/mcp.json", "mcp", "json-key", "mcpServers/gh")}, nullptr, nullptr),
            (std::vector<std::string>{"real-value"}));
}

}  // namespace
}  // namespace deck::teampack::deliver
