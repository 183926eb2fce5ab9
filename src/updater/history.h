// The journal of updates of the program and of the tools shown in the update
// centre: the newest 200 entries in update-history.json (compact, 0644).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace deck::updater {

inline constexpr std::string_view kHistoryFileName = "update-history.json";
inline constexpr size_t kHistoryLimit = 200;

struct Entry {
  Time at;
  std::string kind;  // "self" or "tool"
  std::string name;  // "deck" or the tool id
  std::string fromVersion;
  std::string toVersion;
  std::string outcome;  // "success", "failed", "rolled_back"
  std::string error;    // left out when empty
};
nlohmann::ordered_json ToJSON(const Entry& e);
Result<Entry> EntryFromJSON(const nlohmann::ordered_json& j);

class History {
 public:
  explicit History(std::string file_path) : filePath_(std::move(file_path)) {}

  // Appends the entry, keeps the newest 200 and saves; the entry stays in
  // memory when saving fails.
  Result<void> Record(Entry e);
  // Newest first; limit <= 0 or beyond the count gives all.
  std::vector<Entry> List(int limit);

 private:
  void ensureLoadedLocked();

  std::mutex mu_;
  std::string filePath_;
  std::vector<Entry> entries_;  // oldest first
  bool loaded_ = false;
};

}  // namespace deck::updater
