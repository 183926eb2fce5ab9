// The records of what was imported from share bundles, kept in
// "bundle-imports.json" of the data folder, and the folder name an imported
// skill gets. Share-back reads them to leave imported skills out.
#pragma once

#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace deck::bundle {

// One imported thing.
struct ImportedRef {
  std::string Type;
  std::string Name;
  std::string LocalID;  // a skill's folder, a preset's id
  std::string Tool;
};

// One import of a bundle. The front-end leaves ID and ImportedAt empty and
// Add fills them.
struct ImportRecord {
  std::string ID;
  std::string BundleName;
  std::string Author;
  std::string Ref;
  std::string ImportedAt;  // RFC 3339
  std::vector<ImportedRef> Items;
};

void to_json(nlohmann::ordered_json& j, const ImportedRef& r);
void from_json(const nlohmann::ordered_json& j, ImportedRef& r);
void to_json(nlohmann::ordered_json& j, const ImportRecord& r);
void from_json(const nlohmann::ordered_json& j, ImportRecord& r);

// The folder an imported skill is saved in: trimmed, lower-cased, runs of
// characters other than a-z, 0-9, "_", "." and "-" as one "-", "-" and "."
// cut from both ends; "shared-skill" when nothing is left.
std::string SkillDirName(std::string_view name);

// At most this many records are kept; a new one pushes out the oldest.
inline constexpr size_t kMaxImportRecords = 200;

class ProvenanceStore {
 public:
  explicit ProvenanceStore(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // Completes the record (id "imp-<nanoseconds>", the time, the name cut to
  // 80 characters and the author to 40) and appends it. The completed record
  // comes back even when saving failed. A damaged file is never overwritten.
  Result<ImportRecord> Add(const Time& now, ImportRecord rec);
  // Every record, newest first by importedAt (equal times in file order). A
  // missing or blank file lists nothing; a damaged one is an error.
  Result<std::vector<ImportRecord>> List();
  // The record with that id, or ErrNotExist.
  Result<ImportRecord> Get(std::string_view id);
  // Forgets every record with that id; saves even when none matched.
  Result<void> Delete(std::string_view id);

 private:
  Result<std::vector<ImportRecord>> load() const;
  Result<void> save(const std::vector<ImportRecord>& list) const;

  std::mutex mu_;
  std::string path_;
};

}  // namespace deck::bundle
