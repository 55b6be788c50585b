// mac1/mac2 and cookie replies: the handshake's defence against floods.
#include <cstring>

#include "platform/wgdev/cookie.h"

namespace wgdev {
namespace {

constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

std::span<const uint8_t> Str(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

void CookieGenerator::Init(const Key& peerPublic) {
  mac1Key = Blake2s(Str(kLabelMac1), peerPublic);
  cookieKey = Blake2s(Str(kLabelCookie), peerPublic);
  cookieSet.reset();
  haveLastMac1 = false;
}

// msg must be at least 32 bytes, the room for both MACs. In a 148-byte message mac1 covers the
// first 116 bytes, and mac2 covers the first 132, mac1 included, so mac1 must be written first.
void CookieGenerator::AddMacs(std::span<uint8_t> msg) {
  size_t off1 = msg.size() - 32, off2 = msg.size() - 16;
  Mac m1 = Blake2sMac(mac1Key, msg.first(off1));
  std::memcpy(msg.data() + off1, m1.data(), 16);
  lastMac1 = m1;
  haveLastMac1 = true;
  if (cookieSet && Clock::now() - *cookieSet < kCookieRefreshTime) {
    Mac m2 = Blake2sMac(cookie, msg.first(off2));
    std::memcpy(msg.data() + off2, m2.data(), 16);
  } else {
    std::memset(msg.data() + off2, 0, 16);
  }
}

bool CookieGenerator::ConsumeReply(const uint8_t* msg) {
  // The reply is authenticated against the last mac1 sent. Success clears the flag, so a second
  // reply is refused until the next AddMacs; a failed reply leaves it set.
  if (!haveLastMac1) return false;
  Mac c{};
  std::span<const uint8_t, 24> nonce(msg + 8, 24);
  // Opening into a local keeps a forged reply from overwriting the current cookie.
  if (!XAeadOpen(cookieKey, nonce, std::span<const uint8_t>(msg + 32, 32), lastMac1, c.data())) return false;
  cookie = c;
  cookieSet = Clock::now();
  haveLastMac1 = false;
  return true;
}

void CookieChecker::Init(const Key& ourPublic) {
  std::lock_guard l(mu);
  mac1Key = Blake2s(Str(kLabelMac1), ourPublic);
  cookieKey = Blake2s(Str(kLabelCookie), ourPublic);
}

bool CookieChecker::CheckMac1(std::span<const uint8_t> msg) {
  std::lock_guard l(mu);
  size_t off1 = msg.size() - 32;
  Mac m = Blake2sMac(mac1Key, msg.first(off1));
  return ConstantTimeEqual(m, msg.subspan(off1, 16));
}

// Callers must hold mu, which can't be locked again here because std::mutex isn't recursive. The
// cookie is a MAC of address and port under a secret that is replaced with age, so nothing is
// stored per source.
Mac CookieChecker::CookieFor(const net::Endpoint& src) {
  if (!secretSet || Clock::now() - *secretSet >= kCookieRefreshTime) {
    RandomFill(secret);
    secretSet = Clock::now();
  }
  uint8_t a[18];
  int len = src.v6 ? 16 : 4;
  std::memcpy(a, src.ip.data(), len);
  a[len] = uint8_t(src.port);
  a[len + 1] = uint8_t(src.port >> 8);
  return Blake2sMac(secret, std::span<const uint8_t>(a, len + 2));
}

bool CookieChecker::CheckMac2(std::span<const uint8_t> msg, const net::Endpoint& src) {
  std::lock_guard l(mu);
  // With no secret, or an expired one, earlier cookies no longer count, so this returns before
  // CookieFor would make a new secret.
  if (!secretSet || Clock::now() - *secretSet >= kCookieRefreshTime) return false;
  Mac c = CookieFor(src);
  size_t off2 = msg.size() - 16;
  Mac m = Blake2sMac(c, msg.first(off2));
  return ConstantTimeEqual(m, msg.subspan(off2, 16));
}

std::array<uint8_t, kCookieReplySize> CookieChecker::CreateReply(std::span<const uint8_t> msg, uint32_t receiver,
                                                                 const net::Endpoint& src) {
  std::lock_guard l(mu);
  std::array<uint8_t, kCookieReplySize> out{};
  out[0] = kTypeCookieReply;
  PutLe32(out.data() + 4, receiver);
  RandomFill(std::span<uint8_t>(out.data() + 8, 24));
  Mac c = CookieFor(src);
  // The mac1 of the message being answered is the associated data, which ConsumeReply matches with
  // lastMac1; this ties the reply to that one message.
  std::span<const uint8_t> mac1 = msg.subspan(msg.size() - 32, 16);
  XAeadSeal(cookieKey, std::span<const uint8_t, 24>(out.data() + 8, 24), c, mac1, out.data() + 32);
  return out;
}

}  // namespace wgdev
