/*
 * Keeps a capped list of update entries in memory and mirrors it to a JSON file. The file is read
 * once, on the first Record or List, and from then on memory is the source: Record appends, trims
 * and rewrites the whole file, while List only copies. Both hold mu_ from start to end, so no
 * caller sees a half-made step.
 */
#include "updater/history.h"

#include <nlohmann/json.hpp>

#include "applog/applog.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/json.h"

namespace deck::updater {

using Json = nlohmann::ordered_json;

Json ToJSON(const Entry& e) {
  Json j{{"at", FormatRFC3339Nano(e.at)}, {"kind", e.kind},       {"name", e.name},
         {"fromVersion", e.fromVersion},  {"toVersion", e.toVersion}, {"outcome", e.outcome}};
  if (!e.error.empty()) j["error"] = e.error;
  return j;
}

// Null values and unknown keys are skipped and missing keys keep their defaults, so
// {"kind":"tool"} gives an entry whose other texts are empty. A known key of another type fails
// the whole entry.
Result<Entry> EntryFromJSON(const Json& j) {
  if (!j.is_object()) return Fail(Error("update history entry is not an object"));
  Entry e;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it->is_null()) continue;
    std::string* field = nullptr;
    if (it.key() == "kind") field = &e.kind;
    if (it.key() == "name") field = &e.name;
    if (it.key() == "fromVersion") field = &e.fromVersion;
    if (it.key() == "toVersion") field = &e.toVersion;
    if (it.key() == "outcome") field = &e.outcome;
    if (it.key() == "error") field = &e.error;
    if (it.key() == "at") {
      if (!it->is_string()) return Fail(Error("update history entry: at is not a time"));
      auto t = ParseRFC3339(it->get<std::string>());
      if (!t) return Fail(t.error());
      e.at = *t;
      continue;
    }
    if (field == nullptr) continue;
    if (!it->is_string()) return Fail(Errorf("update history entry: %s is not a string", it.key()));
    *field = it->get<std::string>();
  }
  return e;
}

// Call with mu_ held. loaded_ is set before the read, so a missing or unreadable file is not tried
// again and the list starts empty.
void History::ensureLoadedLocked() {
  if (loaded_) return;
  loaded_ = true;
  auto data = ReadFile(filePath_);
  if (!data) {
    if (!data.error().Is(ErrNotExist())) applog::Printf("updater: history read failed, starting fresh: %v", data.error());
    return;
  }
  auto parsed = json::Unmarshal(*data);
  std::optional<Error> bad;
  // Entries are gathered here and moved to entries_ only when every item parsed; one bad item
  // drops the whole list, not a part of it.
  std::vector<Entry> entries;
  if (!parsed) {
    bad = parsed.error();
  } else if (parsed->is_array()) {
    for (const auto& item : *parsed) {
      auto e = EntryFromJSON(item);
      if (!e) {
        bad = e.error();
        break;
      }
      entries.push_back(std::move(*e));
    }
  } else if (!parsed->is_null()) {
    bad = Error("update history is not a list");
  }
  if (bad) {
    applog::Printf("updater: history file corrupt, starting fresh: %v", *bad);
    return;
  }
  entries_ = std::move(entries);
}

Result<void> History::Record(Entry e) {
  std::lock_guard lock(mu_);
  ensureLoadedLocked();
  entries_.push_back(std::move(e));
  if (entries_.size() > kHistoryLimit) {
    // Drops from the front, where the oldest are: 201 entries lose 201 - 200 = 1.
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - kHistoryLimit));
  }
  Json arr = Json::array();
  for (const auto& entry : entries_) arr.push_back(ToJSON(entry));
  return atomicfile::WriteFile(filePath_, json::Marshal(arr, {.indent = ""}), 0644);
}

std::vector<Entry> History::List(int limit) {
  std::lock_guard lock(mu_);
  ensureLoadedLocked();
  std::vector<Entry> out(entries_.rbegin(), entries_.rend());
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  return out;
}

}  // namespace deck::updater
