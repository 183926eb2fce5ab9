/*
 * Checks the memory block in three steps: parsing a file, merging candidates into a list, and
 * rendering that list. Inputs are literals, with no files or shared state, so the tests can run in
 * any order. The last test also feeds rendered output back to the parser, which ties the two
 * formats together.
 */
#include <gtest/gtest.h>

#include "distill/block.h"

namespace deck::distill {
namespace {

Candidate cand(std::string kind, std::string text, bool selected = true) {
  return {"", std::move(kind), std::move(text), "", selected};
}

TEST(Block, ParseReadsEntryLinesOnly) {
  // Two lines qualify despite odd spacing and CRLF endings. The others fail for one reason each:
  // outside the markers, an unlisted label, or a two-digit year.
  const std::string file =
      "# Notes\r\n- [决策 2024-01-01] outside the block\r\n"
      "<!-- kavra-deck:memory:start -->\r\n## 项目记忆\r\n> note\r\n"
      "- [约定 2025-05-01]  只用 Bun  \r\n-[教训  2025-05-02]测试前先关库\r\n- [其他 2025-05-02] 不认识\r\n"
      "- [待办 25-05-02] bad date\r\n<!-- kavra-deck:memory:end -->\r\n- [事实 2025-01-01] after\r\n";
  EXPECT_EQ(ParseBlock(file), (std::vector<Entry>{{"convention", "只用 Bun", "2025-05-01"},
                                                   {"lesson", "测试前先关库", "2025-05-02"}}));
  // Without a start marker the whole file counts; without an end marker, the rest.
  EXPECT_EQ(ParseBlock("- [待办 2025-05-03] later\n").size(), 1u);
  EXPECT_EQ(ParseBlock("<!-- kavra-deck:memory:start -->\n- [事实 2025-05-03] a\n- [事实 2025-05-03] b").size(), 2u);
}

TEST(Block, MergeSkipsKnownUnselectedAndMarkers) {
  std::vector<Entry> existing = {{"decision", "Use SQLite", "2025-01-01"}};
  // Two of the seven get in. The first equals the existing entry once case, spacing and the
  // closing 。 are ignored, and "LATER" repeats the "later" accepted before it; "rule" is stored as
  // convention.
  auto [merged, added] = Merge(existing,
                               {cand("decision", "use  sqlite。"), cand("todo", "  later  "), cand("fact", "no", false),
                                cand("fact", " "), cand("fact", "x <!-- kavra-deck:other:end --> y"),
                                cand("pitfall", "LATER"), cand("rule", "Bun only")},
                               "2025-06-01");
  EXPECT_EQ(added, 2);
  EXPECT_EQ(merged, (std::vector<Entry>{{"decision", "Use SQLite", "2025-01-01"},
                                        {"todo", "later", "2025-06-01"},
                                        {"convention", "Bun only", "2025-06-01"}}));
}

TEST(Block, RenderGroupsByKindStably) {
  EXPECT_EQ(RenderBlock({}), "");
  // The two decisions stand apart here, and d1 must still come before d2 after sorting.
  std::vector<Entry> es = {{"todo", "t1", "2025-01-01"},     {"decision", "d1", "2025-01-01"},
                           {"convention", "c1", "2025-01-01"}, {"fact", "f1", "2025-01-01"},
                           {"decision", "d2\nmore", "2025-01-02"}, {"lesson", "l1", "2025-01-01"}};
  EXPECT_EQ(RenderBlock(es),
            "<!-- kavra-deck:memory:start -->\n## 项目记忆\n"
            "> 由 Deck 从会话沉淀,每条都经过确认;同一项目的各个助手工具都会读到这一段。\n"
            "- [约定 2025-01-01] c1\n- [决策 2025-01-01] d1\n- [决策 2025-01-02] d2 more\n"
            "- [教训 2025-01-01] l1\n- [事实 2025-01-01] f1\n- [待办 2025-01-01] t1\n"
            "<!-- kavra-deck:memory:end -->");
  // What is rendered reads back the same, in rendered order.
  auto back = ParseBlock(RenderBlock(es));
  ASSERT_EQ(back.size(), 6u);
  EXPECT_EQ(back[0].Kind, "convention");
  EXPECT_EQ(back[2].Text, "d2 more");
}

}  // namespace
}  // namespace deck::distill
