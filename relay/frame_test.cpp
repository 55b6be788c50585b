/*
 * Checks the relay's wire format and its signed tickets against literal bytes and a second Ed25519
 * implementation. The frame tests run in both directions: fixed datagrams go through the
 * classifier, and the builders' output is compared as hex, so a changed layout shows up even if
 * builder and parser change together. The ticket tests pass explicit times to the At variants,
 * which makes the expiry boundaries exact, and use the real clock just for a short round trip. The
 * last test exchanges tickets with a Python process in both directions.
 */
#include "relay/frame.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "tests/testutil.h"

namespace relay {
namespace {

base::Bytes H(std::string_view hex) {
  auto b = base::HexDecode(hex);
  EXPECT_TRUE(b.has_value()) << hex;
  // A bad literal records a failure but does not stop the test; the caller goes on with empty
  // bytes.
  return b ? *b : base::Bytes{};
}

TEST(RelayFrame, ClassifiesDatagrams) {
  // The ticket starts after 8 bytes, the 6-byte header and a 2-byte channel, so 92 bytes of
  // content give 100 in total and 71 give 79, one short of the 80 that a 72-byte ticket needs.
  base::Bytes ticket100 = TicketDatagram(7, base::Bytes(92, 0xAB));
  base::Bytes ticket79 = TicketDatagram(7, base::Bytes(71, 0xAB));
  struct Case {
    std::string name;
    base::Bytes d;
    DatagramKind want;
    uint16_t channel;
  } cases[] = {
      {"example frame", H("4c5701001234616263"), DatagramKind::Framed, 0x1234},
      {"empty payload", H("4c5701000007"), DatagramKind::Framed, 7},
      {"3 bytes", H("4c5701"), DatagramKind::Unframed, 0},
      {"other version", H("4c57010112346162"), DatagramKind::Unframed, 0},
      {"empty", {}, DatagramKind::Unframed, 0},
      {"magic only", H("4c570100"), DatagramKind::Drop, 0},
      {"magic plus one", H("4c57010012"), DatagramKind::Drop, 0},
      {"probe", H("4c570100ffffdeadbeef"), DatagramKind::Probe, kProbeChannel},
      {"bare probe", H("4c570100ffff"), DatagramKind::Probe, kProbeChannel},
      {"ticket 79", ticket79, DatagramKind::Drop, kTicketChannel},
      {"ticket 80", TicketDatagram(7, base::Bytes(72, 1)), DatagramKind::Ticket, kTicketChannel},
      {"ticket 100", ticket100, DatagramKind::Ticket, kTicketChannel},
      {"channel 0xFFFD", H("4c570100fffd00"), DatagramKind::Framed, 0xFFFD},
  };
  for (const auto& c : cases) {
    uint16_t ch = 0;
    EXPECT_EQ(ClassifyDatagram(c.d, &ch), c.want) << c.name;
    // For Unframed and Drop the channel column is not compared, so those rows demand nothing of
    // the output value.
    if (c.want != DatagramKind::Unframed && c.want != DatagramKind::Drop) {
      EXPECT_EQ(ch, c.channel) << c.name;
    }
  }
  // The ticket datagram's channel sits behind FF FE; the ticket is bytes 8-79.
  EXPECT_EQ(ticket100.size(), 100u);
  EXPECT_EQ(TicketDatagramChannel(ticket100), 7);
  auto t = TicketDatagramTicket(ticket100);
  EXPECT_EQ(t.size(), kTicketLen);
  // Comparing addresses, not contents, shows that the ticket is a view into the datagram: it is
  // valid only as long as that buffer.
  EXPECT_EQ(t.data(), ticket100.data() + 8);
}

TEST(RelayFrame, BuildsWireBytes) {
  EXPECT_EQ(base::HexEncode(Frame(0x1234, base::AsBytes("abc"))), "4c5701001234616263");
  EXPECT_EQ(base::HexEncode(ProbeDatagram()), "4c570100ffffdeadbeef");
  // Two different channel bytes expose a swapped byte order. The two-byte ticket also shows that
  // the builder does not insist on the ticket length; the classifier does.
  EXPECT_EQ(base::HexEncode(TicketDatagram(0x0102, H("aabb"))), "4c570100fffe0102aabb");
  EXPECT_EQ(base::HexEncode(Preamble(9, {})), "4c57010000090000");
  EXPECT_EQ(base::HexEncode(Preamble(9, H("0102030405"))),
            "4c57010000090005"
            "0102030405");
  // The preamble is the 6-byte header, a two-byte big-endian length and the ticket: 6 + 2 + 72 =
  // 80, with the length in bytes 6 and 7.
  auto big = Preamble(9, base::Bytes(72, 0xEE));
  EXPECT_EQ(big.size(), 80u);
  EXPECT_EQ(big[6], 0);
  EXPECT_EQ(big[7], 72);
  EXPECT_TRUE(IsProbeReply(H("4c570100ffff")));
  EXPECT_FALSE(IsProbeReply(H("4c570100fffe")));
  EXPECT_FALSE(IsProbeReply(H("4c570100ff")));
  // Six bytes, a header with no payload, are already a reply; five bytes or a different fourth
  // byte are not.
  EXPECT_TRUE(IsRelayReply(H("4c5701000001")));
  EXPECT_FALSE(IsRelayReply(H("4c57010000")));
  EXPECT_FALSE(IsRelayReply(H("4c5701010001aa")));
}

TEST(RelayTicket, MakeAndVerify) {
  auto kp = base::GenerateEd25519();
  auto other = base::GenerateEd25519();
  ASSERT_TRUE(kp && other);
  const int64_t now = 1'800'000'000;
  auto t = MakeTicketAt(kp->priv, 5, now);
  ASSERT_EQ(t.size(), kTicketLen);
  EXPECT_EQ(TicketExpiry(t), now + 86400);
  EXPECT_EQ(base::HexEncode(std::span<const uint8_t>(t.data(), 8)), "000000006b4b2380");  // 1800086400

  base::Bytes longer = t;
  longer.push_back(0);
  base::Bytes shorter(t.begin(), t.end() - 1);
  base::Bytes flipped = t;
  // Byte 40 lies in the signature, which fills bytes 8 to 71, so the expiry stays valid and only
  // the signature check can refuse this ticket.
  flipped[40] ^= 1;
  struct Case {
    std::string name;
    std::span<const uint8_t> pub;
    uint16_t channel;
    base::Bytes ticket;
    int64_t at;
    bool want;
  } cases[] = {
      {"valid", kp->pub, 5, t, now, true},
      {"expiry equals now", kp->pub, 5, t, now + 86400, true},
      {"one second late", kp->pub, 5, t, now + 86401, false},
      {"other channel", kp->pub, 6, t, now, false},
      {"71 bytes", kp->pub, 5, shorter, now, false},
      {"73 bytes", kp->pub, 5, longer, now, false},
      {"foreign key", other->pub, 5, t, now, false},
      {"bad signature", kp->pub, 5, flipped, now, false},
      {"short public key", std::span<const uint8_t>(kp->pub.data(), 31), 5, t, now, false},
      {"empty", kp->pub, 5, {}, now, false},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyTicketAt(c.pub, c.channel, c.ticket, c.at), c.want) << c.name;

  // The expiry is signed: a negative expiry is long past, not far ahead.
  auto past = MakeTicketAt(kp->priv, 5, -86400 - 10);
  // The lifetime of 86400 is added to the given time, which leaves an expiry of -10. Read as
  // unsigned it would be a huge number and the ticket would pass.
  EXPECT_LT(TicketExpiry(past), 0);
  EXPECT_FALSE(VerifyTicketAt(kp->pub, 5, past, now));

  // The real clock.
  EXPECT_TRUE(VerifyTicket(kp->pub, 5, MakeTicket(kp->priv, 5)));
  EXPECT_LE(TicketExpiry(MakeTicket(kp->priv, 5)) - UnixNow(), 86400);
  // A key that cannot sign gives a ticket that never verifies.
  EXPECT_FALSE(VerifyTicket(kp->pub, 5, MakeTicket(base::Bytes(10, 1), 5)));
}

// Tickets checked by an independent Ed25519 implementation, both ways.
std::string run(const std::string& cmd) {
  std::string out;
  // The command runs through the shell and only its standard output is captured. Its exit status
  // is not looked at, so callers must judge success by the text.
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(RelayTicket, CrossCheckedWithNaCl) {
  LW_REQUIRE_PEER(run("/usr/bin/python3 -c 'import nacl.signing; print(1)' 2>/dev/null") == "1",
                  "python3-nacl is not installed");
  auto kp = base::GenerateEd25519();
  ASSERT_TRUE(kp);
  // The first 32 bytes of the private key are the seed that PyNaCl's SigningKey expects; the
  // public key printed at the end confirms that both sides derived the same pair.
  std::string seed = base::HexEncode(std::span<const uint8_t>(kp->priv.data(), 32));
  // One timestamp serves both sides, so the tests at the exact expiry do not depend on how long
  // Python takes.
  const int64_t now = UnixNow();
  auto ours = MakeTicketAt(kp->priv, 5, now);
  // Python checks ours: valid for 5, not for 6; then signs its own with
  // expiry now (valid) and now-1 (expired) and a tampered one.
  const char* script = R"PY(
import sys, struct, nacl.signing, nacl.exceptions
seed, ticket, now = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]), int(sys.argv[3])
sk = nacl.signing.SigningKey(seed)
vk = sk.verify_key
def ok(ch, t):
    try:
        vk.verify(struct.pack('>H', ch) + t[:8], t[8:72]); return len(t) == 72
    except nacl.exceptions.BadSignatureError:
        return False
print(int(ok(5, ticket)), int(ok(6, ticket)))
def make(ch, exp):
    e = struct.pack('>q', exp)
    return (e + sk.sign(struct.pack('>H', ch) + e).signature).hex()
print(make(5, now)); print(make(5, now - 1)); print(make(7, now + 100))
print(vk.encode().hex())
)PY";
  // The quoted EOF keeps the shell from expanding anything in the script, whose own single quotes
  // therefore survive. The arguments are hex and decimal digits and need no quoting.
  std::string cmd = "/usr/bin/python3 -c \"$(cat <<'EOF'\n" + std::string(script) + "\nEOF\n)\" " + seed + " " +
                    base::HexEncode(ours) + " " + std::to_string(now);
  std::string out = run(cmd);
  std::vector<std::string> lines;
  size_t pos = 0;
  // The last line has no newline because run strips it; otherwise this loop would add an empty
  // sixth entry. Empty output still yields one empty line.
  while (pos <= out.size()) {
    size_t e = out.find('\n', pos);
    if (e == std::string::npos) e = out.size();
    lines.push_back(out.substr(pos, e - pos));
    pos = e + 1;
  }
  ASSERT_EQ(lines.size(), 5u) << out;
  // The signature covers the two channel bytes followed by the expiry, but the ticket carries only
  // expiry and signature. The verifier supplies the channel, so the same ticket fails for 6.
  EXPECT_EQ(lines[0], "1 0");
  EXPECT_EQ(lines[4], base::HexEncode(kp->pub));
  EXPECT_TRUE(VerifyTicketAt(kp->pub, 5, H(lines[1]), now));
  // Correctly signed, but one second past its expiry, so the time check alone must refuse it.
  EXPECT_FALSE(VerifyTicketAt(kp->pub, 5, H(lines[2]), now));
  EXPECT_TRUE(VerifyTicketAt(kp->pub, 7, H(lines[3]), now));
  EXPECT_FALSE(VerifyTicketAt(kp->pub, 5, H(lines[3]), now));
}

}  // namespace
}  // namespace relay
