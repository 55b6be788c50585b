#include "base/stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define LW_STACK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LW_STACK_SANITIZED 1
#endif
#endif

namespace base {

// Kept out of line so that its frame, and the margin under it, lies below
// every frame of its caller.
__attribute__((noinline)) size_t ReleaseUnusedStack() {
#ifdef LW_STACK_SANITIZED
  return 0;
#else
  // Room for the system call below this frame.
  constexpr uintptr_t kMargin = 4 * 1024;
  // The main thread's bounds are a guess from its size limit and the
  // mappings around it: leave it alone.
  if (gettid() == getpid()) return 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  size_t size = 0, guard = 0;
  int got = pthread_attr_getstack(&attr, &addr, &size);
  if (got == 0) got = pthread_attr_getguardsize(&attr, &guard);
  pthread_attr_destroy(&attr);
  if (got != 0 || addr == nullptr) return 0;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // Stacks grow down: the lowest usable address is just above the guard.
  uintptr_t low = reinterpret_cast<uintptr_t>(addr) + guard;
  low = (low + page - 1) & ~(page - 1);
  volatile char here = 0;
  const auto sp = reinterpret_cast<uintptr_t>(&here);
  if (sp < low + kMargin) return 0;
  const uintptr_t high = (sp - kMargin) & ~(page - 1);
  if (high <= low) return 0;
  if (madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED) != 0) return 0;
  return high - low;
#endif
}

}  // namespace base
