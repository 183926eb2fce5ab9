// The fixed catalogue of places the disk keeper may ever look at: the tools'
// transcripts, logs and caches, local model stores and the program's own
// data, and how it resolves to folders on this machine.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/time.h"
#include "diskkeeper/paths.h"

namespace deck::diskkeeper {

// "transcripts", "caches", "models", "logs", "deck".
using Category = std::string;
// "safe", "review", "large".
using Safety = std::string;

// The category order of every per-category list.
const std::vector<Category>& CategoryOrder();

// Which files inside a location count as reclaimable.
struct AgeRule {
  bool PerFile = false;   // judged file by file; otherwise the location is cleaned whole
  int MinAgeDays = 0;     // older than this many days (per file only)
  std::vector<std::string> Exts;  // with the dot, ignoring case; empty: every file
  std::vector<std::string> Keep;  // names never touched (see the walk)
};

struct Location {
  std::string ID;
  diskkeeper::Category Category;
  std::string Tool;
  std::string Name;
  std::string NameEn;
  std::string Description;
  std::string DescriptionEn;
  std::string Path;  // empty in the catalogue; the resolved path afterwards
  diskkeeper::Safety Safety;
  diskkeeper::AgeRule AgeRule;
  std::vector<std::string> Paths;  // candidate templates in trial order; cleared once resolved
  std::string OS;                  // "", "unix" or one system name
};

// The two static lists: the main one and the download engine's.
const std::vector<Location>& Catalog();
const std::vector<Location>& DownloadEngineCatalog();

// Every applicable record resolved for env: the main list, then the download
// engine's. Records that cannot be resolved are left out.
std::vector<Location> ResolveAll(const Env& env);
// The download engine's records alone, with the engine program folder's keep list.
std::vector<Location> DownloadEngineLocations(const Env& env);
std::vector<Location> resolveFrom(const std::vector<Location>& list, const Env& env);

// The version name of the engine in use, read from its state file, or "".
std::string dlCurrentVersion(const Env& env);
// The engine program folders that stay: the one in use, the newest other
// one, and unpackings still under way.
std::vector<std::string> dlBinKeep(const std::string& dir, const std::string& current, Time now);

// File reads and the clock of the two functions above, replaceable in tests.
struct CatalogHooks {
  std::function<Result<std::string>(const std::string&)> readFile;
  std::function<Result<std::vector<DirEntry>>(const std::string&)> listDir;
  std::function<Time()> now;
};
CatalogHooks& catalogHooks();

}  // namespace deck::diskkeeper
