// A plugin folder: its manifest (.claude-plugin/plugin.json), what it brings
// (skills, commands, agents, output styles, hooks, MCP and LSP servers,
// executables, settings) and the findings about its declared paths. Reads
// only; nothing is fetched, a remote MCP bundle is only named.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/health.h"
#include "plugins/jsondoc.h"

namespace deck::plugins {

struct Author {
  std::string Name;
  std::string Email;
  std::string URL;
};

struct Dependency {
  std::string ID;
  std::string Name;
  std::string Marketplace;
  std::string Version;
};

struct UserConfigField {
  std::string Key;
  std::string Type;
  std::string Title;
  std::string Description;
  bool Required = false;
  bool Sensitive = false;
  bool Multiple = false;
  std::optional<nlohmann::ordered_json> Default;  // never for a sensitive option
  std::vector<std::string> Options;
  std::optional<double> Min;
  std::optional<double> Max;
  bool Configured = false;  // set by the inventory
};

struct Manifest {
  bool Found = false;
  std::string Path;
  std::string Name;
  std::string DisplayName;
  std::string Version;
  std::string Description;
  std::optional<plugins::Author> Author;
  std::string Homepage;
  std::string Repository;
  std::string License;
  std::vector<std::string> Keywords;
  std::optional<bool> DefaultEnabled;
  std::vector<Dependency> Dependencies;
  std::vector<UserConfigField> UserConfig;
  std::string Raw;  // re-indented for display, at most 32 KiB
  std::string Error;
};

struct HookEventCount {
  std::string Event;
  int Matchers = 0;
  int Handlers = 0;
  bool operator==(const HookEventCount&) const = default;
};

struct Components {
  int Skills = 0;
  std::vector<std::string> SkillNames;
  int Commands = 0;
  int Agents = 0;
  std::vector<HookEventCount> Hooks;
  int HookHandlers = 0;
  std::vector<std::string> MCPServers;
  std::vector<std::string> LSPServers;
  int OutputStyles = 0;
  std::vector<std::string> Bin;
  bool HasSettings = false;
};

inline constexpr size_t kMaxManifestRaw = 32768;

struct pluginScan {
  Manifest manifest;
  Components components;
  std::vector<HealthIssue> issues;
};

// The folder of an installed copy, read with the two halves of its id.
pluginScan scanPlugin(std::string_view dir, std::string_view name, std::string_view marketplace);
void fillManifest(Manifest& m, const rawMap& obj, std::string_view marketplace);
std::vector<Dependency> parseDependencies(std::string_view raw, std::string_view defaultMarketplace);
std::vector<UserConfigField> parseUserConfig(std::string_view raw);
// Counts from the default places and the manifest's declarations (none
// without a manifest object), appending findings.
Components scanComponents(std::string_view dir, const std::optional<rawMap>& manifest,
                          std::vector<HealthIssue>& issues);

struct resolvedPath {
  std::string path;
  std::optional<HealthIssue> issue;
  bool usable = false;
};
// A path the manifest declares under key, checked to stay inside the plugin
// folder, lexically and through links. allowSelf lets "." and "./" name the
// folder itself.
resolvedPath resolveComponentPath(std::string_view dir, std::string_view declared, std::string_view key,
                                  bool allowSelf);

// Target is base or below it, compared element by element as written.
bool within(std::string_view base, std::string_view target);
// Links followed.
bool isDir(std::string_view path);
bool isFile(std::string_view path);
int countMD(std::string_view dir, bool recursive);
std::vector<std::string> skillsIn(std::string_view dir);

}  // namespace deck::plugins
