// Asking the installed tool itself: a short command that loads the whole
// configuration first, its outcome merged with the static findings.
#include <algorithm>
#include <map>

#include "base/strings.h"
#include "compat/compat.h"
#include "platform/process/process.h"

// POSIX leaves this declaration to the program. execRunner copies the list, so the probe's child
// sees the same variables as this process apart from the ones it overrides.
extern char** environ;

namespace deck::compat {

namespace {

// One text serves an expired limit and a cancellation alike, and probe_test.cpp compares it
// literally.
constexpr std::string_view kTimeoutText = "配置检测超时 / config probe timed out";

// Built on the first call and then shared. The transparent std::less<> lets find() take a
// string_view without building a std::string first.
const std::map<std::string, std::vector<std::string>, std::less<>>& probeCommands() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> commands = {
      {"codex", {"features", "list"}}};
  return commands;
}

// Fallback for a refusal that no static finding accounts for. The text after "Error:" is
// preferred, and the bounded output is used when there is none. Severity is breaks-load and
// Applies is yes, because the tool itself has just failed.
Finding genericLiveFinding(std::string_view tool, std::string_view output) {
  std::string message = LiveErrorLine(output);
  // Trimmed a second time because boundOutput drops lines after its own trim, which can leave
  // blank lines at either end.
  if (message.empty()) message = std::string(TrimSpace(boundOutput(output)));
  Finding f;
  f.RuleID = std::string(kLiveLoadErrorID);
  f.Tool = std::string(tool);
  f.Severity = std::string(kBreaksLoad);
  f.Fix = std::string(kFixManual);
  f.TitleZh = "CLI 拒绝加载配置";
  f.TitleEn = "The CLI refuses to load its config";
  f.DetailZh = message;
  f.DetailEn = message;
  f.ManualZh = "按错误信息修改配置文件，或从升级前备份恢复 / 回滚到上一版本。";
  f.ManualEn = "Edit the config as the error says, or restore the pre-upgrade backup / roll back.";
  f.Evidence = cutRunes(TrimSpace(message), 200);
  f.Applies = std::string(kYes);
  f.ConfirmedLive = true;
  return f;
}

// An entry without '=' counts as a name in full, since substr then runs to the end.
std::string envName(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

}  // namespace

// nullopt means the tool has no probe, and Probe then keeps to the rules.
std::optional<std::vector<std::string>> probeCommand(std::string_view tool) {
  auto it = probeCommands().find(tool);
  if (it == probeCommands().end()) return std::nullopt;
  return it->second;
}

// Points the tool at the engine's own Codex home, so the run loads the same directory the engine
// is set up for and not one inherited from the environment.
std::vector<std::string> Engine::probeEnv(std::string_view tool) const {
  if (tool == "codex") return {"CODEX_HOME=" + CodexHome()};
  return {};
}

// Returns what follows the first line that starts with "Error:" once trimmed: "x\n   Error:  bad
// thing " gives "bad thing". A bare "Error:" ends the search and gives the same empty result as no
// match.
std::string LiveErrorLine(std::string_view output) {
  for (const auto& line : Split(output, "\n")) {
    std::string_view t = TrimSpace(line);
    if (HasPrefix(t, "Error:")) return std::string(TrimSpace(t.substr(6)));
  }
  return "";
}

// Line ends are normalised before the split, so kept lines carry no stray carriage return.
std::string boundOutput(std::string_view output) {
  const std::string text(TrimSpace(ReplaceAll(output, "\r\n", "\n")));
  std::vector<std::string> kept;
  for (auto& line : Split(text, "\n")) {
    // Codex's warning about its helper links says nothing about the config.
    if (!Contains(line, "could not create PATH aliases")) kept.push_back(std::move(line));
  }
  std::string out = Join(kept, "\n");
  // The limit applies to the text before the marker, so a cut result can exceed kMaxRawOutput by
  // the newline and the ellipsis.
  if (out.size() > kMaxRawOutput) out = std::string(TruncateUTF8(out, kMaxRawOutput)) + "\n…";
  return out;
}

std::string displayCommand(std::string_view program, const std::vector<std::string>& args) {
  std::string_view name = program;
  // Both separators are cut on every platform, so C:\npm\codex.cmd shortens to codex on Linux too.
  if (std::size_t cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  // The order matters for stacked suffixes: codex.cmd.exe loses .exe first and then .cmd, ending
  // as codex.
  name = TrimSuffix(name, ".exe");
  name = TrimSuffix(name, ".cmd");
  name = TrimSuffix(name, ".bunx");
  std::vector<std::string> parts{std::string(name)};
  parts.insert(parts.end(), args.begin(), args.end());
  return Join(parts, " ");
}

// err is set when the run could not be made or did not finish, with exit code -1. A non-zero exit
// of a finished run is an ordinary outcome with err empty, which is what lets Probe treat it as
// the tool's answer.
RunOutcome execRunner(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& extraEnv) {
  platform::process::Command cmd;
  cmd.path = program;
  cmd.args = args;
  // Ours, then the extra entries; a later entry replaces an earlier one of the
  // same name, as only one of them would be seen.
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& extra : extraEnv) {
    const std::string name = envName(extra);
    std::erase_if(env, [&](const std::string& have) { return envName(have) == name; });
    env.push_back(extra);
  }
  cmd.env = std::move(env);
  cmd.merge_stderr = true;
  cmd.wait_delay = kProbeDrain;
  cmd.cancel = ctx.token();
  // A limit that is already used up becomes 1 ms, so the timeout never goes in as zero or a
  // negative span.
  if (auto left = ctx.Remaining()) cmd.timeout = std::max(*left, std::chrono::milliseconds(1));
  auto out = platform::process::Run(cmd);
  if (!out) return {"", -1, out.error()};
  // The context is checked as well, so a process that ended just as the limit passed still counts
  // as unfinished. Its partial output is returned beside the error.
  if (out->timed_out || out->canceled || ctx.Done()) return {out->stdout_data, -1, Error(std::string(kTimeoutText))};
  return {out->stdout_data, out->exit_code, std::nullopt};
}

// A zero exit overrules the static load claims, while findings of other severities stay. Otherwise
// the output is matched against the rules' markers, and the generic finding is added only if
// nothing explains the failure.
std::vector<Finding> mergeLive(std::string_view tool, std::vector<Finding> findings, std::string_view output,
                               int exitCode, const std::vector<Rule>& rules) {
  if (exitCode == 0) {
    // It loaded: the claims that it would not do not hold at this version.
    std::erase_if(findings, [](const Finding& f) { return f.Severity == kBreaksLoad; });
    return findings;
  }
  bool explained = false;
  for (auto& f : findings) {
    for (const auto& r : rules) {
      // An empty marker must be skipped, because an empty string is found in any output. Rules may
      // share a marker, and then the findings of both are confirmed.
      if (r.ID != f.RuleID || r.LiveMarker.empty() || !Contains(output, r.LiveMarker)) continue;
      f.ConfirmedLive = true;
      f.Applies = std::string(kYes);
      explained = true;
    }
  }
  // The unparseable rule has no marker, so its presence alone is taken as the explanation. The
  // finding keeps its Applies value and is not marked live.
  if (!explained && tool == "codex") {
    explained = std::any_of(findings.begin(), findings.end(),
                            [](const Finding& f) { return f.RuleID == "codex.config-unparseable"; });
  }
  if (!explained) findings.push_back(genericLiveFinding(tool, output));
  return findings;
}

// Static detection runs first, then the tool if it has a command and a program path, and the
// verdict is computed last from the merged result.
ProbeResult Engine::Probe(const Context& ctx, std::string_view tool, std::string_view program,
                          std::string_view version) const {
  const Time start = now();
  ProbeResult res;
  res.Tool = std::string(tool);
  res.Version = std::string(version);
  res.Method = "rules";
  res.CheckedAt = FormatRFC3339(start.Local());
  if (auto found = Detect(tool, version)) {
    res.Findings = std::move(*found);
  } else {
    // Failed detection does not stop the live run. The message stays even if that run succeeds,
    // and is replaced if the run fails.
    res.LiveError = found.error().message();
  }
  auto args = probeCommand(tool);
  const std::string path(TrimSpace(program));
  if (args && !path.empty()) {
    res.Command = displayCommand(path, *args);
    // Zero or a negative ProbeTimeout selects the default.
    const auto limit = ProbeTimeout.count() > 0 ? ProbeTimeout : kDefaultProbeTimeout;
    const Context limited = ctx.WithTimeout(limit);
    RunOutcome run = Runner ? Runner(limited, path, *args, probeEnv(tool)) : execRunner(limited, path, *args, probeEnv(tool));
    // On a failed run the output and the -1 are dropped: Method stays "rules" and the static
    // findings stand.
    if (run.err) {
      res.LiveError = run.err->message();
    } else {
      res.Method = "live";
      res.ExitCode = run.exitCode;
      // Only the reported text is bounded. mergeLive gets the full output, so a marker beyond the
      // limit is still found.
      res.RawOutput = boundOutput(run.output);
      std::vector<Rule> own;
      for (const auto& r : rules()) {
        if (r.Tool == tool) own.push_back(r);
      }
      res.Findings = mergeLive(tool, std::move(res.Findings), run.output, run.exitCode, own);
    }
  }
  // Any finding clears OK, but only a breaks-load one clears LoadOK. Applies is not consulted, so
  // a "maybe" counts too.
  res.OK = res.LoadOK = true;
  for (const auto& f : res.Findings) {
    res.OK = false;
    if (f.Severity == kBreaksLoad) res.LoadOK = false;
  }
  // Checked apart from the findings, so a refusal fails the verdict whatever the merge left in the
  // list.
  if (res.Method == "live" && res.ExitCode != 0) res.OK = res.LoadOK = false;
  // A probe that could not read the files or run the tool has not shown
  // that anything loads.
  if (!res.LiveError.empty()) res.OK = res.LoadOK = false;
  res.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(now() - start).count();
  return res;
}

}  // namespace deck::compat
