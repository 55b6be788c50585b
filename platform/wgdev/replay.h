// The sliding window that rejects replayed or too old transport counters.
#pragma once

#include <array>
#include <cstdint>

namespace wgdev {

class ReplayFilter {
 public:
  static constexpr uint64_t kWindow = 2048 - 64;
  static constexpr uint64_t kRejectAfterMessages = ~uint64_t(0) - (uint64_t(1) << 13);

  // Accepts a counter once; false for a repeat, one older than the window, or
  // one at the end of the counter space.
  bool Accept(uint64_t counter) {
    if (counter >= kRejectAfterMessages) return false;
    uint64_t block = counter >> 6;
    if (counter > last_ || (!any_ && counter == 0)) {
      uint64_t current = any_ ? last_ >> 6 : ~uint64_t(0);
      uint64_t diff = any_ ? block - current : kBlocks;
      if (diff > kBlocks) diff = kBlocks;
      for (uint64_t i = 1; i <= diff; i++) bits_[(current + i) % kBlocks] = 0;
      if (!any_) bits_.fill(0);
      last_ = counter;
      any_ = true;
    } else if (last_ - counter > kWindow) {
      return false;
    }
    uint64_t& word = bits_[block % kBlocks];
    uint64_t bit = uint64_t(1) << (counter & 63);
    if (word & bit) return false;
    word |= bit;
    return true;
  }

 private:
  static constexpr uint64_t kBlocks = 2048 / 64;
  std::array<uint64_t, kBlocks> bits_{};
  uint64_t last_ = 0;
  bool any_ = false;
};

}  // namespace wgdev
