// For tests only: runs a function on a thread with a stack of a given size,
// to show that a walk over outside input fits a small server-thread stack.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace deck::testutil {

// AddressSanitizer pads every frame with red zones and keeps frames of
// returned calls alive; a stack that fits a release build's walk takes a few
// times more under it. The bound tested stays the release one.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kStackScale = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr size_t kStackScale = 8;
#else
inline constexpr size_t kStackScale = 1;
#endif
#else
inline constexpr size_t kStackScale = 1;
#endif

// False when the thread could not be started; fn has run when true.
inline bool RunOnStack(size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes * kStackScale);
  pthread_t id;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const int rc = pthread_create(&id, &attr, run, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(id, nullptr);
  return true;
}

}  // namespace deck::testutil
