// The workstation store: a full copy of an instruction file's text before
// the system writes it, per target, the 20 newest kept; and a short timeline
// of the machine's stable facts and tool versions, an entry only when
// something changed, the 30 newest kept.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace deck::workstation {

struct BackupMeta {
  std::string ID;
  std::string Target;
  std::string Path;
  std::string TakenAt;  // RFC 3339, local time, whole seconds
  bool Existed = false;
  int64_t Size = 0;
  std::string Label;
};
nlohmann::ordered_json BackupMetaToJSON(const BackupMeta& m);

inline constexpr int kKeepBackups = 20;
inline constexpr size_t kKeepSnapshots = 30;

// One timeline entry.
struct Snapshot {
  std::string At;                             // RFC 3339, local time
  std::vector<std::string> Facts;             // stable fact tags, sorted by bytes
  std::map<std::string, std::string> Versions;  // component -> version
};
nlohmann::ordered_json SnapshotToJSON(const Snapshot& s);

// The facts without the volatile ones (a whole prefix of the ten that change
// from one moment to the next), sorted by bytes.
std::vector<std::string> StableFacts(const std::vector<std::string>& facts);

struct Recorded {
  std::vector<Snapshot> timeline;
  bool added = false;
};

class Store {
 public:
  explicit Store(std::string dir, std::function<Time()> clock = Now) : dir_(std::move(dir)), clock_(std::move(clock)) {}

  Result<BackupMeta> TakeBackup(std::string_view target, std::string_view path, std::string_view content, bool existed,
                                std::string_view label);
  Result<std::vector<BackupMeta>> ListBackups(std::string_view target);
  Result<std::pair<std::string, BackupMeta>> GetBackup(std::string_view target, std::string_view id);
  // Adds an entry unless the stable facts and the versions equal the last one.
  Result<Recorded> RecordSnapshot(const std::vector<std::string>& facts, const std::map<std::string, std::string>& versions);
  // Oldest first.
  Result<std::vector<Snapshot>> Timeline();
  const std::string& dir() const { return dir_; }

 private:
  struct loadedTimeline {
    std::vector<Snapshot> entries;
    bool damaged = false;  // the file did not parse: set aside before it is replaced
  };

  std::string newID();
  std::string targetDir(std::string_view target) const;
  std::string timelinePath() const;
  Result<std::vector<BackupMeta>> listLocked(std::string_view target);
  // Keeps the 20 newest, the one just written always among them.
  void pruneLocked(std::string_view target, std::string_view keep);
  Result<loadedTimeline> loadTimelineLocked();

  std::mutex mu_;
  std::string dir_;
  std::function<Time()> clock_;
  int seq_ = 0;
  std::string last_;
};

}  // namespace deck::workstation
