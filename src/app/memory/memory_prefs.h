// The user's choices about personal memory that the program keeps itself
// (the server keeps its own settings): projects never synced, assistant
// threads, the consent to generation, start at launch, the further tools
// synced and whether the server program is the managed download. A damaged
// file is never replaced silently: every read and write fails with
// "prefs_unreadable" until the user restores it or resets it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace deck::app {

// The coded error of the personal-memory features: "code: message",
// unwrapping to its cause; the page picks its wording by the code.
struct memoryError {
  std::string code;
  std::string msg;
  std::string Error() const { return code + ": " + msg; }
};
Error newMemoryError(std::string code, std::string msg, std::optional<Error> cause = std::nullopt);

inline constexpr size_t kMaxExcludedProjects = 200;
inline constexpr size_t kMaxExcludedProjectBytes = 512;

struct MemoryPrefs {
  std::vector<std::string> ExcludedProjects;
  bool IncludeAssistThreads = false;
  std::string ConsentedAt;
  bool AutoStart = false;
  bool SyncGemini = false;
  bool SyncCodex = false;
  bool ManagedSidecar = true;
  bool operator==(const MemoryPrefs&) const = default;
};
nlohmann::ordered_json ToJSON(const MemoryPrefs& p);
// As a record decoder reads it: absent or null members keep what out holds.
Result<void> FromJSON(const nlohmann::ordered_json& j, MemoryPrefs& out);

// Trimmed unique exclusions (at most 200 of at most 512 bytes) and an RFC
// 3339 consent time; a plain error with the reason otherwise.
Result<MemoryPrefs> normalizeMemoryPrefs(MemoryPrefs p);

class memoryPrefsStore {
 public:
  explicit memoryPrefsStore(std::function<std::string()> path, const Clock* clock = nullptr)
      : path_(std::move(path)), clock_(clock ? clock : &SystemClock()) {}

  // The defaults while there is no file (and no damaged copy of one).
  Result<MemoryPrefs> Load();
  // The record as written; nothing is written when the change does not normalise.
  Result<MemoryPrefs> Update(const std::function<void(MemoryPrefs&)>& change);
  // Removes a damaged file and its damaged copies; true when there was one.
  Result<bool> resetDamaged();
  std::string path() const { return path_(); }

 private:
  struct prefsFault {
    std::string what;
    Error cause;
    bool corrupt = false;
  };
  using readResult = std::pair<MemoryPrefs, std::optional<prefsFault>>;
  readResult readLocked(const std::string& path);
  Error faultLocked(const std::string& path, const prefsFault& f);

  std::mutex mu_;
  std::function<std::string()> path_;
  const Clock* clock_;
};

struct MemoryProject {
  std::string Key;
  std::string Name;
  bool operator==(const MemoryProject&) const = default;
};
nlohmann::ordered_json ToJSON(const MemoryProject& p);

// The last element of a project key ("/" separates), the key itself when
// that leaves nothing.
std::string projectDisplayName(std::string_view key);
// By lower-cased display name, then by key.
void sortProjects(std::vector<MemoryProject>& projects);

}  // namespace deck::app
