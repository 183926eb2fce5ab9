/*
 * Finds out which catalogue tools are installed, where, in which version and whether they have
 * been configured. Detect starts one task per tool and detectOne does the work: it looks for
 * config files, resolves each binary name through a Runner, asks for its version and, where a name
 * is ambiguous, weighs evidence that it is the right program. SystemRunner answers from the real
 * machine, searching the PATH folders first and then the usual install folders. Detector caches
 * the last map behind a mutex and lets callers that arrive during a scan wait for it. A Context
 * carries the stop request and deadline through all of these.
 */
#include "toolreg/detect.h"

#include <glob.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/fmt.h"
#include "base/strings.h"
#include "platform/process/process.h"
#include "platform/winreg/winreg.h"
#include "toolreg/confighome.h"

extern char** environ;

namespace deck::toolreg {

namespace {

// Limits a single version command. The caller's own deadline still applies when it comes sooner.
constexpr auto kProbeTimeout = std::chrono::seconds(3);
constexpr std::size_t kEvidenceHead = 8192;
// How many tools are examined at the same time, and so how many version commands can run side by
// side.
constexpr int kSlots = 6;

using Steady = std::chrono::steady_clock;

// Waits on cv until pred holds or ctx ends; returns pred().
template <class Lock, class Pred>
bool WaitCtx(std::condition_variable_any& cv, Lock& lock, const Context& ctx, Pred pred) {
  // The wait takes the stop token itself, so a stop request wakes the sleeper at once without
  // anyone notifying cv.
  std::stop_token stop = ctx.stop;
  if (ctx.deadline) return cv.wait_until(lock, stop, *ctx.deadline, pred);
  return cv.wait(lock, stop, pred);
}

EnvLookup ProcessEnv() {
  return [](std::string_view name) { return Getenv(name); };
}

// Splits a PATH-style list: ":" on Unix; ";" on Windows, where a quoted
// part may hold the separator.
std::vector<std::string> SplitPathList(std::string_view list, std::string_view os) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  if (os != "windows") return Split(list, ":");
  // Quotes switch the separator off and are not kept: "C:\a;b";D:\c gives C:\a;b and D:\c. Empty
  // parts can come out of this and are dropped later by dedupDirs.
  std::string cur;
  bool quoted = false;
  for (char c : list) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// Starts the user's shell as a login shell and has it print its PATH. Any failure, such as a
// timeout, a non-zero exit or a missing marker, gives an empty string, which adds no folders to
// the search.
std::string ReadLoginShellPath() {
  std::string shell = Getenv("SHELL").value_or("");
  if (shell.empty() || shell[0] != '/') shell = "/bin/sh";
  platform::process::Command cmd;
  cmd.path = shell;
  // A marker line, because profile scripts may print greetings of their own.
  cmd.args = {"-lc", "printf '\\n__deck_path__=%s\\n' \"$PATH\""};
  cmd.timeout = std::chrono::seconds(3);
  cmd.new_session = true;  // no terminal to prompt on
  cmd.max_output = 1 << 20;
  auto out = platform::process::Run(cmd);
  if (!out || out->exit_code != 0) return {};
  const std::string& text = out->stdout_data;
  // The last marker is taken, since profile output comes before it. The value stops at the next
  // newline, so text printed when the shell exits is left out.
  auto pos = text.rfind("__deck_path__=");
  if (pos == std::string::npos) return {};
  pos += std::string_view("__deck_path__=").size();
  auto end = text.find('\n', pos);
  return text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

// Includes the dot. A dot in a folder name does not count: for "/a.b/tool" the text after the last
// dot holds a slash, so the result is empty.
std::string Extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = name.substr(dot);
  if (ext.find_first_of("/\\") != std::string_view::npos) return {};
  return std::string(ext);
}

bool ValidRefName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Expands %NAME% references; nullopt when a referenced variable is empty.
std::optional<std::string> ExpandRefs(std::string_view hint, const EnvLookup& getenv) {
  // One unset variable rejects the whole hint, because "%APPDATA%/npm" would otherwise shrink to
  // "/npm" and point at an unrelated folder. A percent sign that does not open a valid name is
  // copied as plain text.
  std::string out;
  std::size_t i = 0;
  while (i < hint.size()) {
    if (hint[i] == '%') {
      auto end = hint.find('%', i + 1);
      if (end != std::string_view::npos && ValidRefName(hint.substr(i + 1, end - i - 1))) {
        auto v = getenv ? getenv(hint.substr(i + 1, end - i - 1)) : std::nullopt;
        if (!v || v->empty()) return std::nullopt;
        out += *v;
        i = end + 1;
        continue;
      }
    }
    out += hint[i++];
  }
  return out;
}

// Takes three numbers joined by dots from anywhere in the text: "v1.2.3-beta" gives "1.2.3", while
// "1.2" gives nothing. The static is compiled once and shared by all tasks.
const RE2& VersionPattern() {
  static const RE2 re(R"((\d+\.\d+\.\d+))");
  return re;
}

bool Matches(const std::string& pattern, std::string_view text) {
  // An empty pattern would match every text, so it is treated as having no rule. A pattern that
  // does not compile also counts as no match, and its error is not logged.
  if (pattern.empty()) return false;
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(pattern, opts);  // compiled at every call, as the catalogue may change
  if (!re.ok()) return false;
  return RE2::PartialMatch(text, re);
}

// This process's environment with the given entries replacing any of the
// same name.
std::vector<std::string> EnvWith(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string_view name = kv.substr(0, eq);
    // The old entry is left out, not merely followed by the new one, because a program that finds
    // the same name twice may use either.
    bool replaced = std::any_of(set.begin(), set.end(), [&](const auto& p) { return p.first == name; });
    if (!replaced) out.emplace_back(kv);
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

// The shell is started at most once per process, and an empty answer is kept as well. Tasks that
// call this at the same time wait for the first one, as initialising a local static is
// thread-safe. Being a variable, the function can be replaced.
std::function<std::string()> loginShellPath = [] {
  static const std::string cached = ReadLoginShellPath();
  return cached;
};

bool Context::Done() const {
  if (stop.stop_requested()) return true;
  return deadline && Steady::now() >= *deadline;
}

// Can only bring the deadline forward: asking for three seconds on a context with one second left
// keeps the one second.
Context Context::WithTimeout(Steady::duration d) const {
  Context c = *this;
  auto at = Steady::now() + d;
  if (!c.deadline || at < *c.deadline) c.deadline = at;
  return c;
}

void to_json(nlohmann::ordered_json& j, const DetectResult& r) {
  j = nlohmann::ordered_json::object();
  j["installed"] = r.installed;
  j["path"] = r.path;
  j["binary"] = r.binary;
  j["version"] = r.version;
  j["configFound"] = r.config_found;
  j["error"] = r.error;
  j["checkedAt"] = FormatRFC3339Nano(r.checked_at);
}

// Reports the full length even when part is dropped, so a writer does not take the limit for a
// failed write. With a limit of 10 and 8 bytes held, writing 5 stores 2 and returns 5.
std::size_t capBuffer::Write(std::string_view data) {
  if (buf_.size() < max_) buf_.append(data.substr(0, max_ - buf_.size()));
  return data.size();
}

// The system name is a parameter, so Windows rules for names and separators can be applied on
// another system.
SystemRunner::SystemRunner(DirsProvider extra_dirs, DirsProvider path_dirs, std::string os)
    : os_look_path([](std::string_view name) { return platform::process::LookPath(name); }),
      extra_dirs_(std::move(extra_dirs)),
      path_dirs_(std::move(path_dirs)),
      os_(std::move(os)) {}

// PATH folders come before the extra ones and dedupDirs keeps the first occurrence, so the user's
// own order decides which copy of a program is found. The list is rebuilt at each call.
std::vector<std::string> SystemRunner::SearchDirs() const {
  std::vector<std::string> all = path_dirs_ ? path_dirs_() : std::vector<std::string>{};
  if (extra_dirs_) {
    for (auto& d : extra_dirs_()) all.push_back(std::move(d));
  }
  return dedupDirs(all, os_);
}

bool SystemRunner::ConfigExists(std::string_view path) const {
  if (!HasPrefix(path, "~")) return false;
  auto full = ExpandHome(path);
  return full && Exists(*full);
}

Result<std::string> SystemRunner::LookPath(std::string_view name) const {
  // Only bare names are searched for; one with a separator would reach outside the folders being
  // searched.
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) {
    return Fail(deck::Error("invalid binary name"));
  }
  if (os_look_path) {
    if (auto hit = os_look_path(name); hit && !hit->empty()) {
      // A relative PATH entry can give a relative hit. It is joined to the current folder so that
      // it stays valid later; if that folder cannot be read, the hit is returned as found.
      if ((*hit)[0] == '/') return *hit;
      char buf[4096];
      if (::getcwd(buf, sizeof buf)) return JoinPath(buf, *hit);
      return *hit;
    }
  }
  const char sep = os_ == "windows" ? '\\' : '/';
  // Folder order outranks extension order: a .cmd in the first folder wins over an .exe in the
  // second.
  for (const auto& dir : SearchDirs()) {
    for (const auto& ext : candidateExts(os_, name)) {
      std::string p = dir;
      if (!p.empty() && p.back() != '/' && p.back() != '\\') p += sep;
      p += std::string(name) + ext;
      if (isRunnable(os_, p)) return p;
    }
  }
  return Fail(platform::process::ErrNotFound());
}

RunOutput SystemRunner::Output(const Context& ctx, std::string_view path, const std::vector<std::string>& args) const {
  namespace proc = platform::process;
  proc::Command cmd;
  // Windows does not start PowerShell scripts as programs, so they go to the interpreter, followed
  // by the caller's arguments.
  if (EqualFold(Extension(path), ".ps1")) {
    cmd.path = "powershell.exe";
    cmd.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", std::string(path)};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  } else {
    cmd.path = std::string(path);
    cmd.args = args;
  }
  // The command gets the full search list as its PATH, because many tools are scripts whose
  // interpreter may sit in one of the extra folders. NO_COLOR asks for output without escape
  // codes.
  cmd.env = EnvWith({{"PATH", Join(SearchDirs(), os_ == "windows" ? ";" : ":")}, {"NO_COLOR", "1"}});
  cmd.new_session = true;  // hidden: no terminal of ours to draw on
  cmd.max_output = kProbeOutputMax;
  cmd.wait_delay = std::chrono::seconds(1);
  cmd.cancel = ctx.stop;
  if (ctx.deadline) {
    // Rounded up: the command is never cut off before the deadline has passed.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*ctx.deadline - Steady::now());
    // If the deadline has already passed, the remaining time is zero or negative and is raised to
    // one millisecond, so the command still runs under a limit.
    cmd.timeout = std::max(left, std::chrono::milliseconds(1));
  }
  RunOutput out;
  auto run = proc::Run(cmd);
  if (!run) {
    out.err = run.error();
    return out;
  }
  // Both streams share one limit and stdout goes first, so stderr gets only the room that is left.
  capBuffer buf(kProbeOutputMax);
  buf.Write(run->stdout_data);
  buf.Write(run->stderr_data);
  out.output = buf.String();
  out.timed_out = run->timed_out;
  // Being stopped takes precedence over the exit status. The output gathered so far is kept, so a
  // version printed before the stop can still be used.
  if (run->timed_out || run->canceled) {
    out.err = deck::Error("signal: killed");
  } else if (run->exit_code != 0) {
    out.err = deck::Error(proc::ExitStatus{run->exit_code, run->signal}.String());
  }
  return out;
}

// Collects up to three pieces for identify to search: the path, the target if it is a link, and
// the start of the file if it is text. A link target or a script's first lines often name the
// package behind a short command name.
std::optional<std::string> SystemRunner::Evidence(std::string_view path) const {
  if (path.empty()) return std::string();
  std::vector<std::string> lines{std::string(path)};
  if (auto real = ResolveLinks(path); real && *real != path) lines.push_back(*real);
  if (auto head = readTextHead(path, kEvidenceHead)) lines.push_back(*head);
  return Join(lines, "\n");
}

// Passes the two folder functions themselves, not their results, so each search sees the folders
// as they are at that moment.
std::shared_ptr<SystemRunner> NewSystemRunner() {
  return std::make_shared<SystemRunner>(defaultExtraDirs, searchPathDirs, std::string(RuntimeOS()));
}

// Lists hints for all systems together; expandDirHints drops those that do not fit the running
// one.
std::vector<std::string> defaultExtraDirs() {
  std::vector<std::string> hints = {
      "~/.local/bin",
      "~/.lmstudio/bin",
      "~/.bun/bin",
      "~/.cargo/bin",
      "~/.npm-global/bin",
      "%APPDATA%/npm",
      "%LOCALAPPDATA%/hermes/bin",
      "%LOCALAPPDATA%/Microsoft/WinGet/Links",
      "/usr/local/bin",
      "/opt/homebrew/bin",
      "/home/linuxbrew/.linuxbrew/bin",
  };
  for (const char* h : {"%LOCALAPPDATA%/Programs/*/*/bin", "%LOCALAPPDATA%/Microsoft/WinGet/Links",
                        "%APPDATA%/kavra-deck/runtime/node/bin"}) {
    hints.emplace_back(h);
  }
  return expandDirHints(hints, RuntimeOS(), ProcessEnv());
}

// The form of a hint decides its fate. A leading "~" is expanded on every system, "%NAME%" hints
// count only on Windows, and absolute "/" paths only elsewhere. Hints of any other form, or that
// cannot be expanded, add nothing, so the result may be shorter than the input.
std::vector<std::string> expandDirHints(const std::vector<std::string>& hints, std::string_view os,
                                        const EnvLookup& getenv) {
  std::vector<std::string> out;
  for (const auto& hint : hints) {
    if (HasPrefix(hint, "~")) {
      if (auto p = ExpandHome(hint)) out.push_back(*p);
    } else if (Contains(hint, "%")) {
      if (os != "windows") continue;
      auto expanded = ExpandRefs(hint, getenv);
      if (!expanded) continue;
      if (!Contains(*expanded, "*")) {
        out.push_back(ReplaceAll(*expanded, "/", "\\"));
        continue;
      }
      // The pattern is matched on this machine's file system, whose
      // separator is "/"; results are given in the Windows form.
      glob_t g{};
      // Backslashes are turned round first because glob reads them as escapes. A pattern that
      // matches nothing returns non-zero and adds no folder.
      if (::glob(ReplaceAll(*expanded, "\\", "/").c_str(), 0, nullptr, &g) == 0) {
        for (std::size_t i = 0; i < g.gl_pathc; ++i) out.push_back(ReplaceAll(g.gl_pathv[i], "/", "\\"));
      }
      ::globfree(&g);
    } else if (HasPrefix(hint, "/")) {
      if (os != "windows") out.push_back(hint);
    }
  }
  return out;
}

// On Windows "tool" is tried with four endings, while "tool.exe" is taken as it is. A name like
// "tool.1" has no runnable ending, so it still becomes "tool.1.exe" and so on.
std::vector<std::string> candidateExts(std::string_view os, std::string_view name) {
  if (os == "windows") {
    static const std::set<std::string> runnable = {".exe", ".ps1", ".bat", ".cmd", ".com"};
    if (!runnable.contains(ToLowerASCII(Extension(name)))) return {".exe", ".cmd", ".bat", ".ps1"};
  }
  return {""};
}

bool isRunnable(std::string_view os, std::string_view path) {
  // stat follows links, so a link to a program passes and a dangling link does not.
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  if (os == "windows") return true;
  return (st.st_mode & 0111) != 0;
}

// Keeps the first of equal folders and the order of the rest, which the search relies on. The
// returned text keeps its own case, as only the comparison key is lowered.
std::vector<std::string> dedupDirs(const std::vector<std::string>& dirs, std::string_view os) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& d : dirs) {
    // Trimmed on both sides of the quote removal, because blanks may stand outside the quotes as
    // well as inside them.
    std::string clean(TrimSpace(Trim(TrimSpace(d), "\"")));
    if (clean.empty()) continue;
    // Windows folders differ only in case; elsewhere case matters.
    std::string key = os == "windows" ? ToLower(clean) : clean;
    if (!seen.insert(key).second) continue;
    out.push_back(std::move(clean));
  }
  return out;
}

std::vector<std::string> processPathDirs() { return SplitPathList(Getenv("PATH").value_or(""), RuntimeOS()); }

// A program started from a desktop often has a shorter PATH than a terminal, so the login shell's
// folders are added after the process's own. Registry folders come last, and duplicates remain for
// dedupDirs.
std::vector<std::string> searchPathDirs() {
  std::vector<std::string> out = processPathDirs();
  if (RuntimeOS() != "windows" && loginShellPath) {
    for (auto& d : SplitPathList(loginShellPath(), RuntimeOS())) out.push_back(std::move(d));
  }
  for (auto& d : registryPath("Environment")) out.push_back(std::move(d));
  return out;
}

// Registry values may still hold %NAME% references, so they are expanded before the list is split.
std::vector<std::string> registryPath(std::string_view key) {
  auto value = platform::winreg::CurrentUser().GetString(key, "Path");
  if (!value) return {};
  return SplitPathList(platform::winreg::ExpandEnvironmentStrings(*value), RuntimeOS());
}

// Gives text only. A zero byte in the part read marks a binary, and an unreadable or empty file
// gives nothing either. A file shorter than size is fine, as the buffer is cut to what was read.
std::optional<std::string> readTextHead(std::string_view path, std::size_t size) {
  std::ifstream f{std::string(path), std::ios::binary};
  if (!f) return std::nullopt;
  std::string buf(size, '\0');
  f.read(buf.data(), static_cast<std::streamsize>(size));
  buf.resize(static_cast<std::size_t>(f.gcount()));
  if (buf.empty() || buf.find('\0') != std::string::npos) return std::nullopt;
  return buf;
}

// Counts characters and cuts between them. A text of 201 characters keeps 200 and gains the
// ellipsis, while one of 200 is unchanged.
std::string clip(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (RuneCount(t) <= 200) return std::string(t);
  std::size_t pos = 0;
  for (int i = 0; i < 200; ++i) pos += DecodeRune(t, pos).size;
  return std::string(t.substr(0, pos)) + "…";
}

// Fills in either the version or the error of the candidate and returns the raw output, which
// identify searches afterwards.
std::string probeVersion(const Context& ctx, const Runner& runner, DetectResult& candidate, const Tool& tool) {
  Context probe = ctx.WithTimeout(kProbeTimeout);
  std::vector<std::string> args = tool.version_args.empty() ? std::vector<std::string>{"--version"} : tool.version_args;
  RunOutput run = runner.Output(probe, candidate.path, args);
  std::string text = run.output.substr(0, std::min(run.output.size(), kProbeOutputMax));
  std::string version;
  // Tried before any failure is considered: a command that exits with an error or is cut off still
  // counts if it printed a version.
  if (RE2::PartialMatch(text, VersionPattern(), &version)) {
    candidate.version = version;
    return text;
  }
  // The clock is checked as well as the flag, so a command that failed in another way as time ran
  // out is also reported as a timeout.
  if (run.timed_out || (probe.deadline && Steady::now() >= *probe.deadline)) {
    candidate.error = "版本命令超时";
  } else if (run.err) {
    candidate.error = clip("版本命令失败:" + run.err->message());
  } else {
    candidate.error = "版本命令的输出里没有版本号";
  }
  return text;
}

// A match of the reject pattern is final, then a match of the accept pattern confirms the tool. If
// neither applies, an existing config file decides, so a tool with no accept pattern depends on
// that alone.
bool identify(const Runner& runner, std::string_view path, std::string_view output, bool config_found,
              const Tool& tool) {
  std::string evidence = std::string(path) + "\n" + std::string(output);
  if (auto extra = runner.Evidence(path)) evidence += "\n" + *extra;
  if (!tool.version_reject.empty() && Matches(tool.version_reject, evidence)) return false;
  if (Matches(tool.version_match, evidence)) return true;
  return config_found;
}

DetectResult detectOne(const Context& ctx, const Runner& runner, const Time& now, const Tool& tool) {
  bool config_found = false;
  for (const auto& p : tool.config_paths) {
    if (runner.ConfigExists(p)) {
      config_found = true;
      break;
    }
  }
  // The record's paths assume the default location. This second look covers a folder that the user
  // moved with an environment variable.
  if (!config_found) {
    for (const auto& p : ConfigCandidates(tool, ProcessEnv())) {
      if (Exists(p)) {
        config_found = true;
        break;
      }
    }
  }
  std::vector<std::string> rejected;
  // The first binary that is accepted ends the search. One whose identity fails is remembered and
  // the next name is tried, so a namesake does not hide the real tool under another name.
  for (const auto& name : tool.binaries) {
    auto path = runner.LookPath(name);
    if (!path || path->empty()) continue;
    DetectResult cand;
    cand.installed = true;
    cand.path = *path;
    cand.binary = name;
    cand.config_found = config_found;
    cand.checked_at = now;
    std::string output;
    // Without a probe the output stays empty, and identity rests on the path, the runner's
    // evidence and the config files.
    if (!tool.skip_version_probe) output = probeVersion(ctx, runner, cand, tool);
    if (tool.NeedsIdentity() && !identify(runner, cand.path, output, config_found, tool)) {
      rejected.push_back(name);
      continue;
    }
    return cand;
  }
  DetectResult res;
  res.config_found = config_found;
  res.checked_at = now;
  // Names that were found but refused are reported, so the user can tell this from finding
  // nothing. The result stays "not installed" but still says whether config files exist.
  if (!rejected.empty()) {
    res.error = clip("PATH 上找到了 " + Join(rejected, "、") + ",但无法确认它是 " + tool.name +
                     "(可能是同名的其他程序),按未安装处理");
  }
  return res;
}

DetectMap Detect(const Context& ctx, const std::vector<Tool>& tools, const Runner& runner, const Time& now) {
  std::mutex mu;
  std::condition_variable_any cv;
  int free_slots = kSlots;
  DetectMap results;
  {
    // Declared after the mutex, the condition and the map, and closed in its own block: the tasks
    // hold references to all three, and the joins at the end of the block must come before results
    // is returned.
    std::vector<std::jthread> tasks;
    tasks.reserve(tools.size());
    for (const Tool& t : tools) {
      // The tool is copied into the task; everything else is captured by reference and outlives
      // it.
      tasks.emplace_back([&, tool = t] {
        {
          std::unique_lock lock(mu);
          // When a slot frees up just as the context ends, the end wins.
          if (!WaitCtx(cv, lock, ctx, [&] { return free_slots > 0; }) || ctx.Done()) {
            DetectResult cancelled;
            cancelled.error = "检测已取消";
            cancelled.checked_at = now;
            results[tool.id] = std::move(cancelled);
            return;
          }
          --free_slots;
        }
        DetectResult r = detectOne(ctx, runner, now, tool);
        // detectOne runs without the lock, so scans overlap. The lock is taken again only to
        // return the slot and store the result.
        std::lock_guard lock(mu);
        ++free_slots;
        // One slot has become free, so waking one waiter is enough.
        cv.notify_one();
        results[tool.id] = std::move(r);
      });
    }
  }  // every task joined
  return results;
}

bool IsNew(const Time& now, const Tool& tool) {
  const std::string& d = tool.added_on;
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  // All eight digit positions are checked first, so the conversions below cannot throw.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (d[i] < '0' || d[i] > '9') return false;
  }
  CivilTime c;
  c.year = std::stoi(d.substr(0, 4));
  c.month = std::stoi(d.substr(5, 2));
  c.day = std::stoi(d.substr(8, 2));
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31) return false;
  Time midnight = Time::FromCivil(c, now.Offset());
  if (midnight.WithOffset(now.Offset()).Civil().day != c.day) return false;  // 2024-02-31 and the like
  // The window starts at midnight in the offset of now and lasts sixty days, both ends included. A
  // tool with a future date is not new yet.
  return !now.Before(midnight) && !now.After(midnight + std::chrono::hours(24 * 60));
}

Detector::Detector(std::shared_ptr<const Runner> runner, std::chrono::nanoseconds ttl, std::function<Time()> clock)
    : runner_(std::move(runner)), ttl_(ttl), clock_(std::move(clock)) {}

void Detector::SetClock(std::function<Time()> clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

// Only clears the time, which makes the next Get scan again. The old results stay for callers that
// stop waiting early.
void Detector::Invalidate() {
  std::lock_guard lock(mu_);
  at_ = Time();
}

// Answers in one of three ways: from the cache while it is younger than the lifetime, from a scan
// another caller is running, or from a scan of its own. The last member of the snapshot is true
// only in the third case.
Detector::Snapshot Detector::Get(const Context& ctx, const std::vector<Tool>& tools, bool force) {
  std::unique_lock lock(mu_);
  const Time now = clock_();
  if (!force && !results_.empty() && !at_.IsZero() && now.Sub(at_) < ttl_) return {results_, at_, false};
  if (in_flight_) {
    // Holding a copy of the pointer keeps the flight readable after the scanning caller resets
    // in_flight_. Even a forced call joins a running scan, and a caller whose context ends first
    // gets the previous results, which may be empty.
    auto flight = in_flight_;
    WaitCtx(cv_, lock, ctx, [&] { return flight->done; });
    return {results_, at_, false};
  }
  auto flight = std::make_shared<Flight>();
  in_flight_ = flight;
  // Released during the scan, so that others can enter, see the flight and wait or give up in
  // their own time.
  lock.unlock();
  DetectMap fresh = Detect(ctx, tools, *runner_, now);
  lock.lock();
  results_ = fresh;
  // A scan whose context ended may hold cancelled entries. Its results are stored with a zero
  // time, so the next call scans again.
  at_ = ctx.Done() ? Time() : now;
  flight->done = true;
  in_flight_.reset();
  lock.unlock();
  cv_.notify_all();
  return {std::move(fresh), now, true};
}

// Created at first use and shared by the whole process, so all callers benefit from the same
// ten-minute cache.
Detector& SharedDetector() {
  static Detector detector(NewSystemRunner(), std::chrono::minutes(10), [] { return Now(); });
  return detector;
}

}  // namespace deck::toolreg
