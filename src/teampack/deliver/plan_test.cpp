#include "teampack/deliver/plan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testutil.h"
#include "configapply/diff.h"
#include "configapply/revert.h"
#include "hooksmgr/hooksmgr.h"
#include "workstation/block.h"

namespace deck::teampack::deliver {
namespace {

using OJ = nlohmann::ordered_json;

// Tool files in memory; a path in errs cannot be read.
struct Disk {
  std::map<std::string, std::string> files;
  std::set<std::string> errs;
  std::map<std::string, int> reads;

  Reader reader() {
    return [this](const std::string& path) -> Result<FileRead> {
      ++reads[path];
      if (errs.contains(path)) return Fail(Error("permission denied"));
      auto it = files.find(path);
      if (it == files.end()) return FileRead{};
      return FileRead{it->second, true};
    };
  }
};

Time Clock() { return Time::FromUnix(1'767'225'600); }

const std::string kJSON = "/h/.claude.json";
const std::string kLocator = "mcpServers/docs";

std::string Server(std::string_view command) { return R"({"mcpServers":{"docs":{"command":")" + std::string(command) + "\"}}}"; }
std::string ServerHash(std::string_view command) { return hashJSONText(R"({"command":")" + std::string(command) + "\"}"); }

Item JSONItem(std::string command = "new", std::string source = "s1") {
  Item it;
  it.Kind = "mcp";
  it.Name = "docs";
  it.Tool = "claude";
  it.Path = kJSON;
  it.Mode = "json-key";
  it.Locator = kLocator;
  it.After = R"({"command":")" + command + "\"}";
  it.Hash = hashJSONText(it.After);
  it.Status = std::string(kStatusAdd);
  it.SourceID = std::move(source);
  return it;
}

Entry JSONEntry(std::string hash, std::string source = "s1", std::vector<std::string> seen = {}) {
  Entry e;
  e.Path = kJSON;
  e.Kind = "mcp";
  e.Name = "docs";
  e.Tool = "claude";
  e.Mode = "json-key";
  e.Locator = kLocator;
  e.Hash = std::move(hash);
  e.SourceID = std::move(source);
  e.Seen = std::move(seen);
  return e;
}

const std::string kBlockID = "tp-kit-style-00000000";
const std::string kBroken = "notes\n" + workstation::StartMarker(kBlockID) + "\nno end\n";

Item BlockItem(std::string body = "new rule") {
  Item it;
  it.Kind = "rule";
  it.Name = "style";
  it.Tool = "claude";
  it.Path = "/h/.claude/CLAUDE.md";
  it.Mode = "block";
  it.Locator = kBlockID;
  it.After = workstation::StartMarker(kBlockID) + "\n" + body + "\n" + workstation::EndMarker(kBlockID);
  it.Hash = hashBlock(it.After);
  it.SourceID = "s1";
  return it;
}

// Every row of both ownership tables, in both languages.
TEST(Planner, OwnershipTable) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // content of the item's or entry's file; nullopt: absent
    bool unreadable = false;
    std::optional<Entry> ledger;      // the ledger's entry for the slot
    std::optional<Item> item;         // an item slot, or else...
    std::optional<Entry> removal;     // ...a removal
    std::string status, en, zh;
    bool had = false, same = false, unverified = false, changed = false;
  };
  Item skipped = JSONItem();
  skipped.Status = "skip";
  skipped.Reason = "its own reason";
  Item no_command;
  no_command.Kind = "hook";
  no_command.Mode = "json-key";
  no_command.Path = "/h/.claude/settings.json";
  no_command.Locator = "hooks/x";
  no_command.Event = "Stop";
  no_command.SourceID = "s1";
  Item wrong_hash = JSONItem();
  wrong_hash.Hash = ServerHash("something else");
  const std::string guard =
      R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"/d/deck","args":["--bashguard"],"_kavra":"kavra-bashguard"}]}]}})";
  Entry guard_entry;
  guard_entry.Path = "/h/.claude/settings.json";
  guard_entry.Kind = "hook";
  guard_entry.Mode = "json-key";
  guard_entry.Locator = "hooks/guard";
  guard_entry.Event = "PreToolUse";
  guard_entry.Matcher = "Bash";
  guard_entry.Command = "/d/deck";
  guard_entry.Args = {"--bashguard"};
  guard_entry.Hash = configapply::HashContent(hookCanon("PreToolUse", "Bash", "/d/deck", {"--bashguard"}, 0));
  guard_entry.SourceID = "s1";
  Entry broken_block;
  broken_block.Path = "/h/.claude/CLAUDE.md";
  broken_block.Kind = "rule";
  broken_block.Mode = "block";
  broken_block.Locator = kBlockID;
  broken_block.Hash = "h";
  broken_block.SourceID = "s1";
  const std::string unbalanced = "找到 " + workstation::StartMarker(kBlockID) + " 却没有配对的结束标记";

  const std::vector<Case> cases = {
      {"item arrives skipped", Server("old"), false, {}, skipped, {}, "skip", "its own reason", "its own reason"},
      {"file cannot be read", Server("old"), true, {}, JSONItem(), {}, "skip",
       "Could not read the existing file, so it was left alone: permission denied",
       "读不了现有文件,为避免弄坏已跳过:permission denied"},
      {"probe fails", kBroken, false, {}, BlockItem(), {}, "skip",
       "The existing file could not be parsed, so it was left alone: " + unbalanced,
       "现有文件无法解析,为避免弄坏已跳过:" + unbalanced},
      {"found, same hash", Server("new"), false, {}, JSONItem(), {}, "keep", "Already up to date.",
       "已经是最新,无需改动。"},
      {"found, same hash, this source", Server("new"), false, JSONEntry(ServerHash("new")), JSONItem(), {}, "keep",
       "Already up to date.", "已经是最新,无需改动。", true, true},
      {"found, owned", Server("old"), false, JSONEntry(ServerHash("old")), JSONItem(), {}, "update",
       "You haven't changed it; it will be updated to the new version.", "你没有改过,将更新为新版本。", true, true,
       false, true},
      {"found, an older delivered version", Server("older"), false,
       JSONEntry(ServerHash("old"), "s1", {ServerHash("older"), ServerHash("old")}), JSONItem(), {}, "update",
       "You haven't changed it; it will be updated to the new version.", "你没有改过,将更新为新版本。", true, true,
       false, true},
      {"found, this source, not owned", Server("mine"), false, JSONEntry(ServerHash("old")), JSONItem(), {},
       "modified", "You changed it after delivery; your version is kept.", "交付之后你改过它,保留你的版本。", true,
       true},
      {"found, another source", Server("old"), false, JSONEntry(ServerHash("old"), "s2"), JSONItem(), {}, "conflict",
       "This spot was delivered by another source's pack; left alone.",
       "这一处已由另一个来源的资料包交付,保留不动。", true, false},
      {"found, no entry", Server("old"), false, {}, JSONItem(), {}, "conflict",
       "Same-named content already exists here and was not written by a pack; yours is kept.",
       "这里已有同名内容,不是资料包写的,保留你的。"},
      {"not found, this source", "{}", false, JSONEntry(ServerHash("old")), JSONItem(), {}, "add",
       "The delivered content is gone; it will be written again.", "之前交付的内容已不在,将重新写入。", true, true,
       false, true},
      {"not found, another source", std::nullopt, false, JSONEntry(ServerHash("old"), "s2"), JSONItem(), {}, "add", "",
       "", true, false, false, true},
      {"not found, no entry", std::nullopt, false, {}, JSONItem(), {}, "add", "", "", false, false, false, true},
      {"the write fails", "{}", false, {}, no_command, {}, "skip",
       "Could not build the change, skipped: hooksmgr: event and command are required",
       "无法生成改动,已跳过:hooksmgr: event and command are required"},
      {"does not read back", "{}", false, {}, wrong_hash, {}, "skip",
       "This spot could not be written with the new content; skipped.", "这一处无法按新内容写入,已跳过。"},

      {"removal: file cannot be read", Server("old"), true, {}, {}, JSONEntry(ServerHash("old")), "modified",
       "Could not read the file; left alone: permission denied", "读不了现有文件,保留不动:permission denied", true,
       true, true},
      {"removal: probe fails", kBroken, false, {}, {}, broken_block, "modified",
       "The file could not be parsed; left alone: " + unbalanced, "现有文件无法解析,保留不动:" + unbalanced, true,
       true, true},
      {"removal: not found", "{}", false, {}, {}, JSONEntry(ServerHash("old")), "remove", "Already gone.",
       "已经不在了。", true, true},
      {"removal: as delivered", Server("old"), false, {}, {}, JSONEntry(ServerHash("old")), "remove",
       "Exactly as the pack wrote it; it will be removed.", "是资料包写的原样,将撤掉。", true, true, false, true},
      {"removal: an older version", Server("older"), false, {}, {},
       JSONEntry(ServerHash("old"), "s1", {ServerHash("older")}), "remove",
       "Exactly as the pack wrote it; it will be removed.", "是资料包写的原样,将撤掉。", true, true, false, true},
      {"removal: edit fails", guard, false, {}, {}, guard_entry, "modified",
       "Could not build the removal; left alone: ", "无法生成撤除改动,保留不动:", true, true},
      {"removal: changed by the user", Server("mine"), false, {}, {}, JSONEntry(ServerHash("old")), "modified",
       "You changed it after delivery; kept.", "交付之后你改过它,保留。", true, true},
  };
  for (const auto& c : cases) {
    for (const std::string lang : {"en", "zh"}) {
      SCOPED_TRACE(c.name + " / " + lang);
      testutil::TempDir tmp("deliver-plan");
      Ledger ledger(tmp.path() + "/ledger.json", Clock);
      if (c.ledger) ledger.Put(*c.ledger);
      Disk disk;
      const std::string path = c.item ? c.item->Path : c.removal->Path;
      if (c.file) disk.files[path] = *c.file;
      if (c.unreadable) disk.errs.insert(path);
      std::vector<Item> items;
      std::vector<Entry> removals;
      if (c.item) items.push_back(*c.item);
      if (c.removal) removals.push_back(*c.removal);
      auto res = buildPlan(items, removals, &ledger, disk.reader(), lang, "team-pack:s1", Clock);
      ASSERT_EQ(res.Outcomes.size(), 1u);
      const Outcome& o = res.Outcomes[0];
      EXPECT_EQ(o.Status, c.status);
      const std::string& want = lang == "en" ? c.en : c.zh;
      if (c.name == "removal: edit fails") {
        EXPECT_TRUE(o.Reason.starts_with(want)) << o.Reason;
      } else {
        EXPECT_EQ(o.Reason, want);
      }
      EXPECT_EQ(o.HadEntry, c.had);
      EXPECT_EQ(o.SameSource, c.same);
      EXPECT_EQ(o.Unverified, c.unverified);
      EXPECT_EQ(o.Item.has_value(), c.item.has_value());
      EXPECT_EQ(o.Entry.has_value(), c.removal.has_value());
      if (o.Item) {
        EXPECT_EQ(o.Item->Status, c.status);
        EXPECT_EQ(o.Item->Reason, o.Reason);
      }
      EXPECT_EQ(res.Plan->Changes.size(), c.changed ? 1u : 0u);
      if (c.name == "item arrives skipped") {
        EXPECT_TRUE(disk.reads.empty()) << "no file is read";
      }
    }
  }
}

TEST(Planner, OneChangePerFileWithRemovalsFirst) {
  Disk disk;
  disk.files["/h/.claude/CLAUDE.md"] = "my notes\n";
  disk.files["/h/.claude/agents/old.md"] = "old agent";
  Item a = BlockItem("rule a");
  Item b = BlockItem("rule b");
  b.Locator = "tp-kit-other-11111111";
  b.After = workstation::StartMarker(b.Locator) + "\nrule b\n" + workstation::EndMarker(b.Locator);
  b.Hash = hashBlock(b.After);
  b.Path = "/h/.claude//CLAUDE.md";  // the same file spelled another way
  Entry stale;
  stale.Path = "/h/.claude/agents/old.md";
  stale.Kind = "agent";
  stale.Name = "old";
  stale.Mode = "file";
  stale.Hash = hashFileText("old agent");
  stale.SourceID = "s1";
  auto item = [](std::string path, std::string after, uint32_t perm = 0) {
    Item it;
    it.Kind = "skill";
    it.Name = "k";
    it.Path = std::move(path);
    it.Mode = "file";
    it.After = std::move(after);
    it.Hash = hashFileText(it.After);
    it.Perm = perm;
    return it;
  };
  std::vector<Item> items{a,
                          b,
                          item("/h/new.json", "{}"),
                          item("/h/new.toml", "x"),
                          item("/h/new.JSON", "x"),
                          item("/h/.json", "x"),
                          item("/h/run.sh", "x", 0755),
                          item("/h/edge.md", std::string(204800, 'x')),
                          item("/h/big.md", std::string(204801, 'x')),
                          item("/h/bin.md", std::string("a\0b", 3))};
  auto res = buildPlan(items, {stale}, nullptr, disk.reader(), "en", "", Clock);
  EXPECT_EQ(res.Plan->Intent, "team-pack");
  EXPECT_EQ(res.Plan->CreatedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(res.Plan->ID.size(), 36u);
  EXPECT_EQ(res.Plan->Description, "");
  EXPECT_EQ(res.Outcomes[0].Status, "remove");
  EXPECT_EQ(disk.reads["/h/.claude/CLAUDE.md"], 1);
  struct Want {
    std::string path, kind;
    uint32_t mode;
    std::string bytes;  // the byte summary, or "" for a line diff
  };
  std::vector<Want> want{
      {"/h/.claude/CLAUDE.md", "update", 0644, ""},
      {"/h/.claude/agents/old.md", "delete", 0644, ""},
      {"/h/.json", "create", 0600, ""},
      {"/h/big.md", "create", 0644, "0 → 204801 字节"},
      {"/h/bin.md", "create", 0644, "0 → 3 字节"},
      {"/h/edge.md", "create", 0644, ""},
      {"/h/new.JSON", "create", 0644, ""},
      {"/h/new.json", "create", 0600, ""},
      {"/h/new.toml", "create", 0600, ""},
      {"/h/run.sh", "create", 0755, ""},
  };
  ASSERT_EQ(res.Plan->Changes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& c = res.Plan->Changes[i];
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(c.Path, want[i].path);
    EXPECT_EQ(c.Kind, want[i].kind);
    EXPECT_EQ(c.Mode, want[i].mode);
    if (want[i].bytes.empty()) {
      EXPECT_EQ(c.DiffSummary, configapply::DiffSummary(c.Before, c.After));
      EXPECT_EQ(c.UnifiedDiff.empty(), c.Kind == "delete");
    } else {
      EXPECT_EQ(c.DiffSummary, want[i].bytes);
      EXPECT_EQ(c.UnifiedDiff, "");
    }
  }
  const auto& md = res.Plan->Changes[0];
  EXPECT_EQ(md.Before, "my notes\n");
  EXPECT_NE(md.After.find("rule a"), std::string::npos);
  EXPECT_NE(md.After.find("rule b"), std::string::npos);
  EXPECT_EQ(res.Plan->Changes[1].Before, "old agent");
  EXPECT_EQ(res.Plan->Changes[1].After, "");
}

TEST(Planner, AHookWhoseCommandChanged) {
  auto settings = [](int timeout) {
    return R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"/c/old.sh","timeout":)" +
           std::to_string(timeout) + "}]}]}}";
  };
  Entry old;
  old.Path = "/h/.claude/settings.json";
  old.Kind = "hook";
  old.Name = "lint";
  old.Tool = "claude";
  old.Mode = "json-key";
  old.Locator = "hooks/lint";
  old.Event = "Stop";
  old.Command = "/c/old.sh";
  old.Hash = configapply::HashContent(hookCanon("Stop", "", "/c/old.sh", {}, 30));
  old.SourceID = "s1";
  Item now;
  now.Kind = "hook";
  now.Name = "lint";
  now.Tool = "claude";
  now.Path = old.Path;
  now.Mode = "json-key";
  now.Locator = "hooks/lint";
  now.Event = "Stop";
  now.Command = "/c/new.sh";
  now.Timeout = 30;
  now.After = hookCanon("Stop", "", "/c/new.sh", {}, 30);
  now.Hash = configapply::HashContent(now.After);
  now.SourceID = "s1";

  testutil::TempDir tmp("deliver-plan");
  Ledger ledger(tmp.path() + "/ledger.json", Clock);
  ledger.Put(old);
  Disk disk;
  disk.files[old.Path] = settings(30);
  auto res = buildPlan({now}, {}, &ledger, disk.reader(), "en", "team-pack:s1", Clock);
  ASSERT_EQ(res.Outcomes.size(), 1u);
  EXPECT_EQ(res.Outcomes[0].Status, "update");
  ASSERT_EQ(res.Plan->Changes.size(), 1u);
  auto entries = hooksmgr::RenderList(res.Plan->Changes[0].After);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u) << res.Plan->Changes[0].After;
  EXPECT_EQ((*entries)[0].Command, "/c/new.sh");
  EXPECT_EQ((*entries)[0].Timeout, 30);

  // The user raised the old entry's timeout: it stays and the new one is not written.
  disk.files[old.Path] = settings(99);
  res = buildPlan({now}, {}, &ledger, disk.reader(), "en", "team-pack:s1", Clock);
  EXPECT_EQ(res.Outcomes[0].Status, "modified");
  EXPECT_EQ(res.Outcomes[0].Reason, "You changed it after delivery; your version is kept.");
  EXPECT_TRUE(res.Plan->Changes.empty());

  // Once the new entry is in place, the next delivery keeps it.
  disk.files[old.Path] = R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"/c/new.sh","timeout":30}]}]}})";
  res = buildPlan({now}, {}, &ledger, disk.reader(), "en", "team-pack:s1", Clock);
  EXPECT_EQ(res.Outcomes[0].Status, "keep");
}

TEST(Planner, RowsPerThingAndTool) {
  Outcome add_a{JSONItem(), std::nullopt, "add", "", false, false};
  Outcome mod_a{JSONItem(), std::nullopt, "modified", "mine", true, true};
  mod_a.Item->Path = "/h/other.json";
  Outcome add_b{JSONItem(), std::nullopt, "add", "", false, false};
  add_b.Item->Tool = "cursor";
  Outcome keep_b{JSONItem(), std::nullopt, "keep", "same", false, false};
  keep_b.Item->Tool = "cursor";
  Outcome gone{std::nullopt, JSONEntry("h"), "remove", "Already gone.", true, true};
  gone.Entry->Name = "old";
  gone.Entry->Path = "";
  auto views = viewsOf({add_a, mod_a, add_b, keep_b, gone});
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].Tool, "claude");
  EXPECT_EQ(views[0].Status, "modified");
  EXPECT_EQ(views[0].Reason, "mine");
  EXPECT_EQ(views[0].Paths, (std::vector<std::string>{kJSON, "/h/other.json"}));
  EXPECT_EQ(views[1].Tool, "cursor");
  EXPECT_EQ(views[1].Status, "add");
  EXPECT_EQ(views[1].Paths, (std::vector<std::string>{kJSON}));
  EXPECT_EQ(views[2].Name, "old");
  EXPECT_EQ(OJ(views[2]).dump(),
            R"({"kind":"mcp","name":"old","namespace":"","tool":"claude","status":"remove","reason":"Already gone.","paths":[]})");
  EXPECT_EQ(statusRank("modified"), 0);
  EXPECT_EQ(statusRank("keep"), 6);
  EXPECT_EQ(statusRank("unknown"), 0);
  EXPECT_TRUE(textual("héllo"));
  EXPECT_FALSE(textual(std::string("a\0b", 3)));
  EXPECT_FALSE(textual("\xff"));
}

}  // namespace
}  // namespace deck::teampack::deliver
