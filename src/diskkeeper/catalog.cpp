#include "diskkeeper/catalog.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace deck::diskkeeper {

const std::vector<Category>& CategoryOrder() {
  static const std::vector<Category> order = {"transcripts", "caches", "models", "logs", "deck"};
  return order;
}

CatalogHooks& catalogHooks() {
  static CatalogHooks hooks{
      [](const std::string& p) { return ReadFile(p); },
      [](const std::string& p) { return ListDir(p); },
      [] { return Now(); },
  };
  return hooks;
}

namespace {

bool applies(const std::string& os, const std::string& system) {
  if (os.empty()) return true;
  if (os == "unix") return system != "windows";
  return os == system;
}

}  // namespace

std::vector<Location> resolveFrom(const std::vector<Location>& list, const Env& env) {
  std::vector<Location> out;
  std::set<std::string> ids;
  std::set<std::string> keys;
  for (const auto& rec : list) {
    if (!applies(rec.OS, env.System)) continue;
    if (ids.count(rec.ID)) continue;
    for (const auto& tmpl : rec.Paths) {
      auto path = env.ExpandPath(tmpl);
      if (!path || env.forbiddenRoot(*path)) continue;
      // The first usable candidate decides: a place an earlier record already
      // holds is not measured twice, even when later candidates would differ.
      std::string key = pathKey(*path);
      if (!keys.count(key)) {
        Location l = rec;
        l.Path = *path;
        l.Paths.clear();
        ids.insert(l.ID);
        keys.insert(key);
        out.push_back(std::move(l));
      }
      break;
    }
  }
  return out;
}

std::vector<Location> DownloadEngineLocations(const Env& env) {
  auto list = resolveFrom(DownloadEngineCatalog(), env);
  for (auto& l : list) {
    if (l.ID != "deck-download-engine") continue;
    l.AgeRule.Keep = dlBinKeep(l.Path, dlCurrentVersion(env), catalogHooks().now());
  }
  return list;
}

std::vector<Location> ResolveAll(const Env& env) {
  auto out = resolveFrom(Catalog(), env);
  for (auto& l : DownloadEngineLocations(env)) out.push_back(std::move(l));
  return out;
}

std::string dlCurrentVersion(const Env& env) {
  auto path = env.ExpandPath("{deck}/download-engine/state.json");
  if (!path) return {};
  auto text = catalogHooks().readFile(*path);
  if (!text) return {};
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto it = doc.find("engineVersion");
  if (it == doc.end() || !it->is_string()) return {};
  std::string v(TrimSpace(it->get<std::string>()));
  if (v.empty() || v == "." || v == ".." || Contains(v, "/") || Contains(v, "\\")) return {};
  return v;
}

std::vector<std::string> dlBinKeep(const std::string& dir, const std::string& current, Time now) {
  auto entries = catalogHooks().listDir(dir);
  if (!entries) return {};
  std::vector<DirEntry> dirs;
  for (const auto& e : *entries) {
    if (e.is_dir && !e.is_symlink) dirs.push_back(e);
  }
  std::sort(dirs.begin(), dirs.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  std::vector<std::string> keep;
  if (current.empty()) {
    // Without knowing which version runs, every version stays.
    for (const auto& d : dirs) keep.push_back(d.name);
    return keep;
  }
  keep.push_back(current);
  const DirEntry* newest = nullptr;
  for (const auto& d : dirs) {
    if (HasPrefix(d.name, ".tmp-")) {
      // An unpacking still under way is left alone; an abandoned one is offered.
      if (now.Sub(d.mtime) < std::chrono::hours(1)) keep.push_back(d.name);
      continue;
    }
    if (!newest || d.mtime > newest->mtime) newest = &d;
  }
  if (newest && !EqualFold(newest->name, current)) keep.push_back(newest->name);
  return keep;
}

}  // namespace deck::diskkeeper
