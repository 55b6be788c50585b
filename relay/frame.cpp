/*
 * Builds the byte layouts for the relay port and makes and checks its tickets. Frames, ticket
 * datagrams, probes and preambles all begin with the header from PutHeader and differ in what
 * follows. Making and verifying a ticket both go through signedMessage, so the two sides sign and
 * check the same ten bytes. The variants ending in At take the time as an argument, and the plain
 * ones pass them the current time.
 */
#include "relay/frame.h"

#include <chrono>
#include <cstring>

#include "base/crypto.h"

namespace relay {

base::Bytes Frame(uint16_t channel, std::span<const uint8_t> payload) {
  // Anything past the limit is cut off without an error, so a caller with more data has to split
  // it first.
  if (payload.size() > kMaxPayload) payload = payload.first(kMaxPayload);
  base::Bytes out(kHeaderLen + payload.size());
  PutHeader(out.data(), channel);
  if (!payload.empty()) std::memcpy(out.data() + kHeaderLen, payload.data(), payload.size());
  return out;
}

base::Bytes TicketDatagram(uint16_t channel, std::span<const uint8_t> ticket) {
  // Six header bytes and two for the channel: a 72-byte ticket gives an 80-byte datagram, the
  // least ClassifyDatagram accepts as a ticket.
  base::Bytes out(8 + ticket.size());
  PutHeader(out.data(), kTicketChannel);
  PutU16(out.data() + 6, channel);
  if (!ticket.empty()) std::memcpy(out.data() + 8, ticket.data(), ticket.size());
  return out;
}

std::array<uint8_t, 10> ProbeDatagram() {
  std::array<uint8_t, 10> p{};
  PutHeader(p.data(), kProbeChannel);
  // IsProbeReply looks only at the magic and the channel, so these four bytes are not compared in
  // an answer.
  p[6] = 0xDE;
  p[7] = 0xAD;
  p[8] = 0xBE;
  p[9] = 0xEF;
  return p;
}

base::Bytes Preamble(uint16_t channel, std::span<const uint8_t> ticket) {
  if (ticket.size() > kMaxPreambleTicket) ticket = {};
  base::Bytes out(8 + ticket.size());
  PutHeader(out.data(), channel);
  // The length tells the reader where the ticket ends and the stream begins. A 72-byte ticket puts
  // 00 48 here.
  PutU16(out.data() + 6, static_cast<uint16_t>(ticket.size()));
  if (!ticket.empty()) std::memcpy(out.data() + 8, ticket.data(), ticket.size());
  return out;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {
void putExpiry(uint8_t* p, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  // Fills from the last byte backwards, lowest bits first, which gives big-endian order.
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(u);
    u >>= 8;
  }
}
// The signed message: channel ID then the expiry bytes exactly as in the ticket.
std::array<uint8_t, 10> signedMessage(uint16_t channel, const uint8_t* expiry) {
  // Two channel bytes and eight expiry bytes, so changing either one invalidates the signature.
  std::array<uint8_t, 10> m{};
  PutU16(m.data(), channel);
  std::memcpy(m.data() + 2, expiry, 8);
  return m;
}
}  // namespace

int64_t TicketExpiry(std::span<const uint8_t> ticket) {
  uint64_t u = 0;
  // A ticket shorter than 8 bytes is read only as far as it goes; an empty one gives 0.
  for (size_t i = 0; i < 8 && i < ticket.size(); ++i) u = (u << 8) | ticket[i];
  return static_cast<int64_t>(u);
}

base::Bytes MakeTicketAt(std::span<const uint8_t> priv64, uint16_t channel, int64_t nowUnix) {
  base::Bytes t(kTicketLen, 0);
  putExpiry(t.data(), nowUnix + kTicketLifetime);
  auto msg = signedMessage(channel, t.data());
  // A key that cannot sign leaves a zero signature, which never verifies.
  if (auto sig = base::Ed25519Sign(priv64, msg); sig && sig->size() == 64) {
    std::memcpy(t.data() + 8, sig->data(), 64);
  }
  return t;
}

base::Bytes MakeTicket(std::span<const uint8_t> priv64, uint16_t channel) {
  return MakeTicketAt(priv64, channel, UnixNow());
}

bool VerifyTicketAt(std::span<const uint8_t> pub32, uint16_t channel, std::span<const uint8_t> ticket,
                    int64_t nowUnix) {
  // The length check has to come first, because the reads below take bytes 0 to 71 without
  // checking again.
  if (ticket.size() != kTicketLen || pub32.size() != 32) return false;
  // The expiry second itself still counts. A ticket made at 1000 expires at 87400: it passes at
  // 87400 and fails at 87401.
  if (TicketExpiry(ticket) < nowUnix) return false;
  auto msg = signedMessage(channel, ticket.data());
  return base::Ed25519Verify(pub32, msg, ticket.subspan(8, 64));
}

bool VerifyTicket(std::span<const uint8_t> pub32, uint16_t channel, std::span<const uint8_t> ticket) {
  return VerifyTicketAt(pub32, channel, ticket, UnixNow());
}

}  // namespace relay
