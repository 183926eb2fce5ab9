// The fiber switch: only the registers the x86-64 calling convention asks a
// callee to keep (rbx, rbp, r12-r15, the SSE and x87 control words) are
// saved, on the stack being left, so a switch is a few loads and stores and
// no system call.
#include "platform/http/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define DECK_FIBERS 1
#else
#define DECK_FIBERS 0
#endif

#if DECK_FIBERS
extern "C" {
void deck_fiber_switch(void** save, void* to);
void deck_fiber_start();
}

// deck_fiber_switch(save = rdi, to = rsi). A fresh stack starts in
// deck_fiber_start with the function in r13 and its argument in r12.
asm(R"(
  .text
  .p2align 4
  .globl deck_fiber_switch
  .hidden deck_fiber_switch
  .type deck_fiber_switch, @function
deck_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $16, %rsp
  stmxcsr 8(%rsp)
  fnstcw 12(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  fldcw 12(%rsp)
  ldmxcsr 8(%rsp)
  addq $16, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size deck_fiber_switch, .-deck_fiber_switch

  .p2align 4
  .globl deck_fiber_start
  .hidden deck_fiber_start
  .type deck_fiber_start, @function
deck_fiber_start:
  movq %r12, %rdi
  callq *%r13
  ud2
  .size deck_fiber_start, .-deck_fiber_start
)");
#endif

namespace deck::platform::http::fiber {

bool Supported() { return DECK_FIBERS != 0; }

bool NewStack(size_t usable, Stack& out) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t size = (usable + page - 1) / page * page + page;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
  if (p == MAP_FAILED) return false;
  if (::mprotect(p, page, PROT_NONE) != 0) {
    ::munmap(p, size);
    return false;
  }
  out.base = static_cast<char*>(p);
  out.size = size;
  return true;
}

void FreeStack(Stack& s) {
  if (s.base != nullptr) ::munmap(s.base, s.size);
  s = Stack{};
}

#if DECK_FIBERS
void* Prepare(const Stack& s, void (*fn)(void*), void* arg) {
  auto top = (reinterpret_cast<uintptr_t>(s.base) + s.size) & ~uintptr_t{15};
  auto* sp = reinterpret_cast<uint64_t*>(top);
  // Popped by the switch, lowest first: the control words, r15, r14, r13,
  // r12, rbx, rbp, then the return into deck_fiber_start, which leaves the
  // stack 16-byte aligned for its call as the convention wants.
  *--sp = reinterpret_cast<uint64_t>(&deck_fiber_start);
  *--sp = 0;                                  // rbp
  *--sp = 0;                                  // rbx
  *--sp = reinterpret_cast<uint64_t>(arg);    // r12
  *--sp = reinterpret_cast<uint64_t>(fn);     // r13
  *--sp = 0;                                  // r14
  *--sp = 0;                                  // r15
  sp -= 2;
  uint32_t mxcsr;
  uint16_t fpucw;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(fpucw));
  auto* words = reinterpret_cast<char*>(sp);
  __builtin_memcpy(words + 8, &mxcsr, sizeof mxcsr);
  __builtin_memcpy(words + 12, &fpucw, sizeof fpucw);
  return sp;
}

void Switch(void** save, void* to) { deck_fiber_switch(save, to); }
#else
void* Prepare(const Stack&, void (*)(void*), void*) { return nullptr; }
void Switch(void**, void*) { __builtin_trap(); }
#endif

}  // namespace deck::platform::http::fiber
