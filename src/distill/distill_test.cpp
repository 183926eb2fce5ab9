/*
 * Tests how past sessions are condensed into an excerpt and how a single agent run is carried out.
 * The Clip and Build tests feed hand-made events through and check the text, the counts and the
 * point where the budget cuts. The RunOneShot tests mostly go through Harness, whose launcher
 * records the spec and hands back a fakeProc that plays a script when the prompt is sent. The last
 * test starts a real child process instead and reads what it logged. Many of the run tests also
 * check that no system prompt file is left in the temporary directory.
 */
#include <dirent.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "distill/excerpt.h"
#include "distill/oneshot.h"

namespace deck::distill {
namespace {

using conversation::Event;

// Raw stays unset, and Build still counts such an event as a prompt unless it is blank, noise or
// on a sidechain.
Event user(std::string text, bool side = false) {
  Event e;
  e.Type = "user";
  e.Content = std::move(text);
  e.IsSidechain = side;
  return e;
}
Event reply(std::string text) {
  Event e;
  e.Type = "assistant";
  e.Content = std::move(text);
  return e;
}
// A tool's output handed back to the model in a user line.
Event toolOutput(std::string text) {
  // Content is the same as a typed line's; only Raw holds the tool_result part that tells the two
  // apart.
  Event e = user(text);
  nlohmann::json raw = {{"type", "user"},
                        {"message",
                         {{"role", "user"},
                          {"content", nlohmann::json::array({{{"type", "tool_result"}, {"content", text}}})}}}};
  e.Raw = raw.dump();
  return e;
}

// An end of 0 leaves EndedAt at its default, which the excerpt header treats as a session with no
// end time.
Session session(std::string id, int64_t start, std::vector<Event> events, int64_t end = 0) {
  Session s;
  s.Meta.Tool = "claude";
  s.Meta.SessionID = std::move(id);
  s.Meta.Path = "/t/" + s.Meta.SessionID + ".jsonl";
  s.Meta.StartedAt = Time::FromUnix(start);
  if (end != 0) s.Meta.EndedAt = Time::FromUnix(end);
  s.Events = std::move(events);
  return s;
}

std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(Clip, CountsCodePoints) {
  // 界 takes three bytes in UTF-8, so 1200 of them are 3600 bytes; a limit counted in bytes would
  // cut that case, which must come back whole. The first case shows that trimming comes before
  // counting: seven characters go in, three remain, and no ellipsis is added.
  struct Case {
    std::string in;
    int n;
    std::string want;
  } cases[] = {
      {"  abc  ", 3, "abc"},
      {"abcd", 3, "abc\u2026"},
      {repeat("界", 1200), 1200, repeat("界", 1200)},
      {repeat("界", 1300), 1200, repeat("界", 1200) + "\u2026"},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.in, c.n), c.want) << c.in.size();
}

TEST(Build, EmptyAndPromptlessSessionsGiveNothing) {
  std::vector<Session> none;
  auto e = Build("/p", none);
  EXPECT_EQ(e.Text, "");
  EXPECT_EQ(e.Chars, 0);
  EXPECT_FALSE(e.Truncated);
  EXPECT_TRUE(ExcerptToJSON(e)["sources"].is_array());

  // Nothing here was typed by the user: two lines start with noise prefixes, one is on a sidechain
  // and one is tool output. The reply alone does not keep the session, so it is dropped without
  // setting Truncated.
  std::vector<Session> noisy = {session("a", 100,
                                        {user("<command-name>/clear</command-name>"),
                                         user("Caveat: The messages below were generated"), reply("ok"),
                                         user("secret", true), toolOutput("file contents: TOKEN=abc")})};
  e = Build("/p", noisy);
  EXPECT_EQ(e.Text, "");
  EXPECT_TRUE(e.Sources.empty());
  EXPECT_FALSE(e.Truncated);
}

TEST(Build, OrdersSessionsAndCountsOnlyRealPrompts) {
  // The later session is passed first to show that Build sorts. Of the six events in "early", only
  // "first question" counts as a prompt and only "first answer" as a reply, since the empty reply
  // is skipped.
  std::vector<Session> in = {
      session("late", 2000, {user("second question"), reply("second answer")}),
      session("early", 1000,
              {user("first question"), toolOutput("PASSWORD=hunter2 from cat .env"), user("side", true),
               reply(""), reply("first answer"), user("<system-reminder>x")},
              1600),
  };
  auto e = Build("/proj", in);
  ASSERT_EQ(e.Sources.size(), 2u);
  EXPECT_EQ(e.Sources[0].SessionID, "early");
  EXPECT_EQ(e.Sources[0].Prompts, 1);
  EXPECT_EQ(e.Sources[0].Replies, 1);
  EXPECT_EQ(e.Cwd, "/proj");
  EXPECT_FALSE(e.Truncated);
  EXPECT_EQ(e.Text.find("hunter2"), std::string::npos);
  EXPECT_EQ(e.Text.find("side"), std::string::npos);
  // Each header begins with a line feed, but the final trim removes the first one, so the text
  // opens directly with the heading.
  EXPECT_TRUE(e.Text.starts_with("### 会话 1 · claude · ")) << e.Text;
  EXPECT_NE(e.Text.find("[用户] first question\n[助手] first answer\n\n### 会话 2 · claude · "), std::string::npos)
      << e.Text;
  // The first session ended, the second did not.
  const auto first_header = e.Text.substr(0, e.Text.find('\n'));
  EXPECT_NE(first_header.find(" \u2192 "), std::string::npos);
  const auto second = e.Text.substr(e.Text.find("### 会话 2"));
  EXPECT_EQ(second.substr(0, second.find('\n')).find("\u2192"), std::string::npos);
  EXPECT_EQ(e.Chars, static_cast<int>(RuneCount(e.Text)));
}

TEST(Build, ClipsPromptsAndReplies) {
  // The prompt is 100 over its limit and the reply only one over, so both the plain cut and the
  // boundary are covered.
  std::vector<Session> in = {session("a", 1, {user(repeat("问", 1300)), reply(repeat("答", 701))})};
  auto e = Build("", in);
  EXPECT_NE(e.Text.find("[用户] " + repeat("问", 1200) + "\u2026\n"), std::string::npos);
  EXPECT_NE(e.Text.find("[助手] " + repeat("答", 700) + "\u2026"), std::string::npos);
}

// Three sessions of known sizes; the budget lands at chosen points.
TEST(Build, BudgetCutsInTheThirdSession) {
  auto make = [] {
    std::vector<Session> in;
    for (int i = 0; i < 3; ++i) {
      // Start times 1000 seconds apart keep the sessions in this order after sorting, and with no
      // end time each header has the same length.
      in.push_back(session("s" + std::to_string(i), 1000 * (i + 1),
                           {user(repeat("a", 50)), reply(repeat("b", 50)), user(repeat("c", 50))}));
    }
    return in;
  };
  auto all = make();
  auto whole = Build("", all);
  ASSERT_FALSE(whole.Truncated);
  // Header "\n### 会话 N · claude · MM-DD HH:MM\n" and three lines of 55 code points and a line feed.
  const int headerLen = static_cast<int>(RuneCount("\n### 会话 1 · claude · 01-01 00:00\n"));
  const int sessionLen = headerLen + 3 * 56;

  // Room for two sessions, the third header and one line.
  auto in = make();
  // The budget is 402 + 33 + 56 + 10 = 501. The third header brings the count to 435 and its first
  // line to 491; the reply would make 547, so the cut falls there.
  auto e = Build("", in, 2 * sessionLen + headerLen + 56 + 10);
  EXPECT_TRUE(e.Truncated);
  ASSERT_EQ(e.Sources.size(), 3u);
  EXPECT_EQ(e.Sources[2].Prompts, 2);  // counted though not all fitted
  EXPECT_EQ(e.Sources[2].Replies, 1);
  const auto third = e.Text.substr(e.Text.find("### 会话 3"));
  EXPECT_NE(third.find("[用户] " + repeat("a", 50)), std::string::npos);
  EXPECT_EQ(third.find("[助手]"), std::string::npos);

  // The third header itself does not fit.
  in = make();
  // With a budget of 434, the third header would bring the count from 402 to 435. Build stops
  // before listing that session, so only two sources remain.
  e = Build("", in, 2 * sessionLen + headerLen - 1);
  EXPECT_TRUE(e.Truncated);
  EXPECT_EQ(e.Sources.size(), 2u);
  EXPECT_EQ(e.Text.find("### 会话 3"), std::string::npos);
  EXPECT_LE(e.Chars, 2 * sessionLen);
}

// A scripted process: events are played from the launcher's callback.
class fakeProc : public Proc {
 public:
  assist::EventCallback cb;
  std::vector<assist::Event> script;
  // When false, Send succeeds but plays nothing and leaves done open, so the run can end only
  // through Kill or Stop.
  bool answer = true;
  bool failSend = false;
  std::atomic<bool> killed{false}, stopped{false};
  std::optional<Error> exitErr;
  std::string tail;
  assist::DoneSignal done;

  const assist::DoneSignal& Done() const override { return done; }
  std::pair<std::string, std::optional<Error>> Err() const override { return {tail, exitErr}; }
  // Closing done here stands for the process having exited; without it, code waiting on the signal
  // after a kill would hang.
  void Kill() override {
    killed = true;
    done.Close();
  }
  Result<void> Send(std::string_view) override {
    if (failSend) return Fail(Error("assist: process input closed"));
    if (answer) {
      // Events arrive on the caller's thread before Send returns, so the callback must be able to
      // run while the sender is still inside this call.
      for (const auto& e : script) cb(e);
      // An empty script stands for an agent that exits without a word. After a non-empty one done
      // stays open, and it is up to the caller to stop the process.
      if (script.empty()) done.Close();
    }
    return {};
  }
  void Stop(std::chrono::milliseconds) override {
    stopped = true;
    done.Close();
  }
};

assist::Event ev(std::string_view kind, std::string text = "", double cost = 0, bool is_error = false) {
  assist::Event e;
  e.Kind = std::string(kind);
  e.Text = std::move(text);
  e.CostUSD = cost;
  e.IsError = is_error;
  return e;
}

size_t promptFiles(const std::string& dir) {
  auto list = ListDir(dir);
  size_t n = 0;
  if (list)
    for (const auto& d : *list)
      if (d.name.starts_with("distill-sys-") && d.name.ends_with(".txt")) ++n;
  return n;
}

// The launcher captures this, so the Harness must outlive the run. The process is shared rather
// than handed over, which lets a test look at its flags afterwards.
struct Harness {
  testutil::TempDir tmp{"distill-oneshot"};
  std::shared_ptr<fakeProc> proc = std::make_shared<fakeProc>();
  assist::RunSpec spec;
  std::string promptSeen;
  OneShotOptions opts() {
    OneShotOptions o;
    o.Binary = "/bin/agent";
    o.TempDir = tmp.path();
    o.Launch = [this](const Context&, assist::EventCallback cb, const assist::RunSpec& s) -> Result<ProcPtr> {
      spec = s;
      // The prompt file is read during launch because it is gone by the time the run returns.
      if (auto r = ReadFile(s.SystemPromptFile)) promptSeen = *r;
      proc->cb = std::move(cb);
      return ProcPtr(proc);
    };
    return o;
  }
};

TEST(RunOneShot, SpecPromptFileAndReply) {
  Harness h;
  auto init = ev("init");
  init.Model = "claude-x";
  // Text events are trimmed, the blank one is dropped and the others are joined by a line feed.
  // The result event gives the cost, and its own text "done" stays out of the reply.
  h.proc->script = {init, ev("text", "  part one "), ev("text", "   "), ev("text", "part two"),
                    ev("result", "done", 0.042)};
  OneShotResult partial;
  auto r = runOneShot(Context(), "SYSTEM", "hello", h.opts(), &partial);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Reply, "part one\npart two");
  EXPECT_EQ(r->Model, "claude-x");
  EXPECT_DOUBLE_EQ(r->CostUSD, 0.042);
  EXPECT_TRUE(h.proc->stopped);
  EXPECT_EQ(h.promptSeen, "SYSTEM");
  EXPECT_EQ(promptFiles(h.tmp.path()), 0u);
  EXPECT_EQ(h.spec.PermissionMode, "plan");
  EXPECT_EQ(h.spec.DisallowedTools.size(), 12u);
  EXPECT_DOUBLE_EQ(h.spec.MaxBudgetUSD, 0.5);
  // No session ID is set in the options, so the run makes one; 36 is the length of a UUID with its
  // hyphens.
  EXPECT_EQ(h.spec.SessionID.size(), 36u);
  auto args = h.spec.Args();
  ASSERT_TRUE(args);
  const std::string line = Join(*args, " ");
  EXPECT_NE(line.find("--max-budget-usd 0.50"), std::string::npos) << line;
  // The flag is repeated for each tool instead of taking one list.
  EXPECT_NE(line.find("--disallowedTools Bash --disallowedTools Edit"), std::string::npos) << line;
  EXPECT_NE(line.find("--disallowedTools TodoWrite"), std::string::npos) << line;
}

TEST(RunOneShot, Outcomes) {
  // Any reply text makes the run a success and turns the error into a warning. Without text the
  // error event wins over the result that follows it, then comes the result's own error, and last
  // the way the process exited.
  struct Case {
    std::string name;
    std::vector<assist::Event> script;
    std::optional<Error> exitErr;
    std::string wantErr;    // empty: success
    std::string wantWarn;
  } cases[] = {
      {"text beside an error", {ev("text", "brief"), ev("result", "budget exceeded", 0.3, true)}, {}, "", "budget exceeded"},
      {"error only", {ev("error", " rate limited "), ev("result", "other", 0, true)}, {}, "rate limited", ""},
      {"result error only", {ev("result", "Credit balance is too low", 0, true)}, {}, "Credit balance is too low", ""},
      {"clean exit, no text", {}, {}, "助手没有返回内容", ""},
      {"crash", {}, Error("exit status 3"), "助手进程退出(exit status 3):fatal", ""},
  };
  for (const auto& c : cases) {
    Harness h;
    h.proc->script = c.script;
    h.proc->exitErr = c.exitErr;
    // The tail is set for each case but shows up only in the crash message, trimmed; a clean exit
    // does not mention it.
    h.proc->tail = "  fatal \n";
    auto r = runOneShot(Context(), "s", "u", h.opts());
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->Warning, c.wantWarn) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.wantErr) << c.name;
    }
    EXPECT_EQ(promptFiles(h.tmp.path()), 0u) << c.name;
  }
}

TEST(RunOneShot, RefusalsBeforeAnything) {
  Harness h;
  auto o = h.opts();
  o.Binary.clear();
  auto r = runOneShot(Context(), "s", "u", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "未找到助手 CLI,请先在「工具」里安装或登录");
  // An empty spec proves the launcher was not called.
  EXPECT_TRUE(h.spec.Binary.empty());

  o = h.opts();
  o.Launch = [](const Context&, assist::EventCallback, const assist::RunSpec&) -> Result<ProcPtr> {
    return Fail(Error("assist: start claude: boom"));
  };
  r = runOneShot(Context(), "s", "u", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "assist: start claude: boom");
  // The launch failed after the options were accepted, and the error comes through unchanged with
  // no prompt file left.
  EXPECT_EQ(promptFiles(h.tmp.path()), 0u);

  // Here the process has already started, so a failed Send must also kill it.
  h.proc->failSend = true;
  r = runOneShot(Context(), "s", "u", h.opts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "assist: process input closed");
  EXPECT_TRUE(h.proc->killed);
  EXPECT_EQ(promptFiles(h.tmp.path()), 0u);
}

TEST(RunOneShot, TimeoutKillsAndWaits) {
  Harness h;
  h.proc->answer = false;
  auto o = h.opts();
  o.Timeout = std::chrono::milliseconds(50);
  OneShotResult partial;
  auto r = runOneShot(Context(), "s", "u", o, &partial);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "提炼超过 50ms 未完成,已停止");
  EXPECT_TRUE(h.proc->killed);
  // The run must not return while the process could still be alive; Kill closes this signal in the
  // fake.
  EXPECT_TRUE(h.proc->done.Closed());
  EXPECT_DOUBLE_EQ(partial.CostUSD, 0);
  EXPECT_EQ(promptFiles(h.tmp.path()), 0u);
}

TEST(RunOneShot, CancelledByCaller) {
  Harness h;
  // The process never answers and no short timeout is set, so only the stop request can end this
  // run quickly.
  h.proc->answer = false;
  std::stop_source stop;
  std::jthread canceller([&] {
    while (h.spec.Binary.empty()) std::this_thread::yield();
    stop.request_stop();
  });
  auto r = runOneShot(Context(stop.get_token()), "s", "u", h.opts());
  ASSERT_FALSE(r);
  // A cancelled run reports the same message as a timed-out one. Timeout is left unset in the
  // options, so the text shows the default of 4m0s.
  EXPECT_EQ(r.error().message(), "提炼超过 4m0s 未完成,已停止");
  EXPECT_TRUE(h.proc->killed);
}

// The real launcher against the fake agent: its command line and the one
// stdin line it read, and the reply it echoes.
TEST(RunOneShot, RealLauncherWithFakeAgent) {
  testutil::TempDir tmp("distill-real");
  const std::string log = JoinPath(tmp.path(), "agent.log");
  std::vector<std::string> env = {"HOME=" + tmp.path(), "FAKE_AGENT_LOG=" + log, "PATH=/usr/bin:/bin"};
  // Launch is not set, so the run uses its own launcher. The session ID is fixed to make the
  // command line predictable.
  OneShotOptions o;
  o.Binary = FAKE_AGENT_BIN;
  o.Cwd = tmp.path();
  o.Env = env;
  o.TempDir = tmp.path();
  o.BudgetUSD = 0.3;
  o.SessionID = "0b9e3f5e-8d1c-4c5a-9e57-3f1c2a4b5d6e";
  auto r = runOneShot(Context(), "SYS", "hello agent", o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Reply, "echo: hello agent");
  EXPECT_EQ(r->Model, "fake-model");
  EXPECT_DOUBLE_EQ(r->CostUSD, 0.0125);
  auto text = ReadFile(log);
  ASSERT_TRUE(text);
  std::vector<std::string> argv;
  std::string stdinLine;
  for (auto line : Split(*text, "\n")) {
    // Parsing without exceptions lets lines that are not JSON be skipped, such as the empty piece
    // after a final line feed.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    if (j.contains("argv")) argv = j["argv"].get<std::vector<std::string>>();
    if (j.contains("stdin") && stdinLine.empty()) stdinLine = j["stdin"];
  }
  const std::string line = Join(argv, " ");
  // The path of the prompt file differs from run to run, so the command line is checked up to it
  // and then from its end.
  EXPECT_TRUE(line.starts_with("-p --output-format stream-json --verbose --input-format stream-json --session-id "
                               "0b9e3f5e-8d1c-4c5a-9e57-3f1c2a4b5d6e --permission-mode plan "
                               "--append-system-prompt-file "))
      << line;
  EXPECT_TRUE(line.ends_with("--disallowedTools TodoWrite --max-budget-usd 0.30")) << line;
  // The raw line is compared as a string, so the order of the keys matters too.
  EXPECT_EQ(stdinLine, R"({"message":{"content":"hello agent","role":"user"},"type":"user"})");
  EXPECT_EQ(promptFiles(tmp.path()), 0u);
}

}  // namespace
}  // namespace deck::distill
