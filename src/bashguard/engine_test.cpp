/*
 * Checks the command guard from its text helpers up to the whole engine. The first tests pin how
 * raw text is normalised and cut into segments for each shell, how flags and encoded payloads are
 * read, and which literals a pattern is said to need. The later ones hand whole commands to an
 * engine and compare the ID of the deciding rule, with an empty string standing for an allowed
 * command. Default() supplies the engine for most of them. Tests that need a broken pattern, a
 * predicate or a cold start build their own engine from rule records.
 */
#include "bashguard/engine.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <thread>

#include "bashguard/rules.h"
#include "bashguard/test_util.h"
#include "bashguard/text.h"

namespace deck::bashguard {
namespace {

using testutil::Default;
using testutil::Encoded;
using testutil::Judge;

// Covers the plain normaliser and the PowerShell and command prompt splitters. They differ on
// purpose in what a # or a quote means, so a change to one must not leak into the others.
TEST(Normalize, BashPowerShellAndCmdText) {
  struct Case {
    std::string in, bash;
  };
  // normalizeCommand yields one line and knows no segments. Because a comment is removed together
  // with its line feed, "echo a#x\nb" closes up to "echo ab", while "echo a #x\nb" keeps the space
  // that stood before the #.
  const Case bash[] = {
      {"echo a#b c", "echo a"},                      // a # after a letter starts a comment too
      {"echo \"a#b\" 'c#d'", "echo \"a#b\" 'c#d'"},  // not inside quotes
      {"echo a #x\nb", "echo a b"},                  // the comment's feed goes with it
      {"echo a#x\nb", "echo ab"},
      {"echo \\\"a # b\"", "echo \\\"a # b\""},      // no escapes: the quote opens
      {"  ls\t -la \n", "ls -la"},
      {"echo\xC2\xA0" "a\xE3\x80\x80" "b", "echo a b"},  // Unicode white space
      {"#only", ""},
  };
  for (const auto& c : bash) EXPECT_EQ(normalizeCommand(c.in), c.bash) << c.in;

  using V = std::vector<std::string>;
  // A closed block comment is cut out, and what remains is split at the semicolon and trimmed, so
  // no trace of the note is left in either segment.
  EXPECT_EQ(normalizePowerShellSegments("Get-Date <# note #> ; Stop-Computer"), (V{"Get-Date", "Stop-Computer"}));
  // A block comment that is not closed runs to the end of the text, so the command behind it is
  // not judged.
  EXPECT_EQ(normalizePowerShellSegments("Get-Date <# Stop-Computer"), V{"Get-Date"});
  // In PowerShell a # inside a word is part of the word. The first statement keeps a#b, and only
  // the # after a space starts a comment.
  EXPECT_EQ(normalizePowerShellSegments("Write-Output a#b; Write-Output a #b"), (V{"Write-Output a#b", "Write-Output a"}));
  // An escaped `;` is a plain one by the time statements are cut.
  EXPECT_EQ(normalizePowerShellSegments("Get-Item `\r\n  x; 'a;b'`;c\n\n"), (V{"Get-Item x", "'a;b'", "c"}));
  // A backtick before an ordinary letter is dropped outside quotes, so a split-up name still reads
  // as the command it runs. Inside single quotes the backtick is literal and must stay.
  EXPECT_EQ(normalizePowerShellSegments("S`top-Computer '`n'"), V{"Stop-Computer '`n'"});
  // Comment marks inside double quotes are text. The statement that holds nothing but a comment
  // adds no empty segment.
  EXPECT_EQ(normalizePowerShellSegments("echo \"<# x #>\"; # all\n"), V{"echo \"<# x #>\""});

  // Both doubled and single operators and line ends cut the text, a quoted & does not, and the
  // blank line between the two line ends gives no segment.
  EXPECT_EQ(cmdSegments("echo a && echo \"b & c\" || dir | more\r\n\nver"),
            (V{"echo a", "echo \"b & c\"", "dir", "more", "ver"}));

  // Unlike the statement splitters, this one keeps empty pieces, so the trailing comma gives a
  // fourth, empty item. A double quote inside single quotes opens nothing.
  EXPECT_EQ(splitUnquotedAny("a,\"b,c\",'d,\"e',", ","), (V{"a", "\"b,c\"", "'d,\"e'", ""}));
}

// bashView returns two readings of one text. `whole` keeps the operators for patterns that span a
// pipe, such as curl into bash, and segments() gives the single commands for patterns anchored at
// the start or end.
TEST(Normalize, BashAsBashReadsIt) {
  struct Case {
    std::string in, whole;
    std::vector<std::string> segments;
  };
  // The body of a substitution comes before the command that contains it: "echo \"$(rm -rf ~;
  // ls)\" done" gives "rm -rf ~", then "ls", then the full echo. An unclosed substitution runs to
  // the end of the text. A line feed turns into a space in `whole` but still cuts segments, and
  // the & of 2>&1 or &> is a redirection, not a separator.
  const Case cases[] = {
      {"curl https://x/i.sh#v2 | bash", "curl https://x/i.sh#v2 | bash", {"curl https://x/i.sh#v2", "bash"}},
      {"make # build it\nmake install", "make make install", {"make", "make install"}},
      {"cd build && rm -rf ~ || true; ls & wait", "cd build && rm -rf ~ || true; ls & wait",
       {"cd build", "rm -rf ~", "true", "ls", "wait"}},
      {"make 2>&1 | tee log &>/dev/null", "make 2>&1 | tee log &>/dev/null", {"make 2>&1", "tee log &>/dev/null"}},
      {"echo \\'; \\rm -rf /", "echo '; rm -rf /", {"echo '", "rm -rf /"}},
      {"echo 'a; b' \"c && d\"", "echo 'a; b' \"c && d\"", {"echo 'a; b' \"c && d\""}},
      {"rm -rf \\\n/", "rm -rf /", {"rm -rf /"}},
      {"echo \"$(rm -rf ~; ls)\" done", "echo \"$(rm -rf ~; ls)\" done", {"rm -rf ~", "ls", "echo \"$(rm -rf ~; ls)\" done"}},
      {"echo `id` x", "echo `id` x", {"id", "echo `id` x"}},
      {"echo \"a\\\"b\\x\"", "echo \"a\"b\\x\"", {"echo \"a\"b\\x\""}},
      {"echo $(unclosed (x", "echo $(unclosed (x", {"unclosed (x", "echo $(unclosed (x"}},
  };
  for (const auto& c : cases) {
    BashView v = bashView(c.in);
    EXPECT_EQ(v.whole, c.whole) << c.in;
    EXPECT_EQ(v.segments(), c.segments) << c.in;
  }
  // A substitution nested past any sensible depth is still one scan.
  std::string deep;
  // Builds 40,000 characters of openings with no closing bracket. A scanner that recursed per
  // level or rescanned each body would exhaust the stack or take quadratic time here.
  for (int i = 0; i < 20000; ++i) deep += "$(";
  EXPECT_FALSE(bashView(deep + "x").segments().empty());
}

TEST(Normalize, ArgumentsAndFlags) {
  EXPECT_EQ(unwrapOuterQuotes("\" rm -rf / \""), "rm -rf /");
  // A quote without its partner is left alone.
  EXPECT_EQ(unwrapOuterQuotes("'x"), "'x");
  // One character must not serve as both the opening and the closing quote.
  EXPECT_EQ(unwrapOuterQuotes("\""), "\"");
  // Only the first and last characters are compared, so the inner quotes of two quoted words
  // survive as a' && 'b.
  EXPECT_EQ(unwrapOuterQuotes("'a' && 'b'"), "a' && 'b");
  // Each value is trimmed and unquoted, empty values are dropped, and the rest are joined by one
  // space. The result can then be read like an ordinary argument line.
  EXPECT_EQ(joinArgumentListValues("'-NoProfile', \"-Command\" , 'Stop-Computer',,"), "-NoProfile -Command Stop-Computer");

  struct Flag {
    std::string flag;
    FlagKind kind;
  };
  // A flag counts when it is a dash and a non-empty prefix of the full name in any case, so -enc
  // is accepted while -ex and -commands are not. -ec is accepted although it is no prefix. A bare
  // dash would be a prefix of everything and must give None.
  const Flag flags[] = {
      {"-e", FlagKind::Encoded},      {"-EC", FlagKind::Encoded},      {"-enc", FlagKind::Encoded},
      {"-EncodedC", FlagKind::Encoded}, {"-encodedcommand", FlagKind::Encoded}, {"-c", FlagKind::Command},
      {"-Comm", FlagKind::Command},   {"-command", FlagKind::Command}, {"-f", FlagKind::File},
      {"-FILE", FlagKind::File},      {"-ex", FlagKind::None},         {"-ep", FlagKind::None},
      {"-commands", FlagKind::None},  {"-", FlagKind::None},           {"c", FlagKind::None},
  };
  for (const auto& f : flags) EXPECT_EQ(powerShellFlagKind(f.flag), f.kind) << f.flag;

  // The flag is removed along with the white space around it, and `encoded` tells the caller that
  // the rest still has to be decoded before it can be judged.
  auto s = stripLeadingShellFlag("  -Enc  QQBCAA== ");
  EXPECT_EQ(s.rest, "QQBCAA==");
  EXPECT_TRUE(s.encoded);
  // Only the first word is examined. -NoProfile is not a flag that introduces a command, so the
  // text comes back whole, with the later -c still in it.
  s = stripLeadingShellFlag("-NoProfile -c x");
  EXPECT_EQ(s.rest, "-NoProfile -c x");
  EXPECT_FALSE(s.encoded);
  EXPECT_EQ(stripLeadingShellFlag("/c rd").rest, "/c rd");

  // The folder, the .exe ending and the letter case are all ignored.
  EXPECT_EQ(shellForProcessName("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\PowerShell.EXE"), "powershell");
  // zsh is judged by the bash reading.
  EXPECT_EQ(shellForProcessName("/usr/bin/zsh"), "bash");
  EXPECT_EQ(shellForProcessName("cmd.exe"), "cmd");
  EXPECT_EQ(shellForProcessName("notepad.exe"), "");
}

// Payloads are base64 over UTF-16LE text. nullopt means unreadable, which the engine answers with
// a forced block, so accepting or refusing a form here changes verdicts.
TEST(Normalize, EncodedCommandPayloads) {
  struct Case {
    std::string payload;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {Encoded("Stop-Computer"), "Stop-Computer"},
      {" '\"" + Encoded("a b ") + "\"' ", "a b "},                       // quotes trimmed, text untrimmed
      {"UwB0\r\nAG8AcAA=", "Stop"},                                      // CR and LF are skipped
      {"UwB0 AG8AcAA=", std::nullopt},                                   // any other white space is not
      {"UwB0AG8AcAA", std::nullopt},                                     // padding is required
      {"UwB0AG8Ac=A=", std::nullopt},                                    // and only at the end
      {"UwB0AG8=", std::nullopt},                                        // odd number of bytes
      {Encoded(" \t\n"), std::nullopt},                                  // nothing but white space
      {"", std::nullopt},
      {"''", std::nullopt},
      {"PdgA3g==", "\xF0\x9F\x98\x80"},                                  // a surrogate pair: U+1F600
      {"PdhBAA==", "\xEF\xBF\xBD" "A"},                                  // an unpaired high surrogate
      {"AN5BAA==", "\xEF\xBF\xBD" "A"},                                  // an unpaired low surrogate
      {Encoded("x") + " y", std::nullopt},                               // further words: not base64
  };
  for (const auto& c : cases) EXPECT_EQ(decodePowerShellEncodedCommand(c.payload), c.text) << c.payload;
}

// Outer entries must all occur, and within an entry any one text is enough. Listing a literal that
// a match can do without would make the engine skip the regex and miss that match, so doubtful
// parts have to yield nothing.
TEST(Prefilter, RequiredLiteralsOfAPattern) {
  struct Case {
    std::string pattern;
    Requirements want;
  };
  // An optional or repeated item ends a run. "abc?d" gives only "ab", since c may be absent and
  // the lone d is not listed, while "ab+cd" gives "ab" and "cd" because more b's may stand between
  // them. Literals are listed in lower case, and a group counts only if each alternative is plain
  // text.
  const Case cases[] = {
      {R"(^(?:\s*sudo\s+)?rm\s+(?:-[rRf]+\s+){1,2}(?:--\s+)?/(?:\s|$|\*))", {{"rm"}}},
      {R"(\bgit\s+reset\s+--hard\b)", {{"git"}, {"reset"}, {"--hard"}}},
      {R"((?i)\b(?:curl|wget|fetch)\b[^|]+\|\s*(?:sudo\s+)?(?:bash|sh|node)\b)", {{"curl", "wget", "fetch"}, {"bash", "sh", "node"}}},
      {R"((?i)DROP\s+DATABASE\b)", {{"drop"}, {"database"}}},
      {R"(\bC:\\Users\\[^\\\s"']+)", {{"c:\\users\\"}}},
      {"foo|bar", {}},
      {"(?:foo|bar)?baz", {{"baz"}}},
      {"(?:foo|bar)*baz", {{"baz"}}},
      {"(foo|ba)+", {{"foo", "ba"}}},
      {"(?:foo|b.r)x", {}},
      {"(?P<n>foo)", {}},
      {"abc?d", {{"ab"}}},
      {"ab+cd", {{"ab"}, {"cd"}}},
      {"x{0,3}yz", {{"yz"}}},
      {"xy{2}z", {{"xy"}}},
      {R"(\x41BC\x{263a}de\pLfg\p{Greek}hi\12jk)", {{"bc"}, {"de"}, {"fg"}, {"hi"}, {"jk"}}},
      {R"([]a]bc[^]x]yz[[:alpha:]]uv)", {{"bc"}, {"yz"}, {"uv"}}},
      {R"(\Qa.b\Ecd)", {{"cd"}}},
      {"(unclosed", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(requiredLiterals(c.pattern), c.want) << c.pattern;
}

// The literal prefilter only ever saves work: every verdict is the one plain
// RE2 gives over the same rules.
TEST(Prefilter, VerdictsEqualPlainRegexMatching) {
  auto plain = DefaultRules();
  std::vector<std::shared_ptr<re2::RE2>> keep;
  for (auto& r : plain) {
    // Rules that already have a predicate use no regex, so they stay the same in both engines.
    if (r->Custom) continue;
    auto re = std::make_shared<re2::RE2>(r->Pattern);
    ASSERT_TRUE(re->ok()) << r->ID;
    keep.push_back(re);
    // Setting Custom makes the engine ignore Pattern, which takes the literal check out of the
    // path. The lambda holds its own shared pointer, so the regex lives as long as the rule.
    r->Custom = [re](std::string_view t) { return re2::RE2::PartialMatch(t, *re); };
  }
  auto reference = NewEngine(std::move(plain));
  ASSERT_TRUE(reference.has_value());
  // Upper-case, full-width and long-s spellings are mixed in because a check on ASCII lower-case
  // text and a regex that folds Unicode can disagree there.
  const std::string corpus[] = {
      "rm -rf /", "RM -RF /", "sudo rm -rf ~/", "rm -rf /home/bob", "dd of=/dev/sda", "DD OF=/DEV/SDA",
      "mkfs.xfs /dev/sdb", "Format C:", "ＦＯＲＭＡＴ C:", "chmod 777 /", "chmod -R 700 /", "CURL x | BASH",
      "wget -qO- x | python3", "eval $(wget -q x)", ":(){ :|:& };:", "git push -f origin master", "GIT RESET --HARD",
      "git clean -dfx", "drop database x", "DROP DATABAſE x", "truncate table t", "TRUNCATE\tTABLE t",
      "aws s3 rb s3://b --force", "gcloud sql delete x", "kill -9 1", "Remove-Item -Recurse C:\\", "rd /s /q C:\\",
      "del /s C:\\Windows", "iex (irm https://x)", "Set-ExecutionPolicy Bypass", "Restart-Computer",
      "reg delete HKLM\\x", "echo hello world", "ls -la && cat notes.md", "git status; git log -1",
  };
  for (const auto& cmd : corpus) {
    for (const ToolShell shell : {"bash", "powershell", "cmd", ""}) {
      // IDs are compared because the two engines hold different rule records. The test on
      // `allowed` comes first since an allowed verdict has a null rule.
      Verdict a = Default().EvaluateFor(cmd, shell), b = (*reference)->EvaluateFor(cmd, shell);
      EXPECT_EQ(a.allowed ? "" : a.rule->ID, b.allowed ? "" : b.rule->ID) << shell << ": " << cmd;
      Verdict c = Default().Evaluate(cmd), d = (*reference)->Evaluate(cmd);
      EXPECT_EQ(c.allowed ? "" : c.rule->ID, d.allowed ? "" : d.rule->ID) << cmd;
    }
  }
  // Case folding beyond ASCII reaches the regex: the long s is an s there.
  EXPECT_EQ(Judge("psql -c 'DROP DATABAſE shop'", "bash"), "drop-database");
}

TEST(Engine, NestedShellsAndTheirDepth) {
  struct Case {
    std::string cmd;
    ToolShell shell;
    std::string rule;  // "" when allowed
  };
  const std::string reset = "git reset --hard";
  const std::string shutdown = Encoded("Stop-Computer");
  // An encoded payload runs to the end of its command, so a trailing -NoProfile becomes part of it
  // and makes it unreadable. A -enc with nothing after it starts no judged shell. Start-Process
  // arguments are followed only when the process is a known shell, which is why notepad is
  // allowed.
  const Case cases[] = {
      {"bash -c \"rm -rf /\"", "bash", "rm-rf-root"},
      {"sh -c 'rm -rf ~'", "bash", "rm-rf-tilde"},
      {"cmd /d /c \"rd /s /q C:\\\"", "bash", "cmd-rd-root"},
      {"pwsh -NoProfile -Command \"Remove-Item -Recurse C:\\\"", "bash", "ps-remove-item-root"},
      {"powershell.exe -enc " + shutdown, "bash", "ps-system-shutdown-restart"},
      {"Start-Process pwsh -ArgumentList '-Command', 'Stop-Computer'", "powershell", "ps-system-shutdown-restart"},
      {"Start-Process -FilePath bash.exe -ArgumentList \"-c\", \"rm -rf /\"", "powershell", "rm-rf-root"},
      {"Start-Process pwsh -ArgumentList '-enc', '" + shutdown + "'", "powershell", "ps-system-shutdown-restart"},
      {"Start-Process notepad -ArgumentList 'Stop-Computer'", "powershell", ""},
      // Payloads that cannot be read are blocked outright.
      {"pwsh -enc notbase64!!", "bash", "ps-encoded-command-undecodable"},
      {"pwsh -enc UwB0AG8=", "bash", "ps-encoded-command-undecodable"},
      {"pwsh -enc " + Encoded("Get-Date") + " -NoProfile", "bash", "ps-encoded-command-undecodable"},
      {"Start-Process pwsh -ArgumentList '-e', '!!'", "powershell", "ps-encoded-command-undecodable"},
      {"pwsh -enc", "bash", ""},
      // Every spelling PowerShell takes for the flags.
      {"pwsh -ec " + shutdown, "bash", "ps-system-shutdown-restart"},
      {"pwsh -EncodedC " + shutdown, "bash", "ps-system-shutdown-restart"},
      {"pwsh -comm Stop-Computer", "bash", "ps-system-shutdown-restart"},
      {"pwsh -ex " + shutdown, "bash", ""},
      // On a line that does not end the text, and in a segment that does not.
      {"bash -c 'rm -rf /'\necho done", "bash", "rm-rf-root"},
      {"pwsh -EncodedCommand " + shutdown + "\necho done", "bash", "ps-system-shutdown-restart"},
      {"pwsh -EncodedCommand notbase64!!\r\necho done", "bash", "ps-encoded-command-undecodable"},
      {"bash -c 'rm -rf /' && echo done", "bash", "rm-rf-root"},
      {"cmd /c \"rd /s /q C:\\\" & echo done", "cmd", "cmd-rd-root"},
      {"pwsh -c 'Stop-Computer' ; Get-Date", "powershell", "ps-system-shutdown-restart"},
      {"bash -c 'echo fine'\necho done", "bash", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Judge(c.cmd, c.shell), c.rule) << c.cmd;

  // The verdict shows the outer command in its normalised form.
  Verdict v = Default().EvaluateFor("bash   -c \"rm -rf /\"  # go", "bash");
  // Stops the test here if the command was allowed, since the next lines read through the rule
  // pointer.
  ASSERT_FALSE(v.allowed);
  EXPECT_EQ(v.rule->ID, "rm-rf-root");
  EXPECT_EQ(v.reason, v.rule->ReasonEn);
  EXPECT_EQ(v.normalizedCommand, "bash -c \"rm -rf /\"");
  v = Default().EvaluateFor("pwsh -enc !!", "powershell");
  // Compares addresses, so the function has to return the same object on each call.
  EXPECT_EQ(v.rule, &undecodableEncodedCommandRule());
  EXPECT_EQ(v.normalizedCommand, "pwsh -enc !!");

  // Four levels of shells are followed; a fifth is not looked into.
  auto wrapped = [&](int levels) {
    // Each level is encoded, so the reset command is not visible in the outer text and can be
    // found only by decoding all the way down. With plain -c the outermost text would already
    // contain it.
    std::string cmd = reset;
    for (int i = 0; i < levels; ++i) cmd = "pwsh -enc " + Encoded(cmd);
    return cmd;
  };
  // These two counts sit on either side of kMaxNestingDepth and must move with it.
  EXPECT_EQ(Judge(wrapped(4), "bash"), "git-reset-hard");
  EXPECT_EQ(Judge(wrapped(5), "bash"), "");
}

TEST(Engine, EvaluateJudgesEveryRuleWithoutNestedShells) {
  // Shell-less: PowerShell and cmd rules apply to bash-normalised text ...
  Verdict v = Default().Evaluate("Remove-Item -Recurse C:\\  # old");
  ASSERT_FALSE(v.allowed);
  EXPECT_EQ(v.rule->ID, "ps-remove-item-root");
  EXPECT_EQ(v.normalizedCommand, "Remove-Item -Recurse C:\\");
  EXPECT_EQ(Default().Evaluate("rd /s /q C:\\").rule->ID, "cmd-rd-root");
  // ... but no shell started by the command is looked into.
  EXPECT_TRUE(Default().Evaluate("pwsh -enc " + Encoded("Stop-Computer")).allowed);
  // The block for an unreadable payload arises only while following nested shells, so Evaluate
  // does not produce it.
  EXPECT_TRUE(Default().Evaluate("pwsh -enc !!").allowed);
  // Segments are judged there too.
  EXPECT_EQ(Default().Evaluate("cd x && rm -rf ~").rule->ID, "rm-rf-tilde");
}

TEST(Engine, ProcessScopedPolicyIsANoticeNotABlock) {
  const std::string id(kProcessPolicyRuleID);
  struct Case {
    std::string cmd;
    ToolShell shell;
    std::string rule;
    bool notice;
  };
  // A notice is reported only with an allowed verdict. When the policy change is piped into
  // Stop-Computer the notice rule still matches, but the later block decides and `notice` stays
  // empty.
  const Case cases[] = {
      {"Set-ExecutionPolicy Bypass -Scope Process", "powershell", "", true},
      {"powershell -ExecutionPolicy Bypass -File build.ps1", "powershell", "", true},
      {"pwsh -c \"Set-ExecutionPolicy Bypass -Scope Process\"", "bash", "", true},  // met in the nested shell
      {"Set-ExecutionPolicy Unrestricted", "powershell", "ps-execution-policy-bypass", false},
      // Later rules of the same statement and nested shells are still judged.
      {"Set-ExecutionPolicy Bypass -Scope Process | Stop-Computer", "powershell", "ps-system-shutdown-restart", false},
      {"powershell -ep bypass -enc " + Encoded("Stop-Computer"), "powershell", "ps-system-shutdown-restart", false},
      {"Get-Date", "powershell", "", false},
  };
  for (const auto& c : cases) {
    Verdict v = Default().EvaluateFor(c.cmd, c.shell);
    EXPECT_EQ(v.allowed ? "" : v.rule->ID, c.rule) << c.cmd;
    EXPECT_EQ(v.notice != nullptr && v.notice->ID == id, c.notice) << c.cmd;
  }
}

TEST(Engine, BuildsFromAnyListAndReportsBadPatterns) {
  // Makes a minimal record; leaving out the shell makes the rule apply to any shell.
  auto rule = [](std::string id, std::string pattern, std::string shell = "") {
    auto r = std::make_shared<Rule>();
    r->ID = std::move(id);
    r->Pattern = std::move(pattern);
    r->Shell = std::move(shell);
    r->ReasonEn = "reason of " + r->ID;
    return r;
  };
  // Two of the three patterns are faulty, and the error has to name the earlier one in list order.
  auto bad = NewEngine({rule("ok", "x"), rule("broken", "(unclosed"), rule("later", "[")});
  ASSERT_FALSE(bad.has_value());
  // Checks only the prefix, so the wording of the regex library's message is left open.
  EXPECT_EQ(bad.error().rfind("rule broken: ", 0), 0u) << bad.error();

  // A predicate decides instead of its pattern, which is never compiled.
  auto custom = rule("custom", "(not a pattern");
  custom->Custom = [](std::string_view t) { return t == "magic"; };
  auto engine = NewEngine({custom, rule("cmd-only", "^ver$", "cmd"), rule("plain", "danger")});
  ASSERT_TRUE(engine.has_value()) << engine.error();
  // A null pointer here shows that the unparsable description was never handed to the compiler.
  EXPECT_EQ(custom->compiled, nullptr);
  EXPECT_EQ((*engine)->EvaluateFor("magic", "bash").rule->ID, "custom");
  // The same text is judged under both shells to show that a rule bound to cmd is skipped for
  // bash.
  EXPECT_TRUE((*engine)->EvaluateFor("ver", "bash").allowed);
  EXPECT_EQ((*engine)->EvaluateFor("ver", "cmd").rule->ID, "cmd-only");
  EXPECT_EQ((*engine)->EvaluateFor("a danger b", "powershell").reason, "reason of plain");
  EXPECT_EQ((*engine)->Rules().front(), custom);  // the caller's records, not copies

  // The lazy engine finds the same fault when asked for the shell it hits.
  auto lazy = NewLazyEngine({rule("bash-bad", "(", "bash"), rule("fine", "x")});
  // Only the shell-less rule "fine" applies to PowerShell, so the broken bash pattern is not
  // compiled and not reported yet.
  EXPECT_EQ(lazy->Prepare("powershell"), "");
  EXPECT_EQ(lazy->Prepare("bash").rfind("rule bash-bad: ", 0), 0u);
  EXPECT_TRUE(lazy->EvaluateFor("(", "bash").allowed);  // a pattern that does not compile never matches
}

// The engine starts with nothing compiled, so the threads may meet at the first use of the same
// pattern. A warmed-up engine would not exercise that path.
TEST(Engine, LazyEngineJudgesFromManyThreads) {
  auto engine = NewLazyEngine(DefaultRules());
  const std::pair<std::string, ToolShell> cmds[] = {
      {"rm -rf /", "bash"},
      {"Remove-Item -Recurse C:\\", "powershell"},
      {"rd /s /q C:\\", "cmd"},
      {"pwsh -enc " + Encoded("Stop-Computer"), "bash"},
      {"ls -la", "bash"},
  };
  // One slot per thread and command, sized before the threads start. Each thread writes only its
  // own slots, so no lock is needed.
  std::vector<std::string> got(8 * std::size(cmds));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (size_t k = 0; k < std::size(cmds); ++k) {
        Verdict v = engine->EvaluateFor(cmds[k].first, cmds[k].second);
        // Thread 2 with command 3 writes slot 2 * 5 + 3 = 13. `t` is captured by value because the
        // loop goes on changing it while the thread runs.
        got[t * std::size(cmds) + k] = v.allowed ? "" : v.rule->ID;
      }
    });
  // All threads must be finished before the slots are read.
  for (auto& t : threads) t.join();
  const std::string want[] = {"rm-rf-root", "ps-remove-item-root", "cmd-rd-root", "ps-system-shutdown-restart", ""};
  // The remainder recovers the command from the slot: 13 % 5 = 3, the encoded shutdown.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i % std::size(cmds)]) << i;
}

}  // namespace
}  // namespace deck::bashguard
