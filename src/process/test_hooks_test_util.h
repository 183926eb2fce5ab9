// Tests change the package's facilities; this puts them back. And the poll
// the tests of launched processes wait with.
#pragma once

#include <chrono>
#include <thread>

#include "process/platform.h"

namespace deck::process::testing {

class ScopedHooks {
 public:
  ScopedHooks() : saved_(hooks()) {}
  ~ScopedHooks() { hooks() = saved_; }
  ScopedHooks(const ScopedHooks&) = delete;
  ScopedHooks& operator=(const ScopedHooks&) = delete;

 private:
  Platform saved_;
};

// Polls cond for up to a minute; true once it holds.
template <class F>
bool Eventually(F cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace deck::process::testing
