/*
 * Checks the splitter, the placeholder functions, the path helpers and Env against made-up input,
 * so the results do not depend on the shells or files of the machine running the tests. The
 * table-driven tests print the failing line or text. FakeEnv supplies PATH entries, files and
 * variables, while a default Env stands for a machine where nothing can be looked up.
 */
#include "hookstudio/shell.h"

#include <gtest/gtest.h>

#include "hookstudio/fake_env_test_util.h"

namespace deck::hookstudio {
namespace {

using Words = std::vector<std::string>;

// The cases pin the rules that are easy to lose: && becomes two words, '' stays as an empty word,
// an unclosed quote runs to the end, and a redirection stays inside its word.
TEST(SplitCommand, QuotingAndOperators) {
  struct Case {
    std::string line;
    Words want;
  } cases[] = {
      {"a && b", {"a", "&", "&", "b"}},
      {"echo \"x y\" z", {"echo", "x y", "z"}},
      {"cmd ''", {"cmd", ""}},
      {"\"C:\\Program Files\\x\\run.exe\" --flag", {"C:\\Program Files\\x\\run.exe", "--flag"}},
      {"echo \"a\\$b\" c\\d", {"echo", "a$b", "c\\d"}},
      {"echo \"\\q\"", {"echo", "\\q"}},
      {"echo 'open ended", {"echo", "open ended"}},
      {"cat /home/用户/文件.txt 2>/dev/null", {"cat", "/home/用户/文件.txt", "2>/dev/null"}},
      {"a;b|c", {"a", ";", "b", "|", "c"}},
      {"a\tb\nc\r", {"a", "b", "c\r"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitCommand(c.line), c.want) << c.line;
}

// The three functions answer differently for the same text: double quotes hide a placeholder from
// unquotedPlaceholders but not from barePlaceholders, and the longer name $CLAUDE_PROJECT_DIRS
// counts just for hasPlaceholder. With two placeholders, unquoted results follow the text and bare
// ones the table.
TEST(Placeholders, UnquotedBareAndPresence) {
  struct Case {
    std::string text;
    Words unquoted;
    Words bare;
    bool has;
  } cases[] = {
      {"\"${CLAUDE_PROJECT_DIR}/x\"", {}, {}, true},
      {"\"$CLAUDE_PROJECT_DIR/x\"", {}, {"$CLAUDE_PROJECT_DIR"}, true},
      {"${CLAUDE_PROJECT_DIR}/x", {"${CLAUDE_PROJECT_DIR}"}, {}, true},
      {"$CLAUDE_PROJECT_DIR/x", {"${CLAUDE_PROJECT_DIR}"}, {"$CLAUDE_PROJECT_DIR"}, true},
      {"'${CLAUDE_PROJECT_DIR}'", {}, {}, true},
      {"\\${CLAUDE_PROJECT_DIR}", {}, {}, true},
      {"$CLAUDE_PLUGIN_ROOT/a $CLAUDE_PROJECT_DIR/b", {"${CLAUDE_PLUGIN_ROOT}", "${CLAUDE_PROJECT_DIR}"},
       {"$CLAUDE_PROJECT_DIR", "$CLAUDE_PLUGIN_ROOT"}, true},
      {"$CLAUDE_PROJECT_DIRS", {}, {}, true},
      {"plain", {}, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unquotedPlaceholders(c.text), c.unquoted) << c.text;
    EXPECT_EQ(barePlaceholders(c.text), c.bare) << c.text;
    EXPECT_EQ(hasPlaceholder(c.text), c.has) << c.text;
  }
}

TEST(Placeholders, Substitution) {
  const PlaceholderValues v{{"CLAUDE_PROJECT_DIR", "/p"}};
  EXPECT_EQ(substitutePlaceholders("$CLAUDE_PROJECT_DIR/a ${CLAUDE_PROJECT_DIR}/b $CLAUDE_PROJECT_DIRS", v),
            "/p/a /p/b $CLAUDE_PROJECT_DIRS");
  EXPECT_EQ(substituteBraced("$CLAUDE_PROJECT_DIR/a ${CLAUDE_PROJECT_DIR}/b", v), "$CLAUDE_PROJECT_DIR/a /p/b");
  // An empty value counts as no value, so the token stays instead of vanishing.
  EXPECT_EQ(substitutePlaceholders("${CLAUDE_PROJECT_DIR}", {{"CLAUDE_PROJECT_DIR", ""}}), "${CLAUDE_PROJECT_DIR}");
  // The inserted value is not scanned again.
  EXPECT_EQ(replaceDollarIdent("$X $Xy", "X", "$X"), "$X $Xy");
  // Just the braced form is rewritten; the bare one stays.
  EXPECT_EQ(rewritePSPlaceholders("${CLAUDE_PLUGIN_ROOT}/a $CLAUDE_PLUGIN_ROOT"),
            "${env:CLAUDE_PLUGIN_ROOT}/a $CLAUDE_PLUGIN_ROOT");
}

TEST(PathKinds, ExecPathKindAndHome) {
  EXPECT_EQ(execPathKind("node"), kBareName);
  EXPECT_EQ(execPathKind("C:\\tools\\x.exe"), kAbsolutePath);
  EXPECT_EQ(execPathKind("/usr/bin/x"), kAbsolutePath);
  EXPECT_EQ(execPathKind("\\\\server\\share\\x"), kAbsolutePath);
  EXPECT_EQ(execPathKind("bin/tool"), kRelativePath);
  // No separator follows the colon, so this path hangs on the drive's current folder.
  EXPECT_EQ(execPathKind("C:x\\y"), kRelativePath);

  EXPECT_EQ(expandHome("~", "/home/me"), "/home/me");
  EXPECT_EQ(expandHome("~/bin/x", "/home/me"), "/home/me/bin/x");
  EXPECT_EQ(expandHome("~\\bin", "/home/me"), "/home/me/bin");
  EXPECT_EQ(expandHome("~bob/x", "/home/me"), "~bob/x");
  // Without a home the ~ stays, so "~/x" does not turn into "/x".
  EXPECT_EQ(expandHome("~/x", ""), "~/x");
}

TEST(PathKinds, CleaningPerSystem) {
  EXPECT_EQ(cleanPathFor("windows", "C:/Users//me/./a/../b\\"), "C:\\Users\\me\\b");
  EXPECT_EQ(cleanPathFor("linux", "/home//me/./a/../b/"), "/home/me/b");
  EXPECT_EQ(cleanPathFor("linux", ""), "");
}

TEST(EnvRecord, ShellsAndMissingFunctions) {
  // Elsewhere Git Bash is whatever bash PATH finds.
  auto linux = testing::FakeEnv("linux", {{"bash", "/usr/bin/bash"}, {"pwsh", "/opt/pwsh"}});
  EXPECT_EQ(linux.GitBash(), "/usr/bin/bash");
  EXPECT_EQ(linux.PowerShell(), "/opt/pwsh");

  // On Windows only a Git installation counts, also one that is not on PATH.
  auto win = testing::FakeEnv("windows", {{"bash", "C:\\msys\\bash.exe"}, {"powershell", "C:\\ps.exe"}},
                              {"C:\\Users\\me\\AppData\\Local\\Programs\\Git\\bin\\bash.exe"},
                              {{"LOCALAPPDATA", "C:\\Users\\me\\AppData\\Local"}});
  EXPECT_EQ(win.GitBash(), "C:\\Users\\me\\AppData\\Local\\Programs\\Git\\bin\\bash.exe");
  EXPECT_EQ(win.PowerShell(), "C:\\ps.exe");
  auto noGit = testing::FakeEnv("windows", {{"bash", "C:\\msys\\bash.exe"}});
  EXPECT_EQ(noGit.GitBash(), "");

  // All three functions are unset here. Calling an empty std::function throws
  // std::bad_function_call, so the methods have to test before they call.
  Env empty;
  empty.GOOS = "windows";
  EXPECT_EQ(empty.look("git"), "");
  EXPECT_FALSE(empty.exists("/etc/passwd"));
  EXPECT_EQ(empty.GitBash(), "");
}

}  // namespace
}  // namespace deck::hookstudio
