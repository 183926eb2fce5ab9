// The browsers' native-messaging registration of the download engine's relay:
// the targets, the manifests and sidecar, the backup of the takeover, the
// seams to the registry and the process list, and the status report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "dlengine/bundle.h"

namespace deck::dlengine {
class Manager;
}

namespace deck::dlnmh {

inline constexpr std::string_view kHostName = "com.ravozizu.nmh";
inline constexpr std::string_view kChromiumOrigin1 = "chrome-extension://meleenglfggcmcajknpeeeiobnpfmahc/";
inline constexpr std::string_view kChromiumOrigin2 = "chrome-extension://nglkkjbogjghekbhhcnccnpfedjbdhhd/";
inline constexpr std::string_view firefoxAddonID = "extension@ravozizu.io";
inline constexpr std::string_view kSidecarName = "ravozizu_nmh.relay.json";
inline constexpr std::string_view kManifestDescription = "Kavra Deck download center - browser extension relay";

struct Target {
  std::string Browser, Label, KeyPath, ManifestPath, Kind;
};
// Chrome, Edge, Firefox and, in this Linux build, Chromium; manifest paths
// joined onto dir (empty when dir is empty). Chrome, Edge and Chromium share one file.
std::vector<Target> Targets(std::string_view dir);

struct chromiumManifest {
  std::string Name = std::string(kHostName), Description = std::string(kManifestDescription), Path,
              Type = "stdio";
  std::vector<std::string> AllowedOrigins{std::string(kChromiumOrigin1), std::string(kChromiumOrigin2)};
};
struct firefoxManifest {
  std::string Name = std::string(kHostName), Description = std::string(kManifestDescription), Path,
              Type = "stdio";
  std::vector<std::string> AllowedExtensions{std::string(firefoxAddonID)};
};
struct parsedManifest {
  std::string Name, Path, Type;
  std::vector<std::string> AllowedOrigins, AllowedExtensions;
};
std::optional<parsedManifest> parseManifest(std::string_view text);
bool allowsExtensions(const parsedManifest& m, std::string_view kind);
// Two-space JSON in the given key order, <, > and & kept, final line feed.
std::string marshalIndent(const nlohmann::ordered_json& j);
nlohmann::ordered_json toJSON(const chromiumManifest& m);
nlohmann::ordered_json toJSON(const firefoxManifest& m);
std::string manifestFor(const std::string& relayPath, const Target& t);

struct sidecar {
  std::string Pipe, Exe;
};
std::string sidecarText(const std::string& pipe, const std::string& exe);
struct parsedSidecar {
  std::string Pipe, LaunchExe;
};
std::optional<parsedSidecar> parseSidecar(std::string_view text);

enum Root : int { RootCurrentUser = 0, RootLocalMachine = 1, RootLocalMachine32 = 2 };

struct RegValue {
  bool KeyExists = false, ValueExists = false;
  std::string Value;
  bool ExpandSZ = false;
};

struct ProcInfo {
  std::string Name, Path;
};

using State = std::string;
inline const State StateMissing = "missing", StateOurs = "ours", StateBroken = "broken",
                   StateOtherInstall = "otherInstall";

class Registry {
 public:
  virtual ~Registry() = default;
  virtual Result<void> DeleteDefault(const std::string& key) = 0;
  virtual Result<void> DeleteKey(const std::string& key) = 0;
  // {value, found}
  virtual Result<std::pair<uint32_t, bool>> ReadDWord(Root root, const std::string& key, const std::string& name) = 0;
  virtual Result<RegValue> ReadDefault(Root root, const std::string& key) = 0;
  virtual Result<std::vector<std::string>> ReadValueStrings(Root root, const std::string& key) = 0;
  virtual Result<void> WriteDefault(const std::string& key, const std::string& value, bool expand) = 0;
};

class ProcessLister {
 public:
  virtual ~ProcessLister() = default;
  virtual Result<std::vector<ProcInfo>> List() = 0;
};

// Where a Linux browser keeps its native-messaging manifests, standing for
// its registry keys: the key's default value is the link com.ravozizu.nmh.json
// in the folder points at; a regular file there reads as its own path.
struct LinuxFolders {
  struct Browser {
    std::string KeyPath;                     // the target's key
    std::string UserDir;                     // the current user's folder
    std::vector<std::string> MachineDirs;    // machine-wide folders, read only
    std::string PolicyKey;                   // "" without policies
    std::string PolicyDir;                   // managed policy JSON files
  };
  std::vector<Browser> Browsers;
};
// The folders of the current user from configHome ($XDG_CONFIG_HOME) and home,
// and the machine's under etc and usr (normally "/etc" and "/usr").
LinuxFolders linuxFolders(const std::string& configHome, const std::string& home, const std::string& etc,
                          const std::string& usr);
std::unique_ptr<Registry> NewLinuxRegistry(LinuxFolders folders);
// /proc/<pid>/comm and the link /proc/<pid>/exe under procRoot.
std::unique_ptr<ProcessLister> NewProcessLister(std::string procRoot = "/proc");

struct Deps {
  dlengine::Paths Paths;
  std::shared_ptr<dlnmh::Registry> Registry;
  std::shared_ptr<ProcessLister> Processes;
  std::function<Result<std::string>(bool unpack)> RelayPath;
  std::function<std::pair<std::string, bool>()> EnginePipe;
  std::function<Result<std::string>()> DeckExe;
  std::string LocalAppData;
  std::string Account;
  std::function<std::chrono::system_clock::time_point()> Now;
  std::function<std::string()> NewID;
  std::string Goos;
};

struct TargetStatus {
  std::string Browser, Label, KeyPath, State, Reason, Value, ManifestPath;
};
struct Signal {
  std::string Kind, Detail;
};
struct PolicyIssue {
  std::string Browser, Code;
};
struct Status {
  bool Supported = false;
  dlnmh::State State = StateMissing;
  bool Enabled = false, HasBackup = false, CanEnable = false;
  std::string BlockCode, BlockMessage;
  bool RavozizuInstalled = false;
  std::vector<Signal> Signals;
  bool Conflict = false;
  std::vector<TargetStatus> Targets;
  std::optional<std::vector<PolicyIssue>> Policy;  // null when none on a supported platform
  std::string Pipe, RelayPath;
  bool Bundled = false, EngineRunning = false, EngineNeedsRestart = false;

  nlohmann::ordered_json ToJSON() const;
};

// Backup of the takeover (nmh-backup.json).
struct BackupKey {
  std::string Browser, Path;
  bool KeyExisted = false, ValueExisted = false;
  std::string Value;
  bool ExpandSZ = false;
  std::string Written;
  std::vector<std::string> CreatedParents;
};
struct BackupFile {
  std::string Path;
  bool Existed = false;
  std::string Content, WrittenSHA256;
};
struct Backup {
  int Version = 1;
  bool Enabled = false;
  std::string Pipe, AppliedAt, Relay;
  BackupFile Sidecar;
  std::vector<BackupKey> Keys;
  std::vector<BackupFile> Files;
};
// The takeover's preview: what each browser's key and each file become.
struct KeyChange {
  std::string Browser, Label, KeyPath;  // KeyPath with "HKCU\" in front
  bool BeforeExists = false;
  std::string Before, After;
};
struct FileChange {
  std::string Path, Role;  // "manifest-chromium", "manifest-firefox" or "sidecar"
  bool BeforeExists = false;
  std::string Before, After;
};
struct Plan {
  std::string PlanID;
  bool Refused = false;
  std::string Code, Message, Relay, Pipe, DeckExe;
  std::vector<KeyChange> Keys;
  std::vector<FileChange> Files;
  std::vector<PolicyIssue> Policy;  // written as null when empty
  std::string ExpiresAt;
  bool EngineRestartRequired = false;

  nlohmann::ordered_json ToJSON() const;
};
// What an apply, a restore or a heal did.
struct Outcome {
  bool Success = false;
  std::string Code, Message;
  dlnmh::State State = StateMissing;
  bool EngineRestartRequired = false;
  std::vector<std::string> Changed, Skipped;

  nlohmann::ordered_json ToJSON() const;
};
// What restoreFrom did.
struct RestoreOutcome {
  bool Success = false;
  std::vector<std::string> Changed, Skipped, Failed;
};

inline constexpr std::chrono::minutes kPlanLifetime{15};
inline constexpr size_t kMaxPlans = 16;

class Service {
 public:
  explicit Service(Deps d) : deps_(std::move(d)) {}
  Result<dlnmh::Status> Status() const;
  // The preview, stored under its id for 15 minutes; a refusal is not stored.
  Result<dlnmh::Plan> Plan();
  Result<Outcome> Apply(const std::string& planID);
  Result<Outcome> Restore();
  // Re-applies a drifted takeover in force; nothing when there is nothing to mend.
  Result<std::optional<Outcome>> Heal();

  void storePlan(const dlnmh::Plan& p, std::chrono::system_clock::time_point created);
  std::optional<dlnmh::Plan> lookupPlan(const std::string& id);
  void dropPlan(const std::string& id);
  Result<Backup> captureBackup(const dlnmh::Plan& p);
  std::vector<std::string> missingParents(const std::string& key);
  // Puts the backup's state back, leaving what others changed since.
  RestoreOutcome restoreFrom(const Backup& b);
  Outcome result(bool success, std::string code, std::string message) const;
  const Deps& deps() const { return deps_; }
  std::vector<Target> targets() const { return Targets(deps_.Paths.NmhDir); }
  bool supported() const { return deps_.Goos == "windows" || deps_.Goos == "linux"; }
  std::string defaultPipe() const;
  std::vector<PolicyIssue> policyIssues() const;
  std::vector<Signal> detectSignals() const;
  std::vector<Signal> machineRegistrySignals() const;

 private:
  Result<Outcome> applyLocked(const std::string& planID);

  Deps deps_;
  std::mutex opMu_;  // apply, restore and heal
  std::mutex mu_;    // the plan store
  struct planRecord {
    dlnmh::Plan plan;
    std::chrono::system_clock::time_point created;
  };
  std::map<std::string, planRecord> plans_;
  std::vector<std::string> order_;
};

std::unique_ptr<Service> NewService(Deps d);
// The production service over the process's engine manager (null: a build
// without the engine); fails only when the engine's folders cannot be determined.
Result<std::shared_ptr<Service>> DefaultService(dlengine::Manager* mgr);

// Writes text (its folder made 0755, a read-only file made writable), 0644.
Result<void> writeFileText(const std::string& path, std::string_view text);
// Removes a file the same way; a missing file is success.
Result<void> removeFile(const std::string& path);
// "[a b]", as the restore's messages list items.
std::string bracketList(const std::vector<std::string>& items);

std::string digest(std::string_view text);
std::optional<Backup> loadBackup(const std::string& path);
Result<void> saveBackup(const std::string& path, Backup b);
Result<void> removeBackup(const std::string& path);

// Helpers.
Result<std::string> currentExe();
std::string randomID();
bool samePath(std::string_view a, std::string_view b);
bool fileExists(const std::string& path);
bool dirExists(const std::string& path);
Result<void> managedKey(std::string_view key);

using FileReader = std::function<Result<std::string>(const std::string&)>;
using FileTest = std::function<bool(const std::string&)>;
std::pair<State, std::string> classifyTarget(const Target& t, const RegValue& v, const std::optional<Error>& readErr,
                                             const std::string& relay, const std::string& pipe,
                                             const FileReader& read, const FileTest& exists);
std::vector<PolicyIssue> evaluatePolicy(const std::string& browser, std::optional<uint32_t> userLevel,
                                        const std::vector<std::string>& block, const std::vector<std::string>& allow);
bool needsEngineRestart(bool enabled, bool running, const std::string& agentPipe, const std::string& expected);
std::vector<Signal> processSignals(const std::vector<ProcInfo>& procs, const std::string& binRoot);
std::string wow6432Path(std::string_view key);
bool isUnder(std::string_view path, std::string_view root);

}  // namespace deck::dlnmh
