#include "app/team/teamlock.h"

#include <sys/stat.h>

#include <chrono>

namespace deck::app::team {

FileStamp stampOf(const std::string& path) {
  FileStamp s;
  if (path.empty()) return s;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return s;
  s.modTime = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  s.size = static_cast<int64_t>(st.st_size);
  return s;
}

CaptainLock::CaptainLock() : CaptainLock(Deps{}) {}

CaptainLock::CaptainLock(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.settingsPath) deps_.settingsPath = [] { return appconfig::SettingsPath(); };
  if (!deps_.loadSettings) deps_.loadSettings = [] { return appconfig::LoadAppSettings(); };
  if (deps_.clock == nullptr) deps_.clock = &SystemClock();
}

bool CaptainLock::Locked() {
  std::string path;
  if (auto p = deps_.settingsPath()) path = *p;
  const Time now = deps_.clock->Now();
  const FileStamp stamp = stampOf(path);

  // Held across the read, so callers arriving meanwhile find the fresh answer.
  std::lock_guard lock(mu_);
  if (cached_ && path == path_ && stamp == stamp_) {
    const auto age = now - readAt_;
    // A clock that went backwards makes the entry stale.
    if (age >= std::chrono::nanoseconds::zero() && age < std::chrono::seconds(2)) return answer_;
  }
  auto settings = deps_.loadSettings();
  if (!settings) {
    cached_ = false;
    return false;
  }
  cached_ = true;
  path_ = path;
  readAt_ = now;
  stamp_ = stamp;
  answer_ = settings->appMode == appconfig::ModeEndUser.String();
  return answer_;
}

bool teamLocked() {
  static CaptainLock lock;
  return lock.Locked();
}

}  // namespace deck::app::team
