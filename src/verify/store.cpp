/*
 * Keeps verification results in one JSON file, rereading the whole file on each call and holding
 * no results in memory in between. Save reads, changes and rewrites it under the store's mutex and
 * puts the new result at the front, which is why Last can take the first element. NewStore hands
 * out one shared object per normalized path, because the mutex only orders callers that hold the
 * same Store.
 */
#include "verify/store.h"

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"

namespace deck::verify {

using Json = nlohmann::ordered_json;
using Tools = std::map<std::string, std::vector<Result>>;

namespace {

// A missing, unreadable or damaged file reads as empty; the next save
// replaces it.
Tools readTools(const std::string& path) {
  auto data = deck::ReadFile(path);
  if (!data) return {};
  // With exceptions off, bad JSON comes back as a discarded value, so only the typed conversion
  // below needs the try block.
  const Json j = Json::parse(*data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  auto it = j.find("tools");
  if (it == j.end() || !it->is_object()) return {};
  try {
    return it->get<Tools>();
  } catch (const Json::exception&) {
    return {};
  }
}

}  // namespace

deck::Result<void> Store::Save(const Result& r) {
  if (r.toolId.empty()) return Fail("verify: 空结果");
  std::lock_guard lock(mu_);
  Tools tools = readTools(path_);
  auto& list = tools[r.toolId];
  list.insert(list.begin(), r);
  // With five kept, a sixth save drops the last element, which is the oldest.
  if (list.size() > kKeepPerTool) list.resize(kKeepPerTool);
  Json out = Json::object();
  out["tools"] = tools;
  if (auto mk = MkdirAll(ParentDir(path_), 0755); !mk) return Fail(mk.error());
  return atomicfile::WriteFile(path_, out.dump(2), 0600);
}

std::optional<Result> Store::Last(const std::string& toolId) {
  std::lock_guard lock(mu_);
  Tools tools = readTools(path_);
  auto it = tools.find(toolId);
  if (it == tools.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::vector<Result> Store::History(const std::string& toolId) {
  std::lock_guard lock(mu_);
  Tools tools = readTools(path_);
  auto it = tools.find(toolId);
  return it == tools.end() ? std::vector<Result>{} : it->second;
}

std::shared_ptr<Store> NewStore(const std::string& dir) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<Store>> registry;
  std::string path = JoinPath(dir, kResultsFile);
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  // Normalizing makes a/./b and a/b one registry key.
  if (!ec) path = abs.lexically_normal().string();
  std::lock_guard lock(mu);
  auto& s = registry[path];
  if (!s) s = std::make_shared<Store>(path);
  return s;
}

}  // namespace deck::verify
