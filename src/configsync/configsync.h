// The settings bundle: the program's settings, custom providers, MCP presets,
// prompts, snapshots and six coding tools' main files in one ZIP with a
// manifest, for a backup or another machine. Without keys every secret is
// replaced by "__REDACTED__"; an import of such a bundle keeps this
// machine's own value wherever the bundle holds the marker.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/files.h"
#include "base/time.h"

namespace deck::configsync {

inline constexpr int kSchemaVersion = 1;

struct Dirs {
  std::string dataDir;
  std::string homeDir;
  EnvLookup lookup;  // empty: the process environment
  std::optional<std::string> env(std::string_view name) const;
};
// The data folder, the home folder and the process environment.
Result<Dirs> syncDirs();

// Component keys, in bundle order.
const std::vector<std::string>& componentKeys();

struct Manifest {
  int64_t schemaVersion = kSchemaVersion;
  std::string exportedAt;
  std::string appVersion;
  bool includesKeys = false;
  std::vector<std::string> components;
};
void to_json(nlohmann::ordered_json& j, const Manifest& m);

// One file of a bundle.
struct item {
  std::string zipPath;
  std::string srcPath;
  bool redact = false;
  bool isTOML = false;
  bool snapshot = false;
};
std::vector<item> componentItems(const Dirs& d, std::string_view component);

// The tool files: bundle name and where the file lives for these folders.
struct toolConfigSpec {
  std::string bundleName;
  std::function<std::string(const Dirs&)> path;
  bool isTOML = false;
};
const std::vector<toolConfigSpec>& toolConfigItems();

Result<Manifest> Export(const Dirs& d, bool include_keys, std::string_view app_version, std::string* out);
// Appends ".zip" when missing; the file is private to the user (0600).
Result<Manifest> ExportToFile(const Dirs& d, bool include_keys, std::string_view app_version, std::string path);

struct ComponentPreview {
  std::string key;
  bool inBundle = false;
  std::string action;  // "skip", "overwrite" or "create"
  std::string detail;
  bool redacted = false;      // carries "__REDACTED__" values: this machine's own values are kept
  bool foreignKeys = false;   // carries keys sealed on another machine: they must be entered again
};
struct BundlePreview {
  Manifest manifest;
  std::vector<ComponentPreview> components;
  std::string err;
};
void to_json(nlohmann::ordered_json& j, const ComponentPreview& c);
void to_json(nlohmann::ordered_json& j, const BundlePreview& p);

using Selection = std::map<std::string, bool>;

Result<BundlePreview> Preview(std::string_view bundle, const Dirs& d);
// The components of which a file was written, in component order.
Result<std::vector<std::string>> Apply(std::string_view bundle, const Dirs& d, const Selection& selection,
                                       const Time& now = Now());

// Reads a bundle file, at most 64 MiB.
Result<std::string> ReadBundleFile(const std::string& path);

// Where an entry lands on this machine: {component, target}; empty when
// the entry is to be ignored.
struct zipTarget {
  std::string component;
  std::string path;
};
std::optional<zipTarget> zipPathTarget(std::string_view name, const Dirs& d);

// Called with each file an import wrote (the drift watcher's own-write mark).
extern std::function<void(const std::string& path)> OnWritten;

}  // namespace deck::configsync
