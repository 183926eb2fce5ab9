/*
 * Tests the line editor from two sides: the exact text after an edit, and what a full TOML parser
 * reads from it. Many cases start from kCodexConfig, parse it afresh and edit it once, then use
 * ExpectOnlyRangeChanged to show that the lines around the edit are the same as before. Short
 * inline documents cover insertion places, blank-line handling, key spelling and malformed input.
 * Line numbers in the expectations count from 0 and ranges exclude their end, so adding or
 * removing a line in kCodexConfig shifts the numbers below it.
 */
#include "cfgedit/toml_doc.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <toml++/toml.h>
#include <vector>

namespace deck::cfgedit {
namespace {

// A config.toml as people keep it: comments everywhere, profiles, quoted
// project paths, inline tables, arrays of tables, multi-line strings and
// arrays, a header-looking line inside a string.
const char* kCodexConfig = R"(# Codex settings, edited by hand
model = "gpt-5-codex"   # default model
model_reasoning_effort = "high"
approval_policy = "on-request"

# Where requests go
model_provider = "openai"

[model_providers.deck]
name = "Deck gateway"
base_url = "http://127.0.0.1:19090/v1"
env_key = "DECK_KEY"
query_params = { api-version = "2025-01-01" }

[profiles.fast]
model = "gpt-5-mini"
sandbox_mode = "workspace-write"

[profiles."deep think"]
model = "o3"
instructions = """
Think carefully.
[not.a.header]
key = "not a key"
"""

[projects."/home/me/src/app"]
trust_level = "trusted"

[projects.'C:\work\legacy']
trust_level = "untrusted"

[mcp_servers.docs]
command = "npx"
args = [
  "-y",        # always latest
  "@acme/docs-mcp",
  "--port=[7000]",
]
env = { "TOKEN" = "abc", MODE = "ro" }

[[notify.hooks]]
name = "bell"
cmd = 'echo "done" # not a comment'

[[notify.hooks]]
name = "log"

[shell_environment_policy]
inherit = "core"
exclude = ["AWS_*", "AZURE_*"]
)";

// Reports a parse error as a non-fatal failure together with the text, then returns an empty table
// so the caller can go on. The fatal gtest macros are no choice here, as they need a function
// returning void.
toml::table MustParse(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream os;
    os << e;
    ADD_FAILURE() << "not valid TOML: " << os.str() << "\n" << text;
    return {};
  }
}

// Goes through ParseTOMLDoc, so comparisons made with it ignore the byte order mark and the kind
// of line break.
std::vector<std::string> LinesOf(const std::string& text) { return ParseTOMLDoc(text).Lines; }

// Lines of before that are not in [from, to) must be the lines of after with
// the edited range replaced by `inserted` lines.
void ExpectOnlyRangeChanged(const std::string& before, const std::string& after, int from, int to, int inserted) {
  const auto a = LinesOf(before);
  const auto b = LinesOf(after);
  // The size check is fatal because the loops below index b by positions from a. It ends only this
  // helper, not the calling test.
  ASSERT_EQ(b.size(), a.size() - (to - from) + inserted) << after;
  for (int i = 0; i < from; ++i) EXPECT_EQ(a[i], b[i]) << "line " << i;
  for (size_t i = to; i < a.size(); ++i) EXPECT_EQ(a[i], b[i - (to - from) + inserted]) << "line " << i;
}

// Where out differs from in, the difference is a line break: a missing final one is added, and a
// single CR LF turns all of them into CR LF. A lone CR is no break and stays inside its line.
TEST(TOMLDoc, UnchangedDocumentsRoundTrip) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {kCodexConfig, kCodexConfig},
      {"a = 1", "a = 1\n"},
      {"", ""},
      {"\xEF\xBB\xBF", "\xEF\xBB\xBF"},
      {"\xEF\xBB\xBF# c\r\nx = 1\r\n", "\xEF\xBB\xBF# c\r\nx = 1\r\n"},
      {"a = 1\r\nb = 2\nc = 3", "a = 1\r\nb = 2\r\nc = 3\r\n"},
      {"a = \"x\ry\"\n", "a = \"x\ry\"\n"},
      {"\n\n", "\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTOMLDoc(c.in).String(), c.out) << c.in;
}

TEST(TOMLDoc, IndexesHeadersAndEntries) {
  const TOMLDoc doc = ParseTOMLDoc(kCodexConfig);
  auto kv = doc.Find({}, "model");
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->Value, "\"gpt-5-codex\"");
  EXPECT_EQ(kv->Comment, "# default model");

  kv = doc.Find({"profiles", "deep think"}, "instructions");
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->End - kv->Start, 4);
  EXPECT_EQ(kv->Value, "");
  EXPECT_FALSE(doc.Find({"profiles", "deep think"}, "key")) << "a key-looking line inside a string";
  EXPECT_FALSE(doc.TableRange({"not", "a", "header"})) << "a header-looking line inside a string";

  kv = doc.Find({"mcp_servers", "docs"}, "args");
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->End - kv->Start, 4);
  kv = doc.Find({"mcp_servers", "docs"}, "env");
  ASSERT_TRUE(kv);
  // The braces open and close on the same line, so this counts as a one-line entry and keeps its
  // text.
  EXPECT_EQ(kv->Value, "{ \"TOKEN\" = \"abc\", MODE = \"ro\" }");

  EXPECT_TRUE(doc.TableRange({"projects", "/home/me/src/app"}));
  // The path comes from a single-quoted segment, where backslashes are ordinary characters.
  EXPECT_TRUE(doc.TableRange({"projects", "C:\\work\\legacy"}));
  EXPECT_FALSE(doc.TableRange({"notify", "hooks"})) << "array headers are not tables";

  kv = doc.Find({"notify", "hooks"}, "cmd");
  ASSERT_TRUE(kv);
  // Single quotes hide both the double quotes and the '#', so the whole text is value and no
  // comment is split off.
  EXPECT_EQ(kv->Value, "'echo \"done\" # not a comment'");
  EXPECT_EQ(kv->Comment, "");
  int arrays = 0;
  // Array is a bool, so the sum counts the [[...]] headers.
  for (const auto& h : doc.Headers) arrays += h.Array;
  EXPECT_EQ(arrays, 2);
}

TEST(TOMLDoc, SetReplacesOnlyTheEntryLines) {
  struct Case {
    const char* name;
    TOMLPath table;
    const char* key;
    std::string value;
    int from, to;  // replaced line range of kCodexConfig
    std::string line;
  } cases[] = {
      {"root with comment", {}, "model", "\"gpt-4o\"", 1, 2, "model = \"gpt-4o\" # default model"},
      {"multi-line string", {"profiles", "deep think"}, "instructions", "\"short\"", 20, 25, "instructions = \"short\""},
      {"multi-line array", {"mcp_servers", "docs"}, "args", "[\"x\"]", 34, 39, "args = [\"x\"]"},
      {"inline table", {"model_providers", "deck"}, "query_params", "{ a = 1 }", 12, 13, "query_params = { a = 1 }"},
      {"array of tables element", {"notify", "hooks"}, "name", "\"chime\"", 42, 43, "name = \"chime\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh document, so the line numbers hold whatever the earlier cases
    // changed.
    TOMLDoc doc = ParseTOMLDoc(kCodexConfig);
    ASSERT_TRUE(doc.Set(c.table, c.key, c.value));
    const std::string out = doc.String();
    ExpectOnlyRangeChanged(kCodexConfig, out, c.from, c.to, 1);
    // However many lines the old entry had, the new one stands where its first line was.
    EXPECT_EQ(doc.Lines[c.from], c.line);
    MustParse(out);
  }
  // The values read back as set.
  TOMLDoc doc = ParseTOMLDoc(kCodexConfig);
  doc.Set({"mcp_servers", "docs"}, "args", "[\"x\"]");
  // TOMLString writes the line break as an escape, so the new value fits on one line and the
  // parser turns it back into a break.
  doc.Set({"profiles", "deep think"}, "instructions", TOMLString("a\nb"));
  const auto t = MustParse(doc.String());
  EXPECT_EQ(t["mcp_servers"]["docs"]["args"][0].value_or(std::string()), "x");
  EXPECT_EQ(t["profiles"]["deep think"]["instructions"].value_or(std::string()), "a\nb");
  // env sits directly below the replaced array and must have survived.
  EXPECT_EQ(t["mcp_servers"]["docs"]["env"]["TOKEN"].value_or(std::string()), "abc");
}

// The indentation is copied from the old line. The comment is stored without the spaces around it,
// and Set joins it with a single one.
TEST(TOMLDoc, SetKeepsIndentAndMovesCommentToOneSpace) {
  TOMLDoc doc = ParseTOMLDoc("[t]\n  k = \"x\"  # note\n");
  ASSERT_TRUE(doc.Set({"t"}, "k", "\"y\""));
  EXPECT_EQ(doc.String(), "[t]\n  k = \"y\" # note\n");
}

// The cases go through the insertion places in Set: after the table's last entry, below a bare
// header, after the last root entry, above the first header, and above trailing blank lines.
TEST(TOMLDoc, SetInsertsNewKeys) {
  struct Case {
    const char* name;
    std::string in;
    TOMLPath table;
    std::string want;
  } cases[] = {
      {"after multi-line value, above trailing comment",
       "[t]\na = [\n  1,\n]\n# about u\n\n[u]\n", {"t"},
       "[t]\na = [\n  1,\n]\nn = 1\n# about u\n\n[u]\n"},
      {"empty table, header indentation", "  [t]\n[u]\n", {"t"}, "  [t]\n  n = 1\n[u]\n"},
      {"root before first header", "# top\n[t]\na = 1\n", {}, "# top\nn = 1\n\n[t]\na = 1\n"},
      {"root after last root entry", "x = 1\n  y = 2\n\n[t]\n", {}, "x = 1\n  y = 2\n  n = 1\n\n[t]\n"},
      {"root in a headerless file, above trailing blanks", "# c\nx = [\n]\n\n\n", {},
       "# c\nx = [\n]\nn = 1\n\n\n"},
      {"root in a comment-only file", "# only\n\n", {}, "# only\nn = 1\n\n"},
      {"empty document", "", {}, "n = 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TOMLDoc doc = ParseTOMLDoc(c.in);
    ASSERT_TRUE(doc.Set(c.table, "n", "1"));
    EXPECT_EQ(doc.String(), c.want);
    const auto t = MustParse(doc.String());
    const toml::node_view<const toml::node> v = c.table.empty() ? t["n"] : t[c.table[0]]["n"];
    // A key that is missing or landed in another table reads as 0 and fails here.
    EXPECT_EQ(v.value_or(0), 1);
  }
}

// Three ways for a table to exist without a plain header of its own: through a dotted key, as an
// array of tables, and through a sub-table. A refused Set must leave the text as it was.
TEST(TOMLDoc, SetRefusesTablesWithoutHeader) {
  for (const std::string in : {"a.b = 1\n", "[[t]]\nk = 1\n", "[t.sub]\nk = 1\n"}) {
    TOMLDoc doc = ParseTOMLDoc(in);
    // Only the dotted-key document starts with 'a'; the other two are about t.
    const TOMLPath table = in[0] == 'a' ? TOMLPath{"a"} : TOMLPath{"t"};
    EXPECT_FALSE(doc.Set(table, "n", "1")) << in;
    EXPECT_EQ(doc.String(), in);
  }
  // An element of an array of tables is still found for replacing.
  TOMLDoc doc = ParseTOMLDoc("[[t]]\nk = 1\n");
  // Replacing needs only an entry that Find matches, and Find does not care about the header kind.
  // A plain header is required just for inserting.
  ASSERT_TRUE(doc.Set({"t"}, "k", "2"));
  EXPECT_EQ(doc.String(), "[[t]]\nk = 2\n");
}

TEST(TOMLDoc, DottedAndQuotedKeys) {
  TOMLDoc doc = ParseTOMLDoc("a.b = 1\n\"my key\" = 1\n");
  // The key a.b is stored as two segments, so neither the joined text nor the first segment alone
  // finds it.
  EXPECT_FALSE(doc.Find({}, "a.b"));
  EXPECT_FALSE(doc.Find({}, "a"));
  EXPECT_FALSE(doc.Unset({}, "a").Found);
  ASSERT_TRUE(doc.Find({}, "my key"));
  ASSERT_TRUE(doc.Set({}, "\"my key\"", "2")) << "not found by its quoted text: inserted";
  ASSERT_TRUE(doc.Set({}, "my key", "3"));
  ASSERT_TRUE(doc.Set({}, "a.b", "4"));
  EXPECT_EQ(doc.String(), "a.b = 1\nmy key = 3\n\"my key\" = 2\na.b = 4\n");

  // Spaces count inside quotes only: these are three different tables.
  doc = ParseTOMLDoc("[ a . b ]\nx = 1\n[\" a\".b]\nx = 2\n['a '.\"b\"]\nx = 3\n");
  ASSERT_EQ(doc.Headers.size(), 3u);
  EXPECT_EQ(doc.Headers[0].Path, (TOMLPath{"a", "b"}));
  EXPECT_EQ(doc.Headers[1].Path, (TOMLPath{" a", "b"}));
  EXPECT_EQ(doc.Headers[2].Path, (TOMLPath{"a ", "b"}));
  // Only the middle table has the leading space in its segment, so its two lines go and its
  // neighbours stay.
  ASSERT_TRUE(doc.RemoveTable({" a", "b"}).Found);
  EXPECT_EQ(doc.String(), "[ a . b ]\nx = 1\n['a '.\"b\"]\nx = 3\n");
}

TEST(TOMLDoc, UnsetRemovesEntryLinesOnly) {
  TOMLDoc doc = ParseTOMLDoc(kCodexConfig);
  const auto got = doc.Unset({"mcp_servers", "docs"}, "args");
  ASSERT_TRUE(got.Found);
  ASSERT_EQ(got.Lines.size(), 5u);
  EXPECT_EQ(got.Lines.front(), "args = [");
  EXPECT_EQ(got.Lines.back(), "]");
  // The same five lines as in the replacing test, now with nothing put in their place.
  ExpectOnlyRangeChanged(kCodexConfig, doc.String(), 34, 39, 0);
  const auto t = MustParse(doc.String());
  EXPECT_FALSE(t["mcp_servers"]["docs"]["args"]);
  EXPECT_EQ(t["mcp_servers"]["docs"]["command"].value_or(std::string()), "npx");

  const std::string before = doc.String();
  // A second Unset of the same key and one on an unknown table both report nothing found and leave
  // the text alone.
  EXPECT_FALSE(doc.Unset({"mcp_servers", "docs"}, "args").Found);
  EXPECT_FALSE(doc.Unset({"nope"}, "x").Found);
  EXPECT_EQ(doc.String(), before);
}

TEST(TOMLDoc, RemoveTable) {
  struct Case {
    const char* name;
    std::string in;
    TOMLPath table;
    std::string want;
    // Holds the header through the last entry. A blank line that disappears along with the table
    // is not part of it.
    std::vector<std::string> removed;
  } cases[] = {
      {"blank above and below: lower blank goes", "a = 1\n\n[t]\nk = 1\n\n[u]\nx = 1\n", {"t"},
       "a = 1\n\n[u]\nx = 1\n", {"[t]", "k = 1"}},
      {"comment below last entry stays", "a = 1\n\n[t]\nk = 1\n# about u\n\n[u]\n", {"t"},
       "a = 1\n\n# about u\n\n[u]\n", {"[t]", "k = 1"}},
      {"no blank above: blank below stays", "a = 1\n[t]\nk = 1\n\n[u]\n", {"t"}, "a = 1\n\n[u]\n",
       {"[t]", "k = 1"}},
      {"sub-table stays", "[t]\nk = 1\n\n[t.sub]\nz = 2\n", {"t"}, "[t.sub]\nz = 2\n", {"[t]", "k = 1"}},
      {"last table, trailing blanks dropped", "a = 1\n\n[t]\nk = [\n 1,\n]\n\n\n", {"t"}, "a = 1\n",
       {"[t]", "k = [", " 1,", "]"}},
      {"header only", "[t]\n[u]\n", {"t"}, "[u]\n", {"[t]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TOMLDoc doc = ParseTOMLDoc(c.in);
    const auto got = doc.RemoveTable(c.table);
    ASSERT_TRUE(got.Found);
    EXPECT_EQ(got.Lines, c.removed);
    EXPECT_EQ(doc.String(), c.want);
    MustParse(doc.String());
  }
  // RemoveTable looks for plain headers only, so an array element is neither found nor changed.
  TOMLDoc doc = ParseTOMLDoc("[[t]]\nk = 1\n");
  EXPECT_FALSE(doc.RemoveTable({"t"}).Found);
  EXPECT_EQ(doc.String(), "[[t]]\nk = 1\n");
}

TEST(TOMLDoc, RemoveAndAppendOnTheRealFile) {
  TOMLDoc doc = ParseTOMLDoc(kCodexConfig);
  const auto range = doc.TableRange({"model_providers", "deck"});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->Header, 8);
  EXPECT_EQ(range->End, 14);
  ASSERT_TRUE(doc.RemoveTable({"model_providers", "deck"}).Found);
  // The header through the last entry, and the blank line below.
  ExpectOnlyRangeChanged(kCodexConfig, doc.String(), 8, 14, 0);
  // The table comes back at the end of the file with two entries instead of four.
  doc.AppendTable("[model_providers.deck]", {"name = " + TOMLString("Deck \"gw\""), "base_url = \"http://x\""});
  const std::string out = doc.String();
  const std::string tail = "exclude = [\"AWS_*\", \"AZURE_*\"]\n\n[model_providers.deck]\nname = \"Deck \\\"gw\\\"\"\n"
                           "base_url = \"http://x\"\n";
  EXPECT_TRUE(out.ends_with(tail)) << out;
  const auto t = MustParse(out);
  EXPECT_EQ(t["model_providers"]["deck"]["name"].value_or(std::string()), "Deck \"gw\"");
  // The fallback "gone" appears only if nothing of the old table was left behind.
  EXPECT_EQ(t["model_providers"]["deck"]["env_key"].value_or(std::string("gone")), "gone");
  EXPECT_EQ(t["profiles"]["fast"]["model"].value_or(std::string()), "gpt-5-mini");
}

TEST(TOMLDoc, AppendTable) {
  TOMLDoc doc = ParseTOMLDoc("");
  // With nothing above it, the new table gets no empty line in front.
  doc.AppendTable("[t]", {"k = 1"});
  EXPECT_EQ(doc.String(), "[t]\nk = 1\n");
  // The literal is split because a hex escape takes in every hex digit that follows, and the 'a'
  // would count as one. The two blank lines at the end shrink to a single separator.
  doc = ParseTOMLDoc("\xEF\xBB\xBF" "a = 1\r\n\r\n\r\n");
  doc.AppendTable("[t]", {});
  EXPECT_EQ(doc.String(), "\xEF\xBB\xBF" "a = 1\r\n\r\n[t]\r\n");
  ASSERT_TRUE(doc.Set({"t"}, "k", "true"));
  EXPECT_EQ(doc.Find({"t"}, "k")->Start, 3);
}

TEST(TOMLDoc, MalformedTextIsIndexedWithoutFailing) {
  // An unclosed header gives an empty path: entries below count as root.
  TOMLDoc doc = ParseTOMLDoc("[t\nk = 1\n");
  ASSERT_EQ(doc.Headers.size(), 1u);
  EXPECT_TRUE(doc.Headers[0].Path.empty());
  EXPECT_TRUE(doc.Find({}, "k"));
  // An unterminated multi-line value runs to the last line.
  doc = ParseTOMLDoc("a = \"\"\"\nx\n[t]\n");
  ASSERT_EQ(doc.KVs.size(), 1u);
  // The three lines are 0 to 2, and [t] is taken as string content, so no header is recorded.
  EXPECT_EQ(doc.KVs[0].End, 2);
  EXPECT_TRUE(doc.Headers.empty());
  // A string that closes with extra quotes, then a normal key.
  doc = ParseTOMLDoc("a = \"\"\"x\"\"\"\"\"\nb = 1\n");
  ASSERT_TRUE(doc.Find({}, "b"));
  // Of the five quotes at the end, three close the string and two belong to its content. Were the
  // last two read as a new string, the scan could go wrong for the lines below.
  EXPECT_EQ(doc.Find({}, "a")->End, 0);
}

TEST(TOMLLiterals, StringAndKey) {
  struct {
    std::string in, want;
  } strs[] = {
      {"plain", "\"plain\""},
      {"tab\t nl\n cr\r q\" bs\\", "\"tab\\t nl\\n cr\\r q\\\" bs\\\\\""},
      {"ff\f del\x7f", "\"ff\\u000C del\\u007F\""},
      {"é 漢", "\"é 漢\""},
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : strs) {
    EXPECT_EQ(TOMLString(c.in), c.want);
    const auto t = MustParse("k = " + TOMLString(c.in));
    // The invalid byte comes out as U+FFFD, so this one input cannot read back equal to itself; it
    // is only checked to give valid TOML.
    if (c.in != "bad\xff") {
      EXPECT_EQ(t["k"].value_or(std::string()), c.in);
    }
  }
  EXPECT_EQ(BareOrQuotedKey("mcp-server_1"), "mcp-server_1");
  // Bare, the dot would make this a two-segment key.
  EXPECT_EQ(BareOrQuotedKey("my.server"), "\"my.server\"");
  EXPECT_EQ(BareOrQuotedKey(""), "\"\"");
  // Letters outside ASCII are quoted, not escaped.
  EXPECT_EQ(BareOrQuotedKey("é"), "\"é\"");
}

}  // namespace
}  // namespace deck::cfgedit
