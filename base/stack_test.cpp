// The stack a thread gives back: the pages below its frame stop being
// resident, while its own frame and everything above it stay intact.
#include "base/stack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Uses about `depth` KiB of stack, writing every byte of it, and returns a
// sum that proves the frames held their contents.
__attribute__((noinline)) uint64_t Deep(int depth) {
  volatile char frame[1024];
  for (size_t i = 0; i < sizeof frame; i++) frame[i] = static_cast<char>(i + depth);
  uint64_t sum = depth > 0 ? Deep(depth - 1) : 0;
  for (size_t i = 0; i < sizeof frame; i++) sum += static_cast<uint8_t>(frame[i]);
  return sum;
}

uint64_t Expected(int depth) {
  uint64_t sum = 0;
  for (int d = depth; d >= 0; d--)
    for (size_t i = 0; i < 1024; i++) sum += static_cast<uint8_t>(i + d);
  return sum;
}

// Resident pages of [from, to).
size_t Resident(uintptr_t from, uintptr_t to) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  from &= ~(page - 1);
  std::vector<unsigned char> v((to - from + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(from), to - from, v.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char c : v) n += c & 1;
  return n;
}

TEST(StackTest, PagesBelowTheFrameAreGivenBackAndTheFrameIsKept) {
  struct Seen {
    uint64_t before = 0, after = 0;
    size_t released = 0, residentBelowBefore = 0, residentBelowAfter = 0;
    bool frameKept = false;
  } seen;
  std::thread t([&] {
    seen.before = Deep(256);  // 256 KiB of stack written, now dead
    char mine[512];
    std::memset(mine, 0x5A, sizeof mine);
    volatile char marker = 0;
    const auto sp = reinterpret_cast<uintptr_t>(&marker);
    // Well below this frame and the helper's margin, well above the bottom.
    const uintptr_t from = sp - 200 * 1024, to = sp - 64 * 1024;
    seen.residentBelowBefore = Resident(from, to);
    seen.released = ReleaseUnusedStack();
    seen.residentBelowAfter = Resident(from, to);
    seen.frameKept = true;
    for (char c : mine) seen.frameKept = seen.frameKept && c == 0x5A;
    seen.after = Deep(256);  // the given-back pages work again
  });
  t.join();
  EXPECT_EQ(seen.before, Expected(256));
  EXPECT_EQ(seen.after, Expected(256));
  EXPECT_TRUE(seen.frameKept);
  if (kSanitized) {
    EXPECT_EQ(seen.released, 0u);
    return;
  }
  EXPECT_GT(seen.residentBelowBefore, 0u);
  EXPECT_GE(seen.released, 200u * 1024);
  EXPECT_EQ(seen.residentBelowAfter, 0u);
}

TEST(StackTest, MainThreadIsLeftAlone) {
  volatile char marker = 0;
  const auto sp = reinterpret_cast<uintptr_t>(&marker);
  (void)Deep(64);
  size_t before = Resident(sp - 60 * 1024, sp - 20 * 1024);
  EXPECT_EQ(ReleaseUnusedStack(), 0u);
  EXPECT_EQ(Resident(sp - 60 * 1024, sp - 20 * 1024), before);
}

}  // namespace
}  // namespace base
