// The environment doctor: an ordered list of read-only checks of the user's
// machine, gathered into one report, and the fixes a finding may name, each
// previewed first and, where it changes a setting, backed up before it does.
// Every reach into the machine or another package goes through a replaceable
// function value below, so tests run the checks and fixes against fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/time.h"
#include "sysenv/sysenv.h"

namespace deck::doctor {

struct Finding {
  std::string ID;
  std::string Severity;  // "critical", "warn" or "info"
  std::string Domain;    // "network", "system", "config", "tool", "path", "runtime", "download"
  std::string Title;
  std::string Detail;
  std::string FixID;
  std::string FixLabel;
  bool Reversible = false;
};
void to_json(nlohmann::ordered_json& j, const Finding& f);

struct Report {
  Time RanAt;
  int64_t DurationMs = 0;
  std::vector<Finding> Findings;  // null in JSON when empty
};
void to_json(nlohmann::ordered_json& j, const Report& r);

using CheckFn = std::function<Result<std::vector<Finding>>(const Context&)>;
struct check {
  std::string name;
  CheckFn run;
};
// The registered checks in their fixed order.
const std::vector<check>& checks();

Report Run(const Context& ctx);
std::vector<Finding> runCheckSafely(const Context& ctx, const std::string& name, const CheckFn& run);

// ---- commands ----

struct CommandResult {
  std::string stdoutText;
  std::string stderrText;
  uint32_t exitCode = 0;
};
using RunCommandFn =
    std::function<Result<CommandResult>(const Context&, const std::string& path, const std::vector<std::string>& args)>;
Result<CommandResult> realRunCommand(const Context& ctx, const std::string& path, const std::vector<std::string>& args);
Result<CommandResult> runWithTimeout(const Context& ctx, std::chrono::milliseconds limit, const std::string& path,
                                     const std::vector<std::string>& args);

// Context values: the stage reporter and the command-output observer.
using TextFn = std::function<void(const std::string&)>;
Context withStageReporter(const Context& ctx, TextFn fn);
Context withOutputObserver(const Context& ctx, TextFn fn);
void reportStage(const Context& ctx, const std::string& stage);
std::string wingetStage(std::string_view text);

// ---- helpers ----

bool pathWithin(std::string_view path, std::string_view root);
std::string humanGB(uint64_t bytes);
bool onPersistentPath(std::string_view dir);
std::string normalizePathDir(std::string_view entry);
std::vector<std::string> oneDriveRoots();
std::vector<std::string> readSystemPath();
struct LongPaths {
  bool enabled = false;
  bool known = false;
};
LongPaths readLongPathsEnabled();
std::map<std::string, std::string> readShellFolders();
Result<void> probeWritable(const std::string& dir);
std::vector<std::string> diskRoots();
struct DiskFree {
  uint64_t free = 0;
  uint64_t total = 0;
};
Result<DiskFree> diskFreeBytes(const std::string& path);

// ---- the six PATH and folder checks ----
Result<std::vector<Finding>> checkConfigWritability(const Context&);
Result<std::vector<Finding>> checkDiskSpace(const Context&);
Result<std::vector<Finding>> checkPathOrphans(const Context&);
Result<std::vector<Finding>> checkPathDuplicates(const Context&);
Result<std::vector<Finding>> checkUserPaths(const Context&);
Result<std::vector<Finding>> checkLongPaths(const Context&);

// ---- the tool and runtime checks ----

// Scope -> policy as PowerShell lists them.
struct execPolicy {
  std::map<std::string, std::string> scopes;
  // The policy in force and the scope that sets it.
  std::pair<std::string, std::string> effective() const;
};
execPolicy parseExecPolicy(std::string_view out);
bool blocksScripts(std::string_view policy);
Result<execPolicy> readExecPolicy(const Context& ctx);
std::string windowsPowerShell();
std::vector<std::string> ps1ShimsOnPath();
// Tool id -> executable base name of the tools whose copies may shadow each other.
const std::vector<std::pair<std::string, std::string>>& shadowedTools();

struct GitSetting {
  std::string value;
  bool set = false;
};
Result<GitSetting> readGitLongPaths(const Context& ctx, const std::string& git);
std::string wingetPath();
struct WingetHealth {
  bool ok = false;
  std::optional<Error> err;
};
WingetHealth wingetHealthy(const Context& ctx, const std::string& winget);

std::vector<std::string> managedProgramDirs();
struct motwHit {
  std::string Path;
  std::string Content;
};
struct motwScan {
  std::vector<motwHit> hits;
  std::optional<Error> err;  // the context's error when it ended the walk
};
motwScan scanMOTW(const Context& ctx);
int zoneID(std::string_view stream);

Result<std::vector<Finding>> checkExecPolicy(const Context&);
Result<std::vector<Finding>> checkGit(const Context&);
Result<std::vector<Finding>> checkInstalledButMissing(const Context&);
Result<std::vector<Finding>> checkMOTW(const Context&);
Result<std::vector<Finding>> checkPortableNodeIntegrity(const Context&);
Result<std::vector<Finding>> checkToolShadowing(const Context&);
Result<std::vector<Finding>> checkWinget(const Context&);

// ---- the TLS certificate chain ----

// A certificate as its DER bytes; empty stands for none.
using CertDER = std::string;
struct tlsProbeResult {
  std::string Host;
  bool Verified = false;
  std::string VerifyErr;
  CertDER Root;
};
Result<std::vector<Finding>> checkCertChain(const Context& ctx);
std::optional<tlsProbeResult> realTLSProbe(const Context& ctx);
std::optional<tlsProbeResult> probeOneHost(const Context& ctx, const std::string& host);
// Presented certificates leaf first.
std::optional<tlsProbeResult> evaluatePeers(const std::string& host, const std::vector<CertDER>& peers);
// An OpenSSL verification error that says the chain is not trusted or a
// certificate is invalid.
bool isCertProblem(int verifyError);
bool isPublicRoot(const CertDER& cert);
// One PEM block of type CERTIFICATE.
std::string certPEM(const CertDER& cert);
int judgeChain(const std::optional<tlsProbeResult>& r);
std::string certFingerprint(const CertDER& cert);
std::string certLabel(const CertDER& cert);
Result<bool> realBundleHasCert(const std::string& file, const CertDER& cert);
// The probed hosts: KAVRA_DOCTOR_TLS_HOSTS (host or host:port, comma
// separated), else the three public hosts on 443.
std::vector<std::string> tlsProbeHosts();

// ---- the download engine ----

struct DlErrorInfo {
  std::string Kind, Message, PortOwner;
};
struct DlStatus {
  std::string State;
  int RestartCount = 0;
  bool DaemonConnected = false;
  bool Degraded = false;
  std::optional<DlErrorInfo> LastError;
};
struct DlPaths {
  std::string DataDir, StateFile, BinRoot;
};
struct dlFileExpect {
  std::string Name;
  int64_t Size = 0;
};
struct DlExpected {
  std::string Version;
  std::vector<dlFileExpect> Files;
};
struct dlKindInfo {
  std::string severity, title, why, next;
  bool fixable = false;
};
const std::map<std::string, dlKindInfo>& dlKinds();
const dlKindInfo& dlKindFallback();
Result<std::vector<Finding>> checkDownloadEngine(const Context& ctx);
std::vector<Finding> dlStatusFindings(const std::optional<DlStatus>& st);
std::vector<Finding> dlRunningFindings(const DlStatus& st);
Finding dlBuild(const std::string& id, const std::optional<DlErrorInfo>& last, const std::string& severity,
                const std::string& title, const std::string& why, const std::string& next, bool fixable);
std::string dlStateVersion(const DlPaths& p);
std::vector<Finding> dlFilesFinding(const std::optional<DlStatus>& st, const DlPaths& p);
std::vector<Finding> dlDataDirFinding(const DlPaths& p);
std::vector<Finding> dlSaveDirFinding();
std::string dlRestartFailure(const Error& err);
// Secrets masked in an engine text: credentials in links, magnet links,
// bearer tokens, key=value secrets and the user name in home-folder paths.
std::string redactEngineText(std::string_view text);
// The first n characters (not bytes), then "…" when cut.
std::string clipRunes(std::string_view s, std::size_t n);

// ---- replaceable operations (tests put fakes in their place) ----
struct GitInfo {
  std::string bashPath;
  std::string gitExe;
  std::string root;
  bool onPath = false;
};
struct Ops {
  RunCommandFn runCommand;
  std::function<bool(const std::string&)> fileExists;
  std::function<bool(const std::string&)> dirExists;
  std::function<Result<std::string>()> certsDir;
  std::function<Result<std::string>()> backupDir;
  std::function<std::vector<std::string>()> systemPath;
  std::function<LongPaths()> longPathsEnabled;
  std::function<std::map<std::string, std::string>()> shellFolders;
  std::function<Result<std::vector<sysenv::PathEntry>>()> userPath;
  std::function<Result<void>(std::string_view)> addToUserPath;
  std::function<Result<void>(std::string_view)> removeFromUserPath;
  std::function<Result<std::vector<sysenv::RollbackEntry>>()> listRollbacks;
  std::function<Result<void>(std::string_view)> applyRollback;
  std::function<Result<void>(std::string_view, std::string_view)> setUserEnv;
  std::function<Result<void>(std::string_view)> deleteUserEnv;
  std::function<Result<std::string>(std::string_view)> getUserEnv;
  std::function<Result<void>(const std::string&)> removeZoneStream;
  std::function<Result<void>(const std::string&, const std::string&)> writeZoneStream;
  std::function<std::string()> dataRoot;
  std::function<std::map<std::string, std::string>()> configPaths;
  std::function<std::vector<std::string>()> toolConfigDirs;
  std::function<Result<DiskFree>(const std::string&)> diskFree;
  std::function<std::string()> userHomeDir;
  std::function<std::string(std::string_view)> getenv;
  std::function<Result<void>(const std::string&)> writableProbe;
  std::function<std::vector<std::string>()> listDiskRoots;
  std::function<std::string()> tempDir;
  // Where Git is: Git Bash, the git program, its folder, found on PATH.
  std::function<GitInfo()> detectGit;
  // The winget program, empty when absent.
  std::function<std::string()> wingetExe;
  // The variable in this process's own environment.
  std::function<void(const std::string&, const std::string&)> setProcessEnv;
  std::function<void(const std::string&)> unsetProcessEnv;
  // The process's value when non-empty, else the user's stored value, else empty.
  std::function<std::string(std::string_view)> lookupEnv;
  // "windows" or "linux": which normalisation and which checks apply.
  std::function<std::string()> platform;

  // Tool and runtime checks.
  std::function<Result<execPolicy>(const Context&)> execPolicies;
  std::function<std::vector<std::string>()> managedDirs;
  // The text of the file's download-mark stream, none when it cannot be read.
  std::function<std::optional<std::string>(const std::string&)> readZoneStream;
  std::function<std::string(const std::string&)> lookPath;  // "" when not found
  std::function<Result<std::string>()> portableNodeDir;
  std::function<Result<std::string>()> portableNodeExe;
  // The Git for Windows download page named in messages.
  std::function<std::string()> gitDownloadURL;

  // The TLS chain.
  std::function<std::optional<tlsProbeResult>(const Context&)> tlsProbe;
  std::function<Result<bool>(const std::string&, const CertDER&)> bundleHasCert;

  // The download engine.
  std::function<std::string(std::string_view)> redactLogLine;
  // The engine's kind code of an error ("dl-..."), "" when it has none.
  std::function<std::string(const Error&)> dlErrorKind;
  std::function<bool()> dlAvailable;
  std::function<std::optional<DlStatus>()> dlStatus;
  std::function<Result<DlPaths>()> dlPaths;
  std::function<DlExpected()> dlExpectedFiles;
  std::function<std::string()> dlSaveDir;
  std::function<Result<DlStatus>(const Context&)> dlRestart;
  std::function<Result<FileInfo>(const std::string&)> statPath;
  std::function<Result<std::string>(const std::string&)> readFile;
  // The volume a path lies on: a drive name on Windows, the mount point of
  // its file system here; "" when unknown.
  std::function<std::string(const std::string&)> volumeOf;
};
// The live table; defaults set at load.
Ops& ops();
// The default table, for tests that restore it.
Ops defaultOps();

// Set once by the service wiring when the installer manager is built; unset
// the reinstall fixes answer "doctor: installer manager not initialized".
struct InstallOutcome {
  bool success = false;
  std::string message;
};
using InstallFn = std::function<Result<InstallOutcome>(const Context&, const std::string& id)>;
struct InstallerHooks {
  InstallFn installTool;    // a tool by id
  InstallFn ensureRuntime;  // a runtime by id ("nodejs")
};
extern InstallerHooks InstallerManager;

// What the installer manager's detection says of one tool.
struct InstalledTool {
  bool Installed = false;
  bool UpdateAvailable = false;
  std::string Path;  // the executable, may be empty
};
// Every tool's detection by id; set with InstallerManager, unset without a
// manager.
using DetectToolsFn = std::function<std::map<std::string, InstalledTool>(const Context&)>;
extern DetectToolsFn DetectInstalledTools;

// ---- the fix engine ----

struct FixChange {
  std::string target, before, after;
};
struct FixPreview {
  std::string FixID;
  std::string Title;
  std::vector<std::string> Steps;
  std::vector<FixChange> Changes;  // null in JSON when empty
  std::string Backup;
  std::string Undo;
  bool NeedsAdmin = false;
  std::string Warning;  // left out of JSON when empty
};
void to_json(nlohmann::ordered_json& j, const FixPreview& p);

struct FixResult {
  std::string FixID;
  bool Success = false;
  std::string Message;
  std::string RollbackID;
};
void to_json(nlohmann::ordered_json& j, const FixResult& r);

struct zoneBackup {
  std::string path;
  std::string content;
};
struct backupRecord {
  std::string ID;
  std::string FixID;
  std::string Kind;
  std::string Summary;
  Time CreatedAt;
  std::string Key;
  std::string OldValue;
  bool OldExists = false;
  std::string NewValue;
  std::string CreatedFile;
  std::string SysenvRollbackID;
  std::vector<zoneBackup> Streams;
  std::string Package;
};
nlohmann::ordered_json backupJSON(const backupRecord& r);
Result<backupRecord> backupFromJSON(const nlohmann::json& j);

struct FixBackup {
  std::string ID, FixID, Summary;
  Time CreatedAt;
};
void to_json(nlohmann::ordered_json& j, const FixBackup& b);

Result<FixResult> ApplyFix(const Context& ctx, const std::string& fixID);
Result<FixPreview> PreviewFix(const Context& ctx, const std::string& fixID);
Result<FixResult> RestoreFix(const Context& ctx, const std::string& backupID);
Result<std::vector<FixBackup>> ListFixBackups();

Result<std::string> saveBackup(backupRecord& rec);
Result<backupRecord> loadBackup(const std::string& id);
void removeBackup(const std::string& id);
std::vector<std::string> rollbackIDSet();
std::string tailLines(std::string_view text, int n);

// Undo of each backup kind. restoreEnv sets *kept when the user had changed
// the variable since, so it was left alone.
Result<void> restoreEnv(const backupRecord& rec, bool* kept);
Result<int> restoreZoneStreams(const backupRecord& rec);
Result<void> restoreGitConfig(const Context& ctx, const backupRecord& rec);
Result<void> restoreWingetPkg(const Context& ctx, const backupRecord& rec);

// ---- the prerequisite fixes (Git, certificate, download marks) ----
Result<FixPreview> previewGitLongPaths(const Context& ctx);
FixResult applyGitLongPaths(const Context& ctx);
Result<FixPreview> previewGitInstall(const Context& ctx);
FixResult applyGitInstall(const Context& ctx);
Result<FixPreview> previewGitPath(const Context& ctx, const std::string& dir);
FixResult applyGitPath(const Context& ctx, const std::string& dir);
Result<FixPreview> previewCertExtraCA(const Context& ctx, const std::string& fixID);
FixResult applyCertExtraCA(const Context& ctx, const std::string& fixID);
Result<FixPreview> previewMOTW(const Context& ctx);
FixResult applyMOTW(const Context& ctx);
Result<void> validGitDir(const std::string& dir);
Result<std::string> certFixFingerprint(const std::string& fixID);
Result<tlsProbeResult> certForFix(const Context& ctx, const std::string& fingerprint);
// Whether winget's exit code says Windows already has the package.
bool wingetAlreadyInstalled(uint32_t code);

// ---- the engine restart ----
Result<FixPreview> PreviewDLFix(const std::string& fixID);
Result<FixResult> ApplyDLFix(const Context& ctx, const std::string& fixID);

}  // namespace deck::doctor
