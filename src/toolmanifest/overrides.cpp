#include <mutex>
#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "toolmanifest/manifest.h"

namespace deck::toolmanifest {

namespace {

// Serialises every edit of the overrides file, load to save, so two edits
// never lose one another.
std::mutex g_overrides_mu;

Result<OverridesFile> LoadLocked(std::string_view data_dir) {
  auto data = ReadFile(JoinPath(data_dir, kOverridesFile));
  if (!data) {
    if (Is(data.error(), ErrNotExist())) return OverridesFile{};
    return Fail(Errorf("read overrides: %w", data.error()));
  }
  auto j = json::Unmarshal(*data);
  if (!j) return Fail(Errorf("corrupt overrides file: %w", j.error()));
  auto o = OverridesFromJSON(*j);
  if (!o) return Fail(Errorf("corrupt overrides file: %w", o.error()));
  return o;
}

Result<void> SaveLocked(std::string_view data_dir, OverridesFile overrides) {
  if (auto r = MkdirAll(data_dir, 0700); !r) return r;
  overrides.updated_at = FormatRFC3339(clockNow().UTC());
  nlohmann::ordered_json j = overrides;
  // Crash-safe: a temporary file in the same folder, synced, then renamed.
  return atomicfile::WriteFile(JoinPath(data_dir, kOverridesFile), json::Marshal(j), 0600);
}

}  // namespace

Result<OverridesFile> LoadOverrides(std::string_view data_dir) {
  std::lock_guard lock(g_overrides_mu);
  return LoadLocked(data_dir);
}

Result<void> SaveOverrides(std::string_view data_dir, OverridesFile overrides) {
  std::lock_guard lock(g_overrides_mu);
  return SaveLocked(data_dir, std::move(overrides));
}

Result<void> SetOverride(std::string_view data_dir, std::string_view tool, const ToolEntry& entry) {
  if (auto err = CheckEntry(tool, entry)) return Fail(*err);
  std::lock_guard lock(g_overrides_mu);
  auto o = LoadLocked(data_dir);
  if (!o) return Fail(o.error());
  o->tools[std::string(tool)] = entry;
  return SaveLocked(data_dir, std::move(*o));
}

Result<void> DeleteOverride(std::string_view data_dir, std::string_view tool) {
  std::lock_guard lock(g_overrides_mu);
  auto o = LoadLocked(data_dir);
  if (!o) return Fail(o.error());
  o->tools.erase(std::string(tool));
  return SaveLocked(data_dir, std::move(*o));
}

}  // namespace deck::toolmanifest
