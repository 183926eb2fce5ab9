/*
 * Pins the built-in presets of the three tools through their public functions: the full JSON of
 * each document, the error for an identifier that does not match, the independence of returned
 * documents, and the lists. ApplyAs picks a tool's function and Compact turns either outcome, a
 * document or an error, into one string, so rows and messages are compared by plain string
 * equality. The tests share no state and need no particular order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "preset/preset.h"

namespace deck::preset {
namespace {

using Json = nlohmann::ordered_json;

// Folds both outcomes into text, so a preset that fails to apply shows up as a readable mismatch
// instead of a dereference of an empty result. A template because each tool has its own document
// type.
template <class D>
std::string Compact(const Result<D>& doc) {
  if (!doc) return "error: " + doc.error().message();
  return json::Marshal(config::ToJSON(*doc), {.indent = ""});
}

// The three functions return different result types, so they can only meet after Compact. A name
// other than "claude" or "codex" falls through to Gemini, so a misspelled tool in a table row
// would be tested as Gemini.
std::string ApplyAs(std::string_view tool, std::string_view id) {
  if (tool == "claude") return Compact(ApplyClaudePreset(id));
  if (tool == "codex") return Compact(ApplyCodexPreset(id));
  return Compact(ApplyGeminiPreset(id));
}

// Every field a preset sets, and nothing else: keys left out here are empty.
TEST(BuiltinPresets, EachDocumentCarriesExactlyItsRow) {
  struct Case {
    std::string_view tool, id, want;
  };
  // The comparison is by text, so member order and the choice to write or drop an unset member are
  // part of the expectation: Claude's security row has no allowBash at all, while the Codex rows
  // do carry "apiKey":"".
  const Case cases[] = {
      {"claude", "quick-start", R"({"model":"claude-sonnet-4-20250514","maxTokens":8192,"permissions":{"allowBash":true,"allowRead":true,"allowWrite":true,"allowWebFetch":true},"sandbox":{"type":"none"},"advanced":{"timeout":300}})"},
      {"codex", "quick-start", R"({"model":"o4-mini","apiKey":"","approvalMode":"suggest","provider":{"type":"openai"},"security":{"networkAccess":"local","fileAccess":{"allowedDirs":["."],"deniedPatterns":["**/.env","**/*.key","**/secrets/**"]},"commandExecution":{"enabled":true}},"mcp":{"enabled":false},"sandbox":{"enabled":true,"type":"none"},"history":{"enabled":true,"maxEntries":1000}})"},
      {"gemini", "quick-start", R"({"model":"gemini-2.0-flash","apiKey":"","auth":{"type":"api_key"},"behavior":{"sandbox":false,"yoloMode":false,"maxFileSize":10485760},"instructions":{},"display":{"theme":"auto","syntaxHighlight":true,"markdownRender":true},"advanced":{}})"},
      {"claude", "security", R"({"model":"claude-sonnet-4-20250514","maxTokens":8192,"permissions":{"allowRead":true},"sandbox":{"enabled":true,"type":"docker"},"advanced":{"disableTelemetry":true,"timeout":300}})"},
      {"codex", "security", R"({"model":"o4-mini","apiKey":"","approvalMode":"suggest","provider":{"type":"openai"},"security":{"networkAccess":"off","fileAccess":{"allowedDirs":["."],"deniedPatterns":["**/.env","**/*.key","**/secrets/**"]},"commandExecution":{"enabled":false}},"mcp":{"enabled":false},"sandbox":{"enabled":true,"type":"seatbelt"},"history":{"enabled":true,"maxEntries":1000}})"},
      {"gemini", "security", R"({"model":"gemini-2.0-flash","apiKey":"","auth":{"type":"api_key"},"behavior":{"sandbox":true,"yoloMode":false,"maxFileSize":10485760,"allowedExtensions":[".go",".ts",".tsx",".js",".py",".md"]},"instructions":{},"display":{"theme":"auto","syntaxHighlight":true,"markdownRender":true},"advanced":{}})"},
      {"claude", "performance", R"({"model":"claude-haiku-4-20250514","maxTokens":4096,"permissions":{"allowBash":true,"allowRead":true,"allowWrite":true},"sandbox":{"type":"none"},"advanced":{"disableTelemetry":true,"timeout":300}})"},
      {"codex", "performance", R"({"model":"o4-mini","apiKey":"","approvalMode":"full-auto","provider":{"type":"openai"},"security":{"networkAccess":"full","fileAccess":{"allowedDirs":["."],"deniedPatterns":["**/.env","**/*.key","**/secrets/**"]},"commandExecution":{"enabled":true}},"mcp":{"enabled":true},"sandbox":{"enabled":true,"type":"none"},"history":{"enabled":true,"maxEntries":5000}})"},
      {"gemini", "performance", R"({"model":"gemini-2.0-flash","apiKey":"","auth":{"type":"api_key"},"behavior":{"sandbox":false,"yoloMode":true,"maxFileSize":52428800},"instructions":{},"display":{"theme":"auto","syntaxHighlight":true,"markdownRender":true},"advanced":{}})"},
      {"claude", "budget", R"({"model":"claude-haiku-4-20250514","maxTokens":2048,"permissions":{"allowBash":true,"allowRead":true,"allowWrite":true},"sandbox":{"type":"none"},"advanced":{"disableTelemetry":true,"timeout":300}})"},
      {"codex", "budget", R"({"model":"o4-mini","apiKey":"","approvalMode":"suggest","provider":{"type":"openai"},"security":{"networkAccess":"off","fileAccess":{"allowedDirs":["."],"deniedPatterns":["**/.env","**/*.key","**/secrets/**"]},"commandExecution":{"enabled":true}},"mcp":{"enabled":false},"sandbox":{"enabled":true,"type":"none"},"history":{"enabled":true,"maxEntries":100}})"},
      {"gemini", "budget", R"({"model":"gemini-2.0-flash","apiKey":"","auth":{"type":"api_key"},"behavior":{"sandbox":false,"yoloMode":false,"maxFileSize":1048576,"allowedExtensions":[".go",".ts",".js",".py"]},"instructions":{},"display":{"theme":"auto","syntaxHighlight":true,"markdownRender":true},"advanced":{}})"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed text, such as
  // codex/budget, names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(ApplyAs(c.tool, c.id), c.want) << c.tool << "/" << c.id;
}

TEST(BuiltinPresets, IdentifiersAreExactAndCaseSensitive) {
  for (std::string_view tool : {"claude", "codex", "gemini"}) {
    // The first five differ from quick-start only in case, hyphen or outer spaces and would match
    // if the lookup folded or trimmed. The empty string and "cheap" rule out a fallback to some
    // default preset.
    for (std::string_view id : {"Quick-Start", "quick start", "QUICK-START", " quick-start", "quick-start ", "", "cheap"}) {
      EXPECT_EQ(ApplyAs(tool, id), "error: " + Sprintf("unknown preset %q for tool %q", id, tool)) << tool;
    }
  }
  // Spelled out once in full, so the quoting is checked against literal text and not only against
  // Sprintf, on which the loop above relies.
  EXPECT_EQ(ApplyAs("codex", "Quick-Start"), R"(error: unknown preset "Quick-Start" for tool "codex")");
}

// Changes one document, then looks at one made before the change and one made after it, so sharing
// between live documents and damage to the source data would both show.
TEST(BuiltinPresets, EveryCallReturnsAFreshDocument) {
  auto a = ApplyCodexPreset("budget");
  auto b = ApplyCodexPreset("budget");
  ASSERT_TRUE(a && b);
  a->History.MaxEntries = 7;
  // The patterns sit behind a pointer-like member. If a and b shared them, this push would reach b
  // and the size below would be 4 instead of 3.
  a->Security.FileAccess.DeniedPatterns->push_back("extra");
  EXPECT_EQ(b->History.MaxEntries, 100);
  EXPECT_EQ(b->Security.FileAccess.DeniedPatterns->size(), 3u);
  EXPECT_EQ(ApplyCodexPreset("budget")->History.MaxEntries, 100);
}

TEST(BuiltinPresets, ListsShareIdentifiersAndNamesInTableOrder) {
  const std::vector<std::vector<Preset>> lists = {ClaudePresets(), CodexPresets(), GeminiPresets()};
  for (const auto& list : lists) {
    // ASSERT, because the fixed indexes below would run past the end of a shorter list.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].ID, "quick-start");
    EXPECT_EQ(list[0].Name, "Quick Start");
    EXPECT_EQ(list[1].ID, "security");
    EXPECT_EQ(list[2].Name, "Performance");
    EXPECT_EQ(list[3].ID, "budget");
    EXPECT_EQ(list[3].Name, "Budget");
  }
  // Identifiers and names are the same for the three tools, so only the descriptions can reveal
  // that two lists were swapped.
  EXPECT_EQ(ClaudePresets()[1].Description, "Locked-down mode — bash and web fetch disabled, sandbox on");
  EXPECT_EQ(CodexPresets()[3].Description, "Suggest mode, network off, minimal history");
  EXPECT_EQ(GeminiPresets()[0].Description, "Flash model, API key auth, markdown and syntax highlight on");
  // The conversion goes through the to_json hook for Preset. As ordered_json keeps insertion
  // order, the text below pins the key order as well as the lower-case key names.
  Json j = ClaudePresets()[0];
  EXPECT_EQ(j.dump(), R"({"id":"quick-start","name":"Quick Start","description":"Out-of-the-box defaults — all permissions on, no sandbox"})");
}

}  // namespace
}  // namespace deck::preset
