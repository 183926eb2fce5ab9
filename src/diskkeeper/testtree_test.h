// Small file trees for the disk keeper's tests: files of a given apparent
// size (sparse) and age, made inside a temporary folder.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/time.h"
#include "diskkeeper/paths.h"

namespace deck::diskkeeper::testtree {

inline void mkdirs(const std::string& path) { std::filesystem::create_directories(path); }

// A file of `size` bytes modified `age` before `now`.
inline void file(const std::string& path, int64_t size, std::chrono::seconds age = std::chrono::seconds(0),
                 Time now = Now()) {
  std::filesystem::create_directories(ParentDir(path));
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) return;
  if (::ftruncate(fd, size) != 0) {
    ::close(fd);
    return;
  }
  Time at = now - age;
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = at.Unix();
  times[0].tv_nsec = times[1].tv_nsec = at.Nanosecond();
  ::futimens(fd, times);
  ::close(fd);
}

// A Linux user "ada" with the given environment variables.
inline Env testEnv(std::string system, std::map<std::string, std::string> vars = {}) {
  Env env;
  env.System = std::move(system);
  env.Home = "/home/ada";
  env.Data = "/home/ada/.config/kavra-deck";
  env.Config = "/home/ada/.config";
  env.Getenv = [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  return env;
}

inline std::chrono::seconds days(int n) { return std::chrono::hours(24) * n; }

}  // namespace deck::diskkeeper::testtree
