/*
 * Tests the command line built from a run description, the small pieces of the line protocol, and
 * whole runs against a fake agent program. The first tests need no process. The later ones link
 * the fake agent into a temporary folder, choose its behaviour by a scenario name in the
 * environment, and compare what comes back through the callback with what the agent wrote to its
 * own log. Events arrive on the reader thread, so a test waits for Done or polls before it looks
 * at them.
 */
#include "assist/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "assist/resolve.h"
#include "base/testutil.h"

namespace deck::assist {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kSID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kSID2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::vector<std::string> Fixed() {
  return {"-p", "--output-format", "stream-json", "--verbose", "--input-format", "stream-json"};
}

// Six fixed arguments, two for the session and two for the mode, which is spelled out even when
// the field is empty. The budget test uses this count of ten as its base.
TEST(RunSpecArgs, SessionOnlyGivesTenArguments) {
  RunSpec s;
  s.SessionID = kSID;
  auto args = s.Args();
  ASSERT_TRUE(args) << args.error().message();
  EXPECT_THAT(*args, ElementsAre("-p", "--output-format", "stream-json", "--verbose", "--input-format", "stream-json",
                                 "--session-id", kSID, "--permission-mode", "default"));
}

TEST(RunSpecArgs, EveryOptionInOrder) {
  RunSpec s;
  s.Resume = kSID;
  s.Fork = true;
  s.PermissionMode = "plan";
  s.Model = "claude-sonnet-4-5[1m]";
  s.SystemPromptFile = "/tmp/assist-sys-1.txt";
  s.MCPConfigFile = "/tmp/assist-mcp-1.json";
  // Two rules, so the flag is expected twice, once before each; the brackets, colon and star must
  // arrive unchanged inside one argument.
  s.AllowedTools = {"Read", "Bash(git diff:*)"};
  s.DisallowedTools = {"WebFetch"};
  s.MaxBudgetUSD = 1.5;
  auto args = s.Args();
  ASSERT_TRUE(args) << args.error().message();
  std::vector<std::string> want = Fixed();
  for (const char* a : {"--resume", kSID.c_str(), "--fork-session", "--permission-mode", "plan", "--model",
                        "claude-sonnet-4-5[1m]", "--append-system-prompt-file", "/tmp/assist-sys-1.txt", "--mcp-config",
                        "/tmp/assist-mcp-1.json", "--allowedTools", "Read", "--allowedTools", "Bash(git diff:*)",
                        "--disallowedTools", "WebFetch", "--max-budget-usd", "1.50"})
    want.push_back(a);
  EXPECT_EQ(*args, want);
}

TEST(RunSpecArgs, Budget) {
  // flag is the text expected after --max-budget-usd; null means the option is left out. 0.004
  // would print as 0.00 and is lifted to 0.01, while 12.345 rounds to 12.35.
  struct Case {
    double usd;
    const char* flag;
  } cases[] = {{0, nullptr}, {-1, nullptr}, {2, "2.00"}, {0.5, "0.50"}, {0.004, "0.01"}, {0.0001, "0.01"}, {12.345, "12.35"}};
  for (const auto& c : cases) {
    RunSpec s;
    s.SessionID = kSID;
    s.MaxBudgetUSD = c.usd;
    auto args = s.Args();
    ASSERT_TRUE(args);
    if (c.flag == nullptr) {
      EXPECT_EQ(args->size(), 10u) << c.usd;
    } else {
      ASSERT_EQ(args->size(), 12u) << c.usd;
      EXPECT_EQ((*args)[10], "--max-budget-usd");
      EXPECT_EQ((*args)[11], c.flag) << c.usd;
    }
  }
}

TEST(RunSpecArgs, Refusals) {
  auto with = [](auto edit) {
    RunSpec s;
    s.SessionID = kSID;
    edit(s);
    return s;
  };
  // Model and session id are probed on both sides of their limits: 128 characters pass as a model
  // and 129 fail, while an id of 35 or 37 characters fails and 36 dashes pass. Where two things
  // are wrong the first check wins: id x with Fork set complains about the id.
  struct Case {
    RunSpec spec;
    std::string error;  // empty: accepted
  } cases[] = {
      {with([](RunSpec& s) { s.Resume = kSID2; }), "assist: both session id and resume set"},
      {with([](RunSpec& s) { s.SessionID = ""; }), "assist: session id or resume required"},
      {with([](RunSpec& s) { s.SessionID = kSID.substr(1); }), "assist: invalid session id \"" + kSID.substr(1) + "\""},
      {with([](RunSpec& s) { s.SessionID = kSID + "a"; }), "assist: invalid session id \"" + kSID + "a\""},
      {with([](RunSpec& s) { s.SessionID = "g" + kSID.substr(1); }), "assist: invalid session id \"g" + kSID.substr(1) + "\""},
      {with([](RunSpec& s) { s.SessionID = "0f8fad5b d9cb\n"; }), "assist: invalid session id \"0f8fad5b d9cb\\n\""},
      {with([](RunSpec& s) { s.SessionID = std::string(36, '-'); }), ""},
      {with([](RunSpec& s) { s.SessionID = ""; s.Resume = "bad"; }), "assist: invalid session id \"bad\""},
      {with([](RunSpec& s) { s.Fork = true; }), "assist: fork requires resume"},
      {with([](RunSpec& s) { s.SessionID = "x"; s.Fork = true; }), "assist: invalid session id \"x\""},
      {with([](RunSpec& s) { s.PermissionMode = "acceptedits"; }), "assist: invalid permission mode \"acceptedits\""},
      {with([](RunSpec& s) { s.PermissionMode = "yolo"; }), "assist: invalid permission mode \"yolo\""},
      {with([](RunSpec& s) { s.PermissionMode = "bypassPermissions"; }), ""},
      {with([](RunSpec& s) { s.Model = std::string(129, 'm'); }), "assist: invalid model \"" + std::string(129, 'm') + "\""},
      {with([](RunSpec& s) { s.Model = std::string(128, 'm'); }), ""},
      {with([](RunSpec& s) { s.Model = "claude opus"; }), "assist: invalid model \"claude opus\""},
      {with([](RunSpec& s) { s.AllowedTools = {"Bash(npm run build && rm -rf /)"}; }),
       "assist: invalid tool spec \"Bash(npm run build && rm -rf /)\""},
      {with([](RunSpec& s) { s.AllowedTools = {"Bash(echo %PATH%)"}; }), "assist: invalid tool spec \"Bash(echo %PATH%)\""},
      {with([](RunSpec& s) { s.AllowedTools = {"Bash(git log:*)", "Read"}; }), ""},
      {with([](RunSpec& s) { s.AllowedTools = {std::string(65, 'T')}; }), "assist: invalid tool spec \"" + std::string(65, 'T') + "\""},
      {with([](RunSpec& s) { s.AllowedTools = {"Bash()"}; }), "assist: invalid tool spec \"Bash()\""},
      {with([](RunSpec& s) { s.AllowedTools = {"Read", "Edit", "Bash(a|b)"}; }), "assist: invalid tool spec \"Bash(a|b)\""},
      {with([](RunSpec& s) { s.DisallowedTools = {"Bash(x\"y)"}; }), "assist: invalid tool spec \"Bash(x\\\"y)\""},
      {with([](RunSpec& s) { s.DisallowedTools = {"Web Fetch"}; }), "assist: invalid tool spec \"Web Fetch\""},
  };
  for (const auto& c : cases) {
    auto args = c.spec.Args();
    if (c.error.empty()) {
      // The message is evaluated only when the check fails, so error() is not called on a good
      // result.
      EXPECT_TRUE(args) << args.error().message();
    } else {
      ASSERT_FALSE(args) << c.error;
      EXPECT_EQ(args.error().message(), c.error);
    }
  }
}

TEST(WireLines, UserAndInterrupt) {
  auto user = userLine("a<b & \"c\"\n");
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, "{\"message\":{\"content\":\"a\\u003cb \\u0026 \\\"c\\\"\\n\",\"role\":\"user\"},\"type\":\"user\"}\n");
  EXPECT_EQ(interruptLine("int_7"), "{\"request\":{\"subtype\":\"interrupt\"},\"request_id\":\"int_7\",\"type\":\"control_request\"}\n");
}

TEST(TailBuffer, KeepsTheLastBytes) {
  tailBuffer one;
  // The return value counts what was offered, 5001, though only 4096 bytes stay: 4095 of a and the
  // z.
  EXPECT_EQ(one.Write(std::string(5000, 'a') + "z"), 5001u);
  EXPECT_EQ(one.String(), std::string(4095, 'a') + "z");
  tailBuffer two;
  // Sized so the cut falls between x and y: 3000 plus 3000 is 1904 over the limit, which is
  // exactly the x part.
  std::string first = std::string(1904, 'x') + std::string(1096, 'y');
  two.Write(first);
  two.Write(std::string(3000, 'b'));
  EXPECT_EQ(two.String(), std::string(1096, 'y') + std::string(3000, 'b'));
}

// A reader over a fixed text, `step` bytes at a time.
auto Reader(const std::string& text, std::size_t step) {
  // The copy of the text and the position live in the closure, hence mutable. Once all is handed
  // out it returns 0, which ScanLines takes as the end.
  return [text, step, pos = std::size_t{0}](std::span<char> buf) mutable -> Result<std::size_t> {
    std::size_t n = std::min({step, buf.size(), text.size() - pos});
    std::copy_n(text.data() + pos, n, buf.data());
    pos += n;
    return n;
  };
}

TEST(ScanLines, SplitsDropsCRAndSkipsOverlongLines) {
  // One byte at a time puts a read boundary at each possible place, also between CR and LF; 100
  // delivers the whole text in one read.
  for (std::size_t step : {1, 3, 100}) {
    std::vector<std::string> lines;
    int overlong = 0;
    // With a limit of 8 the 13-character line is too long and is reported once, however many reads
    // it takes. The empty line is still delivered, and so is last, which has no line feed.
    auto end = ScanLines(Reader("one\r\ntwo\n0123456789abc\nthree\r\n\nlast", step),
                         [&](std::string_view l) { lines.emplace_back(l); },
                         [&] {
                           ++overlong;
                           return true;
                         },
                         8);
    EXPECT_EQ(end, ScanEnd::kEOF);
    EXPECT_THAT(lines, ElementsAre("one", "two", "three", "", "last")) << step;
    EXPECT_EQ(overlong, 1);
  }
  std::vector<std::string> lines;
  auto end = ScanLines(Reader("one\n0123456789abc\nthree\n", 4), [&](std::string_view l) { lines.emplace_back(l); },
                       [] { return false; }, 8);
  EXPECT_EQ(end, ScanEnd::kTooLong);
  EXPECT_THAT(lines, ElementsAre("one"));
}

// ---- the fake agent ------------------------------------------------------------

template <class F>
bool Until(F f, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the deadline, for a condition that came true during the last sleep.
  return f();
}

// Collects events from the reader thread for the test thread, hence the lock. The callback holds a
// pointer to this object, so it must outlive the run's last event.
struct Events {
  std::mutex mu;
  std::vector<Event> list;
  EventCallback Callback() {
    return [this](const Event& e) {
      std::lock_guard lk(mu);
      list.push_back(e);
    };
  }
  std::vector<Event> Snapshot() {
    std::lock_guard lk(mu);
    return list;
  }
  std::optional<Event> Find(std::string_view kind) {
    std::lock_guard lk(mu);
    for (const auto& e : list)
      if (e.Kind == kind) return e;
    return std::nullopt;
  }
};

// Gives each test its own home, work folder and log, so runs cannot see each other's files.
// Nothing is started here: a test gets a description from Spec and calls Start itself.
class FakeAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    home_ = tmp_.path() + "/home";
    work_ = tmp_.path() + "/work";
    log_ = tmp_.path() + "/agent.log";
    fs::create_directories(tmp_.path() + "/bin");
    fs::create_directories(home_);
    fs::create_directories(work_);
    bin_ = tmp_.path() + "/bin/quarn";
    fs::create_symlink(FAKE_AGENT_BIN, bin_);
  }

  RunSpec Spec(const std::string& scenario) {
    RunSpec s;
    s.Binary = bin_;
    s.Cwd = work_;
    s.SessionID = kSID;
    // Replaces the whole environment, so no variable of the test machine reaches the agent. The
    // last two entries tell it where to log and how to behave.
    s.Env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home_, "FAKE_AGENT_LOG=" + log_,
                                     "FAKE_AGENT_SCENARIO=" + scenario};
    return s;
  }

  // May run while the agent is still writing. Parsing is told not to throw, so a half-written line
  // comes back as a discarded value, which Grandchild skips by asking for an object.
  std::vector<nlohmann::json> Log() {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }
  std::optional<int> Grandchild() {
    for (const auto& j : Log())
      if (j.is_object() && j.contains("grandchild")) return j["grandchild"].get<int>();
    return std::nullopt;
  }

  testutil::TempDir tmp_{"assist-runner"};
  std::string home_, work_, log_, bin_;
};

TEST_F(FakeAgent, ResultReachesTheCallbackBeforeDone) {
  Events ev;
  RunSpec spec = Spec("");
  // Found the way the program finds it: first on PATH.
  {
    // PATH is changed for the lookup alone and put back before the agent starts; the run itself
    // gets its PATH from spec.Env.
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (tmp_.path() + "/bin:/usr/bin:/bin").c_str(), 1);
    spec.Binary = ResolveClaude();
    ::setenv("PATH", old_path.c_str(), 1);
  }
  ASSERT_EQ(spec.Binary, bin_);
  auto p = Start(Context(), spec, ev.Callback());
  ASSERT_TRUE(p) << p.error().message();
  // Angle brackets and the ampersand check both directions: escaped in the logged stdin line,
  // plain again in the event and the transcript.
  ASSERT_TRUE((*p)->Send("fix <this> & that"));
  (*p)->CloseInput();
  ASSERT_TRUE((*p)->Done().WaitFor(15s));
  // No waiting after Done: everything must be there already.
  auto list = ev.Snapshot();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Kind, "init");
  EXPECT_EQ(list[0].SessionID, kSID);
  EXPECT_EQ(list[0].Mode, "default");
  EXPECT_EQ(list[1].Kind, "text");
  EXPECT_EQ(list[1].Text, "echo: fix <this> & that");
  EXPECT_EQ(list[2].Kind, "result");
  EXPECT_EQ(list[2].Turns, 1);
  EXPECT_TRUE((*p)->Exited());
  auto [tail, err] = (*p)->Err();
  EXPECT_FALSE(err.has_value()) << err->message();

  auto log = Log();
  ASSERT_GE(log.size(), 2u);
  // The first log entry describes the start and the second the line read from stdin. The
  // environment must equal the given list exactly, with nothing added.
  EXPECT_EQ(log[0]["argv"].get<std::vector<std::string>>(), *spec.Args());
  EXPECT_EQ(log[0]["cwd"], work_);
  EXPECT_EQ(log[0]["env"].get<std::vector<std::string>>(), *spec.Env);
  EXPECT_EQ(log[1]["stdin"], R"({"message":{"content":"fix \u003cthis\u003e \u0026 that","role":"user"},"type":"user"})");

  // The session transcript the agent wrote reads back as the conversation.
  auto transcript = LoadTranscript(home_, kSID, 0);
  ASSERT_EQ(transcript.size(), 2u);
  EXPECT_EQ(transcript[0].Kind, "user");
  EXPECT_EQ(transcript[0].Text, "fix <this> & that");
  EXPECT_FALSE(transcript[0].At.IsZero());
  EXPECT_EQ(transcript[1].Text, "echo: fix <this> & that");
}

TEST_F(FakeAgent, StopOnAHangingAgentKillsTheTreeAfterTheGrace) {
  Events ev;
  auto p = Start(Context(), Spec("hang"), ev.Callback());
  ASSERT_TRUE(p) << p.error().message();
  // Waits until the agent has a child of its own, or the test could not tell killing the tree from
  // killing one process.
  ASSERT_TRUE(Until([&] { return Grandchild().has_value(); }));
  int grandchild = *Grandchild();
  ASSERT_FALSE(testutil::GoneOrZombie(grandchild));
  auto t0 = std::chrono::steady_clock::now();
  (*p)->Stop(5s);
  auto took = std::chrono::steady_clock::now() - t0;
  // The full grace must pass, which shows that the kill was not early and that neither the
  // interrupt nor the closed input ended this agent.
  EXPECT_GE(took, 5s);
  EXPECT_TRUE((*p)->Exited());
  EXPECT_EQ((*p)->Err().second->message(), "signal: killed");
  EXPECT_TRUE(Until([&] { return testutil::GoneOrZombie(grandchild); }, 5s));
  // It read the interrupt request before its input closed.
  auto log = Log();
  bool interrupted = false;
  for (const auto& j : log)
    if (j.contains("stdin") && j["stdin"].get<std::string>().find("\"control_request\"") != std::string::npos) interrupted = true;
  EXPECT_TRUE(interrupted);
  // A second stop of an ended process returns at once.
  t0 = std::chrono::steady_clock::now();
  (*p)->Stop(5s);
  // done_ is already closed, so the grace of 5 s is not waited out, and the refused interrupt is
  // ignored.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(FakeAgent, ErrGivesTheLastStderrBytes) {
  Events ev;
  auto p = Start(Context(), Spec("crash"), ev.Callback());
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->Send("go"));
  ASSERT_TRUE((*p)->Done().WaitFor(15s));
  auto [tail, err] = (*p)->Err();
  // Exactly full: the agent wrote more than the buffer holds, so its first trace line is gone and
  // the final message is kept.
  EXPECT_EQ(tail.size(), 4096u);
  EXPECT_THAT(tail, ::testing::EndsWith("fake agent: fatal: the model went away\n"));
  EXPECT_THAT(tail, ::testing::Not(HasSubstr("trace line 0\n")));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "exit status 3");
  EXPECT_FALSE(ev.Find("result").has_value());
  // The input of an ended process is still open; the write fails with the pipe's error.
  auto sent = (*p)->Send("again");
  // closed_ is still false here, so the refusal comes from the pipe and not from the check in
  // write.
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().message(), HasSubstr("write stdin"));
}

TEST_F(FakeAgent, ReadingGoesOnAfterAnOverlongLine) {
  Events ev;
  auto p = Start(Context(), Spec("long"), ev.Callback());
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->Send("one"));
  ASSERT_TRUE(Until([&] { return ev.Find("result").has_value(); }, 30s));
  ASSERT_TRUE((*p)->Send("two"));
  (*p)->CloseInput();
  ASSERT_TRUE((*p)->Done().WaitFor(30s));
  auto list = ev.Snapshot();
  // Three events come from the first turn and two from the second; the dropped line adds none.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[3].Text, "echo: two");
  EXPECT_EQ(list[4].Kind, "result");
  EXPECT_EQ(list[4].Turns, 2);
}

TEST_F(FakeAgent, InputClosedRefusesWrites) {
  auto p = Start(Context(), Spec(""), nullptr);
  ASSERT_TRUE(p) << p.error().message();
  (*p)->CloseInput();
  (*p)->CloseInput();
  for (auto r : {(*p)->Send("x"), (*p)->Interrupt()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "assist: process input closed");
  }
  ASSERT_TRUE((*p)->Done().WaitFor(15s));
  // Closed input with no message is a normal end: exit code 0 and no error.
  EXPECT_FALSE((*p)->Err().second.has_value());
}

TEST_F(FakeAgent, InterruptEndsAnOpenTurn) {
  Events ev;
  auto p = Start(Context(), Spec("slow"), ev.Callback());
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->Send("long job"));
  // The text event shows that the turn is open; an interrupt sent earlier could arrive before
  // there is anything to stop.
  ASSERT_TRUE(Until([&] { return ev.Find("text").has_value(); }));
  EXPECT_FALSE(ev.Find("result").has_value());
  ASSERT_TRUE((*p)->Interrupt());
  ASSERT_TRUE(Until([&] { return ev.Find("result").has_value(); }));
  EXPECT_EQ(ev.Find("result")->Reason, "interrupted");
  (*p)->Stop(5s);
  // No error means the agent left within the grace; a kill would show as signal: killed.
  EXPECT_FALSE((*p)->Err().second.has_value());
}

TEST_F(FakeAgent, CancellationKillsTheRun) {
  std::stop_source stop;
  auto p = Start(Context(stop.get_token()), Spec("hang"), nullptr);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(Until([&] { return Grandchild().has_value(); }));
  EXPECT_FALSE((*p)->Exited());
  // The token reaches the watcher thread in Start, which calls Kill; the test itself never calls
  // Stop.
  stop.request_stop();
  ASSERT_TRUE((*p)->Done().WaitFor(10s));
  EXPECT_TRUE(Until([&] { return testutil::GoneOrZombie(*Grandchild()); }, 5s));

  // A deadline instead of a token takes the other branch of WaitOrDone and must end in the same
  // kill.
  auto timed = Start(Context().WithTimeout(200ms), Spec("hang"), nullptr);
  ASSERT_TRUE(timed);
  ASSERT_TRUE((*timed)->Done().WaitFor(10s));
  EXPECT_EQ((*timed)->Err().second->message(), "signal: killed");
}

TEST_F(FakeAgent, PlanDenialAndErrorScenarios) {
  struct Case {
    // Each scenario gives a fixed sequence of event kinds; the indexes used further down rely on
    // that order.
    std::string scenario;
    std::vector<std::string> kinds;
  } cases[] = {
      {"plan", {"init", "text", "tool_use", "tool_result", "result"}},
      {"deny", {"init", "tool_use", "permission", "tool_result", "result"}},
      {"error", {"init", "error", "result"}},
  };
  for (const auto& c : cases) {
    Events ev;
    auto p = Start(Context(), Spec(c.scenario), ev.Callback());
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE((*p)->Send("task"));
    (*p)->CloseInput();
    ASSERT_TRUE((*p)->Done().WaitFor(15s));
    auto list = ev.Snapshot();
    std::vector<std::string> kinds;
    for (const auto& e : list) kinds.push_back(e.Kind);
    EXPECT_EQ(kinds, c.kinds) << c.scenario;
    auto result = list.back();
    if (c.scenario == "plan") {
      ASSERT_EQ(result.Denials.size(), 1u);
      EXPECT_EQ(result.Denials[0].ToolName, "ExitPlanMode");
      // Tool input is compared as raw JSON text, so the \n escape must survive unchanged.
      EXPECT_EQ(list[2].ToolInput, R"({"plan":"1. Edit a.txt\n2. Run the tests"})");
    } else if (c.scenario == "deny") {
      EXPECT_EQ(list[2].ToolName, "Bash");
      EXPECT_TRUE(list[3].IsError);
      ASSERT_EQ(result.Denials.size(), 1u);
      EXPECT_EQ(result.Denials[0].Input, R"({"command":"rm -rf build","description":"clean"})");
    } else {
      EXPECT_EQ(list[1].Reason, "rate_limit");
      EXPECT_TRUE(result.IsError);
      EXPECT_EQ(result.Reason, "error_during_execution");
    }
  }
}

TEST_F(FakeAgent, ForkReportsANewSession) {
  Events ev;
  RunSpec spec = Spec("");
  // Must be emptied, since Args refuses a session id together with Resume.
  spec.SessionID.clear();
  spec.Resume = kSID;
  spec.Fork = true;
  auto p = Start(Context(), spec, ev.Callback());
  ASSERT_TRUE(p) << p.error().message();
  (*p)->CloseInput();
  ASSERT_TRUE((*p)->Done().WaitFor(15s));
  auto init = ev.Find("init");
  ASSERT_TRUE(init);
  EXPECT_TRUE(ValidSessionID(init->SessionID)) << init->SessionID;
  EXPECT_NE(init->SessionID, kSID);
}

TEST_F(FakeAgent, StartRefusalsAndTheStartHook) {
  RunSpec bad = Spec("");
  bad.PermissionMode = "nope";
  auto r = Start(Context(), bad, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "assist: invalid permission mode \"nope\"");
  // No log file means the refusal came before the agent was started.
  EXPECT_FALSE(fs::exists(log_));

  RunSpec none = Spec("");
  none.Binary.clear();
  r = Start(Context(), none, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "assist: claude binary not found");

  RunSpec missing = Spec("");
  missing.Binary = tmp_.path() + "/bin/absent";
  r = Start(Context(), missing, nullptr);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("assist: start claude: "));

  int hooked = 0;
  // Start calls the hook on the calling thread, so hooked needs no lock. The hook fails on
  // purpose: the run must go on all the same.
  SetOnProcessStart([&](platform::process::Child& c) -> Result<void> {
    hooked = c.pid();
    return Fail(Error("no job object here"));
  });
  auto p = Start(Context(), Spec(""), nullptr);
  // The hook refers to a local variable, so it is removed before the test can return.
  SetOnProcessStart(nullptr);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(hooked, (*p)->Pid());
  (*p)->Stop(5s);
  EXPECT_FALSE((*p)->Err().second.has_value());
}

}  // namespace
}  // namespace deck::assist
