// For tests only: runs a function on a thread with a stack of a given size,
// to show that a walk over outside input fits a small server-thread stack.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace deck::testutil {

// False when the thread could not be started; fn has run when true.
inline bool RunOnStack(size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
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
