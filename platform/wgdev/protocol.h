// The protocol's timing and size constants and its little-endian fields.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/wgdev/crypto.h"
#include "platform/wgdev/replay.h"

namespace wgdev {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Protocol constants.
constexpr auto kRekeyAfterTime = 120s;
constexpr auto kRejectAfterTime = 180s;
constexpr auto kRekeyAttemptTime = 90s;
constexpr auto kRekeyTimeout = 5s;
constexpr auto kKeepaliveTimeout = 10s;
constexpr auto kCookieRefreshTime = 120s;
constexpr auto kHandshakeInitiationRate = 20ms;
// From this nonce on the initiator asks for a new session, long before kRejectAfterMessages makes
// the keypair unusable.
constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;
constexpr uint64_t kRejectAfterMessages = ReplayFilter::kRejectAfterMessages;
// 90 s / 5 s = 18 attempts.
constexpr int kMaxTimerHandshakes = int(kRekeyAttemptTime / kRekeyTimeout);
// When a peer already has this many packets staged, ProcessBatch drops the oldest to make room for
// the new one.
constexpr size_t kMaxStaged = 128;

constexpr uint8_t kTypeInitiation = 1, kTypeResponse = 2, kTypeCookieReply = 3, kTypeTransport = 4;
constexpr size_t kInitiationSize = 148, kResponseSize = 92, kCookieReplySize = 64;
// The smallest transport message is a header and a tag around an empty payload, which is a
// keepalive.
constexpr size_t kTransportHeader = 16, kMinTransportSize = kTransportHeader + kTagSize;
constexpr size_t kMaxPacket = 2048;  // tunnel packet plus header, padding and tag

// Little-endian field helpers.
inline uint32_t GetLe32(const uint8_t* p) {
  // Built byte by byte, so it needs no alignment and works on any host byte order: 04 00 00 00
  // gives 4.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline uint64_t GetLe64(const uint8_t* p) {
  uint64_t v = 0;
  // Starts at the highest byte, so p[0] ends up in the lowest eight bits.
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}
inline void PutLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace wgdev
