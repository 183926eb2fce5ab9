// The plugin studio: a form (Spec) turned into a plugin folder in the coding
// agent's plugin layout, optionally inside a local marketplace. This header
// holds the form and its records, the findings of the checks, the studio's
// coded error, the generated documents' entry points, the dry-run preview,
// the generation with its backups and restore, the agent's own validation of
// a generated folder and the commands a user types next. Planning only reads
// the disk (stats and a walk of each skill folder); generation and restore
// write through a temporary folder beside the target.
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
#include "base/time.h"
#include "hooksmgr/hooksmgr.h"

namespace deck::pluginstudio {

using Json = nlohmann::ordered_json;

struct Author {
  std::string Name;
  std::string Email;
  std::string URL;
};

struct BrandSpec {
  std::string Name;
};

// One MCP server the plugin declares; maps keep byte order of their keys.
struct MCPServerSpec {
  std::string Type;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  std::map<std::string, std::string> Headers;
};

// A value the agent asks for when the plugin is enabled; written into the
// manifest unchanged.
struct UserConfigField {
  std::string Type;
  std::string Title;
  std::string Description;
  bool Required = false;
  std::optional<Json> Default;
  bool Sensitive = false;
  std::vector<std::string> Options;
  bool Multiple = false;
  std::optional<double> Min;
  std::optional<double> Max;
};

// A settings hook that carries fields a plugin's hooks file cannot keep.
struct HookRawKey {
  std::string Event;
  std::string Matcher;
  std::string Command;
  bool operator==(const HookRawKey&) const = default;
};

// The form, as the front end sends it.
struct Spec {
  std::string Name;
  std::string DisplayName;
  std::string Version;
  std::string Description;
  pluginstudio::Author Author;
  std::string Homepage;
  std::string License;
  std::vector<std::string> Keywords;
  bool DefaultEnabled = false;
  std::vector<std::string> Skills;
  std::vector<std::string> Commands;
  std::vector<std::string> Agents;
  std::vector<hooksmgr::Entry> Hooks;
  std::map<std::string, MCPServerSpec> MCPServers;
  std::map<std::string, UserConfigField> UserConfig;
  std::vector<HookRawKey> HooksExtraFields;
  bool IncludeMarketplace = false;
  std::string MarketplaceName;
  std::string OutDir;
  std::optional<BrandSpec> Brand;
};

inline constexpr std::string_view kSeverityError = "error";
inline constexpr std::string_view kSeverityWarn = "warn";

struct Issue {
  std::string Code;
  std::string Severity;  // "error" blocks generation, "warn" does not
  std::string Message;
  bool operator==(const Issue&) const = default;
};

// The findings of one planning run, in the order found.
struct issueBag {
  std::vector<Issue> items;
  bool blocked = false;

  void err(std::string code, std::string message);
  void warn(std::string code, std::string message);
};

// The studio's coded error kinds.
using ErrKind = std::string;
inline constexpr std::string_view kErrInvalid = "invalid";
inline constexpr std::string_view kErrConflict = "conflict";
inline constexpr std::string_view kErrFailed = "failed";
inline constexpr std::string_view kErrNotFound = "not-found";

// The studio's error record, reached from a deck::Error with AsError. Its
// text is "kind: message: cause" with a cause, "kind: message" without; the
// cause is what deck::Error::Unwrap gives back.
struct Error {
  ErrKind Kind;
  std::string Message;
  std::optional<deck::Error> Err;

  std::string Text() const;
};
deck::Error newErr(std::string_view kind, std::string message, std::optional<deck::Error> cause = std::nullopt);
const Error* AsError(const deck::Error& err);

// One planned file or folder of a generation; paths relative, "/"-separated.
struct FileEntry {
  std::string Path;
  std::string Source;  // the copied item's source, empty for generated documents
  int64_t Size = 0;
  bool Dir = false;    // a skill folder's own entry
  bool operator==(const FileEntry&) const = default;
};

struct PreviewResult {
  std::string PluginDir;
  std::string MarketplaceDir;
  std::vector<FileEntry> Files;
  std::string PluginJSON;
  std::string MarketplaceJSON;
  std::vector<Issue> Issues;
  int64_t TotalBytes = 0;
  bool Blocked = false;
};

// The dry run: every check and document of a generation, nothing written.
// Never fails; every problem is an issue.
PreviewResult Preview(const Spec& spec);

// The hooks of the agent's settings file at path whose handlers carry keys
// beyond type, command, timeout and this program's marker. Every failure
// (no path, unreadable, not the expected shape) gives an empty list.
std::vector<HookRawKey> ScanHookExtraFields(const std::string& path);

// A ready-made MCP entry for a customer's HTTP service: the address and the
// token are user-config fields filled in when the plugin is enabled.
struct CustomerAccessTemplate {
  std::string ServerName;
  MCPServerSpec Server;
  std::map<std::string, UserConfigField> UserConfig;
};
CustomerAccessTemplate CustomerAccessMCPTemplate(std::string_view name);

// What one generation wrote.
struct GenerateResult {
  std::string PluginDir;
  std::string MarketplaceDir;  // in both marketplace modes
  std::string BackupManifest;  // the record of the folder replaced, empty when none was
  int FilesWritten = 0;
  Time GeneratedAt;
};

struct RestoreResult {
  std::string RestoredPath;
  std::string FreshBackupManifest;  // the record of what the restore replaced
};

inline constexpr std::string_view kBackupFolderName = "pluginstudio-backup";
inline constexpr int64_t kMaxReplaceBytes = 524288000;  // 500 MiB
inline constexpr int kBackupsKept = 20;

// Plans the plugin description again and writes it: the tree is built in a temporary
// folder beside the target and moved into place. An existing target is
// replaced only when overwrite is confirmed, it holds the marker file of the
// plugin or marketplace layout and it is at most 500 MiB; it is first copied
// into pluginstudio-backup of dataDir. Adding a plugin to an existing
// marketplace merges its one entry into marketplace.json. Generations and
// restores of this process run one at a time.
Result<GenerateResult> Generate(bool overwrite, const std::string& dataDir, const Spec& spec);
// Puts a backup back where it was taken from, after a fresh backup of what
// is there now. The record must lie inside the backup store.
Result<RestoreResult> Restore(const std::string& record, const std::string& dataDir);

// The agent's verdict on a plugin folder.
struct ValidateResult {
  bool Skipped = false;    // the agent is missing or too old
  bool ToolError = false;  // the validating command failed, not the plugin
  std::string Message;
  std::string Summary;
  std::string Output;  // standard output and error interleaved
  bool Passed = false;
};

// One run of `<command> plugin validate <dir> --json`.
struct ValidateRun {
  std::string Stdout;
  std::string Combined;
  int ExitCode = -1;  // -1 when it never started or was killed
  std::optional<deck::Error> Err;  // none after a clean exit
};
using ValidateRunner = std::function<ValidateRun(const Context& ctx, const std::string& command, const std::string& dir)>;
// Each stream is kept up to this many bytes, in each buffer it goes to.
inline constexpr size_t kValidateOutputCap = size_t{1} << 20;
// The real runner: no console, its own process group killed with the
// context, this program's working folder and environment.
ValidateRun ExecValidateRunner(const Context& ctx, const std::string& command, const std::string& dir);
// Replaceable in tests: the runner and the limit of one validation (60 s).
ValidateRunner& validationRunner();
std::chrono::milliseconds& validationTimeout();

// An empty command is "not installed". Every outcome that ran to its end is
// a result; only the time limit is an error ("failed", "校验超时").
Result<ValidateResult> Validate(const Context& ctx, const std::string& command, const std::string& dir);
// The agent's findings in one line: "path: message" pieces joined by "; ".
std::string buildValidateSummary(std::string_view stdoutText);

// The commands offered after a generation.
struct NextSteps {
  std::string LocalAddMarketplace;
  std::string LocalInstall;
  std::string TeamAddMarketplace;
  std::string ResellerNote;
  std::vector<std::string> SourceURLs;
};
NextSteps BuildNextSteps(std::string_view command, std::string_view pluginName, std::string_view marketplaceName,
                         const GenerateResult& result);

// The front end's JSON of these records (lower-camel keys in declared order,
// empty optional members left out). Decoding reads as the page's other
// methods do: exact key first, then ignoring case; null leaves the default;
// a value of the wrong type is an error.
void from_json(const Json& j, Spec& s);
void to_json(Json& j, const MCPServerSpec& s);
void from_json(const Json& j, MCPServerSpec& s);
void to_json(Json& j, const UserConfigField& f);
void from_json(const Json& j, UserConfigField& f);
void to_json(Json& j, const HookRawKey& k);
void from_json(const Json& j, HookRawKey& k);
void to_json(Json& j, const Issue& i);
void to_json(Json& j, const FileEntry& e);
void to_json(Json& j, const PreviewResult& r);
void to_json(Json& j, const CustomerAccessTemplate& t);
void to_json(Json& j, const GenerateResult& r);
void from_json(const Json& j, GenerateResult& r);
void to_json(Json& j, const RestoreResult& r);
void to_json(Json& j, const ValidateResult& r);
void to_json(Json& j, const NextSteps& n);

}  // namespace deck::pluginstudio
