// The steps of a planning run, shared by the package's files and its tests;
// generation plans through buildPlan too.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pluginstudio/pluginstudio.h"

namespace deck::pluginstudio {

// The 33 hook events the agent knows, in its own order.
const std::vector<std::string>& knownHookEvents();

// Checks, each appending to the bag where it finds something.
void validateName(std::string_view name, issueBag& bag);
void validateMarketplaceName(std::string_view name, issueBag& bag);
void validatePluginNameForMarketplace(std::string_view name, issueBag& bag);
bool hasForbiddenRune(std::string_view s);

// One source to copy into the plugin.
struct copyItem {
  std::string kind;     // "skill", "command" or "agent"
  std::string src;      // cleaned source path
  std::string destRel;  // "skills/<name>", "commands/<file>", "agents/<file>"
  bool operator==(const copyItem&) const = default;
};
std::vector<copyItem> validateAssetDirs(const std::vector<std::string>& paths, std::string_view kind,
                                        std::string_view destDir, issueBag& bag);
std::vector<copyItem> validateAssetFiles(const std::vector<std::string>& paths, std::string_view kind,
                                         std::string_view destDir, issueBag& bag);

bool hookCommandLooksLocal(std::string_view command);
// Whether a text carries a credential written out in clear; placeholders
// ("${...}") never count.
bool commandLiteralSecret(std::string_view text);

void validateMCPServers(issueBag& bag, const Spec& spec);
void checkLiteralSecrets(std::string_view server, std::string_view section,
                         const std::map<std::string, std::string>& values, issueBag& bag);
std::vector<std::string> collectUserConfigRefs(std::string_view type, std::string_view command,
                                               const std::vector<std::string>& args,
                                               const std::map<std::string, std::string>& env, std::string_view url,
                                               const std::map<std::string, std::string>& headers);

// Documents. Each JSON text: two-space indent, no trailing newline, map keys
// in byte order, <, > and & escaped.
std::string effectiveDisplayName(const Spec& spec);
Author effectiveAuthor(const Spec& spec);

struct marketplaceEntry {
  std::string Name;
  std::string Source;
  std::string Description;
  std::string Version;
};

std::string buildManifestJSON(issueBag& bag, const Spec& spec);
marketplaceEntry buildMarketplaceEntry(std::string_view pluginName, const Spec& spec);
std::string buildMarketplaceJSON(const marketplaceEntry& entry, issueBag& bag, const Spec& spec);

struct HookCommand {
  std::string Type;
  std::string Command;
  int64_t Timeout = 0;
};
struct HookBlock {
  std::string Matcher;
  std::vector<HookCommand> Hooks;
};
using hooksObject = std::map<std::string, std::vector<HookBlock>>;
// Nothing when no entry is packaged.
std::optional<hooksObject> buildHooksObject(const std::vector<hooksmgr::Entry>& entries,
                                            const std::vector<HookRawKey>& extra, issueBag& bag);
std::string encodeHooksFile(const hooksObject& hooks);
// One server or field as the documents and the page write it.
Json serverJSON(const MCPServerSpec& s);
Json userConfigFieldJSON(const UserConfigField& f);
std::string encodeMCPFile(const std::map<std::string, MCPServerSpec>& servers);
std::string renderReadme(std::string_view pluginName, const Spec& spec);

// Everything one generation writes, built in memory.
struct plan {
  std::string marketplaceDir;  // empty without a marketplace
  std::string pluginDir;
  std::string pluginName;
  std::string manifestBytes;
  std::optional<std::string> marketplaceBytes;
  pluginstudio::marketplaceEntry marketplaceEntry;
  std::string readmeBytes;
  std::optional<std::string> hooksBytes;
  std::optional<std::string> mcpBytes;
  std::vector<copyItem> copies;
  std::vector<FileEntry> files;
  int64_t totalBytes = 0;
};

struct planDirs {
  std::string marketplaceDir;
  std::string pluginDir;
};
planDirs resolveDirs(const Spec& spec);

struct skillFile {
  std::string rel;  // "/"-separated, relative to the skill folder
  int64_t size = 0;
  bool operator==(const skillFile&) const = default;
};
struct skillTree {
  int64_t total = 0;
  std::vector<skillFile> files;
  // Links whose target lies outside the folder: left out, so a plugin
  // cannot carry files from elsewhere on the machine.
  std::vector<std::string> outsideLinks;
};
skillTree statSkillTree(const std::string& folder);

struct fileTree {
  std::vector<FileEntry> files;
  int64_t total = 0;
  std::vector<std::string> outsideLinks;  // source paths of the links left out
};
fileTree buildFileTree(const plan& p, const Spec& spec);

struct planResult {
  pluginstudio::plan plan;
  issueBag bag;
};
planResult buildPlan(const Spec& spec);

// Generation.
bool looksLikePluginDir(const std::string& dir);
bool looksLikeMarketDir(const std::string& dir);
bool dirExists(const std::string& path);
// The backup record's path when the existing target was backed up, empty
// when there is no target.
Result<std::string> prepareOverwrite(const std::string& target, bool (*marker)(const std::string&), bool overwrite,
                                     const std::string& dataDir);
Result<void> swapInto(const std::string& tmp, const std::string& target, const std::string& record);
void cleanupStaleTmpDirs(const std::string& parent);
Result<std::string> backupBeforeOverwrite(const std::string& target, const std::string& dataDir);
void pruneOldBackups(const std::string& dataDir);
// "YYYYMMDD-HHMMSS.nnnnnnnnn" of the instant in UTC.
std::string backupStamp(const Time& t);
Result<void> upsertMarketplaceManifest(const std::string& marketDir, const marketplaceEntry& entry);

// Confinement: real locations compared lexically and case-sensitively.
Result<std::string> evalSymlinksIfExists(std::string_view path);
bool underRoot(std::string_view root, std::string_view path);
Result<std::string> resolveWithinRoot(std::string_view root, std::string_view path);

// Go's filepath.Join: empty elements dropped, the result cleaned, "" when
// every element is empty.
std::string joinPath(const std::vector<std::string_view>& elems);

}  // namespace deck::pluginstudio
