/*
 * Pins the exact JSON text that the typed config documents produce, and the rules for reading them
 * back. Most checks send text through Decode (parse, then FromJSON into a fresh record) and return
 * through ToJSON and Compact, so one string comparison covers values, key order and which keys are
 * left out. The remaining tests cover the error text for values of the wrong kind, the Markdown
 * built from the Gemini instructions, and the walk that finds secret fields. The tests share no
 * state, so they can run in any order.
 */
#include "config/documents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace deck::config {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

// Comparing text instead of Json values makes the position of every key part of the check, and
// keeps the expected strings on one line.
std::string Compact(const Json& j) { return json::Marshal(j, {.indent = ""}); }

// Starts from a plain D, not from the tool's Default...Config(), so a key missing from the text
// leaves the record's own initial value. The checks are EXPECT because gtest's ASSERT macros only
// work in functions that return void.
template <class D>
D Decode(std::string_view text) {
  D doc;
  auto j = json::Unmarshal(text);
  EXPECT_TRUE(j) << text;
  auto r = FromJSON(*j, doc);
  EXPECT_TRUE(r) << r.error().message();
  return doc;
}

TEST(DocumentsTest, DefaultClaudeDocumentWritesOnlyItsSetKeysInOrder) {
  // Marshal runs with its standard options here, which pins the two-space indent as well. Fields
  // the defaults leave empty, such as apiKey or mcpServers, must not show up at all.
  EXPECT_EQ(json::Marshal(ToJSON(DefaultClaudeConfig())),
            "{\n"
            "  \"model\": \"claude-sonnet-4-20250514\",\n"
            "  \"maxTokens\": 8192,\n"
            "  \"permissions\": {\n"
            "    \"allowBash\": true,\n"
            "    \"allowRead\": true,\n"
            "    \"allowWrite\": true\n"
            "  },\n"
            "  \"sandbox\": {\n"
            "    \"type\": \"none\"\n"
            "  },\n"
            "  \"advanced\": {\n"
            "    \"timeout\": 300\n"
            "  }\n"
            "}");
}

TEST(DocumentsTest, DefaultsOfEveryTool) {
  struct Case {
    std::string tool;
    Json got;
    std::string want;
  };
  // Each expected text is a run of adjacent raw literals that the compiler joins, so where a line
  // is split has no effect on the JSON. Which empty values appear differs by tool: codex writes an
  // empty apiKey, while the Claude document above drops its own.
  const Case cases[] = {
      {"codex", ToJSON(DefaultCodexConfig()),
       R"({"model":"o4-mini","apiKey":"","approvalMode":"suggest","provider":{"type":"openai"},)"
       R"("security":{"networkAccess":"local","fileAccess":{"allowedDirs":["."],)"
       R"("deniedPatterns":["**/.env","**/*.key","**/secrets/**"]},"commandExecution":{"enabled":true}},)"
       R"("mcp":{"enabled":false},"sandbox":{"enabled":true,"type":"none"},"history":{"enabled":true,"maxEntries":1000}})"},
      {"gemini", ToJSON(DefaultGeminiConfig()),
       R"({"model":"gemini-2.0-flash","apiKey":"","auth":{"type":"api_key"},)"
       R"("behavior":{"sandbox":false,"yoloMode":false,"maxFileSize":10485760},"instructions":{},)"
       R"("display":{"theme":"auto","syntaxHighlight":true,"markdownRender":true},"advanced":{}})"},
      {"picoclaw", ToJSON(DefaultPicoClawConfig()),
       R"({"model_list":[{"name":"default","api_base":"","api_key":"","model_name":"claude-sonnet-4-20250514"}],)"
       R"("agents":{"defaults":{"model_name":"claude-sonnet-4-20250514"}}})"},
      {"nullclaw", ToJSON(DefaultNullClawConfig()),
       R"({"model_list":[{"name":"code-deck","api_base":"","api_key":"","model_name":"claude-sonnet-4-20250514"}],)"
       R"("agents":{"defaults":{"model_name":"claude-sonnet-4-20250514"}}})"},
      {"zeroclaw", ToJSON(DefaultZeroClawConfig()),
       R"({"provider":{"type":"anthropic","api_key":"","model":"claude-sonnet-4-20250514","base_url":""},)"
       R"("gateway":{"host":"127.0.0.1","port":8765,"auth_token":""},"memory":{"backend":"sqlite","path":""},)"
       R"("security":{"sandbox":false,"audit_log":false}})"},
      {"openclaw", ToJSON(DefaultOpenClawConfig()),
       R"({"gateway":{"port":18789,"auth_token":""},"provider":{"type":"anthropic","api_key":"",)"
       R"("model":"claude-sonnet-4-20250514"},"channels":{"dm_policy":"all"},"skills":{"enabled":[]}})"},
  };
  // The tool name is streamed into the failure text because all the cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(Compact(c.got), c.want) << c.tool;
}

TEST(DocumentsTest, NestedRecordsAreNeverLeftOut) {
  // All plain fields of an empty ClaudeConfig are dropped, yet its three nested records stay as
  // {}. Leaving out applies to false, 0, empty texts and absent or empty lists and maps, not to a
  // record whose fields all vanished.
  EXPECT_EQ(Compact(ToJSON(ClaudeConfig{})), R"({"permissions":{},"sandbox":{},"advanced":{}})");
  // ZeroClaw's fields are written even when empty, so the same kind of blank document yields every
  // key with "", 0 or false.
  EXPECT_EQ(Compact(ToJSON(ZeroClawConfig{})),
            R"({"provider":{"type":"","api_key":"","model":"","base_url":""},"gateway":{"host":"","port":0,)"
            R"("auth_token":""},"memory":{"backend":"","path":""},"security":{"sandbox":false,"audit_log":false}})");
}

TEST(DocumentsTest, NeverSetListStaysApartFromEmptyOne) {
  // Defaults carry an empty list; a document read without the key has none.
  auto decoded = Decode<OpenClawConfig>(R"({"skills":{}})");
  // The record was read but its list never set, so the optional is absent and is written as null,
  // where the next case gives [].
  EXPECT_EQ(Compact(ToJSON(decoded)["skills"]), R"({"enabled":null})");
  auto empty = Decode<OpenClawConfig>(R"({"skills":{"enabled":[]}})");
  EXPECT_EQ(Compact(ToJSON(empty)["skills"]), R"({"enabled":[]})");
  // null clears a list that was set.
  OpenClawConfig doc = DefaultOpenClawConfig();
  // FromJSON reads into an existing document here. The default holds an empty but present list, so
  // has_value() turning false can only come from the null in the input.
  ASSERT_TRUE(FromJSON(Json::parse(R"({"skills":{"enabled":null}})"), doc));
  EXPECT_FALSE(doc.Skills.Enabled.has_value());
  // PicoClaw omits nothing, so a missing list is written as null.
  EXPECT_EQ(Compact(ToJSON(Decode<PicoClawConfig>("{}"))), R"({"model_list":null,"agents":{"defaults":{"model_name":""}}})");
}

TEST(DocumentsTest, ReadingIgnoresUnknownKeysAndMatchesCaseLikeGo) {
  // The unknown key holds a nested object and list, so skipping it must pass over a whole subtree.
  // It doesn't come back on writing either, since only declared fields are written.
  EXPECT_EQ(Compact(ToJSON(Decode<ClaudeConfig>(R"({"model":"m","unknown":{"deep":[1,2]}})"))),
            R"({"model":"m","permissions":{},"sandbox":{},"advanced":{}})");
  EXPECT_EQ(Decode<ClaudeConfig>(R"({"MODEL":"folded"})").Model, "folded");
  // With both spellings present, the field ends up with the value of the exactly matching key.
  EXPECT_EQ(Decode<ClaudeConfig>(R"({"Model":"folded","model":"exact"})").Model, "exact");
  auto codex = Decode<CodexConfig>(
      R"({"mcp":{"servers":[{"name":"fs","command":"npx","env":{"B":"2","A":"1"}},null]},"history":{"maxEntries":-3}})");
  // These two are ASSERTs because the lines below dereference the optional and index the list.
  ASSERT_TRUE(codex.MCP.Servers);
  ASSERT_EQ(codex.MCP.Servers->size(), 2u);
  // The input gives B before A. Env is a std::map, so begin() is the smallest key whatever the
  // order in the text.
  EXPECT_EQ((*codex.MCP.Servers)[0].Env->begin()->first, "A");
  // The null element still takes a place in the list, as a record with its initial values, which
  // is why the size above is 2 and not 1.
  EXPECT_EQ((*codex.MCP.Servers)[1].Name, "");
  // A negative count is stored as read; decoding applies no range check.
  EXPECT_EQ(codex.History.MaxEntries, -3);
}

TEST(DocumentsTest, ValuesOfTheWrongKindFailNamingTheField) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The message names the JSON kind that was found, the dotted path starting at the record's name,
  // and the expected type in Go notation. A fraction such as 1.5 is still reported as "number",
  // but against int64. When the top level itself has the wrong kind, the path is the record name
  // alone.
  const Case cases[] = {
      {R"({"model":7})", "json: cannot unmarshal number into field ClaudeConfig.model of type string"},
      {R"({"maxTokens":1.5})", "json: cannot unmarshal number into field ClaudeConfig.maxTokens of type int64"},
      {R"({"maxTokens":"9"})", "json: cannot unmarshal string into field ClaudeConfig.maxTokens of type int64"},
      {R"({"permissions":{"allowBash":"yes"}})",
       "json: cannot unmarshal string into field ClaudeConfig.permissions.allowBash of type bool"},
      {R"({"mcpServers":[]})", "json: cannot unmarshal array into field ClaudeConfig.mcpServers of type map[string]MCPServer"},
      {"[]", "json: cannot unmarshal array into field ClaudeConfig of type ClaudeConfig"},
  };
  for (const auto& c : cases) {
    ClaudeConfig doc;
    // The text is parsed by the library directly, so a failure in r can only come from matching
    // values to fields.
    auto r = FromJSON(Json::parse(c.text), doc);
    // Must stop the test on success, because the next line reads the error.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(DocumentsTest, JSONRoundTripKeepsEveryField) {
  // Builds the same document around a given mcpServers object. Input and expected output can then
  // differ only in the order of the servers: "b" goes in first and "a" comes out first. Server "b"
  // has no args or env, and neither key may appear in the output.
  auto text = [](std::string_view servers) {
    return std::string(R"({"model":"claude-opus-4","customInstructions":"be brief","apiKey":"sk-1","maxTokens":100,)"
                       R"("permissions":{"allowBash":true,"allowWebFetch":true,"trustedDirectories":["/w"],)"
                       R"("allowedBashCommands":["ls"],"deniedBashCommands":["rm"]},"mcpServers":)") +
           std::string(servers) +
           R"(,"sandbox":{"enabled":true,"type":"docker","dockerImage":"img",)"
           R"("mounts":[{"source":"/a","destination":"/b","readOnly":true}]},)"
           R"("advanced":{"verbose":true,"disableTelemetry":true,"apiEndpoint":"http://h","timeout":30,)"
           R"("experimentalFeatures":true}})";
  };
  // Map keys come out in ascending order.
  EXPECT_EQ(Compact(ToJSON(Decode<ClaudeConfig>(
                text(R"({"b":{"command":"x"},"a":{"command":"y","args":["-v"],"env":{"K":"V"}}})")))),
            text(R"({"a":{"command":"y","args":["-v"],"env":{"K":"V"}},"b":{"command":"x"}})"));
}

TEST(DocumentsTest, GeminiMarkdownSections) {
  const std::string head = "# GEMINI.md\n\nThis file provides guidance to Gemini CLI when working with this repository.\n\n";
  struct Case {
    std::string name;
    GeminiInstructions in;
    std::string want;
  };
  // Lets a case set just the field it is about and leave the rest unset; the generic lambda
  // parameter avoids repeating the type in each case.
  auto with = [](auto set) {
    GeminiInstructions in;
    set(in);
    return in;
  };
  // The heading is written even with no instructions, and a section appears only when its field
  // has content. An empty rule inside a non-empty list still gives a "- " line, while a list
  // without elements gives no Rules section. Texts are copied untrimmed, as " C++ " shows.
  const Case cases[] = {
      {"nothing", {}, head},
      {"one description", with([](auto& in) { in.ProjectDescription = "A tool."; }),
       head + "## Project Description\n\nA tool.\n\n"},
      {"two rules, one empty", with([](auto& in) { in.CustomRules = std::vector<std::string>{"Use tabs", ""}; }),
       head + "## Rules\n\n- Use tabs\n- \n\n"},
      {"no rules in an empty list", with([](auto& in) { in.CustomRules = std::vector<std::string>{}; }), head},
      {"every section in order, untrimmed",
       GeminiInstructions{"d", " C++ ", "s", std::vector<std::string>{"r"}, "src/", "t"},
       head + "## Project Description\n\nd\n\n## Tech Stack\n\n C++ \n\n## Code Style\n\ns\n\n## Rules\n\n- r\n\n" +
           "## File Structure\n\nsrc/\n\n## Testing\n\nt\n\n"},
  };
  for (const auto& c : cases) {
    GeminiConfig doc;
    doc.Instructions = c.in;
    EXPECT_EQ(doc.GenerateMarkdown(), c.want) << c.name;
  }
}

TEST(DocumentsTest, SecretsAreFoundInNestedRecordsAndLists) {
  PicoClawConfig pico = DefaultPicoClawConfig();
  // The default document already has one model, so this one lands at index 1.
  pico.ModelList->push_back(PicoClawModel{"b", "", "k", ""});
  std::vector<std::string> paths;
  // Has to be a named variable, because VisitSecrets takes the callback by non-const reference in
  // order to pass it down the recursion.
  auto fn = [&](const std::string& path, std::string&) { paths.push_back(path); };
  VisitSecrets(pico, "", fn);
  // The first model's api_key is empty and is still visited: the walk reports fields by their
  // declaration, not by their content.
  EXPECT_EQ(paths, (std::vector<std::string>{"model_list[0].api_key", "model_list[1].api_key"}));
  // True only through the "k" of the added model, since HasSecret counts non-empty values. The
  // ZeroClaw default below has secret fields too, but all of them are empty.
  EXPECT_TRUE(HasSecret(pico));
  EXPECT_FALSE(HasSecret(DefaultZeroClawConfig()));
  ZeroClawConfig zc;
  zc.Gateway.AuthToken = "t";
  EXPECT_TRUE(HasSecret(zc));
}

}  // namespace
}  // namespace deck::config
