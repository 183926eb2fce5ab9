#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "base/json.h"
#include "base/testutil.h"
#include "pluginstudio/internal.h"

namespace deck::pluginstudio {
namespace {

namespace fs = std::filesystem;

void put(const std::string& path, std::string_view text, fs::perms mode = fs::perms::none) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  if (mode != fs::perms::none) fs::permissions(path, mode);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Every entry below root: files with their text (large ones by their size),
// folders as "/", links as "-> target".
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "/";
    } else if (it->file_size() > (1 << 20)) {
      out[rel] = "size " + std::to_string(it->file_size());
    } else {
      out[rel] = readAll(it->path().string());
    }
  }
  return out;
}

std::string kindOf(const Result<GenerateResult>& r) {
  if (r) return "ok";
  const Error* e = AsError(r.error());
  return e ? e->Kind : "untyped: " + r.error().message();
}

std::string messageOf(const deck::Error& err) {
  const Error* e = AsError(err);
  return e ? e->Message : err.message();
}

// A skill with a script, a command, an agent, a hook and an MCP server.
struct Fixture {
  testutil::TempDir tmp{"pluginstudio-gen"};
  std::string src = tmp.path() + "/src";
  std::string out = tmp.path() + "/out";
  std::string data = tmp.path() + "/data";
  Spec spec;

  Fixture() {
    put(src + "/skills/review/SKILL.md", "---\nname: review\n---\nReview the diff.\n");
    put(src + "/skills/review/scripts/run.sh", "#!/bin/sh\necho run\n", fs::perms(0750));
    put(src + "/commands/ship.md", "# ship\n", fs::perms(0600));
    put(src + "/agents/critic.md", "# critic\n");
    spec.Name = "demo";
    spec.Version = "1.0.0";
    spec.Description = "Demo plugin";
    spec.Author.Name = "Ann";
    spec.OutDir = out;
    spec.Skills = {src + "/skills/review"};
    spec.Commands = {src + "/commands/ship.md"};
    spec.Agents = {src + "/agents/critic.md"};
    spec.Hooks = {{.Event = "PreToolUse", .Matcher = "Bash", .Command = "${CLAUDE_PLUGIN_ROOT}/check.sh"}};
    spec.MCPServers["search"] = {.Command = "npx", .Args = {"-y", "search-mcp"}};
  }
  std::string plugin() const { return out + "/demo"; }
  std::string store() const { return data + "/pluginstudio-backup"; }
  std::vector<std::string> backups() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(store(), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(Generate, WritesThePlannedTreeWithItsModes) {
  Fixture f;
  const mode_t old = ::umask(077);  // the tree's modes do not follow the umask
  auto r = Generate(false, f.data, f.spec);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->PluginDir, f.plugin());
  EXPECT_EQ(r->MarketplaceDir, "");
  EXPECT_EQ(r->BackupManifest, "");
  EXPECT_EQ(r->FilesWritten, 2 + 1 + 1 + 3);
  const auto planned = Preview(f.spec);
  std::map<std::string, std::string> want;
  for (const auto& e : planned.Files) want[e.Path] = e.Dir ? "/" : (e.Source.empty() ? "" : readAll(e.Source));
  auto got = tree(f.plugin());
  for (const auto& [path, text] : want) {
    ASSERT_TRUE(got.contains(path)) << path;
    if (!text.empty()) {
      EXPECT_EQ(got[path], text) << path;
    }
  }
  EXPECT_EQ(got[".claude-plugin/plugin.json"], planned.PluginJSON);
  EXPECT_TRUE(got.contains("hooks/hooks.json"));
  EXPECT_TRUE(got.contains(".mcp.json"));
  EXPECT_EQ(modeOf(f.plugin()), 0755u);
  EXPECT_EQ(modeOf(f.plugin() + "/skills/review/scripts"), 0755u);
  EXPECT_EQ(modeOf(f.plugin() + "/.claude-plugin/plugin.json"), 0644u);
  EXPECT_EQ(modeOf(f.plugin() + "/skills/review/scripts/run.sh"), 0750u);
  EXPECT_EQ(modeOf(f.plugin() + "/commands/ship.md"), 0600u);
  // Nothing left beside it.
  EXPECT_EQ(tree(f.out).size(), got.size() + 1);
}

TEST(Generate, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> lay;
    bool overwrite;
    std::string kind;
    std::string message;  // the start of it
  };
  const std::vector<Case> cases = {
      {"not confirmed", [](Fixture& f) { put(f.plugin() + "/.claude-plugin/plugin.json", "{}"); }, false, "conflict",
       "目标已存在,需要显式确认覆盖: "},
      {"no marker", [](Fixture& f) { put(f.plugin() + "/notes.txt", "mine"); }, true, "conflict",
       "目标不是本向导生成的内容(缺少 .claude-plugin)"},
      {"a file", [](Fixture& f) { put(f.plugin(), "a file"); }, true, "conflict", "目标已存在且不是目录: "},
      {"too large",
       [](Fixture& f) {
         put(f.plugin() + "/.claude-plugin/plugin.json", "{}");
         put(f.plugin() + "/big.bin", "");
         fs::resize_file(f.plugin() + "/big.bin", std::uintmax_t{501} << 20);  // sparse
       },
       true, "conflict", "目标目录过大(约 501 MB),看起来不像是插件目录,已拒绝覆盖,请确认路径: "},
      {"blocked plan", [](Fixture& f) { f.spec.Skills.push_back(f.src + "/gone"); }, true, "invalid",
       "校验没有通过,无法生成(源路径不存在: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.lay(f);
    auto before = tree(f.out);
    auto r = Generate(c.overwrite, f.data, f.spec);
    ASSERT_EQ(kindOf(r), c.kind);
    EXPECT_TRUE(messageOf(r.error()).starts_with(c.message)) << messageOf(r.error());
    EXPECT_EQ(tree(f.out), before);
    EXPECT_TRUE(f.backups().empty());
  }
}

TEST(Generate, ConfirmedOverwriteBacksUpThenReplaces) {
  Fixture f;
  ASSERT_TRUE(Generate(false, f.data, f.spec));
  put(f.plugin() + "/extra.md", "added by hand");
  auto old = tree(f.plugin());
  put(f.out + "/.pluginstudio-tmp-123456/leftover", "x");
  f.spec.Version = "2.0.0";
  auto r = Generate(true, f.data, f.spec);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(f.backups().size(), 1u);
  const std::string folder = f.store() + "/" + f.backups()[0];
  EXPECT_EQ(r->BackupManifest, folder + "/manifest.json");
  EXPECT_TRUE(RE2::FullMatch(f.backups()[0], R"(\d{8}-\d{6}\.\d{9})")) << f.backups()[0];
  auto rec = json::Unmarshal(readAll(r->BackupManifest));
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["originalPath"], f.plugin());
  EXPECT_EQ((*rec)["contentPath"], folder + "/content/demo");
  EXPECT_TRUE(ParseRFC3339((*rec)["backedUpAt"].get<std::string>()));
  EXPECT_EQ(modeOf(r->BackupManifest), 0644u);
  EXPECT_EQ(tree(folder + "/content/demo"), old);
  auto now = tree(f.plugin());
  EXPECT_FALSE(now.contains("extra.md"));
  EXPECT_NE(now[".claude-plugin/plugin.json"].find("2.0.0"), std::string::npos);
  EXPECT_FALSE(fs::exists(f.out + "/.pluginstudio-tmp-123456"));

  // Restoring puts the hand-edited tree back and keeps what it replaced.
  auto back = Restore(r->BackupManifest, f.data);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->RestoredPath, f.plugin());
  EXPECT_EQ(tree(f.plugin()), old);
  ASSERT_FALSE(back->FreshBackupManifest.empty());
  EXPECT_EQ(f.backups().size(), 2u);
  EXPECT_TRUE(fs::exists(r->BackupManifest));  // the restored backup stays
  // ... so restoring the fresh one undoes the restore.
  auto undo = Restore(back->FreshBackupManifest, f.data);
  ASSERT_TRUE(undo) << undo.error().message();
  EXPECT_EQ(tree(f.plugin()), now);
}

TEST(Generate, TheStoreKeepsTheNewestTwenty) {
  Fixture f;
  for (int i = 0; i < 20; ++i) put(f.store() + "/20200101-0000" + (i < 10 ? "0" : "") + std::to_string(i) + ".000000000/manifest.json", "{}");
  put(f.store() + "/zz-not-a-stamp/manifest.json", "{}");
  put(f.plugin() + "/.claude-plugin/plugin.json", "{}");
  auto r = Generate(true, f.data, f.spec);
  ASSERT_TRUE(r) << r.error().message();
  auto names = f.backups();
  ASSERT_EQ(names.size(), 20u);
  // The two smallest names went; the new one is kept whatever other names sort after it.
  EXPECT_EQ(names.front(), "20200101-000002.000000000");
  EXPECT_TRUE(std::find(names.begin(), names.end(), fs::path(r->BackupManifest).parent_path().filename().string()) !=
              names.end());
  EXPECT_EQ(names.back(), "zz-not-a-stamp");
}

// A marketplace folder with its file and two plugins.
void layMarket(Fixture& f, const std::string& market) {
  put(market + "/.claude-plugin/marketplace.json", R"({
  "name": "team", "owner": {"name": "Ops"}, "metadata": {"version": 3},
  "plugins": [
    {"name": "one", "source": "./plugins/one", "category": "x"},
    {"name": "two", "source": "./plugins/two"}
  ]
})");
  put(market + "/plugins/one/.claude-plugin/plugin.json", R"({"name":"one"})");
  put(market + "/plugins/two/.claude-plugin/plugin.json", R"({"name":"two"})");
  f.spec.IncludeMarketplace = true;
  f.spec.MarketplaceName = "team";
}

TEST(Generate, IntoAnExistingMarketplaceMergesOneEntry) {
  Fixture f;
  const std::string market = f.out + "/team";
  layMarket(f, market);
  auto others = tree(market + "/plugins/one");
  auto r = Generate(false, f.data, f.spec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->MarketplaceDir, market);
  EXPECT_EQ(r->PluginDir, market + "/plugins/demo");
  EXPECT_EQ(r->FilesWritten, 7);
  EXPECT_EQ(tree(market + "/plugins/one"), others);
  const std::string file = market + "/.claude-plugin/marketplace.json";
  EXPECT_EQ(readAll(file), R"({
  "metadata": {
    "version": 3
  },
  "name": "team",
  "owner": {
    "name": "Ops"
  },
  "plugins": [
    {
      "category": "x",
      "name": "one",
      "source": "./plugins/one"
    },
    {
      "name": "two",
      "source": "./plugins/two"
    },
    {
      "description": "Demo plugin",
      "name": "demo",
      "source": "./plugins/demo",
      "version": "1.0.0"
    }
  ]
})");
  EXPECT_EQ(modeOf(file), 0644u);

  // Again with a new version: that entry is replaced where it stands.
  f.spec.Version = "1.1.0";
  f.spec.Description = "";
  f.spec.Skills.clear();
  put(market + "/.claude-plugin/marketplace.json", R"({"name":"team","plugins":[{"name":"demo","source":"x","old":1},{"name":"one"}]})");
  auto again = Generate(true, f.data, f.spec);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(again->BackupManifest, "");
  auto doc = json::Unmarshal(readAll(file));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["plugins"].dump(),
            R"([{"name":"demo","source":"./plugins/demo","version":"1.1.0"},{"name":"one"}])");
  EXPECT_FALSE(fs::exists(market + "/plugins/demo/skills"));
}

TEST(Generate, MarketplaceFilesThatCannotTakeTheEntry) {
  {
    Fixture f;
    const std::string market = f.out + "/team";
    layMarket(f, market);
    put(market + "/.claude-plugin/marketplace.json", R"({"name":"team","plugins":{"demo":1}})");
    ASSERT_TRUE(Generate(false, f.data, f.spec));
    auto doc = json::Unmarshal(readAll(market + "/.claude-plugin/marketplace.json"));
    EXPECT_EQ((*doc)["plugins"].dump(), R"([{"description":"Demo plugin","name":"demo","source":"./plugins/demo","version":"1.0.0"}])");
  }
  for (const std::string text : {"{not json", "null", "[1]"}) {
    SCOPED_TRACE(text);
    Fixture f;
    const std::string market = f.out + "/team";
    layMarket(f, market);
    put(market + "/.claude-plugin/marketplace.json", text);
    auto r = Generate(false, f.data, f.spec);
    ASSERT_EQ(kindOf(r), "invalid");
    EXPECT_EQ(messageOf(r.error()), "市场清单格式无法解析");
    EXPECT_FALSE(fs::exists(market + "/plugins/demo"));
  }
  {
    // The entry cannot be written after the plugin folder was replaced: the
    // answer says so and names the backup.
    Fixture f;
    const std::string market = f.out + "/team";
    layMarket(f, market);
    put(market + "/plugins/demo/.claude-plugin/plugin.json", "{}");
    fs::create_directories(market + "/.claude-plugin/marketplace.json.tmp");
    auto r = Generate(true, f.data, f.spec);
    ASSERT_EQ(kindOf(r), "failed");
    const std::string m = messageOf(r.error());
    EXPECT_TRUE(m.starts_with("插件文件已更新,但市场清单合并失败;覆盖前的内容已备份,可以还原:" + f.store() + "/")) << m;
    EXPECT_TRUE(fs::exists(market + "/plugins/demo/README.md"));
    fs::remove_all(market + "/plugins/demo");
    fs::remove_all(f.store());
    auto first = Generate(false, f.data, f.spec);
    EXPECT_EQ(messageOf(first.error()), "插件文件已更新,但市场清单合并失败(这是首次写入这个目录,没有可还原的旧版本)");
  }
}

TEST(Generate, AWholeNewMarketplace) {
  Fixture f;
  f.spec.IncludeMarketplace = true;
  f.spec.MarketplaceName = "fresh";
  auto r = Generate(false, f.data, f.spec);
  ASSERT_TRUE(r) << r.error().message();
  const std::string market = f.out + "/fresh";
  EXPECT_EQ(r->MarketplaceDir, market);
  EXPECT_EQ(r->FilesWritten, 7);  // the marketplace file is not counted
  EXPECT_EQ(readAll(market + "/.claude-plugin/marketplace.json"), *buildPlan(f.spec).plan.marketplaceBytes);
  EXPECT_TRUE(fs::exists(market + "/plugins/demo/.claude-plugin/plugin.json"));
  EXPECT_EQ(modeOf(market + "/plugins"), 0755u);

  // A folder of that name without the marketplace file is a whole target.
  Fixture g;
  g.spec.IncludeMarketplace = true;
  g.spec.MarketplaceName = "team";
  put(g.out + "/team/plugins/x.md", "mine");
  EXPECT_EQ(messageOf(Generate(false, g.data, g.spec).error()), "目标已存在,需要显式确认覆盖: " + g.out + "/team");
  EXPECT_TRUE(messageOf(Generate(true, g.data, g.spec).error()).starts_with("目标不是本向导生成的内容"));
  EXPECT_EQ(readAll(g.out + "/team/plugins/x.md"), "mine");
}

TEST(Generate, SourceLinksThatLeaveTheItemStayBehind) {
  Fixture f;
  const std::string skill = f.src + "/skills/review";
  put(f.tmp.path() + "/secret/id_rsa", "KEY");
  fs::create_symlink(f.tmp.path() + "/secret/id_rsa", skill + "/key");
  fs::create_symlink(skill + "/SKILL.md", skill + "/again.md");
  fs::create_symlink(skill + "/scripts", skill + "/scripts-link");
  fs::create_symlink(f.tmp.path() + "/nowhere", skill + "/dangling");
  ::mkfifo((skill + "/pipe").c_str(), 0600);
  auto r = Generate(false, f.data, f.spec);
  ASSERT_TRUE(r) << r.error().message();
  const std::string copied = f.plugin() + "/skills/review";
  EXPECT_FALSE(fs::exists(fs::symlink_status(copied + "/key")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(copied + "/scripts-link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(copied + "/dangling")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(copied + "/pipe")));
  EXPECT_FALSE(fs::is_symlink(copied + "/again.md"));
  EXPECT_EQ(readAll(copied + "/again.md"), readAll(skill + "/SKILL.md"));

  // A backup keeps the links of the folder it copies as links.
  fs::create_symlink("/etc/hostname", f.plugin() + "/host");
  auto again = Generate(true, f.data, f.spec);
  ASSERT_TRUE(again) << again.error().message();
  const std::string content = fs::path(again->BackupManifest).parent_path().string() + "/content/demo";
  EXPECT_EQ(fs::read_symlink(content + "/host"), "/etc/hostname");
}

TEST(Restore, Refusals) {
  Fixture f;
  ASSERT_TRUE(Generate(false, f.data, f.spec));
  auto r = Generate(true, f.data, f.spec);
  ASSERT_TRUE(r);
  const std::string folder = fs::path(r->BackupManifest).parent_path().string();
  put(f.tmp.path() + "/elsewhere/manifest.json", readAll(r->BackupManifest));
  fs::create_symlink(f.tmp.path() + "/elsewhere/manifest.json", f.store() + "/link.json");
  put(f.store() + "/broken/manifest.json", "{oops");
  put(f.store() + "/wrong/manifest.json", R"({"originalPath": 7, "contentPath": "x"})");
  put(f.store() + "/foreign/manifest.json",
      R"({"originalPath": ")" + f.plugin() + R"(", "contentPath": ")" + f.src + R"("})");
  put(f.store() + "/gone/manifest.json",
      R"({"originalPath": ")" + f.plugin() + R"(", "contentPath": ")" + f.store() + R"(/gone/content/demo"})");
  struct Case {
    std::string record;
    std::string kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {f.tmp.path() + "/elsewhere/manifest.json", "invalid", "备份清单路径不合法,已拒绝"},
      {f.store() + "/../elsewhere/manifest.json", "invalid", "备份清单路径不合法,已拒绝"},
      {f.store() + "/link.json", "invalid", "备份清单路径不合法,已拒绝"},
      {f.store() + "/none/manifest.json", "not-found", "找不到这份备份清单"},
      {f.store() + "/broken/manifest.json", "invalid", "备份清单损坏,无法还原"},
      {f.store() + "/wrong/manifest.json", "invalid", "备份清单损坏,无法还原"},
      {f.store() + "/foreign/manifest.json", "invalid", "备份清单记录的备份内容不在备份目录里,已拒绝还原"},
      {f.store() + "/gone/manifest.json", "not-found", "备份内容已经不在了,无法还原"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    auto got = Restore(c.record, f.data);
    ASSERT_FALSE(got);
    ASSERT_NE(AsError(got.error()), nullptr) << got.error().message();
    EXPECT_EQ(AsError(got.error())->Kind, c.kind);
    EXPECT_EQ(AsError(got.error())->Message, c.message);
  }
  // The folder the record names was deleted since: nothing to put it back over.
  fs::remove_all(f.plugin());
  auto got = Restore(r->BackupManifest, f.data);
  ASSERT_FALSE(got);
  EXPECT_EQ(messageOf(got.error()), "备份清单记录的原路径不是插件/市场目录,已拒绝还原");
  EXPECT_FALSE(fs::exists(f.plugin()));
  EXPECT_TRUE(fs::exists(folder));
}

TEST(Generate, SwapFailuresNameTheBackup) {
  testutil::TempDir tmp{"pluginstudio-swap"};
  const std::string target = tmp.path() + "/target";
  struct Case {
    std::string record;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "无法写入目标目录(原有内容还保留在原处,未被改动)"},
      {"/store/x/manifest.json", "无法写入目标目录;旧内容已被清空,但备份未丢失,可以还原:/store/x/manifest.json"},
  };
  for (const auto& c : cases) {
    auto r = swapInto(tmp.path() + "/no-such-tmp", target, c.record);
    ASSERT_FALSE(r);
    EXPECT_EQ(AsError(r.error())->Kind, "failed");
    EXPECT_EQ(AsError(r.error())->Message, c.message);
  }
}

TEST(Generate, Confinement) {
  struct Case {
    std::string root, path;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"/a/b", "/a/b", true},       {"/a/b", "/a/b/c", true},   {"/a/b", "/a/b/../c", false},
      {"/a/b", "/a/bc", false},     {"/a/b", "/a/b/..x", false}, {"/", "/x", true},
      {"/a/b", "relative", false},  {"/a/b/", "/a/b/c/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(underRoot(c.root, c.path), c.inside) << c.root << " " << c.path;
  EXPECT_EQ(backupStamp(Time::FromCivil({2026, 3, 4, 5, 6, 7, 89})), "20260304-050607.000000089");
}

}  // namespace
}  // namespace deck::pluginstudio
