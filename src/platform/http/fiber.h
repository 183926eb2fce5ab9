// Stackful coroutines for the server's event loops: a handler that waits on a
// socket gives its loop back to the loop's other connections instead of
// holding a thread through the wait.
#pragma once

#include <cstddef>

namespace deck::platform::http::fiber {

// False where the switch is not written for the processor (or a sanitizer
// needs to know about every stack): callers then keep to plain threads.
bool Supported();

// A stack of its own with a guard page below it, handed out and taken back by
// the caller; the memory is reserved, pages come as they are touched.
struct Stack {
  char* base = nullptr;  // the guard page
  size_t size = 0;       // guard included
};
bool NewStack(size_t usable, Stack& out);
void FreeStack(Stack& s);

// The stack pointer to switch to for running fn(arg) from the top of s. fn
// must never return: it ends by switching away for good.
void* Prepare(const Stack& s, void (*fn)(void*), void* arg);

// Saves the running context's stack pointer in *save and continues the one
// saved at `to`.
void Switch(void** save, void* to);

}  // namespace deck::platform::http::fiber

namespace deck::platform::http::fiber {

// Waits until fd is ready for `events` (poll's bits) or timeout_ms passes
// (-1: no limit), with poll's answer for the one descriptor: 1 with *revents
// set, 0 on time-out, -1 with errno. On a fiber of a server's loop the loop
// serves its other connections meanwhile; elsewhere it is poll.
int WaitReady(int fd, short events, int timeout_ms, short* revents = nullptr);

// Called before blocking outside WaitReady for what may be long (a libcurl
// transfer, a sleep): on a loop's fiber the loop goes on with another thread
// at once, rather than its other connections waiting until the server's
// monitor finds the thread blocked; the caller carries on on this thread.
// Elsewhere it does nothing.
void BlockingAhead();

}  // namespace deck::platform::http::fiber
