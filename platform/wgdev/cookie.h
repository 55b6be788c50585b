// Cookies: the mac1 and mac2 fields of handshake messages and the cookie
// replies a responder under load sends instead of an answer.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <span>

#include "platform/net/net.h"
#include "platform/wgdev/protocol.h"

namespace wgdev {

// The cookie a peer's responder gave us, and the mac1 we last sent it.
struct CookieGenerator {
  Key mac1Key{};
  Key cookieKey{};
  Mac cookie{};
  std::optional<Clock::time_point> cookieSet;
  Mac lastMac1{};
  bool haveLastMac1 = false;
  void Init(const Key& peerPublic);
  // Fills the mac1 and mac2 fields at the end of msg.
  void AddMacs(std::span<uint8_t> msg);
  bool ConsumeReply(const uint8_t* msg);
};

// Our side: mac1 checks, mac2 cookies under load, cookie replies.
struct CookieChecker {
  Key mac1Key{};
  Key cookieKey{};
  Key secret{};
  std::optional<Clock::time_point> secretSet;
  std::mutex mu;
  void Init(const Key& ourPublic);
  bool CheckMac1(std::span<const uint8_t> msg);
  bool CheckMac2(std::span<const uint8_t> msg, const net::Endpoint& src);
  // A cookie reply to msg (an initiation or response) from src.
  std::array<uint8_t, kCookieReplySize> CreateReply(std::span<const uint8_t> msg, uint32_t receiver,
                                                    const net::Endpoint& src);

 private:
  Mac CookieFor(const net::Endpoint& src);
};

}  // namespace wgdev
