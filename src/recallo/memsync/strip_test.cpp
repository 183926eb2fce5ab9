#include "recallo/memsync/strip.h"

#include <gtest/gtest.h>

namespace deck::recallo::memsync {
namespace {

struct CleanCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(CleanUserText, RegionsRemovedAndTheUsersWordsKept) {
  const CleanCase cases[] = {
      {"no tag: byte for byte", "  just a question?  \n", "  just a question?  \n"},
      {"unknown tag untouched", "<div>hello</div>", "<div>hello</div>"},
      {"reminder on its own lines", "Why does it fail?\n\n<system-reminder>\nbe nice\n</system-reminder>\n\n\nThanks",
       "Why does it fail?\n\nThanks"},
      {"capital tags, text keeps its case", "Keep THIS <SYSTEM-Reminder>drop</System-REMINDER> Too",
       "Keep THIS  Too"},
      {"unclosed at a line start cuts the rest", "first line\n<system-reminder>\nnever closed\nmore",
       "first line"},
      {"unclosed mid-sentence stays", "I typed <system-reminder> myself", "I typed <system-reminder> myself"},
      {"nested regions go to the outer close",
       "a <bash-stdout>x <bash-stdout>y</bash-stdout> z</bash-stdout> b", "a  b"},
      {"close split over two lines does not close", "ask\n<bash-stderr>oops</bash-stderr\n>",
       "ask"},
      {"attributes are skipped", "see <ide_opened_file path=\"a.go\" line=3>opened a.go</ide_opened_file>here",
       "see here"},
      {"name followed by another character is no tag", "<system-reminders>x</system-reminders>",
       "<system-reminders>x</system-reminders>"},
      {"closing tag with blanks before >", "q<task-notification>n</task-notification \t>", "q"},
      {"only regions and blanks", " <system-reminder>a</system-reminder>\n <command-name>/x</command-name> ", ""},
      {"our own context is never fed back", "<personal-context>\nremembered\n</personal-context>\nwhat next?",
       "what next?"},
      {"whole-text prefix after stripping", "<local-command-stdout>ok</local-command-stdout>Caveat: The messages below",
       ""},
      {"a text that begins injected is dropped whole", "<command-name>/clear</command-name>", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanUserText(c.in), c.want) << c.name;
  }
}

TEST(StripInjectedRegions, ManyUnclosedTagsAreSearchedOnce) {
  std::string text = "start";
  for (int i = 0; i < 2000; ++i) text += " x<bash-input> y";
  EXPECT_EQ(stripInjectedRegions(text), text);
}

TEST(WholeTextTests, CodexAndGeminiPrefixes) {
  struct Case {
    std::string text;
    bool codex, gemini;
  };
  const Case cases[] = {
      {"<environment_context>\n  <cwd>/w</cwd>\n</environment_context>", true, false},
      {"  <user_instructions>be terse</user_instructions>", true, false},
      {"# AGENTS.md instructions for /w\n...", true, false},
      {"<user_shell_command>ls</user_shell_command>", true, false},
      {"<turn_aborted>", true, false},
      {"<session_context>\nThis is the Gemini CLI.</session_context>", false, true},
      {"<system-reminder>x</system-reminder>", true, true},
      {"List the tests", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codexInjected(c.text), c.codex) << c.text;
    EXPECT_EQ(geminiInjected(c.text), c.gemini) << c.text;
  }
  EXPECT_EQ(cleanUserTextWith("<environment_context>\n<cwd>/w</cwd>\n</environment_context>", codexInjected), "");
  EXPECT_EQ(cleanUserTextWith("<session_context>\nctx\n</session_context>", geminiInjected), "");
}

TEST(TagScanners, PositionsAndEnds) {
  const std::string s = "<bash-input>ls</bash-input >";
  auto open = tagAt(s, 0);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->name, "bash-input");
  EXPECT_EQ(open->end, 12u);
  EXPECT_EQ(closeAt(s, 14, "bash-input"), std::optional<size_t>(s.size()));
  EXPECT_EQ(matchClose(s, "bash-input", open->end), std::optional<size_t>(s.size()));
  EXPECT_FALSE(tagAt("<bash-input", 0)) << "a name at the end of the text is no tag";
  EXPECT_FALSE(tagAt("<bash-input attr", 0)) << "no > after the attributes";
  EXPECT_EQ(asciiLower("AbÇ"), "ab\xC3\x87");
}

}  // namespace
}  // namespace deck::recallo::memsync
