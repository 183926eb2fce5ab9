/*
 * Drives the hook linter with small snapshots built in memory and compares the finding codes it
 * returns, order included. Handlers are written as JSON text, decoded into a hook set, placed in a
 * snapshot and checked against a fake machine, so results do not depend on the programs or files
 * of the host. Two tables cover command and HTTP handlers one at a time; the last test combines
 * several scopes and checks indexes, duplicates and policy findings. Where this program's own
 * handlers matter, Annotate has to run before Check, since it sets the marks on the snapshot in
 * place.
 */
#include "hookstudio/health.h"

#include <gtest/gtest.h>

#include "hookstudio/fake_env_test_util.h"
#include "hookstudio/load.h"

namespace deck::hookstudio {
namespace {

// Decodes a JSON object of event names to matcher groups into a set for one scope. The text has to
// decode as a whole, but single handlers may be wrong: a timeout of "30" or args given as an
// object still pass here, and the tables expect them back as findings.
HookSet SetOf(std::string scope, std::string_view hooks) {
  HookSet s;
  s.Scope = std::move(scope);
  // Built from s.Scope because the parameter was moved from on the line above. The scope "user"
  // gives "/f/user.json", the path the last test looks for in the JSON form of an issue.
  s.File = "/f/" + s.Scope + ".json";
  auto d = decodeHooks(hooks);
  EXPECT_TRUE(d) << hooks;
  // EXPECT_TRUE records a failure without leaving the function, so this guard keeps a failed
  // decode from being dereferenced. The set then comes back with its scope and file but no events.
  if (d) {
    s.Events = d->events;
    s.EventOrder = d->order;
  }
  return s;
}

// Keeps the order of the issues and any repeats, so comparing the result with a list tests the
// sequence of findings as well as their presence.
std::vector<std::string> Codes(const std::vector<Issue>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(i.Code);
  return out;
}

// One handler under one event and matcher, checked alone.
std::vector<std::string> CodesFor(std::string_view event, std::string_view matcher, std::string_view handler,
                                  const Env& env, std::string projectDir = "") {
  Snapshot snap;
  snap.ProjectDir = std::move(projectDir);
  // The group is left open here so that a matcher can still be added; its closing brace comes with
  // the text that wraps it in the event. For "Stop" and "*" the whole becomes
  // {"Stop":[{"hooks":[...],"matcher":"*"}]}.
  std::string group = "{\"hooks\":[" + std::string(handler) + "]";
  // An empty matcher leaves the key out entirely. The matcher is pasted in unescaped, so a quote
  // or backslash in a new case must already be escaped for JSON.
  if (!matcher.empty()) group += ",\"matcher\":\"" + std::string(matcher) + "\"";
  snap.Sets.push_back(SetOf("user", "{\"" + std::string(event) + "\":[" + group + "}]}"));
  // Changes the handlers in snap, so it must come before Check, which takes the snapshot as const.
  Annotate(snap, env);
  return Codes(Check(snap, env));
}

using Codes_ = std::vector<std::string>;

// Each row is one handler on one machine with the exact codes expected. Neighbouring rows pin both
// sides of a limit: a PreToolUse timeout of 3600 passes and 3600.5 is large; on SessionEnd 60
// passes, 61 gives timeout-sessionend, and 5000 gives timeout-large alone.
TEST(Health, HandlerFindings) {
  // The arguments are the platform, the programs found by name with their paths, the files that
  // exist, and environment variables. Here "ruby" and "frobnicate" are unknown, and /p/exists.sh
  // is the one script present.
  const auto linux = testing::FakeEnv("linux", {{"node", "/usr/bin/node"}, {"python3", "/usr/bin/python3"}, {"bash", "/usr/bin/bash"}},
                                      {"/p/exists.sh"});
  // npm resolves to a .CMD file, which the exec-shim row relies on. With no bash.exe present, the
  // shell commands run on this machine expect windows-no-gitbash.
  const auto winNoBash = testing::FakeEnv("windows", {{"npm", "C:\\node\\npm.CMD"}});
  // The bash.exe path lies beneath the ProgramFiles value, so the two must be changed together. No
  // row using this machine expects windows-no-gitbash.
  const auto winBash = testing::FakeEnv("windows", {}, {"C:\\Program Files\\Git\\bin\\bash.exe"},
                                        {{"ProgramFiles", "C:\\Program Files"}});
  struct Case {
    std::string name;
    std::string event, matcher, handler;
    // Points at one of the three machines above, which outlive the table because they are locals
    // of the same test.
    const Env* env;
    // The project directory; when empty, a relative program cannot be resolved and is not
    // reported. "bin/tool" yields nothing without a project, but exec-not-found with "/p".
    std::string project;
    Codes_ want;
  } cases[] = {
      {"blank command only", "Stop", "", R"~({"type":"command","command":"   ","shell":"zsh"})~", &linux, "", {"command-empty"}},
      {"exec node with braced arg", "Stop", "", R"~({"type":"command","command":"node","args":["${CLAUDE_PROJECT_DIR}/x.js"]})~", &linux, "", {}},
      {"exec bare placeholder", "Stop", "", R"~({"type":"command","command":"$CLAUDE_PROJECT_DIR/bin/tool","args":[]})~", &linux, "/p", {"exec-bare-placeholder"}},
      {"exec blank in name", "Stop", "", R"~({"type":"command","command":"npx prettier","args":[]})~", &linux, "", {"exec-bare-space"}},
      {"exec tilde", "Stop", "", R"~({"type":"command","command":"~/bin/tool","args":[]})~", &linux, "", {"exec-tilde"}},
      {"exec relative without project", "Stop", "", R"~({"type":"command","command":"bin/tool","args":[]})~", &linux, "", {}},
      {"exec relative missing", "Stop", "", R"~({"type":"command","command":"bin/tool","args":[],"shell":"bash"})~", &linux, "/p", {"shell-ignored", "exec-not-found"}},
      {"exec shim on windows", "Stop", "", R"~({"type":"command","command":"npm","args":["test"]})~", &winNoBash, "", {"exec-shim"}},
      {"powershell by default on windows", "Stop", "", R"~({"type":"command","command":"$CLAUDE_PROJECT_DIR/x.ps1"})~", &winNoBash, "", {"ps-bare-placeholder", "windows-no-gitbash"}},
      {"unknown word under powershell", "Stop", "", R"~({"type":"command","command":"frobnicate now"})~", &winNoBash, "", {"windows-no-gitbash"}},
      {"unquoted placeholder", "Stop", "", R"~({"type":"command","command":"${CLAUDE_PROJECT_DIR}/hooks/a.sh"})~", &linux, "", {"placeholder-unquoted"}},
      {"quoted placeholder", "Stop", "", R"~({"type":"command","command":"\"${CLAUDE_PROJECT_DIR}/hooks/a.sh\""})~", &linux, "", {}},
      {"script missing, interpreter missing first", "Stop", "", R"~({"type":"command","command":"python3 scripts/check.py"})~", &linux, "/p", {"script-missing"}},
      {"interpreter and script missing", "Stop", "", R"~({"type":"command","command":"ruby scripts/check.rb"})~", &linux, "/p", {"interpreter-missing", "script-missing"}},
      {"script there", "Stop", "", R"~({"type":"command","command":"bash /p/exists.sh"})~", &linux, "", {}},
      {"shell words and assignments", "Stop", "", R"~({"type":"command","command":"FOO=1 run"})~", &linux, "", {}},
      {"not on path", "Stop", "", R"~({"type":"command","command":"frobnicate now"})~", &linux, "", {"command-not-found"}},
      {"ps1 without powershell", "Stop", "", R"~({"type":"command","command":"/p/x.ps1"})~", &linux, "", {"script-missing", "ps1-no-powershell"}},
      {"drive path on windows", "Stop", "", R"~({"type":"command","command":"/c/tools/a.sh"})~", &winBash, "", {"script-missing"}},
      {"no drive letter on windows", "Stop", "", R"~({"type":"command","command":"/usr/local/x.sh"})~", &winBash, "", {}},
      {"sh under powershell", "Stop", "", R"~({"type":"command","command":"\"C:\\a.sh\"","shell":"powershell"})~", &winBash, "", {"script-missing", "sh-in-powershell"}},
      {"ps1 under git bash", "Stop", "", R"~({"type":"command","command":"\"C:\\Program Files\\Git\\bin\\bash.exe\" x.ps1"})~", &winBash, "", {"ps1-needs-powershell"}},
      {"type case", "Stop", "", R"~({"type":"Command","command":"x","if":"Bash(*)"})~", &linux, "", {"type-unknown"}},
      {"type unsupported", "SessionStart", "", R"~({"type":"prompt","prompt":"p"})~", &linux, "", {"type-unsupported"}},
      {"if on a non-tool event", "Stop", "", R"~({"type":"command","command":"echo","if":"Bash(*)"})~", &linux, "", {"if-never-runs"}},
      {"timeout zero", "PreToolUse", "", R"~({"type":"command","command":"echo","timeout":0})~", &linux, "", {"timeout-invalid"}},
      {"timeout 3600 fine", "PreToolUse", "", R"~({"type":"command","command":"echo","timeout":3600})~", &linux, "", {}},
      {"timeout large", "PreToolUse", "", R"~({"type":"command","command":"echo","timeout":3600.5})~", &linux, "", {"timeout-large"}},
      {"sessionend 61", "SessionEnd", "", R"~({"type":"command","command":"echo","timeout":61})~", &linux, "", {"timeout-sessionend"}},
      {"sessionend 60", "SessionEnd", "", R"~({"type":"command","command":"echo","timeout":60})~", &linux, "", {}},
      {"sessionend 5000", "SessionEnd", "", R"~({"type":"command","command":"echo","timeout":5000})~", &linux, "", {"timeout-large"}},
      {"sessionend no timeout", "SessionEnd", "", R"~({"type":"command","command":"echo"})~", &linux, "", {"sessionend-default-budget"}},
      {"sessionend prompt no timeout", "SessionEnd", "", R"~({"type":"prompt","prompt":"p"})~", &linux, "", {"type-unsupported"}},
      {"once, async, continueOnBlock", "PreToolUse", "", R"~({"type":"http","url":"http://localhost/x","once":true,"async":true,"continueOnBlock":true})~", &linux, "", {"once-ignored", "async-non-command", "continueonblock-non-prompt"}},
      {"mcp missing on setup", "Setup", "", R"~({"type":"mcp_tool","server":" ","tool":"t"})~", &linux, "", {"mcp-missing", "mcp-setup-skipped"}},
      {"prompt missing", "PreToolUse", "", R"~({"type":"agent","prompt":"  "})~", &linux, "", {"prompt-missing"}},
      {"type error", "Stop", "", R"~({"type":"command","command":"echo","timeout":"30"})~", &linux, "", {"field-type-invalid"}},
      {"malformed handler", "Stop", "", R"~({"type":"command","args":{}})~", &linux, "", {"handler-malformed"}},
      {"matcher ignored", "Stop", "Bash", R"~({"type":"command","command":"echo"})~", &linux, "", {"matcher-ignored"}},
      {"matcher invalid", "PreToolUse", "Bash(", R"~({"type":"command","command":"echo"})~", &linux, "", {"matcher-invalid-regex"}},
      {"matcher js only", "PreToolUse", "(?!Bash).*", R"~({"type":"command","command":"echo"})~", &linux, "", {"matcher-js-only"}},
      {"mcp exact", "PreToolUse", "mcp__github", R"~({"type":"command","command":"echo"})~", &linux, "", {"mcp-matcher-exact"}},
      {"mcp full name", "PreToolUse", "mcp__github__create_issue", R"~({"type":"command","command":"echo"})~", &linux, "", {}},
      {"bash only on windows", "PreToolUse", "Bash", R"~({"type":"command","command":"echo"})~", &winBash, "", {"windows-powershell-tool"}},
      {"bash only elsewhere", "PreToolUse", "Bash", R"~({"type":"command","command":"echo"})~", &linux, "", {}},
      {"star with blanks is checked", "Stop", " * ", R"~({"type":"command","command":"echo"})~", &linux, "", {"matcher-ignored"}},
      {"star alone is not", "Stop", "*", R"~({"type":"command","command":"echo"})~", &linux, "", {}},
      {"unknown event still checks if", "pretooluse", "x(", R"~({"type":"command","command":"echo","if":"Bash(*)"})~", &linux, "", {"unknown-event", "if-never-runs"}},
  };
  for (const auto& c : cases) {
    // The name is printed on a mismatch, and the loop goes on, so one run shows every failing row.
    EXPECT_EQ(CodesFor(c.event, c.matcher, c.handler, *c.env, c.project), c.want) << c.name;
  }
}

TEST(Health, HTTPFindings) {
  const auto env = testing::FakeEnv("linux", {});
  struct Case {
    std::string name;
    std::string handler;
    std::vector<std::string> allow;  // empty and hasAllow false: no list
    bool hasAllow;
    std::vector<std::string> envAllow;
    bool hasEnvAllow;
    Codes_ want;
    // Expected host or variable names of the last issue; empty means they are not compared. Hosts
    // come without the port and in the letter case written. In "TRACE_ID, TOKEN" the first name
    // appears once although two headers use it, and the order is neither alphabetical nor that of
    // the header text.
    std::string param;
  } cases[] = {
      {"bad scheme", R"~({"type":"http","url":"ftp://x"})~", {}, false, {}, false, {"http-url-invalid"}, ""},
      {"no host", R"~({"type":"http","url":"http://"})~", {}, false, {}, false, {"http-url-invalid"}, ""},
      {"remote without list", R"~({"type":"http","url":"https://hooks.example.com:8443/x"})~", {}, false, {}, false,
       {"http-remote-no-allowlist"}, "hooks.example.com"},
      {"LOCALHOST is remote", R"~({"type":"http","url":"http://LOCALHOST/x"})~", {}, false, {}, false, {"http-remote-no-allowlist"}, "LOCALHOST"},
      {"127.0.0.2 is local", R"~({"type":"http","url":"http://127.0.0.2/x"})~", {}, false, {}, false, {}, ""},
      {"[::1] is local", R"~({"type":"http","url":"http://[::1]:9/x"})~", {}, false, {}, false, {}, ""},
      {"a.localhost is local", R"~({"type":"http","url":"http://a.localhost/x"})~", {}, false, {}, false, {}, ""},
      {"allowed", R"~({"type":"http","url":"HTTPS://Hooks.Example.com/a/b"})~", {"https://hooks.example.com/*"}, true, {}, false, {}, ""},
      {"not allowed", R"~({"type":"http","url":"https://hooks.example.com"})~", {"https://hooks.example.com/*"}, true, {}, false, {"http-not-allowed"}, ""},
      {"empty list blocks local too", R"~({"type":"http","url":"http://localhost/x"})~", {}, true, {}, false, {"http-not-allowed"}, ""},
      {"header var not allowed", R"~({"type":"http","url":"http://localhost/x","headers":{"X-Trace":"id $TRACE_ID"}})~", {}, false, {}, false,
       {"http-env-not-allowed"}, "TRACE_ID"},
      {"header var blocked by policy", R"~({"type":"http","url":"http://localhost/x","headers":{"B":"${TOKEN} $TRACE_ID","A":"$TRACE_ID"},"allowedEnvVars":["TRACE_ID","TOKEN"]})~",
       {}, false, {"OTHER"}, true, {"http-env-policy-blocked"}, "TRACE_ID, TOKEN"},
  };
  for (const auto& c : cases) {
    Snapshot snap;
    snap.Policy.HasHTTPAllowlist = c.hasAllow;
    snap.Policy.AllowedHTTPHookURLs = c.allow;
    snap.Policy.HasHTTPEnvAllowlist = c.hasEnvAllow;
    snap.Policy.HTTPHookAllowedEnvVars = c.envAllow;
    snap.Sets.push_back(SetOf("user", "{\"PreToolUse\":[{\"hooks\":[" + c.handler + "]}]}"));
    auto issues = Check(snap, env);
    EXPECT_EQ(Codes(issues), c.want) << c.name;
    // The comparison above does not stop the test, so back() needs the check for an empty list.
    // Rows with a param expect a single finding, which makes the last issue the right one.
    if (!c.param.empty() && !issues.empty()) {
      const auto& p = issues.back().Params;
      // Takes the host if there is one, otherwise the variable names. An issue with neither gives
      // an empty string, which then fails against the non-empty param.
      const std::string got = p.contains("host") ? p.at("host") : p.contains("vars") ? p.at("vars") : "";
      EXPECT_EQ(got, c.param) << c.name;
    }
  }
}

TEST(Health, URLPatterns) {
  EXPECT_TRUE(urlAllowed("https://a.com/x/y", {"https://a.com/*"}));
  EXPECT_TRUE(urlAllowed("https://a.com/", {"https://a.com/*"}));
  EXPECT_FALSE(urlAllowed("https://a.com", {"https://a.com/*"}));
  EXPECT_FALSE(urlAllowed("https://aXcom/", {"https://a.com/*"}));  // the dot is literal
  EXPECT_FALSE(urlAllowed("x", {}));
}

// A difference in letter case or one extra letter still finds the event, while a word close to
// none gives an empty string.
TEST(Health, EventSuggestions) {
  EXPECT_EQ(closestEvent("pretooluse"), "PreToolUse");
  EXPECT_EQ(closestEvent("PreToolUsee"), "PreToolUse");
  EXPECT_EQ(closestEvent("Completely"), "");
  // Distance counts characters, not UTF-8 bytes: dropping the second character costs 1, although
  // it takes three bytes.
  EXPECT_EQ(levenshtein("事件", "事"), 1);
  // Two replacements, k to s and e to i, plus the added g make 3.
  EXPECT_EQ(levenshtein("kitten", "sitting"), 3);
}

TEST(Health, SnapshotWideFindingsAndIndexes) {
  const auto env = testing::FakeEnv("linux", {});
  const std::string h = R"~({"type":"command","command":"echo hi"})~";
  Snapshot snap;
  // Both policy switches are on, yet the per-handler findings are still expected below: they add
  // issues of their own and do not cut the check short.
  snap.Policy.DisableAllHooks = true;
  snap.Policy.DisabledBy = "user";
  snap.Policy.AllowManagedHooksOnly = true;
  // Four groups for the same matcher: the shared handler, an unknown program followed by the
  // shared handler again, a group without a hooks key, and one with an empty list. The last two
  // must give different codes, group-malformed and group-empty.
  snap.Sets.push_back(SetOf("user", "{\"PreToolUse\":[{\"matcher\":\"Bash\",\"hooks\":[" + h + "]},{\"matcher\":\"Bash\",\"hooks\":[{\"type\":\"command\",\"command\":\"other\"}," + h +
                                        "]},{\"matcher\":\"Bash\"},{\"matcher\":\"Bash\",\"hooks\":[]}]}"));
  // The blanks around the matcher must not hide the duplicate: " Bash " counts as the same matcher
  // as "Bash" in the user set.
  snap.Sets.push_back(SetOf("project", "{\"PreToolUse\":[{\"matcher\":\" Bash \",\"hooks\":[" + h + "]}]}"));
  // The same handler in plugin scope, for which the expected list holds no finding.
  snap.Sets.push_back(SetOf("plugin", "{\"PreToolUse\":[{\"matcher\":\"Bash\",\"hooks\":[" + h + "]}]}"));
  auto issues = Check(snap, env);
  std::vector<std::string> got;
  // Flattens each issue to code@scope:group/handler, with the first and other parameters when
  // present. An index of -1 means the finding belongs to something wider: 2/-1 is a whole group,
  // -1/-1 a whole scope.
  for (const auto& i : issues)
    got.push_back(i.Code + "@" + i.Scope + ":" + std::to_string(i.MatcherIndex) + "/" + std::to_string(i.HandlerIndex) +
                  (i.Params.contains("first") ? " first=" + i.Params.at("first") : "") +
                  (i.Params.contains("other") ? " other=" + i.Params.at("other") : ""));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "disable-all-hooks@user:-1/-1", "allow-managed-only@managed:-1/-1",
                     "command-not-found@user:1/0", "duplicate-handler@user:1/1 first=0",
                     "group-malformed@user:2/-1", "group-empty@user:3/-1",
                     "duplicate-cross-scope@project:0/0 other=user"}));
  // Index 2 is the command-not-found issue, the first one tied to a handler after the two policy
  // findings, so it carries both a file and an event.
  EXPECT_EQ(ToJson(issues[2])["file"], "/f/user.json");
  EXPECT_EQ(ToJson(issues[2])["event"], "PreToolUse");

  // Marked handlers: this program's own, and a moved copy.
  const std::string exe = "/opt/kavra/kavra-deck";
  // Not const, because the path of the running program is set on it afterwards. That same path is
  // also listed as an existing file, so the first handler below resolves.
  auto mine = testing::FakeEnv("linux", {}, {exe});
  mine.ExePath = exe;
  Snapshot own;
  // The two handlers differ only in the program path: the first equals ExePath, the second names a
  // file that does not exist on this machine.
  own.Sets.push_back(SetOf("user", R"~({"Stop":[{"hooks":[{"type":"command","command":"/opt/kavra/kavra-deck","args":["--hook"],"async":true,"timeout":5},
      {"type":"command","command":"/gone/kavra-deck","args":["--hook"],"async":true,"timeout":5}]}]})~"));
  Annotate(own, mine);
  const auto& handlers = *own.Sets[0].Events["Stop"][0].Handlers;
  EXPECT_EQ(handlers[0].ManagedBy, "deck");
  // The second handler is marked although its path is not ExePath, so recognition cannot rest on
  // the full path alone.
  EXPECT_EQ(handlers[1].ManagedKind, "bridge");
  // The working copy gives one finding. The moved one gives two, managed-stale for the mark and
  // exec-not-found from the ordinary program check, which marked handlers still go through.
  EXPECT_EQ(Codes(Check(own, mine)), (Codes_{"managed-by-deck", "managed-stale", "exec-not-found"}));
}

}  // namespace
}  // namespace deck::hookstudio
