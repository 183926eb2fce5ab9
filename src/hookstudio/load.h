// Loading every settings file the agent reads hooks from (user, project,
// local, managed with its drop-ins, then installed plugins) into one
// snapshot with hashes, load errors and the effective policy; and telling
// which handlers run this program's own hook endpoints.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/time.h"
#include "hookstudio/model.h"
#include "hookstudio/shell.h"
#include "orderedjson/orderedjson.h"

namespace deck::hookstudio {

using FileReader = std::function<Result<std::string>(std::string_view path)>;
using DirLister = std::function<Result<std::vector<DirEntry>>(std::string_view path)>;
using ClockFn = std::function<Time()>;
using EnabledPlugins = std::map<std::string, bool>;

// Where the project and local settings sit inside a project folder, and the
// system the snapshot is reported for.
struct LoadLayout {
  std::string ProjectConfigDir = ".quarn";
  std::string Platform = "linux";
};

struct LoadSources {
  std::string UserSettingsPath;
  std::string ProjectDir;  // already cleaned; may be empty
  std::string ManagedSettingsPath;
  std::string PluginsRoot;  // empty: next to the user settings file
  LoadLayout Layout;
};

// Never fails: what cannot be read or parsed becomes a load error.
Snapshot LoadWith(const LoadSources& src, const FileReader& read = {}, const DirLister& list = {},
                  const ClockFn& clock = {});

struct SettingsRead {
  HookSet set;
  std::optional<LoadError> err;
  std::optional<orderedjson::object> top;
};
SettingsRead readSettingsFile(const FileReader& read, std::string_view scope, std::string_view path);

std::vector<std::string> managedDropIns(const DirLister& list, std::string_view managedPath);
std::string DefaultPluginsRoot(std::string_view userSettingsPath);
void applyPolicyKeys(HookSet& set, const orderedjson::object& top);
void mergeEnabledPlugins(EnabledPlugins& enabled, const orderedjson::object& top);
Policy computePolicy(const std::vector<HookSet>& sets);
LoadError makeLoadError(std::string code, std::string_view scope, std::string_view file, std::string message,
                        std::string detail = {});
// "invalid-json" with line and column when the error points at one.
LoadError parseErr(std::string_view scope, std::string_view path, std::string_view content, const Error& err);

std::string hashBytes(std::string_view bytes);
struct FileHash {
  std::string hash;
  bool exists = false;
};
Result<FileHash> fileHash(std::string_view path);

// The path a managed file has on the named system.
std::string ManagedSettingsPathFor(std::string_view goos);

// Which of this program's endpoints a handler runs ("bridge", "bashguard"
// or empty), and whether it names a moved copy of the program.
struct ManagedClass {
  std::string kind;
  bool stale = false;
};
ManagedClass classifyManaged(const Handler& h, std::string_view exePath, const Env& env);
bool samePathFor(std::string_view goos, std::string_view a, std::string_view b);

// Plugin hooks (hook sets of scope "plugin") and the errors met reading them.
struct PluginHooks {
  std::vector<HookSet> sets;
  std::vector<LoadError> errors;
};
PluginHooks loadPluginHooks(const FileReader& read, std::string_view pluginsRoot, std::string_view projectDir,
                            const EnabledPlugins& enabled);
// Both non-empty and the same after cleaning, by this system's rules.
bool samePath(std::string_view a, std::string_view b);

}  // namespace deck::hookstudio
