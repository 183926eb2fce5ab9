/*
 * Runs the agent as a child process and talks to it over pipes. A run description is first checked
 * and turned into arguments; then detached threads take over: one turns stdout lines into events,
 * one keeps the tail of stderr, one waits for the exit, and one kills the child when the context
 * ends. They share the Process through a shared pointer, so it lives until the last of them
 * leaves. One mutex guards stdin and its closed flag, and done_ closes last, once the exit error
 * is stored.
 */
#include "assist/runner.h"

#include <csignal>
#include <set>
#include <span>
#include <thread>

#include <re2/re2.h>

#include "applog/applog.h"
#include "base/fmt.h"
#include "base/rawjson.h"

namespace deck::assist {
namespace {

namespace proc = platform::process;

// Compiled once; RE2 keeps every check linear in the input.
const RE2& SessionIDPattern() {
  // Checks length and alphabet, not where the dashes stand, so 36 dashes pass.
  static const RE2 re(R"re(^[0-9a-fA-F-]{36}$)re");
  return re;
}
const RE2& ModelPattern() {
  static const RE2 re(R"re(^[A-Za-z0-9._:/\[\]-]{1,128}$)re");
  return re;
}
const RE2& ToolRulePattern() {
  // A tool name with an optional argument in brackets: Bash(git diff:*) passes, while Bash() fails
  // because the argument needs at least one character.
  static const RE2 re(R"re(^[A-Za-z0-9_]{1,64}(\([^"&|<>^%\r\n]{1,256}\))?$)re");
  return re;
}
const std::set<std::string, std::less<>>& PermissionModes() {
  static const std::set<std::string, std::less<>> modes{"plan",   "acceptEdits", "default",          "auto",
                                                         "dontAsk", "manual",      "bypassPermissions"};
  return modes;
}

// A partial match is enough because each pattern is anchored at both ends; a new pattern without
// anchors would let extra text through.
bool Matches(const RE2& re, std::string_view s) { return RE2::PartialMatch(s, re); }

std::mutex& HookMu() {
  static std::mutex mu;
  return mu;
}
ProcessStartHook& Hook() {
  static ProcessStartHook hook;
  return hook;
}

// Every rule of a list is checked before any of them is appended.
Result<void> AppendRules(std::vector<std::string>& args, std::string_view flag, const std::vector<std::string>& rules) {
  for (const auto& r : rules)
    if (!ValidToolRule(r)) return Fail(Errorf("assist: invalid tool spec %q", r));
  for (const auto& r : rules) {
    args.emplace_back(flag);
    args.push_back(r);
  }
  return {};
}

std::string Budget(double usd) {
  // Two decimals: 1.5 gives 1.50, while 0.004 gives 0.00 and is raised to 0.01. The caller passes
  // only amounts above zero.
  std::string s = Sprintf("%.2f", usd);
  // A positive cap that rounds to nothing would let no turn run at all.
  if (s == "0.00") s = "0.01";
  return s;
}

// JSON writes line breaks inside strings as escapes, so the one line feed added here is what ends
// the message for the agent.
std::string EncodeLine(const json::Value& v) {
  json::EncodeOptions opts;
  opts.sort_keys = true;
  opts.escape_html = true;
  std::string line = json::Encode(v, opts);
  line += '\n';
  return line;
}

}  // namespace

bool ValidSessionID(std::string_view id) { return Matches(SessionIDPattern(), id); }
bool ValidModel(std::string_view model) { return Matches(ModelPattern(), model); }
bool ValidToolRule(std::string_view rule) { return Matches(ToolRulePattern(), rule); }
bool ValidPermissionMode(std::string_view mode) { return PermissionModes().contains(mode); }

Result<std::vector<std::string>> RunSpec::Args() const {
  // Prompts never go on the command line: every one travels as a stdin line.
  std::vector<std::string> args{"-p", "--output-format", "stream-json", "--verbose", "--input-format", "stream-json"};
  if (!Resume.empty()) {
    if (!SessionID.empty()) return Fail(Error("assist: both session id and resume set"));
    if (!ValidSessionID(Resume)) return Fail(Errorf("assist: invalid session id %q", Resume));
    args.push_back("--resume");
    args.push_back(Resume);
    if (Fork) args.push_back("--fork-session");
  } else {
    if (SessionID.empty()) return Fail(Error("assist: session id or resume required"));
    if (!ValidSessionID(SessionID)) return Fail(Errorf("assist: invalid session id %q", SessionID));
    if (Fork) return Fail(Error("assist: fork requires resume"));
    args.push_back("--session-id");
    args.push_back(SessionID);
  }
  std::string mode = PermissionMode.empty() ? "default" : PermissionMode;
  if (!ValidPermissionMode(mode)) return Fail(Errorf("assist: invalid permission mode %q", mode));
  args.push_back("--permission-mode");
  args.push_back(mode);
  if (!Model.empty()) {
    if (!ValidModel(Model)) return Fail(Errorf("assist: invalid model %q", Model));
    args.push_back("--model");
    args.push_back(Model);
  }
  if (!SystemPromptFile.empty()) {
    args.push_back("--append-system-prompt-file");
    args.push_back(SystemPromptFile);
  }
  if (!MCPConfigFile.empty()) {
    args.push_back("--mcp-config");
    args.push_back(MCPConfigFile);
  }
  if (auto r = AppendRules(args, "--allowedTools", AllowedTools); !r) return Fail(r.error());
  if (auto r = AppendRules(args, "--disallowedTools", DisallowedTools); !r) return Fail(r.error());
  if (MaxBudgetUSD > 0) {
    args.push_back("--max-budget-usd");
    args.push_back(Budget(MaxBudgetUSD));
  }
  return args;
}

// ---- signals and buffers -----------------------------------------------------

void DoneSignal::Close() {
  {
    // Setting the flag under the lock keeps a waiter from checking it, missing the notify and then
    // sleeping on.
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool DoneSignal::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void DoneSignal::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_; });
}

bool DoneSignal::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return closed_; });
}

bool DoneSignal::WaitOrDone(const Context& ctx) const {
  std::unique_lock lk(mu_);
  auto closed = [&] { return closed_; };
  std::stop_token token = ctx.token();
  // Waiting with a stop token is what condition_variable_any is needed for. The result is the flag
  // itself, so a run that closed just as ctx ended still counts as closed.
  if (ctx.deadline()) return cv_.wait_until(lk, token, *ctx.deadline(), closed);
  return cv_.wait(lk, token, closed);
}

std::size_t tailBuffer::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  buf_.append(data);
  // Drops the oldest bytes: 3000 held plus 3000 new with a limit of 4096 erases the first 1904.
  // The return value still counts all bytes taken in.
  if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
  return data.size();
}

std::string tailBuffer::String() const {
  std::lock_guard lk(mu_);
  return buf_;
}

// ---- wire lines ----------------------------------------------------------------

Result<std::string> userLine(std::string_view text) {
  json::Value msg = json::Value::Object();
  msg.Append("content", json::Value::String(std::string(text)));
  msg.Append("role", json::Value::String("user"));
  json::Value line = json::Value::Object();
  line.Append("message", std::move(msg));
  line.Append("type", json::Value::String("user"));
  return EncodeLine(line);
}

std::string interruptLine(std::string_view request_id) {
  json::Value req = json::Value::Object();
  req.Append("subtype", json::Value::String("interrupt"));
  json::Value line = json::Value::Object();
  line.Append("request", std::move(req));
  line.Append("request_id", json::Value::String(std::string(request_id)));
  line.Append("type", json::Value::String("control_request"));
  return EncodeLine(line);
}

// The whole group first; the child itself as well, in case it left the group.
void killTree(proc::Child& child) {
  child.KillTree();
  (void)child.Signal(SIGKILL);
}

// line and skipping outlive a single read, so a line may be spread over many chunks and one chunk
// may hold many lines.
ScanEnd ScanLines(const std::function<Result<std::size_t>(std::span<char>)>& read,
                  const std::function<void(std::string_view)>& on_line, const std::function<bool()>& on_overlong,
                  std::size_t max_line) {
  std::vector<char> chunk(std::size_t{64} << 10);
  std::string line;
  bool skipping = false;
  auto emit = [&] {
    // Only one CR goes, and it goes after the length check, so it counts towards max_line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    on_line(line);
    line.clear();
  };
  for (;;) {
    auto n = read(chunk);
    // An unfinished line is dropped on an error, but handed out below at a normal end.
    if (!n) return ScanEnd::kReadError;
    if (*n == 0) {
      if (!skipping && !line.empty()) emit();
      return ScanEnd::kEOF;
    }
    std::string_view data(chunk.data(), *n);
    while (!data.empty()) {
      std::size_t lf = data.find('\n');
      std::string_view part = data.substr(0, lf);
      if (!skipping) {
        // Checked before appending, so line never grows past max_line.
        if (line.size() + part.size() > max_line) {
          // Swapping with an empty string gives the memory back; clear would keep the large block
          // reserved.
          std::string().swap(line);
          if (!on_overlong()) return ScanEnd::kTooLong;
          skipping = true;
        } else {
          line.append(part);
        }
      }
      if (lf == std::string_view::npos) break;
      data.remove_prefix(lf + 1);
      // This LF ends the overlong line, so nothing is handed out and the next byte starts a normal
      // line.
      if (skipping) skipping = false;
      else emit();
    }
  }
}

// ---- the process -----------------------------------------------------------------

Process::~Process() = default;

Result<void> Process::write(std::string_view line) {
  // The lock keeps lines from two threads from mixing, and keeps the input from being closed
  // between the check and the write.
  std::lock_guard lk(writeMu_);
  if (closed_) return Fail(Error("assist: process input closed"));
  return cmd_->WriteStdin(line);
}

Result<void> Process::Send(std::string_view text) {
  auto line = userLine(text);
  if (!line) return Fail(line.error());
  return write(*line);
}

Result<void> Process::Interrupt() {
  return write(interruptLine(Sprintf("int_%d", Now().UnixNano())));
}

void Process::CloseInput() {
  std::lock_guard lk(writeMu_);
  if (closed_) return;
  closed_ = true;
  cmd_->CloseStdin();
}

void Process::Kill() {
  // Waiting for the lock outright could hang: its holder may be a write that cannot end until the
  // child dies.
  std::unique_lock lk(writeMu_, std::try_to_lock);
  if (!lk.owns_lock()) {
    // A write blocked on a full pipe lets go once the child is dead.
    killTree(*cmd_);
    lk.lock();
  }
  if (!closed_) {
    closed_ = true;
    cmd_->CloseStdin();
  }
  lk.unlock();
  killTree(*cmd_);
}

void Process::Stop(std::chrono::milliseconds grace) {
  (void)Interrupt();
  // Must follow the interrupt, since write refuses once the input is closed.
  CloseInput();
  if (done_.WaitFor(grace)) return;
  Kill();
  done_.Wait();
}

std::pair<std::string, std::optional<Error>> Process::Err() const {
  std::optional<Error> err;
  // waitErr_ has no lock of its own: the waiter thread sets it before closing done_, so it may be
  // read only once done_ is closed.
  if (done_.Closed()) err = waitErr_;
  return {stderr_.String(), err};
}

int Process::Pid() const { return cmd_->pid(); }

void SetOnProcessStart(ProcessStartHook hook) {
  std::lock_guard lk(HookMu());
  Hook() = std::move(hook);
}

Result<ProcessPtr> Start(const Context& ctx, const RunSpec& spec, EventCallback on_event) {
  auto args = spec.Args();
  if (!args) return Fail(args.error());
  if (spec.Binary.empty()) return Fail(Error("assist: claude binary not found"));

  proc::Command c;
  c.path = spec.Binary;
  c.args = std::move(*args);
  c.env = spec.Env;
  c.dir = spec.Cwd;
  c.new_session = true;  // no controlling terminal: never a console of its own
  proc::StartOptions o;
  o.stdin_pipe = true;
  o.stdout_to = proc::Stdio::Pipe();
  o.stderr_to = proc::Stdio::Pipe();

  ProcessPtr p(new Process());
  auto child = proc::Child::Start(c, o);
  if (!child) return Fail(Errorf("assist: start claude: %w", child.error()));
  p->cmd_ = std::move(*child);
  {
    // The hook runs under the lock and before the reader threads start, so it holds up output
    // handling and must not call SetOnProcessStart or Start itself.
    std::lock_guard lk(HookMu());
    if (Hook()) (void)Hook()(*p->cmd_);
  }

  // Shared, because the detached threads outlive this call.
  auto reader_done = std::make_shared<DoneSignal>();
  auto stderr_done = std::make_shared<DoneSignal>();
  std::thread([p, reader_done, on_event = std::move(on_event)] {
    const int pid = p->cmd_->pid();
    ScanLines([&](std::span<char> buf) { return p->cmd_->ReadStdout(buf); },
              [&](std::string_view line) {
                for (const auto& e : ParseLine(line)) {
                  // Output is read even without a callback, or the pipe would fill and block the
                  // agent.
                  if (!on_event) continue;
                  try {
                    on_event(e);
                  } catch (...) {
                    // A failing callback must not take the reader down with it.
                  }
                }
              },
              [&] {
                // Stopping here would leave the agent blocked on a full pipe.
                applog::Printf("assist: agent %d wrote a line over 16 MiB; dropped it", pid);
                return true;
              });
    reader_done->Close();
  }).detach();
  // A thread of its own, so that a full stderr pipe cannot block the agent while stdout is being
  // read.
  std::thread([p, stderr_done] {
    std::vector<char> buf(8192);
    for (;;) {
      auto n = p->cmd_->ReadStderr(buf);
      if (!n || *n == 0) break;
      p->stderr_.Write(std::string_view(buf.data(), *n));
    }
    stderr_done->Close();
  }).detach();
  std::thread([p, reader_done, stderr_done] {
    // Stdout must end first: by then the last event has been delivered. The exit error is stored
    // after stderr has ended too, so whoever sees done_ closed finds both complete.
    reader_done->Wait();
    auto st = p->cmd_->Wait();
    stderr_done->Wait();
    if (!st) p->waitErr_ = st.error();
    else if (!st->success()) p->waitErr_ = Error(st->String());
    p->done_.Close();
  }).detach();
  std::thread([p, ctx] {
    // Leaves without killing when the run ends by itself.
    if (!p->done_.WaitOrDone(ctx)) p->Kill();
  }).detach();
  return p;
}

}  // namespace deck::assist
