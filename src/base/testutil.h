// Helpers for tests only: a private temporary folder, a scoped time zone, a
// look at whether a process still runs and paths of the source and build tree.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace deck::testutil {

// A new folder under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "deck-test") {
    std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A path of the source or build tree given relative to the build folder (the
// nearest folder above the running program that holds CMakeCache.txt). Tests
// name their fixtures and helper programs this way (cmake/DeckTreePaths.cmake)
// so that a clone in another folder compiles them to the same objects. The
// string lives as long as the process.
inline const char* BuildTreePath(const char* rel) {
  namespace fs = std::filesystem;
  static const fs::path root = [] {
    std::error_code ec;
    fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
      if (fs::exists(p / "CMakeCache.txt", ec)) return p;
      if (p == p.root_path()) break;
    }
    return fs::current_path(ec);
  }();
  static std::mutex mu;
  static auto* paths = new std::map<std::string, std::string, std::less<>>;
  std::lock_guard lock(mu);
  auto [it, fresh] = paths->try_emplace(rel);
  if (fresh) {
    std::string full = (root / rel).lexically_normal().string();
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    it->second = std::move(full);
  }
  return it->second.c_str();
}

// True when the process is gone, or a zombie nobody has collected yet:
// either way it no longer runs.
inline bool GoneOrZombie(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

// Sets (or with nullopt, unsets) an environment variable for one test and
// puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Asks f every 20 ms until it answers true or `limit` has passed; the last
// answer. Bounds are generous: tests run on loaded machines.
template <class F>
bool PollUntil(F f, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

}  // namespace deck::testutil
