#include "plugins/driver.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "plugins/catalog.h"
#include "plugins/ids.h"

namespace deck::plugins {

namespace {

constexpr std::string_view kNotInstalledMsg = "本机没有找到这个命令行工具,先到工具页安装它";
constexpr std::string_view kBadIDMsg = "插件编号不合法";
constexpr std::string_view kBadMarketMsg = "市场名不合法";
constexpr std::string_view kInstallScopeMsg = "作用域只能是用户级、项目级或本机项目级";
constexpr std::string_view kBadScopeMsg = "作用域不合法";
constexpr std::string_view kTruncatedNotice = "\n…(输出过长,已截断)";

const RE2& controlSequence() {
  static const RE2 re("\x1b\\[[0-9;?]*[ -/]*[@-~]");
  return re;
}

const RE2& flagPattern() {
  static const RE2 re("(--[a-z][a-z0-9-]*)");
  return re;
}

const RE2& usageLine() {
  static const RE2 re("(?im)(^\\s*usage:.*$)");
  return re;
}

OpResult refused(std::string_view op, std::string_view message) {
  OpResult r;
  r.Op = std::string(op);
  r.Method = "cli";
  r.fail("invalid", "", std::string(message));
  return r;
}

// The first candidate that is not blank, as it was.
std::string firstNotBlank(std::initializer_list<std::string_view> candidates) {
  for (auto c : candidates) {
    if (!TrimSpace(c).empty()) return std::string(c);
  }
  return {};
}

bool isOneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set) {
    if (v == s) return true;
  }
  return false;
}

// A child of ctx limited to d from now.
Context limited(const Context& ctx, std::chrono::milliseconds d) { return ctx.WithTimeout(d); }

int64_t wholeMillis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string wordsText(const std::vector<std::string>& words) { return Join(words, " "); }

// Decodes one JSON value into an outcome as Go's decoder would: keys matched
// ignoring case, unknown keys skipped, null leaving a field alone, and any
// value of the wrong type failing the whole line.
std::optional<CLIOutcome> decodeOutcome(const std::string& line) {
  auto parsed = json::Unmarshal(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::ordered_json& doc = *parsed;
  CLIOutcome o;
  for (const auto& [key, value] : doc.items()) {
    std::string* text = nullptr;
    if (EqualFold(key, "command")) text = &o.Command;
    if (EqualFold(key, "outcome")) text = &o.Outcome;
    if (EqualFold(key, "message")) text = &o.Message;
    if (EqualFold(key, "failureCode")) text = &o.FailureCode;
    if (value.is_null()) continue;
    if (text != nullptr) {
      if (!value.is_string()) return std::nullopt;
      *text = value.get<std::string>();
    } else if (EqualFold(key, "alreadyInGoalState")) {
      if (!value.is_boolean()) return std::nullopt;
      o.AlreadyInGoalState = value.get<bool>();
    }
  }
  return o;
}

}  // namespace

void OpResult::fail(std::string code, std::string nextStep, std::string message) {
  Success = false;
  Code = std::move(code);
  NextStep = std::move(nextStep);
  Message = std::move(message);
}

void OpResult::failReason(std::string code, std::string nextStep, std::string message, std::string reason,
                          std::map<std::string, std::string> params) {
  fail(std::move(code), std::move(nextStep), std::move(message));
  Reason = std::move(reason);
  ReasonParams = std::move(params);
}

std::optional<probe> ProbeCache::fresh(const std::string& key, const Time& now) const {
  std::lock_guard lock(mu);
  auto it = m.find(key);
  if (it == m.end() || now - it->second.at >= kProbeFreshFor) return std::nullopt;
  return it->second;
}

void ProbeCache::store(const std::string& key, probe p) {
  std::lock_guard lock(mu);
  m[key] = std::move(p);
}

std::mutex& pluginActionMu() {
  static std::mutex mu;
  return mu;
}

std::string cleanOutput(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, controlSequence(), "");
  if (out.size() > kOutputCap) {
    out.resize(TruncateUTF8(out, kOutputCap).size());
    out += kTruncatedNotice;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string displayCommand(std::string_view bin, const std::vector<std::string>& args) {
  std::string base(bin);
  if (auto slash = base.find_last_of('/'); slash != std::string::npos) base = base.substr(slash + 1);
  std::vector<std::string> parts{base};
  for (const auto& a : args) parts.push_back(Contains(a, " ") ? "\"" + a + "\"" : a);
  return Join(parts, " ");
}

bool usageMatches(std::string_view text, const std::vector<std::string>& words) {
  std::string pattern = "(?i)(^|\\s)";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) pattern += "\\s+";
    pattern += RE2::QuoteMeta(words[i]) + "(\\|[\\w-]+)*";
  }
  pattern += "(\\s|$)";
  RE2 re(pattern, RE2::Quiet);
  if (!re.ok()) return false;
  re2::StringPiece input(text.data(), text.size());
  std::string line;
  bool sawUsage = false;
  while (RE2::FindAndConsume(&input, usageLine(), &line)) {  // never empty: it holds "usage:"
    sawUsage = true;
    if (RE2::PartialMatch(line, re)) return true;
  }
  if (sawUsage) return false;
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

std::string lastLine(std::string_view text) {
  const auto lines = Split(TrimSpace(text), "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!TrimSpace(*it).empty()) return std::string(TrimSpace(*it));
  }
  return {};
}

std::optional<CLIOutcome> parseOutcome(std::string_view stdoutText) {
  const std::string line = lastLine(stdoutText);
  if (!HasPrefix(line, "{")) return std::nullopt;
  auto o = decodeOutcome(line);
  if (!o || o->Outcome.empty()) return std::nullopt;
  return o;
}

bool alreadyInGoalText(std::string_view text) {
  return Contains(text, "is already enabled") || Contains(text, "is already disabled");
}

bool needsTerminal(std::string_view text) {
  return Contains(text, "Run this command now") || Contains(text, "shownCommand") ||
         Contains(text, "the command was not run") || Contains(text, "Not a TTY");
}

bool scopeMismatchText(std::string_view text) {
  return Contains(text, "is installed at ") && Contains(text, " scope, not ");
}

std::chrono::milliseconds CLI::timeout() const {
  return Timeout.count() > 0 ? Timeout : std::chrono::milliseconds(kActionTimeout);
}

std::chrono::milliseconds CLI::probeTimeout() const {
  return ProbeTimeout.count() > 0 ? ProbeTimeout : std::chrono::milliseconds(kProbeTimeout);
}

const deck::Clock& CLI::clock() const { return Clock != nullptr ? *Clock : SystemClock(); }

probe CLI::runProbe(const Context& ctx, const std::vector<std::string>& words) const {
  const std::string key = Bin + std::string(1, '\0') + wordsText(words);
  if (Probes != nullptr) {
    if (auto hit = Probes->fresh(key, clock().Now())) return *hit;
  }
  std::vector<std::string> args = words;
  args.emplace_back("--help");
  const RunResult run = Run(limited(ctx, probeTimeout()), Bin, args, Dir);
  probe p;
  if (run.Err && run.Stdout.empty() && run.Stderr.empty()) {
    p.err = std::string(run.TimedOut ? "探测超时" : "探测失败") + ":" + run.Err->message();
    return p;
  }
  const std::string text = run.Stdout + "\n" + run.Stderr;
  re2::StringPiece input(text);
  std::string flag;
  while (RE2::FindAndConsume(&input, flagPattern(), &flag)) p.flags.insert(flag);
  p.exists = run.ExitCode == 0 && usageMatches(text, words);
  p.at = clock().Now();
  if (Probes != nullptr) Probes->store(key, p);
  return p;
}

OpResult CLI::exec(const Context& ctx, std::string_view op, const std::vector<std::string>& words,
                   const std::vector<std::string>& further, const std::vector<std::string>& required,
                   bool wantJSON) const {
  OpResult r;
  r.Op = std::string(op);
  r.Method = "cli";
  r.Dir = Dir;
  if (Bin.empty() || !Run) {
    r.fail("not-installed", "install-tool", std::string(kNotInstalledMsg));
    return r;
  }
  const probe p = runProbe(ctx, words);
  if (!p.err.empty()) {
    r.failReason("failed", "retry", "无法运行这个命令行工具:" + p.err, "spawn-failed", {{"detail", p.err}});
    return r;
  }
  if (!p.exists) {
    const std::string path = wordsText(words);
    r.failReason("unsupported", "upgrade-tool", "当前安装的命令行工具没有「" + path + "」这个子命令,升级到新版本后再试",
                 "no-subcommand", {{"path", path}});
    return r;
  }
  for (const auto& flag : required) {
    if (!p.flags.contains(flag)) {
      r.failReason("unsupported", "upgrade-tool", "当前安装的命令行工具不支持 " + flag + " 参数,升级到新版本后再试",
                   "no-flag", {{"flag", flag}});
      return r;
    }
  }
  std::vector<std::string> args = words;
  args.insert(args.end(), further.begin(), further.end());
  const bool jsonMode = wantJSON && p.flags.contains("--json");
  if (jsonMode) args.emplace_back("--json");
  r.Args = args;
  r.Command = displayCommand(Bin, args);

  const auto limit = timeout();
  const Context runCtx = limited(ctx, limit);
  const auto started = std::chrono::steady_clock::now();
  const RunResult run = Run(runCtx, Bin, args, Dir);
  r.DurationMs = wholeMillis(std::chrono::steady_clock::now() - started);
  r.Stdout = cleanOutput(run.Stdout);
  r.Stderr = cleanOutput(run.Stderr);
  r.ExitCode = run.ExitCode;

  const bool deadlinePassed = runCtx.Err() && runCtx.Err()->Is(ErrContextDeadlineExceeded());
  if (run.TimedOut || deadlinePassed) {
    const std::string text = FormatDuration(limit);
    r.failReason("timeout", "retry",
                 "命令运行超过 " + text +
                     " 仍未结束,已连同它启动的子进程一起停止;网络慢时稍等片刻,先点「刷新」看看结果,再决定是否重试",
                 "timeout", {{"timeout", text}});
    return r;
  }
  if (jsonMode) r.Outcome = parseOutcome(r.Stdout);
  if (run.Err) {
    r.failReason("failed", "retry", "命令没能运行:" + run.Err->message(), "spawn-failed",
                 {{"detail", run.Err->message()}});
    return r;
  }
  const std::string outcomeMsg = r.Outcome ? r.Outcome->Message : std::string();
  if (run.ExitCode != 0 || (r.Outcome && r.Outcome->Outcome == "failed")) {
    const std::string both = r.Stdout + "\n" + r.Stderr;
    if ((r.Outcome && r.Outcome->AlreadyInGoalState) || alreadyInGoalText(both)) {
      r.Success = true;
      r.Code = "already";
      r.Message = firstNotBlank({outcomeMsg, lastLine(r.Stdout), "已经是目标状态"});
      return r;
    }
    const std::string line =
        firstNotBlank({outcomeMsg, lastLine(r.Stderr), lastLine(r.Stdout), "命令执行失败"});
    if (needsTerminal(both)) {
      std::vector<std::string> plain;
      for (const auto& a : args) {
        if (a != "--json") plain.push_back(a);
      }
      r.TerminalCommand = displayCommand(Bin, plain);
      r.failReason("needs-terminal", "open-terminal",
                   "这个插件的安装要先在终端里确认它要运行的命令;复制命令到终端里执行,看清命令后按 y 接受即可:" + line,
                   "needs-terminal", {{"detail", line}});
      return r;
    }
    r.fail("failed", "retry", line);
    return r;
  }
  r.Success = true;
  r.Code = "ok";
  if (op == "details") {
    r.Message = "已读取组件清单与上下文开销,详见下方输出";
    r.Reason = "details-read";
  } else {
    r.Message = firstNotBlank({outcomeMsg, lastLine(r.Stdout), "完成"});
  }
  return r;
}

OpResult CLI::locked(const Context& ctx, std::string_view op, const std::vector<std::string>& words,
                     const std::vector<std::string>& further, const std::vector<std::string>& required,
                     bool wantJSON) const {
  std::lock_guard lock(pluginActionMu());
  return exec(ctx, op, words, further, required, wantJSON);
}

OpResult CLI::AddMarketplace(const Context& ctx, std::string_view source) const {
  auto src = ClassifySource(source);
  if (!src) return refused("marketplace-add", src.error().message());
  return locked(ctx, "marketplace-add", {"plugin", "marketplace", "add"}, {src->value}, {}, false);
}

OpResult CLI::RemoveMarketplace(const Context& ctx, std::string_view name) const {
  if (!ValidMarketplaceName(name)) return refused("marketplace-remove", kBadMarketMsg);
  return locked(ctx, "marketplace-remove", {"plugin", "marketplace", "remove"}, {std::string(name)}, {}, false);
}

OpResult CLI::UpdateMarketplace(const Context& ctx, std::string_view name) const {
  if (!name.empty() && !ValidMarketplaceName(name)) return refused("marketplace-update", kBadMarketMsg);
  std::vector<std::string> further;
  if (!name.empty()) further.emplace_back(name);
  return locked(ctx, "marketplace-update", {"plugin", "marketplace", "update"}, further, {}, false);
}

OpResult CLI::Install(const Context& ctx, std::string_view id, std::string_view scope) const {
  if (!ValidPluginID(id)) return refused("install", kBadIDMsg);
  if (!isOneOf(scope, {kScopeUser, kScopeProject, kScopeLocal})) return refused("install", kInstallScopeMsg);
  return locked(ctx, "install", {"plugin", "install"}, {std::string(id), "--scope", std::string(scope)}, {"--scope"},
                true);
}

OpResult CLI::Uninstall(const Context& ctx, std::string_view id, std::string_view scope, bool keepData) const {
  if (!ValidPluginID(id)) return refused("uninstall", kBadIDMsg);
  if (!isOneOf(scope, {"", kScopeUser, kScopeProject, kScopeLocal})) return refused("uninstall", kBadScopeMsg);
  std::vector<std::string> further{std::string(id)};
  std::vector<std::string> required;
  if (!scope.empty()) {
    further.insert(further.end(), {"--scope", std::string(scope)});
    required.emplace_back("--scope");
  }
  if (keepData) {
    further.emplace_back("--keep-data");
    required.emplace_back("--keep-data");
  }
  return locked(ctx, "uninstall", {"plugin", "uninstall"}, further, required, true);
}

OpResult CLI::Update(const Context& ctx, std::string_view id, std::string_view scope) const {
  if (!ValidPluginID(id)) return refused("update", kBadIDMsg);
  if (!isOneOf(scope, {"", kScopeUser, kScopeProject, kScopeLocal, "managed"})) return refused("update", kBadScopeMsg);
  std::vector<std::string> further{std::string(id)};
  std::vector<std::string> required;
  if (!scope.empty()) {
    further.insert(further.end(), {"--scope", std::string(scope)});
    required.emplace_back("--scope");
  }
  return locked(ctx, "update", {"plugin", "update"}, further, required, true);
}

OpResult CLI::Validate(const Context& ctx, std::string_view path) const {
  if (path.empty() || path.front() != '/') return refused("validate", "请给出插件或市场目录的完整路径");
  if (path.find_first_of("&|<>^%!\"`\r\n\t") != std::string_view::npos) {
    return refused("validate",
                   "路径里含有 & | < > ^ % ! 引号或换行等字符,无法安全地交给命令行;请把目录改个名字,或在终端里手动运行 plugin "
                   "validate");
  }
  if (!Stat(path)) return refused("validate", "这个路径不存在");
  return exec(ctx, "validate", {"plugin", "validate"}, {std::string(path)}, {}, false);
}

OpResult CLI::Details(const Context& ctx, std::string_view id) const {
  if (!ValidPluginID(id)) return refused("details", kBadIDMsg);
  return exec(ctx, "details", {"plugin", "details"}, {std::string(id)}, {}, false);
}

}  // namespace deck::plugins
