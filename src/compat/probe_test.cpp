/*
 * Checks the probe from three sides: whole Probe calls whose runner is scripted, the text helpers
 * on literal strings, and execRunner against a real shell script. The Probe tests write config
 * files into a temporary home, install a runner with answer(), and compare findings, verdicts and
 * the recorded command line. That runner replaces execRunner, so no installed tool is needed. Both
 * chmod and the script's shebang make these POSIX tests.
 */
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "compat/fixture_test.h"

namespace deck::compat {
namespace {

// Adds a config writer, a scripted runner and a compact view of findings to the shared engine
// fixture.
class ProbeTest : public EngineFixture {
 protected:
  void writeConfig(const std::string& text) { write(config(), text); }
  // A runner that answers as the tool would, remembering what it was asked.
  void answer(std::string output, int code, std::optional<Error> err = std::nullopt) {
    // The answer is captured by value because the lambda outlives this call inside the engine,
    // while asked_ is reached through this.
    eng_.Runner = [this, output, code, err](const Context&, const std::string& program,
                                             const std::vector<std::string>& args,
                                             const std::vector<std::string>& env) {
      // at() throws when an element is absent, so a probe with fewer than two arguments or no
      // extra environment entry fails the test instead of reading past the end.
      asked_ = program + " " + args.at(0) + " " + args.at(1) + " | " + env.at(0);
      return RunOutcome{output, code, err};
    };
  }
  // Renders a finding as rule:applies, with :live added when the run confirmed it. The order is
  // kept, so the comparisons also pin that the generic finding comes last.
  std::vector<std::string> ids(const ProbeResult& r) {
    std::vector<std::string> out;
    for (const auto& f : r.Findings) out.push_back(f.RuleID + ":" + f.Applies + (f.ConfirmedLive ? ":live" : ""));
    return out;
  }

  // Holds the latest call only, since each run overwrites it.
  std::string asked_;
};

// Version 0.100.0 lies between the rule's LastKnownOK 0.39.0 and its Since 0.146.0, so the static
// answer for wire_api is "maybe". The cases show the run turning that into nothing, into a
// confirmed "yes", or leaving it alone beside a generic finding.
TEST_F(ProbeTest, LiveOutcomesMergeWithTheRules) {
  const std::string chat = "[model_providers.a]\nname = 'A'\nwire_api = 'chat'\n";
  struct Case {
    std::string name, config, output;
    int code;
    std::vector<std::string> want;
    bool ok, loadOk;
    std::string genericDetail;
  } cases[] = {
      {"clean exit withdraws load claims", chat, "feature list\n", 0, {}, true, true, ""},
      {"marker confirms", chat, "Error: failed to load\n  `wire_api = \"chat\"` is no longer supported\n", 1,
       {"codex.wire-api-chat:yes:live"}, false, false, ""},
      {"unexplained refusal", chat, "warming up\n  Error: something unexpected  \nmore\n", 1,
       {"codex.wire-api-chat:maybe", "codex.live-load-error:yes:live"}, false, false, "something unexpected"},
      {"no Error line: the bounded output", "", "WARNING: could not create PATH aliases here\r\nboom\r\n", 2,
       {"codex.live-load-error:yes:live"}, false, false, "boom"},
      {"unparseable explains it", "a = \n[x\n", "bad\n", 1, {"codex.config-unparseable:yes"}, false, false, ""},
  };
  for (const auto& c : cases) {
    writeConfig(c.config);
    answer(c.output, c.code);
    ProbeResult r = eng_.Probe(Context(), "codex", "/opt/bin/codex.cmd", "0.100.0");
    EXPECT_EQ(r.Method, "live") << c.name;
    EXPECT_EQ(r.Command, "codex features list") << c.name;
    EXPECT_EQ(r.ExitCode, c.code) << c.name;
    EXPECT_EQ(ids(r), c.want) << c.name;
    EXPECT_EQ(r.OK, c.ok) << c.name;
    EXPECT_EQ(r.LoadOK, c.loadOk) << c.name;
    EXPECT_EQ(r.RawOutput.find("PATH aliases"), std::string::npos) << c.name;
    // An empty genericDetail marks a case without a generic finding. This also keeps back() off
    // the empty list of the clean-exit case.
    if (!c.genericDetail.empty()) {
      EXPECT_EQ(r.Findings.back().DetailEn, c.genericDetail) << c.name;
      EXPECT_EQ(r.Findings.back().Evidence, c.genericDetail) << c.name;
    }
  }
  // The runner gets the full path with its suffix, although the reported Command is shortened to
  // codex.
  EXPECT_EQ(asked_, "/opt/bin/codex.cmd features list | CODEX_HOME=" + tmp_.path() + "/.codex");
}

// Covers the ways a probe ends without a live answer: no program, an unfinished run, a tool
// without a command, and a file that cannot be read.
TEST_F(ProbeTest, RulesOnlyAndFailuresNeverClaimALoad) {
  writeConfig("[model_providers.a]\nname = 'A'\nwire_api = 'chat'\n");
  // Not installed: the rules alone.
  ProbeResult none = eng_.Probe(Context(), "codex", "  ", "");
  EXPECT_EQ(none.Method, "rules");
  EXPECT_EQ(none.Command, "");
  EXPECT_EQ(ids(none), (std::vector<std::string>{"codex.wire-api-chat:maybe"}));
  EXPECT_FALSE(none.LoadOK);

  // A run that did not finish: the static result stands, and it does not pass.
  writeConfig("model = 'm'\n");
  // This config triggers no rule, so the failed verdicts below can only come from LiveError.
  answer("partial", -1, Error("配置检测超时 / config probe timed out"));
  ProbeResult late = eng_.Probe(Context(), "codex", "/bin/codex", "0.146.0");
  EXPECT_EQ(late.Method, "rules");
  // The runner's -1 is not copied into the result when the run reports an error.
  EXPECT_EQ(late.ExitCode, 0);
  EXPECT_EQ(late.LiveError, "配置检测超时 / config probe timed out");
  EXPECT_TRUE(late.Findings.empty());
  EXPECT_FALSE(late.OK);
  EXPECT_FALSE(late.LoadOK);

  // Gemini has no command: silently ignored keys fail OK but not LoadOK.
  ASSERT_TRUE(MkdirAll(tmp_.path() + "/.gemini").has_value());
  std::ofstream(tmp_.path() + "/.gemini/settings.json") << "{\"apiKey\": \"k\"}";
  ProbeResult gem = eng_.Probe(Context(), "gemini", "/bin/gemini", "0.53.1");
  EXPECT_EQ(gem.Method, "rules");
  EXPECT_EQ(gem.Command, "");
  EXPECT_FALSE(gem.OK);
  // The legacy-key rule is of the silently-ignored severity, which leaves LoadOK standing.
  EXPECT_TRUE(gem.LoadOK);

  // An unreadable file is reported, not taken as a clean load.
  const std::string settings = tmp_.path() + "/.gemini/settings.json";
  ::chmod(settings.c_str(), 0);
  // A privileged user can read a file of mode 0, so the checks run only where the read really
  // fails.
  if (!ReadFile(settings)) {
    ProbeResult unreadable = eng_.Probe(Context(), "gemini", "", "");
    EXPECT_NE(unreadable.LiveError.find("读取 " + settings + " 失败 / read: "), std::string::npos);
    EXPECT_TRUE(unreadable.Findings.empty());
    EXPECT_FALSE(unreadable.OK);
    EXPECT_FALSE(unreadable.LoadOK);
  }
}

TEST(CompatProbeText, BoundOutputLiveErrorLineAndDisplayCommand) {
  EXPECT_EQ(boundOutput(std::string(5000, 'x')), std::string(4096, 'x') + "\n…");
  // The cut never splits a character.
  std::string wide = std::string(4095, 'x') + "配配";
  // The first wide character takes bytes 4096 to 4098, past the 4096 limit, so the cut falls back
  // to 4095.
  EXPECT_EQ(boundOutput(wide), std::string(4095, 'x') + "\n…");
  EXPECT_EQ(boundOutput("  a\r\nWARNING: could not create PATH aliases\r\nb\n\n"), "a\nb");
  EXPECT_EQ(LiveErrorLine("x\n   Error:  bad thing \nError: second"), "bad thing");
  EXPECT_EQ(LiveErrorLine("no errors here"), "");
  struct Case {
    std::string path, want;
  } cases[] = {{"C:\\npm\\codex.cmd", "codex a b"},
               {"/usr/bin/codex", "codex a b"},
               {"/x/codex.exe", "codex a b"},
               {"codex.bunx", "codex a b"},
               {"/x/codex.cmd.exe", "codex a b"}};
  for (const auto& c : cases) EXPECT_EQ(displayCommand(c.path, {"a", "b"}), c.want) << c.path;
}

// Uses a real child process, since the merged streams, the exit code and the kill at the limit
// cannot be seen through a scripted runner.
TEST(CompatExecRunner, MergedOutputExitCodesAndTheTimeLimit) {
  testutil::TempDir tmp("compat-run");
  const std::string script = tmp.path() + "/fake-codex";
  // exec replaces the shell with sleep, so ending the process leaves no child behind that would
  // hold the output pipe open.
  std::ofstream(script) << "#!/bin/sh\necho \"home=$CODEX_HOME\"\necho oops >&2\n[ \"$1\" = hang ] && exec sleep 30\n"
                           "exit 3\n";
  ::chmod(script.c_str(), 0755);

  RunOutcome done = execRunner(Context(), script, {"features", "list"}, {"CODEX_HOME=/first", "CODEX_HOME=/x"});
  EXPECT_FALSE(done.err.has_value());
  EXPECT_EQ(done.exitCode, 3);
  EXPECT_EQ(done.output, "home=/x\noops\n");

  // The limit of 300 ms is far below the 30 s sleep, and what was printed before the kill must
  // still be returned.
  RunOutcome late = execRunner(Context().WithTimeout(std::chrono::milliseconds(300)), script, {"hang"}, {"CODEX_HOME="});
  ASSERT_TRUE(late.err.has_value());
  EXPECT_EQ(late.err->message(), "配置检测超时 / config probe timed out");
  EXPECT_EQ(late.exitCode, -1);
  EXPECT_EQ(late.output, "home=\noops\n");

  // A program that does not exist is reported through err, not as an exit code of the tool.
  RunOutcome missing = execRunner(Context(), tmp.path() + "/nothing", {}, {});
  EXPECT_TRUE(missing.err.has_value());
  EXPECT_EQ(missing.exitCode, -1);
}

}  // namespace
}  // namespace deck::compat
