/*
 * Runs one hook as a trial and explains what its result would mean. Test picks the handler, from
 * the request or from a freshly loaded snapshot, settles the payload, refuses what cannot be run
 * or is not confirmed, and passes the rest to runCommand or runHTTP. Both fill in a copy of the
 * same base result, and ExplainRun turns exit code and output into findings and an outcome.
 * Success tells that the trial itself went through, so a hook that exits with an error still has
 * it set.
 */
#include "hookstudio/testrun.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <re2/re2.h>

#include "base/files.h"
#include "base/url.h"
#include "hookstudio/catalog.h"
#include "hookstudio/health.h"
#include "hookstudio/load.h"
#include "hookstudio/sample.h"
#include "hookstudio/shell.h"
#include "hookstudio/studio.h"
#include "orderedjson/orderedjson.h"
#include "platform/process/process.h"

extern char** environ;

namespace deck::hookstudio {

namespace {

namespace process = platform::process;
namespace http = platform::http;
using Clock = std::chrono::steady_clock;

std::string trimmed(std::string_view s) { return std::string(orderedjson::trimSpace(s)); }

// A missing key and a value of another type both read as the empty string, so a malformed request
// never throws here.
std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int integer(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<int>() : 0;
}

bool boolean(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Works on a copy and keeps what was already filled in, such as Payload, Kind and Runner, so a
// refusal can still show what was meant to run. Findings and outcome are cleared because they
// would describe a run that did not take place.
TestResult fail(TestResult r, std::string code, std::string message, std::string fix,
                std::map<std::string, std::string> params = {}) {
  r.Success = false;
  r.Code = std::move(code);
  r.Message = std::move(message);
  r.Fix = std::move(fix);
  r.Params = std::move(params);
  r.Explain.clear();
  r.Outcome.clear();
  return r;
}

// The steady clock keeps durations right when the system time is set during a run.
int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The time-out of a run: at most 60 seconds and never past the caller's deadline.
std::chrono::milliseconds runLimit(const Context& ctx, double sec) {
  // The 60-second cap is applied in Test, not here. 2.5 seconds become 2500 ms, and a caller with
  // 800 ms left lowers that to 800.
  auto limit = std::chrono::milliseconds(static_cast<int64_t>(sec * 1000));
  if (auto left = ctx.Remaining(); left && *left < limit) limit = *left;
  // Zero would mean no limit at all to the runners.
  return std::max(limit, std::chrono::milliseconds(1));
}

std::string pluginDataName(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-';
    if (!ok) c = '-';
  }
  return out;
}

// A fresh empty file for the hook's exported variables; empty when none can be made.
std::string makeEnvFile() {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec || dir.empty()) dir = "/tmp";
  std::string tmpl = JoinPath(dir, "hookstudio-env-XXXXXX.sh");
  // The 3 is the length of ".sh", which mkstemps leaves alone while it writes the unique part over
  // the X characters in tmpl. The file is created by this call, so the name is already taken when
  // the hook starts.
  const int fd = mkstemps(tmpl.data(), 3);
  if (fd < 0) return {};
  ::close(fd);
  return tmpl;
}

// A capture cut at its limit without half a character at its end.
std::string wholeChars(std::string s) {
  // Walks back over at most three UTF-8 continuation bytes to the last lead byte and drops the
  // character if it needs more bytes than are there. For 61 E4 B8, B8 is skipped, E4 at back = 2
  // needs 3 bytes, and only 61 stays. A complete character at the end is kept.
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (need > back) s.resize(s.size() - back);
    break;
  }
  return s;
}

// An unreadable file gives an empty string. A read that fills the whole buffer may have stopped
// inside a character, so only then is the end trimmed.
std::string readHead(const std::string& path, size_t max) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string out(max, '\0');
  in.read(out.data(), static_cast<std::streamsize>(max));
  out.resize(static_cast<size_t>(in.gcount()));
  return in.gcount() == static_cast<std::streamsize>(max) ? wholeChars(std::move(out)) : out;
}

bool hasNonBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n") != std::string_view::npos; }

// A Stat set in the environment replaces the real file system entirely; a failure there means "not
// a directory".
bool isDir(const Env& env, std::string_view path) {
  if (env.Stat) {
    auto st = env.Stat(path);
    return st && st->IsDir();
  }
  std::error_code ec;
  return std::filesystem::is_directory(std::string(path), ec);
}

bool contains(const std::vector<std::string>& v, std::string_view x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

// Keeps the first max bytes and discards the rest, but reports the whole chunk as taken so that
// the writer goes on. With max 10 and 8 bytes held, a chunk of 5 adds 2, sets truncated and
// returns 5.
size_t capBuf::Write(std::string_view chunk) {
  const size_t room = max > data.size() ? max - data.size() : 0;
  if (chunk.size() > room) truncated = true;
  data.append(chunk.substr(0, std::min(chunk.size(), room)));
  return chunk.size();
}

// Anything but an object gives a default request. Confirmed needs a real JSON true; the string
// "true" reads as false and the hook is not run. Handler stays unset unless an object is given,
// and that decides in Test whether the saved hook is looked up.
TestRequest TestRequestFromJson(const Json& j) {
  TestRequest r;
  if (!j.is_object()) return r;
  r.Scope = str(j, "scope");
  r.PluginID = str(j, "pluginId");
  r.File = str(j, "file");
  r.Event = str(j, "event");
  r.MatcherIndex = integer(j, "matcherIndex");
  r.HandlerIndex = integer(j, "handlerIndex");
  if (auto it = j.find("handler"); it != j.end() && it->is_object()) r.Handler = HandlerFromJson(*it);
  r.Matcher = str(j, "matcher");
  r.Payload = str(j, "payload");
  r.ProjectDir = str(j, "projectDir");
  r.Confirmed = boolean(j, "confirmed");
  r.SampleOnly = boolean(j, "sampleOnly");
  return r;
}

// Empty optional fields are left out, while payload, exitCode, stdout, stderr and durationMs are
// present even when empty or zero. explain is an array in each result, so a reader can loop over
// it without a check.
Json ToJson(const TestResult& r) {
  Json j;
  j["success"] = r.Success;
  if (!r.Code.empty()) j["code"] = r.Code;
  if (!r.Message.empty()) j["message"] = r.Message;
  if (!r.Fix.empty()) j["fix"] = r.Fix;
  if (!r.Params.empty()) j["params"] = r.Params;
  j["payload"] = r.Payload;
  j["ran"] = r.Ran;
  j["runnable"] = r.Runnable;
  if (!r.Kind.empty()) j["kind"] = r.Kind;
  if (!r.Runner.empty()) j["runner"] = r.Runner;
  if (!r.Display.empty()) j["display"] = r.Display;
  if (!r.WorkDir.empty()) j["workDir"] = r.WorkDir;
  j["exitCode"] = r.ExitCode;
  if (r.HTTPStatus != 0) j["httpStatus"] = r.HTTPStatus;
  j["stdout"] = r.Stdout;
  j["stderr"] = r.Stderr;
  if (r.StdoutTruncated) j["stdoutTruncated"] = true;
  if (r.StderrTruncated) j["stderrTruncated"] = true;
  j["durationMs"] = r.DurationMs;
  if (r.TimedOut) j["timedOut"] = true;
  j["timeoutSec"] = Seconds(r.TimeoutSec);
  if (!r.EnvFile.empty()) j["envFile"] = r.EnvFile;
  j["explain"] = Json::array();
  for (const auto& e : r.Explain) j["explain"].push_back(ToJson(e));
  if (!r.Outcome.empty()) j["outcome"] = r.Outcome;
  return j;
}

// Outside the plugin scope the first set of the scope decides, and pluginId and file are ignored.
// Plugin sets must match the id and, when one is given, the file. Once a set matches, a missing
// event or an index out of range ends the search with nothing; later sets are not tried.
std::optional<FoundHandler> findHandler(const Snapshot& snap, std::string_view scope, std::string_view pluginId,
                                        std::string_view file, std::string_view event, int matcherIndex,
                                        int handlerIndex) {
  for (const auto& set : snap.Sets) {
    if (set.Scope != scope) continue;
    if (scope == kScopePlugin) {
      if (set.PluginID != pluginId) continue;
      if (!file.empty() && !samePath(set.File, file)) continue;
    }
    auto ev = set.Events.find(std::string(event));
    if (ev == set.Events.end() || matcherIndex < 0 || matcherIndex >= static_cast<int>(ev->second.size()))
      return std::nullopt;
    const MatcherGroup& g = ev->second[static_cast<size_t>(matcherIndex)];
    if (!g.Handlers || handlerIndex < 0 || handlerIndex >= static_cast<int>(g.Handlers->size())) return std::nullopt;
    return FoundHandler{(*g.Handlers)[static_cast<size_t>(handlerIndex)], g.Matcher, set};
  }
  return std::nullopt;
}

// For display only, not for running. Words that are empty or hold blanks or quotes are put in
// double quotes, so say "hi" as one word shows as "say \"hi\"". Backslashes are not doubled.
std::string quoteDisplay(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    const std::string& w = words[i];
    if (!w.empty() && w.find_first_of(" \t\"'") == std::string::npos) {
      out += w;
      continue;
    }
    out += '"';
    for (char c : w) {
      if (c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

Result<std::string> Studio::lookPath(std::string_view name) const {
  if (Env.LookPath) return Env.LookPath(name);
  return process::LookPath(name);
}

// A project folder that does not exist is no error here: the run falls back to the home folder,
// then to the temporary one.
std::string Studio::workDir(std::string_view projectDir) const {
  if (!projectDir.empty() && isDir(Env, projectDir)) return std::string(projectDir);
  if (!Env.Home.empty()) return Env.Home;
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : tmp.string();
}

// The checks run from harmless to effective: a sample request returns before the type is looked
// at, and nothing is started before Confirmed is seen. Problems are returned as results.
TestResult Studio::Test(const Context& ctx, const TestRequest& req) const {
  const std::string projectDir = cleanDir(req.ProjectDir);
  TestResult base;
  base.Explain.clear();

  hookstudio::Handler handler;
  std::string matcher;
  std::string pluginRoot, pluginId;
  std::optional<Snapshot> snap;
  // A handler sent along is tested as it is, for example before it is saved, and gets no plugin
  // values. A saved one is read from disk again, so its indexes may no longer fit if the file has
  // changed since.
  if (req.Handler) {
    handler = *req.Handler;
    matcher = req.Matcher;
  } else {
    snap = Load(projectDir);
    auto found = findHandler(*snap, req.Scope, req.PluginID, req.File, req.Event, req.MatcherIndex,
                             req.HandlerIndex);
    if (!found) return fail(base, "not-found", "找不到要试运行的 hook(配置可能已被改动)", "刷新后重试");
    handler = std::move(found->handler);
    matcher = std::move(found->matcher);
    if (found->set.Scope == kScopePlugin) {
      pluginRoot = found->set.PluginRoot;
      pluginId = found->set.PluginID;
    }
  }

  // The trimmed text is put into the result even when it does not parse, so the user's input is
  // not lost. A blank payload is replaced by a sample that fits the event and the matcher.
  const std::string payload = trimmed(req.Payload);
  if (!payload.empty()) {
    if (auto obj = orderedjson::parseObject(payload); !obj) {
      const std::string err = obj.error().message();
      base.Payload = payload;
      return fail(base, "invalid-payload", "载荷不是合法的 JSON 对象:" + err, "修正 JSON,或点「重置为样例」",
                  {{"error", err}});
    }
    base.Payload = payload;
  } else {
    base.Payload = SamplePayload(req.Event, matcher, projectDir, Env.Home);
  }
  base.Success = true;
  base.Kind = handler.Type;
  if (req.SampleOnly) return base;

  // Model and MCP hooks return with Success still true and Runnable not set: being unable to run
  // them here is an explanation, not a failure.
  if (handler.Type == "command" || handler.Type == "http") {
    base.Runnable = true;
  } else if (handler.Type == "prompt" || handler.Type == "agent") {
    base.Explain.push_back({"not-runnable-llm", "info",
                            "prompt / agent 类型由该工具调用模型来判断,本机无法离线运行;可以先把判断逻辑写成命令 hook "
                            "在这里验证",
                            {}});
    return base;
  } else if (handler.Type == "mcp_tool") {
    base.Explain.push_back({"not-runnable-mcp", "info",
                            "mcp_tool 要通过该工具已连接的 MCP 服务器调用,本机试运行台无法代为调用;可以在真实会话里触发一次后"
                            "查看调试日志",
                            {}});
    return base;
  } else {
    // An unknown type is the one refusal that also takes back the payload and kind filled in
    // above.
    TestResult r = fail(base, "invalid-type", "未知的 hook 类型", "");
    r.Payload.clear();
    r.Kind.clear();
    return r;
  }
  if (!req.Confirmed) return fail(base, "confirm-required", "试运行会在本机真的执行这条 hook,请先确认", "确认后再运行");

  // A positive handler time-out wins over the default for the event and type, and the cap comes
  // last: 600 becomes 60, 5 stays 5. The negated comparison also sends a NaN default to 60.
  double timeout = DefaultTimeout(req.Event, handler.Type);
  if (!(timeout > 0)) timeout = 60;
  if (handler.Timeout && *handler.Timeout > 0) timeout = *handler.Timeout;
  base.TimeoutSec = std::min(timeout, 60.0);

  // A copy is needed because the callee takes the payload as a view while base is moved away in
  // the same call; a view of base.Payload would be left pointing into a moved-from string.
  const std::string sent = base.Payload;
  if (handler.Type == "http") {
    // The policy with the HTTP allowlists comes from the snapshot, which has not been loaded yet
    // when the handler was sent along.
    if (!snap) snap = Load(projectDir);
    return runHTTP(ctx, handler, req.Event, sent, snap->Policy, std::move(base));
  }
  return runCommand(ctx, handler, req.Event, sent, projectDir, pluginRoot, pluginId, std::move(base));
}

// Builds the environment and the command line, runs the process with the payload on its standard
// input, and explains the result. The early returns through fail happen before anything is
// started.
TestResult Studio::runCommand(const Context& ctx, const hookstudio::Handler& h, std::string_view event,
                              std::string_view payload, std::string_view projectDir, std::string_view pluginRoot,
                              std::string_view pluginId, TestResult base) const {
  TestResult r = std::move(base);
  r.WorkDir = workDir(projectDir);

  PlaceholderValues values;
  // The cleaned project path is passed on even if it is not a folder; in that case it differs from
  // WorkDir, which has fallen back.
  values["CLAUDE_PROJECT_DIR"] = projectDir.empty() ? r.WorkDir : std::string(projectDir);
  if (!pluginRoot.empty()) {
    values["CLAUDE_PLUGIN_ROOT"] = std::string(pluginRoot);
    const std::string root = PluginsRoot.empty() ? DefaultPluginsRoot(UserSettingsPath) : PluginsRoot;
    values["CLAUDE_PLUGIN_DATA"] = JoinPath(JoinPath(root, "data"), pluginDataName(pluginId));
  }

  std::vector<std::string> env;
  // The hook inherits this process's whole environment, and the placeholder values are added as
  // variables too, so a shell command can expand them by itself.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [k, v] : values) env.push_back(k + "=" + v);
  std::string envFile;
  // Only events whose spec asks for it get the file. If it cannot be created, the run goes on
  // without the variable.
  if (const EventSpec* spec = FindEvent(event); spec && spec->EnvFile) {
    envFile = makeEnvFile();
    if (!envFile.empty()) env.push_back("CLAUDE_ENV_FILE=" + envFile);
  }
  // Deletes the file on each way out of this function, the early failures included. Its content
  // must therefore be read before the return, as is done after the run.
  struct RemoveFile {
    std::string path;
    ~RemoveFile() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } cleanup{envFile};

  process::Command cmd;
  const bool windows = Env.GOOS == "windows";
  // The presence of Args chooses the form, not its length: an empty list still runs the program
  // directly, without a shell.
  if (!h.Args) {
    std::string shell = h.Shell;
    std::string program;
    if (shell.empty()) {
      if (windows) {
        // With no shell named, Windows takes Git Bash if it is there and PowerShell otherwise. A
        // missing Git Bash is thus an error only when bash was asked for by name.
        shell = Env.GitBash().empty() ? "powershell" : "bash";
      } else {
        // A bare "sh" may be a shell without bash's syntax; the agent's own
        // runs use bash wherever it is installed.
        program = Env.look("bash");
        shell = program.empty() ? "sh" : "bash";
        if (program.empty()) program = "/bin/sh";
      }
    }
    // A bash or sh command is passed on unchanged, its placeholders being expanded from the
    // environment; only the PowerShell text is rewritten first.
    std::string command = h.Command;
    std::vector<std::string> args;
    if (shell == "bash") {
      if (program.empty()) program = Env.GitBash();
      if (program.empty()) {
        if (windows)
          return fail(r, "no-git-bash", "本机没有 Git Bash,无法用 bash 运行这条命令",
                      "安装 Git for Windows,或把 shell 改成 powershell");
        program = "/bin/sh";
      }
      args = {"-c", command};
    } else if (shell == "powershell") {
      program = Env.PowerShell();
      if (program.empty())
        return fail(r, "no-powershell", "本机找不到 PowerShell,无法运行这条命令", "安装 PowerShell 7,或把 shell 改成 bash");
      command = rewritePSPlaceholders(command);
      args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", command};
    } else {
      if (program.empty()) program = "/bin/sh";
      args = {"-c", command};
    }
    r.Runner = shell;
    r.Display = command;
    cmd.path = program;
    cmd.args = std::move(args);
  } else {
    r.Runner = "exec";
    // The values are put in word by word after the split, so a project path with a blank such as
    // "/my app" stays within one argument and needs no quotes.
    std::string program = substituteBraced(h.Command, values);
    std::vector<std::string> args;
    for (const auto& a : *h.Args) args.push_back(substituteBraced(a, values));
    switch (execPathKind(program)) {
      case kBareName: {
        auto found = lookPath(program);
        if (!found)
          return fail(r, "exec-not-found", "找不到可执行文件「" + program + "」",
                      "确认程序已安装并在 PATH 上,或写成绝对路径(相对路径以项目根为准)", {{"command", program}});
        program = *found;
        break;
      }
      case kRelativePath:
        // Relative programs are resolved against the hook's working folder, not this process's,
        // and then share the existence check with absolute paths.
        program = JoinPath(r.WorkDir, program);
        [[fallthrough]];
      case kAbsolutePath:
        if (!Env.exists(program))
          return fail(r, "exec-not-found", "找不到可执行文件「" + program + "」",
                      "确认程序已安装并在 PATH 上,或写成绝对路径(相对路径以项目根为准)", {{"command", program}});
        break;
    }
    // Runs after the lookup because the extension may appear only in the found path. Lower-casing
    // makes "RUN.CMD" match too.
    if (windows) {
      std::string ext = std::filesystem::path(program).extension().string();
      for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (ext == ".cmd" || ext == ".bat")
        return fail(r, "exec-shim", "Windows 上 exec 形式不能直接运行 .cmd / .bat,该工具运行时也会失败",
                    "改用 shell 形式,或用 node 等真正的可执行文件运行底层脚本");
    }
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    r.Display = quoteDisplay(words);
    cmd.path = program;
    cmd.args = std::move(args);
  }

  cmd.env = std::move(env);
  cmd.dir = r.WorkDir;
  cmd.stdin_data = std::string(payload);
  cmd.max_output = kTestOutputCap;
  cmd.timeout = runLimit(ctx, r.TimeoutSec);
  // Descendants that keep the output pipes open are not waited for long.
  cmd.wait_delay = std::chrono::seconds(2);
  cmd.new_session = true;  // no terminal of ours, and its own group for the kill
  // Lets the caller's cancellation reach the running process as well as the time-out does.
  cmd.cancel = ctx.token();

  const auto start = Clock::now();
  auto out = process::Run(cmd);
  r.DurationMs = millisSince(start);
  // Only a command that could not be run at all is a failure; a non-zero exit goes on to
  // ExplainRun below.
  if (!out) {
    return fail(r, "start-failed", "无法启动命令:" + out.error().message(), "检查命令或解释器是否存在",
                {{"error", out.error().message()}});
  }
  // A cut never leaves half a character at the end.
  r.Stdout = out->stdout_truncated ? wholeChars(out->stdout_data) : out->stdout_data;
  r.Stderr = out->stderr_truncated ? wholeChars(out->stderr_data) : out->stderr_data;
  r.StdoutTruncated = out->stdout_truncated;
  r.StderrTruncated = out->stderr_truncated;
  // A killed process has no exit code of its own, so -1 stands in and TimedOut tells the two
  // apart.
  if (out->timed_out) {
    r.TimedOut = true;
    r.ExitCode = -1;
  } else {
    r.ExitCode = out->exit_code;
  }
  r.Ran = true;
  if (!envFile.empty()) r.EnvFile = readHead(envFile, kEnvFileCap);

  const bool async = h.Async || h.AsyncRewake;
  // The cut output is what gets explained, so a JSON answer longer than the cap is judged in its
  // shortened form. The flag covers both asynchronous variants.
  auto ex = ExplainRun(event, r.ExitCode, r.Stdout, r.Stderr, r.TimedOut, async, r.TimeoutSec);
  r.Explain = std::move(ex.findings);
  r.Outcome = std::move(ex.outcome);
  if (hasNonBlank(r.EnvFile)) r.Explain.push_back({"env-file", "info", "写入了环境文件,之后的命令会带上这些变量", {}});
  return r;
}

// Sends the payload as a POST and reads the answer in the terms of a command hook. A refused or
// invalid address goes through fail; once the request has been sent, connection and status errors
// are findings, and Success stays as Test set it.
TestResult Studio::runHTTP(const Context& ctx, const hookstudio::Handler& h, std::string_view event,
                           std::string_view payload, const hookstudio::Policy& policy, TestResult base) const {
  TestResult r = std::move(base);
  r.Runner = "http";
  r.Display = "POST " + h.URL;
  const std::string url = trimmed(h.URL);
  // Checked before the address is parsed and before any connection, so the payload does not leave
  // the machine for an address outside the list. A policy without a list lets each address
  // through.
  if (policy.HasHTTPAllowlist && !urlAllowed(url, policy.AllowedHTTPHookURLs)) {
    return fail(r, "http-not-allowed",
                "这个 url 不在 allowedHttpHookUrls 白名单里,真实运行时会被拦下;试运行也不会把会话样例发给它",
                "把它加进白名单,或改用白名单内的地址", {{"url", url}});
  }
  auto parsed = ParseURL(url);
  std::string bad;
  if (!parsed) {
    bad = parsed.error().message();
  } else {
    std::string scheme = parsed->scheme;
    // Schemes are case-insensitive, so "HTTPS" passes, while the message below quotes the scheme
    // from the parsed address.
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") bad = "unsupported protocol scheme \"" + parsed->scheme + "\"";
  }
  if (!bad.empty()) {
    TestResult e = fail(r, "http-url-invalid", "url 无效:" + bad, "填写 http:// 或 https:// 开头的完整地址",
                        {{"error", bad}});
    e.Runner.clear();
    e.Display.clear();
    return e;
  }

  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = std::string(payload);
  req.timeout = runLimit(ctx, r.TimeoutSec);
  req.cancel = ctx.token();
  // A followed redirect would carry the payload to an address the allowlist check has not seen. A
  // 3xx answer is therefore reported as a status error.
  req.follow_redirects = false;
  req.header.Set("Content-Type", "application/json");
  // Matches ${NAME} in the first group or $NAME in the second; names start with a letter or an
  // underscore, so "$5" stays literal text.
  static const re2::RE2 ref(R"(\$\{([A-Za-z_][A-Za-z0-9_]*)\}|\$([A-Za-z_][A-Za-z0-9_]*))");
  auto getenv = [this](const std::string& name) -> std::string {
    if (Env.Getenv) return Env.Getenv(name);
    return Getenv(name).value_or("");
  };
  for (const auto& [name, value] : h.Headers) {
    std::string out;
    size_t pos = 0;
    re2::StringPiece m[3];
    // Copies the text between matches and puts in the values. In "Bearer $TOK-x" the match is at 7
    // and 4 long, so "Bearer " is copied, the value follows and the scan goes on at 11 with "-x".
    // Inserted values are not scanned again.
    while (pos <= value.size() && ref.Match(value, pos, value.size(), re2::RE2::UNANCHORED, m, 3)) {
      const size_t at = static_cast<size_t>(m[0].data() - value.data());
      out.append(value, pos, at - pos);
      // The group that took no part in the match has a null data pointer, which tells the two
      // spellings apart.
      const std::string var = m[1].data() ? std::string(m[1]) : std::string(m[2]);
      // A variable must be named by the handler and, when the policy has its own list, by that
      // list too. Any other reference is replaced by nothing, so its name does not reach the
      // server either.
      const bool allowed = contains(h.AllowedEnvVars, var) &&
                           (!policy.HasHTTPEnvAllowlist || contains(policy.HTTPHookAllowedEnvVars, var));
      if (allowed) out += getenv(var);
      pos = at + m[0].size();
    }
    if (pos < value.size()) out.append(value, pos, std::string::npos);
    req.header.Set(name, out);
  }

  const auto start = Clock::now();
  const auto deadline = start + req.timeout;
  http::Client client = HTTPClient ? HTTPClient(req.timeout) : http::Client();
  auto resp = client.Do(req);
  r.DurationMs = millisSince(start);
  r.Ran = true;
  if (!resp) {
    // An error that arrives at or after the deadline counts as a time-out even when the client
    // reports it as something else.
    if (Is(resp.error(), http::ErrTimeout) || Clock::now() >= deadline) {
      r.TimedOut = true;
      auto ex = ExplainRun(event, -1, "", "", true, false, r.TimeoutSec);
      r.Explain = std::move(ex.findings);
      r.Outcome = std::move(ex.outcome);
      return r;
    }
    const std::string text = shortText(resp.error().message(), 200);
    r.Explain = {{"http-connect", "warn", "连接失败:非阻塞错误,动作照常继续。" + text, {{"error", text}}}};
    r.Outcome = "error";
    return r;
  }
  auto& response = **resp;
  r.HTTPStatus = response.status;
  capBuf body;
  // Reading goes on past the cap so that the body is drained; the surplus is counted as truncated
  // and not stored.
  for (;;) {
    auto chunk = response.ReadChunk();
    if (!chunk || !*chunk) break;
    body.Write(**chunk);
  }
  response.Close();
  r.Stdout = body.truncated ? wholeChars(std::move(body.data)) : std::move(body.data);
  r.StdoutTruncated = body.truncated;
  const std::string text = trimmed(r.Stdout);
  // The status is judged before the body, so JSON in a 500 answer has no effect on the outcome; it
  // is still shown as Stdout.
  if (response.status < 200 || response.status > 299) {
    std::string status = std::to_string(response.status);
    if (!response.reason.empty()) status += " " + response.reason;
    r.Explain = {{"http-status", "warn", "状态 " + status + ":非阻塞错误,动作照常继续", {{"status", status}}}};
    r.Outcome = "error";
  } else if (text.empty()) {
    r.Explain = {{"ok-silent", "ok", "2xx 空响应:等同于退出码 0 且没有输出,放行", {}}};
    // The outcome "none" also covers a body of nothing but white space, because the trimmed text
    // is tested.
    r.Outcome = "none";
  } else if (text.front() == '{') {
    // A body that starts like an object is handled as the standard output of a command that exited
    // with 0, so both kinds of hook share one set of rules.
    auto ex = ExplainRun(event, 0, text, "", false, false, r.TimeoutSec);
    r.Explain = std::move(ex.findings);
    r.Outcome = std::move(ex.outcome);
  } else {
    r.Explain = {{"http-nonjson", "warn", "2xx 但响应体不是 JSON 对象:非阻塞错误,内容不会交给模型", {}}};
    r.Outcome = "error";
  }
  return r;
}

}  // namespace deck::hookstudio
