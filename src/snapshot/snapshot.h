// Copies of a tool's configuration text, kept before the program overwrites
// the file and whenever it changes from outside: one JSON file per snapshot,
// one folder per tool. The store only keeps and returns text; writing a
// restored text back is the caller's job. It holds no state but its folder,
// so several stores on one folder agree.
//
// Snapshots hold whole tool files, API keys included: files are 0600 and
// folders 0700.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace deck::snapshot {

inline constexpr std::string_view kDirName = "snapshots";
// Only these labels prune the tool's folder back to kKeep snapshots.
inline constexpr std::string_view kLabelAutoSave = "auto-save";
inline constexpr std::string_view kLabelExternalEdit = "external-edit";
inline constexpr size_t kKeep = 20;
inline constexpr uint32_t kFileMode = 0600;
inline constexpr uint32_t kDirMode = 0700;

struct SnapshotMeta {
  std::string ID;
  std::string Tool;
  std::string Label;
  std::string CreatedAt;  // RFC 3339, local offset, whole seconds
  int64_t Size = 0;
};

void to_json(nlohmann::ordered_json& j, const SnapshotMeta& m);
void from_json(const nlohmann::ordered_json& j, SnapshotMeta& m);

class Store {
 public:
  explicit Store(std::string base_dir, const Clock& clock = SystemClock())
      : baseDir_(std::move(base_dir)), clock_(&clock) {}

  const std::string& baseDir() const { return baseDir_; }

  Result<void> Take(std::string_view tool, std::string_view label, std::string_view content) const;
  // Newest first.
  Result<std::vector<SnapshotMeta>> List(std::string_view tool) const;
  Result<std::string> Restore(std::string_view tool, std::string_view id) const;
  Result<void> Delete(std::string_view tool, std::string_view id) const;
  Result<int> ClearTool(std::string_view tool) const;
  Result<int> ClearAll() const;
  // A line-set comparison: lines of one that occur nowhere in the other.
  Result<std::string> Diff(std::string_view tool, std::string_view id1, std::string_view id2) const;

 private:
  Result<std::string> toolDir(std::string_view tool) const;
  void pruneOldest(std::string_view tool) const;

  std::string baseDir_;
  const Clock* clock_;
};

// The folder "snapshots" in the data folder.
Result<Store> NewStore();
Result<Store> NewStoreAt(std::string dir, const Clock& clock = SystemClock());

// Exposed for tests.
Result<void> validateToken(std::string_view text);
std::string sanitizeLabel(std::string_view label);

}  // namespace deck::snapshot
