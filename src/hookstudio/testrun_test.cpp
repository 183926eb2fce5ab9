#include "hookstudio/testrun.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/testutil.h"
#include "hookstudio/sample.h"
#include "hookstudio/studio.h"

namespace deck::hookstudio {
namespace {

namespace http = platform::http;

void Write(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Handler Cmd(std::string command, std::optional<double> timeout = std::nullopt) {
  Handler h;
  h.Type = "command";
  h.Command = std::move(command);
  h.Timeout = timeout;
  return h;
}

std::vector<std::string> Codes(const TestResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.Explain) out.push_back(e.Code);
  return out;
}

// Records the one request it is sent and answers with a canned response.
struct FakeTransport : http::Transport {
  std::mutex mu;
  std::vector<http::ClientRequest> seen;
  int status = 200;
  std::string reason = "OK";
  std::string body;
  std::optional<Error> err;
  Result<std::unique_ptr<http::ClientResponse>> RoundTrip(const http::ClientRequest& req) override {
    std::lock_guard lock(mu);
    seen.push_back(req);
    if (err) return Fail(*err);
    auto resp = std::make_unique<http::ClientResponse>(http::NewStringBody(body));
    resp->status = status;
    resp->reason = reason;
    return resp;
  }
};

class TestRunTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp;
  Studio st;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  void SetUp() override {
    st.Env = MachineEnv(tmp.path() + "/bin/kavra-deck", tmp.path() + "/home");
    std::filesystem::create_directories(tmp.path() + "/home");
    std::filesystem::create_directories(tmp.path() + "/proj");
    st.UserSettingsPath = tmp.path() + "/home/.claude/settings.json";
    st.ManagedSettingsPath = tmp.path() + "/managed.json";
    st.PluginsRoot = tmp.path() + "/plugins";
    st.HTTPClient = [this](std::chrono::milliseconds) { return http::Client(transport); };
  }
  TestResult Run(Handler h, std::string event = "PreToolUse", std::string payload = "", bool confirmed = true) {
    TestRequest req;
    req.Event = std::move(event);
    req.Handler = std::move(h);
    req.Matcher = "Bash";
    req.Payload = std::move(payload);
    req.ProjectDir = tmp.path() + "/proj";
    req.Confirmed = confirmed;
    return st.Test(Context(), req);
  }
};

TEST_F(TestRunTest, SampleOnlyRunsNothing) {
  const std::string marker = tmp.path() + "/ran";
  TestRequest req;
  req.Event = "PreToolUse";
  req.Handler = Cmd("touch " + marker);
  req.Matcher = "Bash";
  req.ProjectDir = tmp.path() + "/proj";
  req.SampleOnly = true;
  const auto r = st.Test(Context(), req);
  EXPECT_TRUE(r.Success);
  EXPECT_FALSE(r.Ran);
  EXPECT_FALSE(r.Runnable);
  EXPECT_EQ(r.Kind, "command");
  EXPECT_EQ(r.Payload, SamplePayload("PreToolUse", "Bash", tmp.path() + "/proj", tmp.path() + "/home"));
  EXPECT_TRUE(r.Explain.empty());
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(ToJson(r)["explain"], Json::array());
}

TEST_F(TestRunTest, ConfirmationRequired) {
  const std::string marker = tmp.path() + "/ran";
  const auto r = Run(Cmd("touch " + marker), "PreToolUse", "", false);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Code, "confirm-required");
  EXPECT_EQ(r.Message, "试运行会在本机真的执行这条 hook,请先确认");
  EXPECT_TRUE(r.Runnable);
  EXPECT_EQ(r.Kind, "command");
  EXPECT_FALSE(r.Payload.empty());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(TestRunTest, ModelAndMcpHandlersAreExplainedNotRun) {
  for (auto [type, code] : {std::pair{"prompt", "not-runnable-llm"}, {"agent", "not-runnable-llm"},
                            {"mcp_tool", "not-runnable-mcp"}}) {
    Handler h;
    h.Type = type;
    const auto r = Run(h, "PreToolUse", "", false);
    EXPECT_TRUE(r.Success) << type;
    EXPECT_FALSE(r.Runnable);
    EXPECT_FALSE(r.Ran);
    EXPECT_EQ(Codes(r), std::vector<std::string>{code});
  }
  Handler odd;
  odd.Type = "webhook";
  EXPECT_EQ(Run(odd).Code, "invalid-type");
}

TEST_F(TestRunTest, Payloads) {
  auto arr = Run(Cmd("true"), "PreToolUse", "  [1,2] ");
  EXPECT_EQ(arr.Code, "invalid-payload");
  EXPECT_EQ(arr.Payload, "[1,2]");
  EXPECT_EQ(arr.Params.at("error"), "value is not a JSON object");
  EXPECT_EQ(Run(Cmd("true"), "PreToolUse", "null").Code, "invalid-payload");
  // Blanks mean the sample; the hook reads exactly what is reported.
  auto blank = Run(Cmd("cat"), "PreToolUse", " \n ");
  EXPECT_EQ(blank.Stdout, blank.Payload);
  EXPECT_EQ(blank.Payload, SamplePayload("PreToolUse", "Bash", tmp.path() + "/proj", tmp.path() + "/home"));
  auto own = Run(Cmd("cat"), "PreToolUse", " {\"a\":1} ");
  EXPECT_EQ(own.Stdout, "{\"a\":1}");
}

TEST_F(TestRunTest, TimeOuts) {
  EXPECT_EQ(Run(Cmd("true", 0)).TimeoutSec, 60);
  EXPECT_EQ(Run(Cmd("true", 300)).TimeoutSec, 60);
  EXPECT_EQ(Run(Cmd("true", 7)).TimeoutSec, 7);
  EXPECT_EQ(Run(Cmd("true"), "SessionEnd").TimeoutSec, 1.5);
  EXPECT_EQ(Run(Cmd("true"), "UserPromptSubmit").TimeoutSec, 30);
}

TEST_F(TestRunTest, DenyDecisionFromBash) {
  const auto r = Run(Cmd(
      R"(read -r -d '' input; [[ "$input" == *tool_name* ]] && printf '%s' )"
      R"('{"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"no"}}')"));
  ASSERT_TRUE(r.Success) << r.Message;
  EXPECT_TRUE(r.Ran);
  EXPECT_EQ(r.Runner, "bash");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Outcome, "deny");
  EXPECT_EQ(Codes(r), std::vector<std::string>{"permission-deny"});
  EXPECT_EQ(r.WorkDir, tmp.path() + "/proj");
}

TEST_F(TestRunTest, ExitCodeAndStderr) {
  const auto r = Run(Cmd("echo blocked >&2; exit 2"));
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Stderr, "blocked\n");
  EXPECT_EQ(r.Outcome, "block");
}

TEST_F(TestRunTest, TimeOutKillsTheWholeGroup) {
  const std::string pidFile = tmp.path() + "/pgid";
  const auto r = Run(Cmd("echo $$ > " + pidFile + "; sleep 100 & sleep 100; wait", 1));
  EXPECT_TRUE(r.Success);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Outcome, "error");
  EXPECT_EQ(Codes(r), (std::vector<std::string>{"timeout", "timeout-pretool"}));
  const int pgid = std::stoi(Read(pidFile));
  ASSERT_GT(pgid, 1);
  // Killed processes may linger as zombies for a moment before being reaped.
  bool gone = false;
  for (int i = 0; i < 600 && !gone; ++i) {
    gone = ::kill(-pgid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone);
}

TEST_F(TestRunTest, CallerCancellationEndsTheRun) {
  std::stop_source stop;
  stop.request_stop();
  TestRequest req;
  req.Event = "Stop";
  req.Handler = Cmd("sleep 30");
  req.Confirmed = true;
  auto r = st.Test(Context(stop.get_token()), req);
  EXPECT_TRUE(r.Ran);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_LT(r.DurationMs, 20000);
  // A caller's deadline already passed still bounds the run.
  r = st.Test(Context().WithTimeout(std::chrono::milliseconds(0)), req);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, -1);
}

TEST_F(TestRunTest, OutputIsCapped) {
  const auto r = Run(Cmd("head -c 100000 /dev/zero | tr '\\0' x; head -c 70000 /dev/zero | tr '\\0' y >&2"));
  EXPECT_EQ(r.Stdout.size(), kTestOutputCap);
  EXPECT_TRUE(r.StdoutTruncated);
  EXPECT_EQ(r.Stderr.size(), kTestOutputCap);
  EXPECT_TRUE(r.StderrTruncated);
  EXPECT_EQ(r.ExitCode, 0);
  auto j = ToJson(r);
  EXPECT_EQ(j["stdoutTruncated"], true);
  // 65,535 bytes of x and then a three-byte character: the cut drops the whole character.
  const auto zh = Run(Cmd("head -c 65535 /dev/zero | tr '\\0' x; printf '\\344\\270\\255\\344\\270\\255'"));
  EXPECT_TRUE(zh.StdoutTruncated);
  EXPECT_EQ(zh.Stdout.size(), 65535u);
  EXPECT_EQ(zh.Stdout.find_first_not_of('x'), std::string::npos);
}

TEST_F(TestRunTest, HeldPipesDoNotHoldTheRun) {
  const std::string pidFile = tmp.path() + "/bg";
  const auto r = Run(Cmd("sleep 50 & echo $! > " + pidFile + "; echo done"));
  EXPECT_EQ(r.Stdout, "done\n");
  EXPECT_FALSE(r.TimedOut);
  EXPECT_LT(r.DurationMs, 40000);
  ::kill(std::stoi(Read(pidFile)), SIGKILL);
}

TEST_F(TestRunTest, PlaceholderEnvironmentAndEnvFile) {
  const auto r = Run(Cmd("echo \"$CLAUDE_PROJECT_DIR\"; echo \"export A=1\" >> \"$CLAUDE_ENV_FILE\"; "
                         "echo \"$CLAUDE_ENV_FILE\" >&2"),
                     "SessionStart");
  ASSERT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(r.Stdout, tmp.path() + "/proj\n");
  EXPECT_EQ(r.EnvFile, "export A=1\n");
  ASSERT_FALSE(r.Explain.empty());
  EXPECT_EQ(r.Explain.back().Code, "env-file");
  const std::string envPath = r.Stderr.substr(0, r.Stderr.size() - 1);
  EXPECT_NE(envPath.find("hookstudio-env-"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(envPath));
  // Events without an environment file get none.
  EXPECT_EQ(Run(Cmd("printf %s \"${CLAUDE_ENV_FILE-unset}\"")).Stdout, "unset");
}

TEST_F(TestRunTest, NoProjectRunsInHome) {
  TestRequest req;
  req.Event = "Stop";
  req.Handler = Cmd("pwd; printf %s \"$CLAUDE_PROJECT_DIR\"");
  req.Confirmed = true;
  const auto r = st.Test(Context(), req);
  EXPECT_EQ(r.WorkDir, tmp.path() + "/home");
  EXPECT_EQ(r.Stdout, tmp.path() + "/home\n" + tmp.path() + "/home");
}

TEST_F(TestRunTest, ShellChoice) {
  Handler sh = Cmd("echo $0");
  sh.Shell = "zsh-like";
  auto r = Run(sh);
  EXPECT_EQ(r.Runner, "zsh-like");
  EXPECT_EQ(r.Stdout, "/bin/sh\n");
  // No bash on PATH: the POSIX shell.
  st.Env.LookPath = [](std::string_view) -> Result<std::string> { return Fail("not found"); };
  r = Run(Cmd("echo $0"));
  EXPECT_EQ(r.Runner, "sh");
  EXPECT_EQ(r.Stdout, "/bin/sh\n");
  Handler ps = Cmd("Write-Output 1");
  ps.Shell = "powershell";
  EXPECT_EQ(Run(ps).Code, "no-powershell");
  st.Env.GOOS = "windows";
  Handler b = Cmd("echo");
  b.Shell = "bash";
  EXPECT_EQ(Run(b).Code, "no-git-bash");
}

TEST_F(TestRunTest, ExecForm) {
  Handler h = Cmd("printf");
  h.Args = std::vector<std::string>{"%s|%s", "${CLAUDE_PROJECT_DIR}", "two words"};
  auto r = Run(h);
  EXPECT_EQ(r.Runner, "exec");
  EXPECT_EQ(r.Stdout, tmp.path() + "/proj|two words");
  EXPECT_NE(r.Display.find("\"two words\""), std::string::npos);

  Handler empty = Cmd("true");
  empty.Args = std::vector<std::string>{};
  EXPECT_EQ(Run(empty).Runner, "exec");

  Handler missing = Cmd("no-such-program-here");
  missing.Args = std::vector<std::string>{};
  r = Run(missing);
  EXPECT_EQ(r.Code, "exec-not-found");
  EXPECT_EQ(r.Params.at("command"), "no-such-program-here");

  Write(tmp.path() + "/proj/hooks/check.sh", "#!/bin/sh\necho relative\n");
  std::filesystem::permissions(tmp.path() + "/proj/hooks/check.sh", std::filesystem::perms::owner_all);
  Handler rel = Cmd("hooks/check.sh");
  rel.Args = std::vector<std::string>{};
  r = Run(rel);
  EXPECT_EQ(r.Stdout, "relative\n");
  Handler relMissing = Cmd("hooks/none.sh");
  relMissing.Args = std::vector<std::string>{};
  EXPECT_EQ(Run(relMissing).Params.at("command"), tmp.path() + "/proj/hooks/none.sh");

  Write(tmp.path() + "/proj/run.cmd", "");
  Handler shim = Cmd(tmp.path() + "/proj/run.cmd");
  shim.Args = std::vector<std::string>{};
  EXPECT_EQ(Run(shim).Code, "start-failed");  // not executable here
  st.Env.GOOS = "windows";
  EXPECT_EQ(Run(shim).Code, "exec-shim");
}

TEST_F(TestRunTest, SavedHandlerAndPluginData) {
  Write(st.UserSettingsPath,
        R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo user"}]}]}})");
  TestRequest req;
  req.Scope = "user";
  req.Event = "Stop";
  req.Confirmed = true;
  auto r = st.Test(Context(), req);
  EXPECT_EQ(r.Stdout, "user\n");
  req.HandlerIndex = 1;
  EXPECT_EQ(st.Test(Context(), req).Code, "not-found");
  req.HandlerIndex = 0;
  req.Scope = "project";
  EXPECT_EQ(st.Test(Context(), req).Code, "not-found");

  Snapshot snap;
  HookSet set;
  set.Scope = "plugin";
  set.PluginID = "fmt@market";
  set.File = "/p/hooks/hooks.json";
  set.PluginRoot = "/p";
  MatcherGroup g;
  g.Handlers = std::vector<Handler>{Cmd("x")};
  set.Events["Stop"] = {g};
  snap.Sets = {set};
  EXPECT_TRUE(findHandler(snap, "plugin", "fmt@market", "", "Stop", 0, 0));
  EXPECT_TRUE(findHandler(snap, "plugin", "fmt@market", "/p/hooks/../hooks/hooks.json", "Stop", 0, 0));
  EXPECT_FALSE(findHandler(snap, "plugin", "fmt@market", "/q/hooks.json", "Stop", 0, 0));
  EXPECT_FALSE(findHandler(snap, "plugin", "other", "", "Stop", 0, 0));
  EXPECT_FALSE(findHandler(snap, "plugin", "fmt@market", "", "Stop", 1, 0));

  TestResult base;
  base.TimeoutSec = 30;
  const auto p = st.runCommand(Context(), Cmd("printf '%s|%s' \"$CLAUDE_PLUGIN_ROOT\" \"$CLAUDE_PLUGIN_DATA\""), "Stop",
                               "{}", "", "/p", "fmt@market", base);
  EXPECT_EQ(p.Stdout, "/p|" + tmp.path() + "/plugins/data/fmt-market");
}

TEST_F(TestRunTest, HTTPHeadersAndAllowlists) {
  auto restore = SetEnvLookupForTest(EnvFromMap({{"TOKEN", "t0k"}, {"SECRET", "s3"}}));
  st.Env.Getenv = [](std::string_view n) { return Getenv(n).value_or(""); };
  Handler h;
  h.Type = "http";
  h.URL = " http://127.0.0.1:9/hook ";
  h.Headers = {{"authorization", "Bearer ${TOKEN}"}, {"x-leak", "a$SECRET-b"}};
  h.AllowedEnvVars = {"TOKEN"};
  transport->body = "{\"decision\":\"block\",\"reason\":\"r\"}";
  auto r = Run(h, "Stop", "{\"x\":1}");
  ASSERT_TRUE(r.Success) << r.Message;
  ASSERT_EQ(transport->seen.size(), 1u);
  const auto& req = transport->seen[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "http://127.0.0.1:9/hook");
  EXPECT_EQ(req.body, "{\"x\":1}");
  EXPECT_EQ(req.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(req.header.Get("Authorization"), "Bearer t0k");
  EXPECT_EQ(req.header.Get("X-Leak"), "a-b");
  EXPECT_EQ(r.Runner, "http");
  EXPECT_EQ(r.Display, "POST  http://127.0.0.1:9/hook ");
  EXPECT_EQ(r.HTTPStatus, 200);
  EXPECT_EQ(r.Outcome, "block");

  // The policy's variable list narrows the handler's own.
  Write(st.UserSettingsPath, R"({"httpHookAllowedEnvVars":["OTHER"]})");
  r = Run(h, "Stop");
  EXPECT_EQ(transport->seen.back().header.Get("Authorization"), "Bearer ");

  // Only the two HTTP lists of the policy apply to a test run.
  Write(st.UserSettingsPath, R"({"disableAllHooks":true,"allowManagedHooksOnly":true})");
  EXPECT_TRUE(Run(h, "Stop").Ran);
  EXPECT_EQ(transport->seen.back().header.Get("Authorization"), "Bearer t0k");

  Write(st.UserSettingsPath, R"({"allowedHttpHookUrls":["https://hooks.example/*"]})");
  const size_t before = transport->seen.size();
  r = Run(h, "Stop");
  EXPECT_EQ(r.Code, "http-not-allowed");
  EXPECT_EQ(r.Params.at("url"), "http://127.0.0.1:9/hook");
  EXPECT_EQ(transport->seen.size(), before);
  Write(st.UserSettingsPath, R"({"allowedHttpHookUrls":[]})");
  EXPECT_EQ(Run(h, "Stop").Code, "http-not-allowed");
}

TEST_F(TestRunTest, HTTPAnswers) {
  Handler h;
  h.Type = "http";
  h.URL = "http://127.0.0.1:9/hook";
  struct Case {
    int status;
    std::string body;
    std::string code;
    std::string outcome;
  };
  for (const auto& c : std::vector<Case>{{204, "  ", "ok-silent", "none"},
                                         {500, "", "http-status", "error"},
                                         {200, "plain", "http-nonjson", "error"},
                                         {200, "x" + std::string(70000, ' '), "http-nonjson", "error"}}) {
    transport->status = c.status;
    transport->reason = c.status == 500 ? "Internal Server Error" : "OK";
    transport->body = c.body;
    const auto r = Run(h, "Stop");
    ASSERT_FALSE(r.Explain.empty());
    EXPECT_EQ(r.Explain[0].Code, c.code);
    EXPECT_EQ(r.Outcome, c.outcome);
    if (c.status == 500) {
      EXPECT_EQ(r.Explain[0].Params.at("status"), "500 Internal Server Error");
    }
    if (c.body.size() > kTestOutputCap) {
      EXPECT_TRUE(r.StdoutTruncated);
    }
  }
  transport->err = Error("connection refused");
  auto r = Run(h, "Stop");
  EXPECT_EQ(Codes(r), std::vector<std::string>{"http-connect"});
  EXPECT_EQ(r.Outcome, "error");
  transport->err = http::ErrTimeout;
  r = Run(h, "PreToolUse");
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(Codes(r), (std::vector<std::string>{"timeout", "timeout-pretool"}));

  h.URL = "ftp://x/";
  r = Run(h, "Stop");
  EXPECT_EQ(r.Code, "http-url-invalid");
}

TEST(CapBuf, KeepsWhatFits) {
  capBuf b;
  b.max = 4;
  EXPECT_EQ(b.Write("ab"), 2u);
  EXPECT_FALSE(b.truncated);
  EXPECT_EQ(b.Write("cdef"), 4u);
  EXPECT_EQ(b.data, "abcd");
  EXPECT_TRUE(b.truncated);
  capBuf full;
  full.max = 2;
  full.Write("xy");
  EXPECT_FALSE(full.truncated);
  full.Write("");
  EXPECT_FALSE(full.truncated);
  full.Write("z");
  EXPECT_TRUE(full.truncated);
  EXPECT_EQ(full.data, "xy");
}

TEST(QuoteDisplay, QuotesOnlyWhenNeeded) {
  EXPECT_EQ(quoteDisplay({"/bin/x", "a", "", "b c", "say \"hi\"", "it's"}),
            "/bin/x a \"\" \"b c\" \"say \\\"hi\\\"\" \"it's\"");
}

}  // namespace
}  // namespace deck::hookstudio
