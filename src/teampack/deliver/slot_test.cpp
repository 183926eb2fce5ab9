#include "teampack/deliver/deliver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testutil.h"
#include "cfgedit/jsonedit.h"
#include "configapply/revert.h"
#include "hooksmgr/hooksmgr.h"
#include "workstation/block.h"

namespace deck::teampack::deliver {
namespace {

namespace fs = std::filesystem;

fileState State(std::string text, bool exists = true) {
  fileState f;
  f.path = "/f";
  f.before = f.cur = std::move(text);
  f.exists = exists;
  return f;
}

slot SlotOf(const Item& it) {
  return makeSlot(it.Kind, it.Locator, it.Mode, it.Event, it.Matcher, it.Command, it.Args);
}

Item JSONServer(std::string after) {
  Item it;
  it.Kind = "mcp";
  it.Mode = "json-key";
  it.Locator = "mcpServers/docs";
  it.After = std::move(after);
  it.Hash = hashJSONText(it.After);
  return it;
}

Item TOMLServer(const std::map<std::string, std::string>& env, std::string command = "npx") {
  Item it;
  it.Kind = "mcp";
  it.Mode = "toml-table";
  it.Locator = "mcp_servers/docs";
  it.After = tomlServerText({"mcp_servers"}, "docs", command, env, {"-y", "docs"});
  it.Hash = hashTOMLText(it.After);
  return it;
}

Item BlockItem(std::string body) {
  Item it;
  it.Kind = "rule";
  it.Mode = "block";
  it.Locator = "tp-kit-style-00000000";
  it.After = workstation::StartMarker(it.Locator) + "\n" + body + "\n" + workstation::EndMarker(it.Locator);
  it.Hash = hashBlock(it.After);
  return it;
}

Item HookItem(std::string command, int64_t timeout) {
  Item it;
  it.Kind = "hook";
  it.Mode = "json-key";
  it.Locator = "hooks/lint";
  it.Event = "PreToolUse";
  it.Matcher = "Bash";
  it.Command = std::move(command);
  it.Args = {"-x"};
  it.Timeout = timeout;
  it.After = hookCanon(it.Event, it.Matcher, it.Command, it.Args, it.Timeout);
  it.Hash = configapply::HashContent(it.After);
  return it;
}

Item FileItem(std::string content) {
  Item it;
  it.Kind = "skill";
  it.Mode = "file";
  it.After = std::move(content);
  it.Hash = hashFileText(it.After);
  it.Perm = 0640;
  return it;
}

// After an upsert the slot reads back with the item's hash, a second upsert
// changes nothing, and after a removal the slot is gone.
TEST(Slots, WhatIsWrittenProbesAsTheRenderedHash) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string name;
    Item item;
    std::vector<std::string> files;
  } cases[] = {
      {"json server", JSONServer(R"({"args":["-y"],"command":"npx","env":{"K":"v"}})"),
       {"", " \n", "{}", "// mine\n{\n  \"theme\": \"dark\", // keep\n}\n",
        bom + "{\r\n  \"mcpServers\": {\r\n    \"docs\": {\"command\": \"old\"},\r\n    \"other\": {}\r\n  }\r\n}\r\n"}},
      {"toml server", TOMLServer({{"K", "v"}}),
       {"", "model = \"x\"\n", "[a]\r\nk = 1\r\n", bom + "[a]\nk = 1\n",
        "[mcp_servers.docs]\ncommand = \"old\"\n\n[mcp_servers.docs.env]\nOLD = \"1\"\n# after\n[z]\nq = 1\n"}},
      {"toml server without env", TOMLServer({}),
       {"", "[mcp_servers.docs]\ncommand = \"old\"\n\n[mcp_servers.docs.env]\nOLD = \"1\"\n"}},
      {"block", BlockItem("Be brief."),
       {"", "my notes", "a\r\nb\r\n", bom,
        "top\n" + workstation::StartMarker("tp-kit-style-00000000") + "\nold\n" +
            workstation::EndMarker("tp-kit-style-00000000") + "\nbottom\n"}},
      {"hook", HookItem("/c/lint.sh", 30),
       {"", "{}", "{\n  // mine\n  \"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"/x\"}]}]}\n}",
        R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"/c/lint.sh","args":["-x"],"timeout":5}]}]}})"}},
      // A file that is not on disk yet is never probed after the write (the
      // planner knows it wrote it), so only existing ones here.
      {"file", FileItem("content"), {"old", bom + "old"}},
  };
  for (const auto& c : cases) {
    for (const auto& text : c.files) {
      SCOPED_TRACE(c.name + ": " + text);
      const slot s = SlotOf(c.item);
      fileState f = State(text, !text.empty());
      ASSERT_TRUE(upsertInto(f, c.item, nullptr));
      EXPECT_TRUE(f.touched);
      auto p = probe(f, s);
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_TRUE(p->found);
      EXPECT_EQ(p->hash, c.item.Hash);
      const std::string once = f.cur;
      ASSERT_TRUE(upsertInto(f, c.item, nullptr));
      EXPECT_EQ(f.cur, once) << "a second upsert changes nothing";
      if (text.starts_with(bom) && c.name != "file") {  // a whole file is the pack's bytes
        EXPECT_TRUE(f.cur.starts_with(bom)) << f.cur;
      }
      if (text.find("\r\n") != std::string::npos && c.name != "file") {
        const size_t nl = f.cur.find('\n');
        EXPECT_TRUE(nl != std::string::npos && nl > 0 && f.cur[nl - 1] == '\r') << "line breaks stay CRLF: " << f.cur;
      }
      ASSERT_TRUE(removeFrom(f, s));
      auto gone = probe(f, s);
      ASSERT_TRUE(gone);
      EXPECT_FALSE(gone->found) << f.cur;
    }
  }
}

TEST(Slots, CommentsAndNeighboursStay) {
  // A JSON settings file keeps its comments when a server is added.
  fileState json = State("{\n  // my theme\n  \"theme\": \"dark\" /* keep */\n}\n");
  ASSERT_TRUE(upsertInto(json, JSONServer(R"({"command":"npx"})"), nullptr));
  EXPECT_NE(json.cur.find("// my theme"), std::string::npos) << json.cur;
  EXPECT_NE(json.cur.find("/* keep */"), std::string::npos) << json.cur;
  EXPECT_NE(json.cur.find("\"mcpServers\""), std::string::npos) << json.cur;

  // A TOML server followed by comments: the comments stay after the updated
  // table and the old env table is replaced.
  fileState toml = State(
      "model = \"m\"\n\n[mcp_servers.docs]\ncommand = \"old\"\n# inside\nargs = [\"a\"]\n\n"
      "[mcp_servers.docs.env]\nOLD = \"1\"\n\n# trailing note\n# second line\n");
  ASSERT_TRUE(upsertInto(toml, TOMLServer({{"NEW", "2"}}), nullptr));
  EXPECT_EQ(toml.cur,
            "model = \"m\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", \"docs\"]\n\n"
            "[mcp_servers.docs.env]\nNEW = \"2\"\n\n# trailing note\n# second line\n");

  // A missing table is appended after one blank line.
  fileState append = State("model = \"m\"\n\n\n");
  ASSERT_TRUE(upsertInto(append, TOMLServer({}), nullptr));
  EXPECT_EQ(append.cur, "model = \"m\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", \"docs\"]\n");

  // CRLF stays CRLF.
  fileState crlf = State("[a]\r\nk = 1\r\n");
  ASSERT_TRUE(upsertInto(crlf, TOMLServer({}), nullptr));
  EXPECT_EQ(crlf.cur, "[a]\r\nk = 1\r\n\r\n[mcp_servers.docs]\r\ncommand = \"npx\"\r\nargs = [\"-y\", \"docs\"]\r\n");
}

TEST(Slots, TomlRangeAndSlotText) {
  const auto doc = cfgedit::ParseTOMLDoc(
      "[t]\na = 1\n# between\nb = \"\"\"\nx\n\"\"\"\n# after\n\n[t.env]\nK = \"v\"\n[[t]]\nz = 1\n[u]\n");
  auto r = tomlRange(doc, {"t"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->start, 0);
  EXPECT_EQ(r->last, 5);  // the multi-line value's last line; the comment after it is outside
  EXPECT_EQ(*tomlSlotText(doc, {"t"}), "[t]\na = 1\n# between\nb = \"\"\"\nx\n\"\"\"\n\n[t.env]\nK = \"v\"");
  auto u = tomlRange(doc, {"u"});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->start, u->last);
  EXPECT_FALSE(tomlRange(doc, {"T"}));
  EXPECT_FALSE(tomlSlotText(doc, {"missing"}));
}

TEST(Slots, LocatorsAndSlotShapes) {
  struct Case {
    std::string locator;
    std::vector<std::string> path;
  } cases[] = {
      {"mcpServers/my.server", {"mcpServers", "my.server"}},
      {"a.b/c", {"a", "b", "c"}},
      {"a.b/c/d", {"a", "b", "c/d"}},
      {"plain", {"plain", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(makeSlot("mcp", c.locator, "json-key", "", "", "", {}).jsonPath, c.path) << c.locator;
    EXPECT_EQ(makeSlot("mcp", c.locator, "toml-table", "", "", "", {}).tomlPath, c.path) << c.locator;
  }
  EXPECT_EQ(splitLocator("x").head, "x");
  EXPECT_EQ(splitLocator("x").tail, "");
  slot hook = makeSlot("hook", "hooks/lint", "json-key", "Stop", "m", "/c", {"a"});
  EXPECT_TRUE(hook.hook);
  EXPECT_TRUE(hook.jsonPath.empty());
  EXPECT_FALSE(makeSlot("Hook", "hooks/lint", "json-key", "Stop", "", "/c", {}).hook);
  EXPECT_EQ(makeSlot("rule", "tp-a", "block", "", "", "", {}).block, "tp-a");
  fileState f = State("x");
  EXPECT_EQ(probe(f, makeSlot("skill", "", "dir", "", "", "", {})).error().message(), "不支持的落点模式 \"dir\"");
  Item dir = FileItem("x");
  dir.Mode = "dir";
  EXPECT_EQ(upsertInto(f, dir, nullptr).error().message(), "不支持的落点模式 \"dir\"");
  EXPECT_EQ(removeFrom(f, makeSlot("skill", "", "Block", "", "", "", {})).error().message(),
            "不支持的落点模式 \"Block\"");
}

TEST(Slots, HookEntriesAreFoundByTheirIdentity) {
  const Item item = HookItem("/c/lint.sh", 30);
  const std::string settings =
      R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[)"
      R"({"type":"command","command":"/c/lint.sh","args":["-x","-y"]},)"
      R"({"type":"command","command":"/c/lint.sh","args":["-x"],"timeout":99}]}]}})";
  fileState f = State(settings);
  auto p = probe(f, SlotOf(item));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->found);
  EXPECT_EQ(p->hash, configapply::HashContent(hookCanon("PreToolUse", "Bash", "/c/lint.sh", {"-x"}, 99)));
  EXPECT_NE(p->hash, item.Hash);
  for (const slot& other : {makeSlot("hook", "", "json-key", "PreToolUse", "", "/c/lint.sh", {"-x"}),
                            makeSlot("hook", "", "json-key", "Stop", "Bash", "/c/lint.sh", {"-x"}),
                            makeSlot("hook", "", "json-key", "PreToolUse", "Bash", "/c/lint.sh", {"-y", "-x"})}) {
    auto q = probe(f, other);
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->found);
  }
  // An identity change: the old entry goes and the new one comes.
  Item moved = HookItem("/c/new.sh", 30);
  const slot old = SlotOf(item);
  ASSERT_TRUE(upsertInto(f, moved, &old));
  auto entries = hooksmgr::RenderList(f.cur);
  ASSERT_TRUE(entries);
  // The old key has arguments, so only the entry with exactly those goes.
  ASSERT_EQ(entries->size(), 2u) << f.cur;
  EXPECT_EQ((*entries)[0].Args, (std::vector<std::string>{"-x", "-y"}));
  EXPECT_EQ((*entries)[1].Command, "/c/new.sh");
  EXPECT_EQ((*entries)[1].Timeout, 30);
}

TEST(Slots, AFailedEditLeavesTheStateAsItWas) {
  const std::string broken = "top\n" + workstation::StartMarker("tp-kit-style-00000000") + "\nno end\n";
  struct Case {
    std::string name, text;
    Item item;
    std::string probe_error;
  } cases[] = {
      {"unbalanced block", broken, BlockItem("x"),
       "找到 <!-- kavra-deck:tp-kit-style-00000000:start --> 却没有配对的结束标记"},
      {"json that does not parse", "{\"a\": ", JSONServer(R"({"command":"x"})"), "现有文件不是合法的 JSON"},
      {"hooks of the wrong shape", R"({"hooks": {"Stop": 3}})", HookItem("/c", 0), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fileState f = State(c.text);
    const slot s = SlotOf(c.item);
    auto p = probe(f, s);
    ASSERT_FALSE(p);
    if (!c.probe_error.empty()) {
      EXPECT_EQ(p.error().message(), c.probe_error);
    }
    EXPECT_FALSE(upsertInto(f, c.item, nullptr));
    EXPECT_FALSE(removeFrom(f, s));
    EXPECT_EQ(f.cur, c.text);
    EXPECT_FALSE(f.touched);
    EXPECT_FALSE(f.deleted);
  }
  // Empty or blank JSON: the slot is absent, and adding creates the object.
  fileState blank = State("  \n");
  const Item server = JSONServer(R"({"command":"x"})");
  EXPECT_FALSE(probe(blank, SlotOf(server))->found);
  ASSERT_TRUE(upsertInto(blank, server, nullptr));
  EXPECT_TRUE(cfgedit::GetJSON(blank.cur, {"mcpServers", "docs"}).has_value()) << blank.cur;
  // A whole file: created with the item's permission, found until deleted.
  fileState fresh = State("", false);
  EXPECT_FALSE(probe(fresh, SlotOf(FileItem("x")))->found);
  ASSERT_TRUE(upsertInto(fresh, FileItem("x"), nullptr));
  EXPECT_EQ(fresh.perm, 0640u);
  fileState there = State("old");
  ASSERT_TRUE(upsertInto(there, FileItem("x"), nullptr));
  EXPECT_EQ(there.perm, 0u);
}

TEST(DefaultReader, SizesFoldersAndMissingFiles) {
  testutil::TempDir tmp("deliver-reader");
  const std::string exact = tmp.path() + "/exact", over = tmp.path() + "/over";
  std::ofstream(exact, std::ios::binary) << std::string(kMaxToolFileBytes, 'a');
  std::ofstream(over, std::ios::binary) << std::string(kMaxToolFileBytes + 1, 'a');
  auto read = DefaultReader(exact);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->exists);
  EXPECT_EQ(read->text.size(), static_cast<size_t>(kMaxToolFileBytes));
  EXPECT_EQ(DefaultReader(over).error().message(), over + " 过大");
  EXPECT_EQ(DefaultReader(tmp.path()).error().message(), tmp.path() + " 是目录");
  auto missing = DefaultReader(tmp.path() + "/none/x");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);
  EXPECT_EQ(missing->text, "");
}

}  // namespace
}  // namespace deck::teampack::deliver
