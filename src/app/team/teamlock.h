// The captain lock: team sharing, the team engine and the remote reach of the
// tunnel and edge are not offered in the white-label end-user mode. Every
// front-end method of those features asks teamLocked first; its answer is
// kept for up to 2 s while app-settings.json stays the same, since many calls
// ask it in a row.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "appconfig/settings.h"
#include "base/error.h"
#include "base/time.h"

namespace deck::app::team {

// The refusal of every captain feature while the lock holds.
inline constexpr std::string_view kLockedMsg = "当前版本不提供小队长功能";
inline constexpr std::string_view kLockedHint = "如需组队共享,请安装 Kavra Deck 标准版";

// A file's modification time and size; both zero when the path is empty or
// its status cannot be read.
struct FileStamp {
  Time modTime;
  int64_t size = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
FileStamp stampOf(const std::string& path);

// The lock with its one-entry cache. The process has one (teamLocked); tests
// make their own with a clock and a settings reader of their choice.
class CaptainLock {
 public:
  struct Deps {
    // Empty members take the settings file's path, LoadAppSettings and the
    // system clock.
    std::function<Result<std::string>()> settingsPath;
    std::function<Result<appconfig::AppSettings>()> loadSettings;
    const Clock* clock = nullptr;
  };

  CaptainLock();
  explicit CaptainLock(Deps deps);

  // True when the settings' mode is "enduser"; a settings read failure
  // answers false and caches nothing.
  bool Locked();

 private:
  Deps deps_;
  std::mutex mu_;
  bool cached_ = false;  // a read time is held
  std::string path_;
  Time readAt_;
  FileStamp stamp_;
  bool answer_ = false;
};

// The process-wide lock.
bool teamLocked();

}  // namespace deck::app::team
