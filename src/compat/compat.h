// Which settings in a coding tool's own files stop working at some release of
// that tool, finding them in the files, planning their repair as change plans,
// backing the files up before anything changes what the tool reads, and
// asking the installed tool itself whether it still loads its configuration.
//
// The engine never writes a tool's file: its plans go through the shared
// applier after a backup. It keeps no state of its own beyond its fields, so
// one engine serves every thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/time.h"
#include "configapply/plan.h"

namespace deck::compat {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kBreaksLoad = "breaks-load";
inline constexpr std::string_view kSilentlyIgnored = "silently-ignored";
inline constexpr std::string_view kFixAuto = "auto";
inline constexpr std::string_view kFixManual = "manual";
inline constexpr std::string_view kYes = "yes";
inline constexpr std::string_view kMaybe = "maybe";
inline constexpr std::string_view kNo = "no";

inline constexpr std::string_view kIntentMigrate = "compat-migrate";
inline constexpr std::string_view kIntentRestore = "compat-restore";
inline constexpr std::string_view kLiveLoadErrorID = "codex.live-load-error";
inline constexpr std::chrono::milliseconds kDefaultProbeTimeout{15000};
inline constexpr std::chrono::milliseconds kProbeDrain{2000};
inline constexpr std::size_t kMaxRawOutput = 4096;
inline constexpr int kBackupsKept = 10;

// One configuration file as read; Content is never sent anywhere.
struct File {
  std::string Path;
  bool Exists = false;
  std::string Content;
};

// What a detector reads: logical file name ("config.toml", "settings.json",
// ".env" or a base name) to the file.
struct Input {
  std::string Tool;
  std::map<std::string, File> Files;
};

struct Hit {
  std::string File;  // logical name
  std::string Location;
  std::string Evidence;
};

struct Rule {
  std::string ID{};
  std::string Tool{};
  std::string Since{};  // first affected version; empty: every version
  bool SinceExact = false;
  std::string LastKnownOK{};
  std::string Until{};  // first version no longer affected; empty: still affected
  std::string Severity{};
  std::string Fix{};
  std::string TitleZh{}, TitleEn{}, DetailZh{}, DetailEn{}, ManualZh{}, ManualEn{};
  std::string VerifiedWith{};
  // What the tool prints when it refuses a configuration for this reason.
  std::string LiveMarker{};
  std::function<std::vector<Hit>(const Input&)> Detect{};

  // "yes", "maybe" or "no" at the version.
  std::string ActiveAt(std::string_view version) const;
};

struct Finding {
  std::string RuleID, Tool, Severity, Fix;
  std::string TitleZh, TitleEn, DetailZh, DetailEn, ManualZh, ManualEn;
  std::string Path;
  std::string Location;
  std::string Evidence;
  std::string Since;
  bool SinceExact = false;
  std::string LastKnownOK;
  std::string Applies;
  bool ConfirmedLive = false;
  std::string VerifiedWith;
};

// The built-in table, in the order findings come out.
const std::vector<Rule>& builtinRules();

// True when version a is newer than version b.
bool Newer(std::string_view a, std::string_view b);

struct VersionParts {
  std::vector<long long> numbers;
  std::string pre;
};
VersionParts splitVersion(std::string_view version);

// The finding a rule hit becomes, before the applicability is known.
Finding MakeFinding(const Rule& rule, const Hit& hit, const Input& in, std::string_view applies);

struct Migration {
  std::string Tool;
  std::optional<configapply::ChangePlan> Plan;
  std::vector<std::string> Fixed;
  std::vector<Finding> Manual;
  std::vector<std::string> Changes;
  std::vector<std::string> Notes;
  std::string Blocked;
};

struct BackupFile {
  std::string Name;
  std::string Path;
  bool Existed = false;
  std::string Stored;
  std::string SHA256;
  int64_t Size = 0;
};

struct Backup {
  std::string ID;
  std::string Tool;
  std::string Label;
  std::string Version;
  std::string CreatedAt;
  std::vector<BackupFile> Files;
};

struct ProbeResult {
  std::string Tool;
  std::string Version;
  bool OK = false;
  bool LoadOK = false;
  std::string Method;
  std::string Command;
  int ExitCode = 0;
  std::vector<Finding> Findings;
  std::string RawOutput;
  std::string LiveError;
  int64_t DurationMs = 0;
  std::string CheckedAt;
};

struct UpcomingFindings {
  std::vector<Finding> willApply;
  std::vector<Finding> alreadyPresent;
};

// What the probe's runner gives back: the merged output, the exit code and
// a failure to start, wait or finish in time.
struct RunOutcome {
  std::string output;
  int exitCode = 0;
  std::optional<Error> err;
};
using RunnerFunc = std::function<RunOutcome(const Context& ctx, const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::vector<std::string>& extraEnv)>;

struct Engine {
  std::string Home;
  EnvLookup Getenv;
  RunnerFunc Runner;  // empty: execRunner
  std::string BackupRoot;
  std::function<std::string(std::string_view tool)> OtherConfigPath;
  const Clock* Now = nullptr;  // empty: the system clock
  std::chrono::milliseconds ProbeTimeout{0};
  std::vector<Rule> Rules;  // empty: builtinRules()

  Time now() const;
  const std::vector<Rule>& rules() const;
  std::string CodexHome() const;

  std::map<std::string, std::string> ConfigFiles(std::string_view tool) const;
  Result<Input> Read(std::string_view tool) const;
  // Whether a plan may write the path for the tool: one of its files, or for
  // Codex a profile file directly in its home (one deleted since a backup
  // is no longer listed, yet it is the tool's own).
  bool OwnsPath(std::string_view tool, std::string_view path) const;
  std::vector<Finding> DetectInput(const Input& in, std::string_view version) const;
  Result<std::vector<Finding>> Detect(std::string_view tool, std::string_view version) const;
  Result<UpcomingFindings> Upcoming(std::string_view tool, std::string_view current, std::string_view target) const;
  Result<Migration> PlanMigration(std::string_view tool, std::string_view version) const;

  Result<std::string> toolBackupDir(std::string_view tool) const;
  Result<Backup> TakeBackup(std::string_view tool, std::string_view label, std::string_view version) const;
  std::vector<Backup> ListBackups(std::string_view tool) const;
  Result<configapply::ChangePlan> PlanRestore(std::string_view tool, std::string_view id) const;

  ProbeResult Probe(const Context& ctx, std::string_view tool, std::string_view program,
                    std::string_view version) const;
  std::vector<std::string> probeEnv(std::string_view tool) const;
};

// An error when a file of the plan no longer holds what the plan was made from.
Result<void> CheckFresh(const configapply::ChangePlan* plan);

configapply::FileChange fileChange(std::string_view path, std::string_view before, std::string_view after,
                                   bool existed);
configapply::ChangePlan newPlan(std::string_view intent, std::string_view description,
                                std::vector<configapply::FileChange> changes, std::vector<std::string> sideEffects);

// Runs of characters outside [A-Za-z0-9._-] become one "_", cut to 40 bytes;
// empty becomes "x".
std::string sanitize(std::string_view text);
void pruneBackups(const std::string& toolDir);
Result<Backup> readManifest(const std::string& backupDir);

// The probe's pieces.
std::vector<Finding> mergeLive(std::string_view tool, std::vector<Finding> findings, std::string_view output,
                               int exitCode, const std::vector<Rule>& rules);
std::string LiveErrorLine(std::string_view output);
std::string boundOutput(std::string_view output);
std::string displayCommand(std::string_view program, const std::vector<std::string>& args);
RunOutcome execRunner(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& extraEnv);
// The arguments of a tool's probe command; none for a tool without one.
std::optional<std::vector<std::string>> probeCommand(std::string_view tool);

// Text cut to max code points, "…" appended when it was longer.
std::string cutRunes(std::string_view text, std::size_t max);

// JSON forms: keys in field order, optional ones left out when empty.
void to_json(Json& j, const Finding& v);
void from_json(const Json& j, Finding& v);
void to_json(Json& j, const Migration& v);
void to_json(Json& j, const BackupFile& v);
void from_json(const Json& j, BackupFile& v);
void to_json(Json& j, const Backup& v);
void from_json(const Json& j, Backup& v);
void to_json(Json& j, const ProbeResult& v);
// Read back from a stored report.
void from_json(const Json& j, ProbeResult& v);

}  // namespace deck::compat
