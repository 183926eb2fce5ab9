// The plugin actions, made by the agent's own `plugin` command: one `CLI`
// per front-end call turns an action into a command line, checks first that
// the installed agent has the subcommand and options it needs (its --help
// text, cached), runs it under a time limit, serialises the actions that
// change state and classifies what happened into one `OpResult`.
//
// Nothing here writes the agent's plugin files; only enable and disable may
// fall back to writing one scope's settings file (enable.cpp).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "plugins/runner.h"
#include "plugins/scopes.h"

namespace deck::plugins {

inline constexpr auto kActionTimeout = std::chrono::seconds(120);
inline constexpr auto kProbeTimeout = std::chrono::seconds(30);
inline constexpr auto kProbeFreshFor = std::chrono::minutes(10);

// The result the agent prints as the last line of its output under --json.
struct CLIOutcome {
  std::string Command;
  std::string Outcome;
  std::string Message;
  std::string FailureCode;
  bool AlreadyInGoalState = false;
};

// The answer of every plugin action, refusal and restore.
struct OpResult {
  bool Success = false;
  std::string Message;
  std::string Code;
  std::string NextStep;
  std::string Op;
  std::string Method;
  std::string Fallback;
  std::string Command;
  std::string TerminalCommand;
  std::vector<std::string> Args;
  std::string Dir;
  std::string Stdout;
  std::string Stderr;
  int ExitCode = 0;
  int64_t DurationMs = 0;
  std::string BackupID;
  std::optional<SettingsChange> Change;
  std::optional<CLIOutcome> Outcome;
  std::string Reason;
  std::map<std::string, std::string> ReasonParams;

  void fail(std::string code, std::string nextStep, std::string message);
  void failReason(std::string code, std::string nextStep, std::string message, std::string reason,
                  std::map<std::string, std::string> params);
};

// One --help run.
struct probe {
  bool exists = false;       // the help shows the subcommand's usage line
  std::set<std::string> flags;  // every option name in the help
  std::string err;           // why the probe failed; empty when usable
  Time at;
};

// The --help probes of every driver of the process, by Bin, NUL and the
// subcommand words. Never pruned; an entry is fresh for 10 minutes.
class ProbeCache {
 public:
  std::optional<probe> fresh(const std::string& key, const Time& now) const;
  void store(const std::string& key, probe p);

 private:
  mutable std::mutex mu;
  std::map<std::string, probe> m;
};

// The one lock of every state-changing plugin action, enable and disable
// and the restore of a backup, across all drivers.
std::mutex& pluginActionMu();

struct CLI {
  std::string Bin;  // full path of the agent; empty when it is not installed
  std::string Dir;  // working folder of every run
  Runner Run;       // none is treated as a missing agent
  ProbeCache* Probes = nullptr;  // none: every probe runs
  std::chrono::milliseconds Timeout{0};       // <= 0: 120 s
  std::chrono::milliseconds ProbeTimeout{0};  // <= 0: 30 s
  const deck::Clock* Clock = nullptr;         // probe ages; none: the system clock

  std::chrono::milliseconds timeout() const;
  std::chrono::milliseconds probeTimeout() const;

  OpResult AddMarketplace(const Context& ctx, std::string_view source) const;
  OpResult RemoveMarketplace(const Context& ctx, std::string_view name) const;
  OpResult UpdateMarketplace(const Context& ctx, std::string_view name) const;
  OpResult Install(const Context& ctx, std::string_view id, std::string_view scope) const;
  OpResult Uninstall(const Context& ctx, std::string_view id, std::string_view scope, bool keepData) const;
  OpResult Update(const Context& ctx, std::string_view id, std::string_view scope) const;
  OpResult Validate(const Context& ctx, std::string_view path) const;
  OpResult Details(const Context& ctx, std::string_view id) const;
  // Per scope through the agent, or a direct write of the flag when the agent
  // cannot take the scope; the settings file is backed up first.
  OpResult SetEnabled(const Context& ctx, std::string_view id, std::string_view scope, bool enabled,
                      std::string_view userSettingsPath, std::string_view projectSettingsPath,
                      std::string_view localSettingsPath, std::string_view backupRoot) const;

  // The --help probe of the subcommand words, from the cache when fresh.
  probe runProbe(const Context& ctx, const std::vector<std::string>& words) const;
  // The run pipeline: probe, checks, run, classification. Takes no lock.
  OpResult exec(const Context& ctx, std::string_view op, const std::vector<std::string>& words,
                const std::vector<std::string>& further, const std::vector<std::string>& required,
                bool wantJSON) const;
  // exec under the plugin action lock.
  OpResult locked(const Context& ctx, std::string_view op, const std::vector<std::string>& words,
                  const std::vector<std::string>& further, const std::vector<std::string>& required,
                  bool wantJSON) const;

 private:
  const deck::Clock& clock() const;
  OpResult writeEnabledDirect(std::string_view op, std::string_view path, std::string_view id, bool enabled,
                              std::string_view fallback, std::string message) const;
};

// Control sequences out, at most kOutputCap bytes (with a notice past it),
// no trailing line ends.
std::string cleanOutput(std::string_view text);
// The base name of bin and the arguments, those with a space in double quotes.
std::string displayCommand(std::string_view bin, const std::vector<std::string>& args);
// Whether the help text's usage line (or, without one, the text) names the subcommand.
bool usageMatches(std::string_view text, const std::vector<std::string>& words);
// The last non-blank line of stdout when it is a JSON outcome with "outcome" set.
std::optional<CLIOutcome> parseOutcome(std::string_view stdoutText);
// The last non-blank line, trimmed.
std::string lastLine(std::string_view text);
bool alreadyInGoalText(std::string_view text);
bool needsTerminal(std::string_view text);
bool scopeMismatchText(std::string_view text);

}  // namespace deck::plugins
