// Taking a mutex whose holders keep it for a moment only.
#pragma once

namespace deck {

// Tries the mutex a few times, with the processor's pause between tries,
// before sleeping on it: when many threads pass through a short critical
// section, a sleep and its wake-up cost far more than the wait would. Pair it
// with std::adopt_lock.
template <class Mutex>
void LockSpinning(Mutex& m) {
  for (int i = 0; i < 128; ++i) {
    if (m.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  m.lock();
}

}  // namespace deck
