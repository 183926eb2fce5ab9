// Marketplace catalogues (marketplace.json in the agent's local copy, or a
// plugin list written inline in settings) and the classification of a
// marketplace source the user types. Reads only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "plugins/jsondoc.h"
#include "plugins/manifest.h"

namespace deck::plugins {

// One plugin a marketplace offers.
struct CatalogEntry {
  std::string Name;
  std::string ID;
  std::string DisplayName;
  std::string Description;
  std::string Version;
  std::string Category;
  std::vector<std::string> Tags;
  std::vector<std::string> Keywords;
  std::string Author;
  std::string Homepage;
  std::string SourceType;
  std::string Source;
  std::optional<bool> DefaultEnabled;
  bool Installed = false;  // filled by the inventory
  std::string InstalledVersion;
};

struct catalogInfo {
  std::string path;  // empty for an inline catalogue
  std::string description;
  std::string owner;
  std::vector<CatalogEntry> entries;
};

// Why a catalogue could not be read; its text is msg. Codes: "bad-json",
// "missing-copy", "no-manifest", "not-downloaded".
struct catalogErr {
  std::string code;
  std::string msg;
  std::string detail;
  std::string Error() const { return msg; }
};

// A catalogErr, or the file reader's own error for an existing file it
// could not read.
Result<catalogInfo> readCatalog(std::string_view name, std::string_view location, const MarketplaceSource& src);
catalogInfo inlineCatalog(std::string_view name, const MarketplaceSource& src);
std::vector<std::string> catalogCandidates(std::string_view location, const MarketplaceSource& src);
std::string marketRootFor(std::string_view catalogPath);
// (kind, one-line summary) of an entry's source.
std::pair<std::string, std::string> summarizePluginSource(std::string_view raw, std::string_view pluginRoot);
std::optional<std::string> relativePluginDir(std::string_view marketRoot, std::string_view source);
// Only Found, Version and Description.
Manifest scanManifestOnly(std::string_view dir);

// A source typed by the user: kind ("github", "git", "url", "directory",
// "file") and the value to hand to the agent; the error is the user's message.
struct classifiedSource {
  std::string kind;
  std::string value;
};
Result<classifiedSource> ClassifySource(std::string_view text);
bool isPathLike(std::string_view t);
Result<classifiedSource> classifyLocal(std::string_view t);

}  // namespace deck::plugins
