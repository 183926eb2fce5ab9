#include "bundle/document.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace deck::bundle {
namespace {

Bundle valid() {
  Bundle b;
  b.V = 1;
  b.Kind = "kavra-deck-bundle";
  b.Name = "b";
  Item it;
  it.Type = "prompt";
  it.Name = "p";
  it.Content = "hello";
  b.Items.push_back(it);
  return b;
}

Item mcp(std::string type, std::string command, std::string url = "") {
  Item it;
  it.Type = "mcp";
  it.Name = "m";
  it.Server = MCPServer{type, command, {}, url, {}};
  return it;
}

Item artifact(ArtifactTarget t) {
  Item it;
  it.Type = "artifact";
  it.Name = "a";
  it.Kind = "instructions";
  it.Content = "x";
  it.Paths = {t};
  return it;
}

std::vector<std::string> repeat(size_t n, const std::string& v) { return std::vector<std::string>(n, v); }

// Each case changes a valid bundle; "" means it still passes.
TEST(Validate, MessagesAtTheLimitAndOnePast) {
  using Edit = std::function<void(Bundle&)>;
  auto item = [](std::function<void(Item&)> f) { return Edit([f](Bundle& b) { f(b.Items[0]); }); };
  auto setItem = [](Item it) { return Edit([it](Bundle& b) { b.Items[0] = it; }); };
  std::string cjk80;
  for (int i = 0; i < 80; ++i) cjk80 += "名";
  struct Case {
    const char* what;
    Edit edit;
    std::string want;
  };
  const Case cases[] = {
      {"kind case", [](Bundle& b) { b.Kind = "Kavra-Deck-Bundle"; }, "bundle: not a Kavra Deck bundle (kind \"Kavra-Deck-Bundle\")"},
      {"v0", [](Bundle& b) { b.V = 0; }, "bundle: missing format version"},
      {"v2", [](Bundle& b) { b.V = 2; }, "bundle: made by a newer Deck (format v2, this build reads v1) — update Deck first"},
      {"blank name", [](Bundle& b) { b.Name = "   "; }, "bundle: name is required"},
      {"name 80 chars", [&](Bundle& b) { b.Name = cjk80; }, ""},
      {"name 81 chars", [&](Bundle& b) { b.Name = cjk80 + "x"; }, "bundle: name too long (81 > 80 characters)"},
      {"description 500", [](Bundle& b) { b.Description = std::string(500, 'd'); }, ""},
      {"description 501", [](Bundle& b) { b.Description = std::string(501, 'd'); }, "bundle: description too long (501 > 500 characters)"},
      {"author 161", [](Bundle& b) { b.Author = std::string(161, 'a'); }, "bundle: author too long (161 > 160 characters)"},
      {"createdAt 65", [](Bundle& b) { b.CreatedAt = std::string(65, '1'); }, "bundle: createdAt too long (65 > 64 characters)"},
      {"ref 64", [](Bundle& b) { b.Ref = std::string(64, 'r'); }, ""},
      {"ref 65", [](Bundle& b) { b.Ref = std::string(65, 'r'); }, "bundle: ref too long (65 > 64 characters)"},
      {"NUL", [](Bundle& b) { b.Description = std::string("a\0b", 3); }, "bundle: description contains a NUL byte"},
      {"bad UTF-8", [](Bundle& b) { b.Author = "a\xff"; }, "bundle: author is not valid UTF-8"},
      {"no items", [](Bundle& b) { b.Items.clear(); }, "bundle: contains no items"},
      {"50 items", [](Bundle& b) { b.Items.resize(50, b.Items[0]); }, ""},
      {"51 items", [](Bundle& b) { b.Items.resize(51, b.Items[0]); }, "bundle: too many items (51 > 50)"},
      {"unknown type", item([](Item& it) { it.Type = "widget"; }), "bundle: items[0] has unknown type \"widget\""},
      {"blank item name", item([](Item& it) { it.Name = "  "; }), "bundle: items[0] name is required"},
      {"item name 120", item([](Item& it) { it.Name = std::string(120, 'n'); }), ""},
      {"item name 121", item([](Item& it) { it.Name = std::string(121, 'n'); }), "bundle: items[0].name too long (121 > 120 characters)"},
      {"category 41", item([](Item& it) { it.Category = std::string(41, 'c'); }), "bundle: items[0].category too long (41 > 40 characters)"},
      {"kind 41", item([](Item& it) { it.Kind = std::string(41, 'k'); }), "bundle: items[0].kind too long (41 > 40 characters)"},
      {"20 tags of 40", item([](Item& it) { it.Tags = repeat(20, std::string(40, 't')); }), ""},
      {"21 tags", item([](Item& it) { it.Tags = repeat(21, "t"); }), "bundle: items[0].tags has too many entries (21 > 20)"},
      {"tag of 41", item([](Item& it) { it.Tags = {"t", std::string(41, 't')}; }), "bundle: items[0].tags[1] too long (41 > 40 characters)"},
      {"21 targets", item([](Item& it) { it.Targets = repeat(21, "t"); }), "bundle: items[0].targets has too many entries (21 > 20)"},
      {"content 32768", item([](Item& it) { it.Content = std::string(32768, 'c'); }), ""},
      {"content 32769", item([](Item& it) { it.Content = std::string(32769, 'c'); }), "bundle: items[0].content too large (32769 > 32768 bytes)"},
      {"config 32769", item([](Item& it) { it.Config = std::string(32769, 'c'); }), "bundle: items[0].config too large (32769 > 32768 bytes)"},
      {"201 allow", item([](Item& it) { it.Allow = repeat(201, "a"); }), "bundle: items[0].allow has too many entries (201 > 200)"},
      {"allow of 513", item([](Item& it) { it.Allow = {std::string(513, 'a')}; }), "bundle: items[0].allow[0] too large (513 > 512 bytes)"},
      {"deny of 513", item([](Item& it) { it.Deny = {std::string(513, 'a')}; }), "bundle: items[0].deny[0] too large (513 > 512 bytes)"},
      {"tool 33", item([](Item& it) { it.Tool = std::string(33, 't'); }), "bundle: items[0].tool too long (33 > 32 characters)"},
      {"source facts 65536", item([](Item& it) { it.SourceFacts = "\"" + std::string(65534, 'f') + "\""; }), ""},
      {"source facts 65537", item([](Item& it) { it.SourceFacts = "\"" + std::string(65535, 'f') + "\""; }), "bundle: items[0].sourceFacts too large"},
      {"prompt no content", item([](Item& it) { it.Content = " \n"; }), "bundle: items[0] (prompt) has no content"},
      {"mcp no server", item([](Item& it) { it.Type = "mcp"; }), "bundle: items[0] mcp item has no server"},
      {"stdio no command", setItem(mcp("", " ")), "bundle: items[0] stdio MCP server needs a command"},
      {"http ftp", setItem(mcp("http", "", "ftp://x/")), "bundle: items[0] MCP server needs an http(s) url"},
      {"http no host", setItem(mcp("sse", "", "https:///x")), "bundle: items[0] MCP server needs an http(s) url"},
      {"transport", setItem(mcp("websocket-transport", "x")), "bundle: items[0] MCP server has unknown transport \"websocket-transp\""},
      {"command 513", setItem(mcp("stdio", std::string(513, 'c'))), "bundle: items[0].server.command too large (513 > 512 bytes)"},
      {"url 2049", setItem(mcp("http", "", "https://h/" + std::string(2039, 'u'))), "bundle: items[0].server.url too large (2049 > 2048 bytes)"},
      {"65 args", item([](Item& it) { it = mcp("stdio", "x"); it.Server->Args = repeat(65, "a"); }), "bundle: items[0].server.args has too many entries (65 > 64)"},
      {"arg 1025", item([](Item& it) { it = mcp("stdio", "x"); it.Server->Args = {std::string(1025, 'a')}; }), "bundle: items[0].server.args[0] too large (1025 > 1024 bytes)"},
      {"65 env", item([](Item& it) { it = mcp("stdio", "x"); for (int i = 0; i < 65; ++i) it.Server->Env["V" + std::to_string(i)] = "1"; }), "bundle: items[0].server.env has too many entries"},
      {"env name 129", item([](Item& it) { it = mcp("stdio", "x"); it.Server->Env[std::string(129, 'N')] = "1"; }), "bundle: items[0].server.env key too large (129 > 128 bytes)"},
      {"env value 1025", item([](Item& it) { it = mcp("stdio", "x"); it.Server->Env[std::string(40, 'K')] = std::string(1025, 'v'); }), "bundle: items[0].server.env." + std::string(32, 'K') + " too large (1025 > 1024 bytes)"},
      {"skill two dots", item([](Item& it) { it.Type = "skill"; it.Name = "a..b"; }), "bundle: items[0] skill name must be letters, digits, space, _ . - (max 64)"},
      {"skill leading hyphen", item([](Item& it) { it.Type = "skill"; it.Name = "-a"; }), "bundle: items[0] skill name must be letters, digits, space, _ . - (max 64)"},
      {"skill no content", item([](Item& it) { it.Type = "skill"; it.Content = ""; }), "bundle: items[0] (skill) has no content"},
      {"artifact ok", setItem(artifact({"claude", "~/.claude/CLAUDE.md", ""})), ""},
      {"artifact kind", item([](Item& it) { it = artifact({"claude", "~/x", ""}); it.Kind = "Instructions"; }), "bundle: items[0] artifact has unknown kind \"Instructions\""},
      {"artifact 21 paths", item([](Item& it) { it = artifact({"claude", "~/x", ""}); it.Paths.resize(21, it.Paths[0]); }), "bundle: items[0] artifact has too many targets"},
      {"artifact tool", setItem(artifact({"Claude", "~/x", ""})), "bundle: items[0].paths[0] has an invalid tool or block id"},
      {"artifact block 65", setItem(artifact({"claude", "~/x", std::string(65, 'b')})), "bundle: items[0].paths[0] has an invalid tool or block id"},
      {"artifact path 261", setItem(artifact({"claude", "~/" + std::string(259, 'p'), ""})), "bundle: items[0].paths[0] too large (261 > 260 bytes)"},
      {"artifact parent", setItem(artifact({"claude", "~/../x", ""})), "bundle: items[0].paths[0] must be a home-relative path like ~/.claude/CLAUDE.md"},
      {"artifact backslash", setItem(artifact({"claude", "~/a\\b", ""})), "bundle: items[0].paths[0] must be a home-relative path like ~/.claude/CLAUDE.md"},
      {"artifact absolute", setItem(artifact({"claude", "/etc/x", ""})), "bundle: items[0].paths[0] must be a home-relative path like ~/.claude/CLAUDE.md"},
      {"permissions codex", item([](Item& it) { it.Type = "permissions"; it.Tool = "codex"; it.Allow = {"Read"}; }), "bundle: items[0] permissions are only supported for claude"},
      {"permissions no rules", item([](Item& it) { it.Type = "permissions"; }), "bundle: items[0] permissions has no rules"},
      {"preset tool", item([](Item& it) { it.Type = "config-preset"; it.Tool = "C"; it.Config = "x"; }), "bundle: items[0] config-preset needs a valid tool"},
      {"preset no config", item([](Item& it) { it.Type = "config-preset"; it.Tool = "codex"; }), "bundle: items[0] config-preset has no config"},
  };
  for (const auto& c : cases) {
    Bundle b = valid();
    c.edit(b);
    auto r = Validate(b);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().message(), c.want) << c.what;
    }
  }
}

TEST(Validate, NormalisesInPlace) {
  Bundle b = valid();
  b.Name = "  shared  ";
  b.Items[0] = mcp("", "npx");
  b.Items[0].Type = "  MCP ";
  b.Items[0].Name = " srv ";
  Item perm;
  perm.Type = "permissions";
  perm.Name = "p";
  perm.Deny = {"Bash(rm:*)"};
  b.Items.push_back(perm);
  b.Compat = Compat{{{"Claude", ">=1"}, {"codex", "  >= 1.2.3 "}, {"gemini", "latest"}}};
  auto r = Validate(b);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::string>{"ignored unrecognized compatibility entry \"Claude\"",
                                          "ignored unrecognized compatibility entry \"gemini\""}));
  EXPECT_EQ(b.Name, "shared");
  EXPECT_EQ(b.Items[0].Type, "mcp");
  EXPECT_EQ(b.Items[0].Name, "srv");
  EXPECT_EQ(b.Items[0].Server->Type, "stdio");
  EXPECT_EQ(b.Items[1].Tool, "claude");
  ASSERT_TRUE(b.Compat.has_value());
  EXPECT_EQ(b.Compat->Tools, (std::map<std::string, std::string>{{"codex", ">= 1.2.3"}}));

  b.Compat = Compat{{{"Claude", "1"}}};
  ASSERT_TRUE(Validate(b).has_value());
  EXPECT_FALSE(b.Compat.has_value());
  EXPECT_FALSE(ToJSON(b).contains("compat"));
}

std::string docText(const Bundle& b) { return json::Marshal(ToJSON(b), {.indent = ""}); }

TEST(Parse, SizeShapeAndDecoding) {
  const std::string doc = docText(valid());
  std::string exact = doc + std::string(kMaxDocumentBytes - doc.size(), ' ');
  EXPECT_TRUE(Parse(exact).has_value());
  auto over = Parse(exact + " ");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "bundle: document larger than 262144 bytes");

  for (const char* bad : {"", "  ", "[1]", "\"x\""}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "bundle: document must be a JSON object") << bad;
  }
  EXPECT_TRUE(Parse("\n\t " + doc).has_value());

  auto wrongType = Parse(R"({"v":1,"kind":"kavra-deck-bundle","name":5,"items":[]})");
  ASSERT_FALSE(wrongType.has_value());
  EXPECT_TRUE(wrongType.error().message().starts_with("bundle: invalid JSON: ")) << wrongType.error().message();
  auto syntax = Parse("{\"v\":1,");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_TRUE(syntax.error().message().starts_with("bundle: invalid JSON: ")) << syntax.error().message();
  auto noVersion = Parse(R"({"kind":"kavra-deck-bundle","name":"n","items":[]})");
  ASSERT_FALSE(noVersion.has_value());
  EXPECT_EQ(noVersion.error().message(), "bundle: missing format version");
}

TEST(Parse, MembersIgnoreCaseWithTheExactNamePreferred) {
  auto r = Parse(R"({"V":1,"KIND":"kavra-deck-bundle","Name":"folded","name":"exact","extra":{"a":[1]},
    "Items":[{"TYPE":"Prompt","Name":"p","Content":"c","sourceFacts":null,"unknown":true}]})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->bundle.Name, "exact");
  ASSERT_EQ(r->bundle.Items.size(), 1u);
  EXPECT_EQ(r->bundle.Items[0].Type, "prompt");
  EXPECT_EQ(r->bundle.Items[0].SourceFacts, "null");
  EXPECT_TRUE(r->warnings.empty());
}

TEST(Parse, WrittenFormKeepsOrderAndOmitsEmptyMembers) {
  Bundle b = valid();
  b.CreatedAt = "2026-01-01T00:00:00Z";
  b.Items[0] = mcp("stdio", "npx", "");
  b.Items[0].Server->Env = {{"B", "2"}, {"A", "1"}};
  EXPECT_EQ(docText(b),
            R"({"v":1,"kind":"kavra-deck-bundle","name":"b","createdAt":"2026-01-01T00:00:00Z","items":[{"type":"mcp","name":"m","server":{"type":"stdio","command":"npx","env":{"A":"1","B":"2"}}}]})");
  auto back = Parse(docText(b));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->bundle, b);
}

}  // namespace
}  // namespace deck::bundle
