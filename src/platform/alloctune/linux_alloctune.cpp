#include "platform/alloctune/alloctune.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace deck::platform::alloctune {

namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";

void putBack(const char* saved) {
  if (saved[0] == '=') {
    ::setenv(kTunables, saved + 1, 1);
  } else {
    ::unsetenv(kTunables);
  }
  ::unsetenv(kSavedVar);
}

}  // namespace

void RestartTuned(char** argv, Exec exec) {
#if defined(__GLIBC__)
  if (const char* saved = std::getenv(kSavedVar)) {
    const std::string before = saved;  // putBack changes the environment it points into
    putBack(before.c_str());
    return;
  }
  const char* current = std::getenv(kTunables);
  const std::string name(kSetting, std::strchr(kSetting, '=') - kSetting);
  if (current != nullptr && std::strstr(current, name.c_str()) != nullptr) return;
  const std::string before = current == nullptr ? std::string("-") : "=" + std::string(current);
  const std::string tuned = current == nullptr || *current == '\0' ? std::string(kSetting)
                                                                   : std::string(current) + ":" + kSetting;
  // By its own name, not /proc/self/exe: the process keeps its name in
  // process lists (the kernel names it after the file executed).
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  ::setenv(kSavedVar, before.c_str(), 1);
  ::setenv(kTunables, tuned.c_str(), 1);
  exec(self, argv);
  putBack(before.c_str());
#else
  (void)argv;
  (void)exec;
#endif
}

}  // namespace deck::platform::alloctune
