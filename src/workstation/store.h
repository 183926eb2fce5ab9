// The instruction-file backup store: a full copy of an instruction file's
// text before the system writes it, per target, the 20 newest kept.
#pragma once

#include <functional>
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

class Store {
 public:
  explicit Store(std::string dir, std::function<Time()> clock = Now) : dir_(std::move(dir)), clock_(std::move(clock)) {}

  Result<BackupMeta> TakeBackup(std::string_view target, std::string_view path, std::string_view content, bool existed,
                                std::string_view label);
  Result<std::vector<BackupMeta>> ListBackups(std::string_view target);
  Result<std::pair<std::string, BackupMeta>> GetBackup(std::string_view target, std::string_view id);
  const std::string& dir() const { return dir_; }

 private:
  std::string newID();
  std::string targetDir(std::string_view target) const;
  Result<std::vector<BackupMeta>> listLocked(std::string_view target);
  void pruneLocked(std::string_view target);

  std::mutex mu_;
  std::string dir_;
  std::function<Time()> clock_;
  int seq_ = 0;
  std::string last_;
};

}  // namespace deck::workstation
