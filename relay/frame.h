// The relay port's wire format: UDP frames, the probe and ticket control
// datagrams, relay tickets and the TCP preamble. All integers are big-endian.
//
// A relay ticket is a bearer token: it is bound to a channel and an expiry,
// not to the joiner that holds it, and it travels in the clear. Anyone who
// sees it on the path can use it from any address until it expires.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/encoding.h"

namespace relay {

inline constexpr std::array<uint8_t, 4> kMagic = {0x4C, 0x57, 0x01, 0x00};
inline constexpr size_t kHeaderLen = 6;
inline constexpr size_t kMaxPayload = 65535;
inline constexpr size_t kMaxFrame = kHeaderLen + kMaxPayload;  // 65541

// Control channel IDs, never given to a channel.
inline constexpr uint16_t kProbeChannel = 0xFFFF;
inline constexpr uint16_t kTicketChannel = 0xFFFE;

inline constexpr size_t kTicketLen = 72;          // expiry (8) + Ed25519 signature (64)
inline constexpr size_t kTicketDatagramLen = 80;  // header (6) + channel (2) + ticket
inline constexpr size_t kMaxPreambleTicket = 144;
inline constexpr int64_t kTicketLifetime = 86400;  // seconds

// What the host does with a datagram that arrives on the relay port.
enum class DatagramKind {
  Unframed,  // no magic: goes to the public UDP target
  Drop,      // magic but too short, or a short ticket datagram
  Probe,     // echoed back to its source
  Ticket,    // carries a relay ticket
  Framed,    // a datagram for a channel; payload from byte 6
};

inline bool HasMagic(std::span<const uint8_t> b) {
  return b.size() >= 4 && b[0] == kMagic[0] && b[1] == kMagic[1] && b[2] == kMagic[2] && b[3] == kMagic[3];
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// Writes the 6-byte frame header (magic, channel) at out.
inline void PutHeader(uint8_t* out, uint16_t channel) {
  out[0] = kMagic[0];
  out[1] = kMagic[1];
  out[2] = kMagic[2];
  out[3] = kMagic[3];
  PutU16(out + 4, channel);
}

// Sorts a datagram; *channel is set for Probe, Ticket (the control ID) and
// Framed (the channel ID).
inline DatagramKind ClassifyDatagram(std::span<const uint8_t> d, uint16_t* channel) {
  if (!HasMagic(d)) return DatagramKind::Unframed;
  if (d.size() < kHeaderLen) return DatagramKind::Drop;
  uint16_t ch = GetU16(d.data() + 4);
  *channel = ch;
  if (ch == kProbeChannel) return DatagramKind::Probe;
  if (ch == kTicketChannel) return d.size() < kTicketDatagramLen ? DatagramKind::Drop : DatagramKind::Ticket;
  return DatagramKind::Framed;
}

// Joiner side: a datagram from the relay is accepted when it carries the
// magic and a whole header; the payload follows the header.
inline bool IsRelayReply(std::span<const uint8_t> d) { return d.size() >= kHeaderLen && HasMagic(d); }

// A frame: header then payload (at most kMaxPayload bytes are taken).
base::Bytes Frame(uint16_t channel, std::span<const uint8_t> payload);

// The ticket datagram: magic, FF FE, channel, ticket.
base::Bytes TicketDatagram(uint16_t channel, std::span<const uint8_t> ticket);
// The ticket datagram's channel (bytes 6-7) and ticket (bytes 8-79).
inline uint16_t TicketDatagramChannel(std::span<const uint8_t> d) { return GetU16(d.data() + 6); }
inline std::span<const uint8_t> TicketDatagramTicket(std::span<const uint8_t> d) { return d.subspan(8, kTicketLen); }

// The host's own probe (10 bytes) and the test of a probe answer.
std::array<uint8_t, 10> ProbeDatagram();
inline bool IsProbeReply(std::span<const uint8_t> d) {
  return d.size() >= kHeaderLen && HasMagic(d) && GetU16(d.data() + 4) == kProbeChannel;
}

// The TCP preamble: magic, channel, ticket length (2 bytes), ticket. A ticket
// longer than kMaxPreambleTicket is left out (length 0).
base::Bytes Preamble(uint16_t channel, std::span<const uint8_t> ticket);

// Tickets: expiry (signed 64-bit Unix seconds) then an Ed25519 signature over
// channel ID || the 8 expiry bytes as they stand.
base::Bytes MakeTicket(std::span<const uint8_t> priv64, uint16_t channel);
base::Bytes MakeTicketAt(std::span<const uint8_t> priv64, uint16_t channel, int64_t nowUnix);
bool VerifyTicket(std::span<const uint8_t> pub32, uint16_t channel, std::span<const uint8_t> ticket);
bool VerifyTicketAt(std::span<const uint8_t> pub32, uint16_t channel, std::span<const uint8_t> ticket, int64_t nowUnix);
// The expiry of a ticket of at least 8 bytes.
int64_t TicketExpiry(std::span<const uint8_t> ticket);

int64_t UnixNow();

}  // namespace relay
