/*
 * Tests invite tokens from issue to paste: the exact payload text, the expiry boundary, rejection
 * of altered tokens, links, and token extraction from user input. The fixture makes a new host key
 * for each test but fixes the clock and the channel, so expected values can be written out. Its
 * Signed helper puts a valid signature on arbitrary JSON, which lets a test get past the signature
 * check and reach the payload and expiry checks. One test hands the signature to the openssl
 * command, so signing is also judged by an independent implementation.
 */
#include "channel/invite.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/crypto.h"
#include "base/json.h"
#include "base/file.h"
#include "tests/records/https_fixture.h"

namespace {

class InviteTest : public ::testing::Test {
 protected:
  // Uses a fatal assertion, so a failed key generation stops the test before the body uses an
  // empty key pair.
  void SetUp() override {
    auto k = base::GenerateEd25519();
    ASSERT_TRUE(k);
    host_ = *k;
    // Does not fit in one byte, so an ID cut to 8 bits would show up as 1.
    ch_.ID = 513;
    ch_.Name = "Lan Party <1>";
  }
  // A token whose payload part is `payloadJSON` as given, signed properly.
  std::string Signed(const std::string& payloadJSON) {
    // Signs the encoded text just as IssueInvite does; a signature over the plain JSON would fail
    // verification before the payload is read.
    std::string part = base::Base64Encode(payloadJSON, base::B64::RawURL);
    return part + "." + base::Base64Encode(*base::Ed25519Sign(host_.priv, part), base::B64::RawURL);
  }
  base::Ed25519KeyPair host_;
  channel::Channel ch_;
  // Passed explicitly to issue and verify calls, so results do not depend on the real time.
  base::SysTime t0_ = base::FromUnix(1700000000);
};

TEST_F(InviteTest, IssueAndVerify) {
  auto tok = channel::IssueInvite(host_.priv, "host.example", ch_, t0_);
  ASSERT_TRUE(tok.has_value()) << tok.error().Text();
  // Checks that the token uses just the URL-friendly alphabet and the dot, with no padding; the
  // link tests rely on this when they expect it unescaped.
  EXPECT_EQ(tok->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
            std::string::npos);
  EXPECT_EQ(std::count(tok->begin(), tok->end(), '.'), 1);

  // The payload part is compact JSON with the keys in order.
  std::string part = tok->substr(0, tok->find('.'));
  std::string json(base::AsText(*base::Base64Decode(part, base::B64::RawURL)));
  auto j = base::ParseJson(json);
  ASSERT_TRUE(j);
  // The nonce is random, so it is taken from the token itself and placed into the expected text
  // below.
  std::string n = (*j)["n"];
  // 12 bytes encode to 16 characters with no padding, since 12 divides evenly by 3.
  EXPECT_EQ(n.size(), 16u);
  // Compares the whole text and not the parsed values, so a change in key order, spacing or
  // escaping fails the test.
  EXPECT_EQ(json, "{\"dom\":\"host.example\",\"ch_id\":513,\"ch_name\":\"Lan Party \\u003c1\\u003e\",\"exp\":" +
                      std::to_string(1700000000 + 2592000) + ",\"n\":\"" + n + "\"}");

  // Valid through the second named by exp, expired one second later.
  int64_t exp = 1700000000 + channel::kInviteLifetimeSeconds;
  // Verifies at exactly the expiry second, the last moment that passes; the check below uses the
  // next second, so together they pin the comparison.
  auto p = channel::VerifyInvite(host_.pub, *tok, base::FromUnix(exp));
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->Domain, "host.example");
  EXPECT_EQ(p->ChannelID, 513);
  EXPECT_EQ(p->ChannelName, "Lan Party <1>");
  EXPECT_EQ(p->Exp, exp);
  EXPECT_EQ(p->Nonce.size(), 12u);
  auto late = channel::VerifyInvite(host_.pub, *tok, base::FromUnix(exp + 1));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Text(), "invite: token expired");

  // Two tokens for the same channel differ (fresh nonce).
  EXPECT_NE(*channel::IssueInvite(host_.priv, "host.example", ch_, t0_), *tok);
  // A private key of the wrong size is an error, not a token.
  EXPECT_FALSE(channel::IssueInvite(base::Bytes(32, 1), "host.example", ch_, t0_).has_value());
}

// Each case breaks one thing, and the expected prefix shows which step of VerifyInvite must catch
// it. The signed cases fail only after the signature has been accepted.
TEST_F(InviteTest, TamperedAndForeignTokens) {
  auto tok = *channel::IssueInvite(host_.priv, "host.example", ch_, t0_);
  std::string part = tok.substr(0, tok.find('.'));
  std::string sig = tok.substr(tok.find('.') + 1);
  std::string json(base::AsText(*base::Base64Decode(part, base::B64::RawURL)));
  // The same payload written differently: the JSON is equal, the text is not.
  std::string respaced = base::Base64Encode(base::ParseJson(json)->dump(1), base::B64::RawURL) + "." + sig;
  auto other = base::GenerateEd25519();
  // A well-formed token from another host: it must fail against this host's key, yet the form-only
  // readers further down accept it.
  auto foreign = *channel::IssueInvite(other->priv, "host.example", ch_, t0_);
  std::string flipped = tok;
  // Position 5 lies in the payload part. Swapping in another letter of the alphabet keeps the
  // Base64 decodable, so the failure comes from the signature and not from decoding.
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';

  // The short signature case keeps 40 characters, which decode to 30 bytes; it passes decoding and
  // must be refused for its length.
  struct Case {
    std::string name, token;
    base::Bytes key;
    std::string err;  // prefix of the error text
  } cases[] = {
      {"no dot", part + sig, host_.pub, "invite: malformed token"},
      {"empty", "", host_.pub, "invite: malformed token"},
      {"second dot", tok + ".x", host_.pub, "invite: decode sig: "},
      {"padded payload", part + "=." + sig, host_.pub, "invite: decode payload: "},
      {"standard alphabet in payload", part + "+." + sig, host_.pub, "invite: decode payload: "},
      {"padded sig", part + "." + sig + "==", host_.pub, "invite: decode sig: "},
      {"payload re-encoded", respaced, host_.pub, "invite: invalid signature"},
      {"payload changed", flipped, host_.pub, "invite: invalid signature"},
      {"other key", foreign, host_.pub, "invite: invalid signature"},
      {"short sig", part + "." + sig.substr(0, 40), host_.pub, "invite: invalid signature"},
      {"key of 0 bytes", tok, {}, "invite: invalid signature"},
      {"key of 31 bytes", tok, base::Bytes(host_.pub.begin(), host_.pub.end() - 1), "invite: invalid signature"},
      {"key of 64 bytes", tok, host_.priv, "invite: invalid signature"},
      {"signed non-JSON", Signed("not json"), host_.pub, "invite: decode payload json: "},
      {"signed wrong type", Signed(R"({"dom":"h.example","ch_id":"5"})"), host_.pub, "invite: decode payload json: "},
      {"signed ID beyond 16 bits", Signed(R"({"dom":"h.example","ch_id":70000})"), host_.pub,
       "invite: decode payload json: "},
      {"signed and expired", Signed(R"({"dom":"h.example","ch_id":5,"exp":1699999999})"), host_.pub,
       "invite: token expired"},
  };
  for (const auto& c : cases) {
    // Verifies at the issue time, so the one case that expects expiry carries a time one second
    // earlier, 1699999999.
    auto r = channel::VerifyInvite(c.key, c.token, t0_);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Text().starts_with(c.err)) << c.name << ": " << r.error().Text();
    // For decoding failures the prefix alone is not enough: the text must be longer, which shows
    // that the underlying cause was appended.
    if (c.err == "invite: decode payload: " || c.err == "invite: decode sig: ") {
      EXPECT_GT(r.error().Text().size(), c.err.size()) << c.name << ": the cause's text follows";
    }
  }
  // Form-only readers accept a token of another host.
  auto p = channel::ParseInvite(foreign);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->ChannelID, 513);
  EXPECT_EQ(channel::InviteDomain(foreign), "host.example");
  EXPECT_EQ(channel::ParseInvite(tok + ".x").has_value(), true) << "the signature part is not read";
  EXPECT_EQ(channel::ParseInvite(part + sig).error().Text(), "invite: malformed token");
}

// Needs the openssl command on the machine and a shell that can run it.
TEST_F(InviteTest, OpenSSLVerifiesTheSignaturePart) {
  lwtest::TempDir d;
  // The public key in the PEM form openssl reads: the fixed SPKI prefix of
  // an Ed25519 key, then its 32 bytes.
  base::Bytes der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  // The 12 prefix bytes and the 32 key bytes make 44, which encode to 60 characters, so the PEM
  // body fits on a single line.
  der.insert(der.end(), host_.pub.begin(), host_.pub.end());
  std::ofstream(d / "pub.pem") << "-----BEGIN PUBLIC KEY-----\n"
                               << base::Base64Encode(der) << "\n-----END PUBLIC KEY-----\n";
  auto tok = *channel::IssueInvite(host_.priv, "host.example", ch_, t0_);
  std::string part = tok.substr(0, tok.find('.'));
  // No newline is added and the stream is binary, because one extra byte would make the signature
  // fail.
  std::ofstream(d / "part.txt", std::ios::binary) << part;
  std::ofstream(d / "sig.bin", std::ios::binary)
      << base::AsText(*base::Base64Decode(tok.substr(tok.find('.') + 1), base::B64::RawURL));
  // Changes into the folder first so the short file names resolve. The -rawin option gives openssl
  // the message itself instead of a digest, as Ed25519 needs.
  std::string verify = "cd '" + d.path + "' && openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -sigfile sig.bin ";
  EXPECT_EQ(lwtest::Sh(verify + "-in part.txt >/dev/null 2>&1"), 0);
  // The JSON itself is not what is signed.
  std::ofstream(d / "json.txt", std::ios::binary) << base::AsText(*base::Base64Decode(part, base::B64::RawURL));
  // The counterpart to the success above: the same command must fail on the decoded JSON, which
  // also shows that a zero exit status means something.
  EXPECT_NE(lwtest::Sh(verify + "-in json.txt >/dev/null 2>&1"), 0);
}

TEST_F(InviteTest, Links) {
  auto tok = *channel::IssueInvite(host_.priv, "host.example", ch_, t0_);
  // The expected link holds the token as it is, because escaping leaves its letters, digits, "-",
  // "_" and "." alone.
  EXPECT_EQ(channel::InviteDeeplink(tok), "lanternweir://host.example?ch=513&t=" + tok);
  EXPECT_EQ(channel::InviteURL(tok), "https://host.example/lanternweir/j/" + tok);
  EXPECT_EQ(channel::InviteDeeplink("not a token"), "");
  EXPECT_EQ(channel::InviteURL("not a token"), "");
  // The signature is irrelevant to the link builders, but the payload decodes, so the empty result
  // comes from the empty domain and not from a malformed token.
  auto noDomain = Signed(R"({"dom":"","ch_id":5})");
  EXPECT_EQ(channel::InviteURL(noDomain), "");
  EXPECT_EQ(channel::InviteDomain(Signed(R"({"ch_id":5})")), "");
  EXPECT_EQ(channel::InviteDomain(Signed(R"({"dom":"a.example","ch_id":"x"})")), "a.example") << "only dom is read";
  // The same payload gives a domain above but no deeplink, since the deeplink also needs a numeric
  // channel ID.
  EXPECT_EQ(channel::InviteDeeplink(Signed(R"({"dom":"a.example","ch_id":"x"})")), "");
}

TEST_F(InviteTest, TokenFromInput) {
  auto tok = *channel::IssueInvite(host_.priv, "host.example", ch_, t0_);
  // Cuts the token at an arbitrary inner position so that white space can be placed in the middle,
  // as a wrapped message would.
  std::string half = tok.substr(0, 30), rest = tok.substr(30);
  // Inputs that hold no recognisable token are expected back as they are, apart from dropped white
  // space, so a later parse reports the error.
  struct Case {
    std::string name, input, want;
  } cases[] = {
      {"bare", tok, tok},
      {"spaces and line breaks inside", "  " + half + " \n\t" + rest + "\r\n", tok},
      {"no-break space pasted", "\xC2\xA0" + half + "\xE2\x80\x8A" + rest, tok},
      {"word invite and the token", "invite   " + tok, tok},
      {"app link with t", "lanternweir://host.example?ch=513&t=" + tok, tok},
      {"app link, scheme in capitals", "LanternWeir://host.example?ch=513&t=" + tok, tok},
      {"app link with token only", "lanternweir://host.example?ch=513&token=" + tok, tok},
      {"app link, t preferred", "lanternweir://host.example?token=other&t=" + tok, tok},
      {"app link, empty t", "lanternweir://host.example?t=&token=" + tok, tok},
      {"app link, escaped",
       "lanternweir://host.example?t=" + tok.substr(0, tok.find('.')) + "%2E" + tok.substr(tok.find('.') + 1), tok},
      {"web link with trailing slash", "https://host.example/lanternweir/j/" + tok + "/", tok},
      {"web link with query", "https://host.example/lanternweir/j/" + tok + "?x=1#frag", tok},
      {"invite and web link", "invite https://host.example/lanternweir/j/" + tok, tok},
      {"http web link", "http://host.example:8080/lanternweir/j/" + tok, tok},
      {"invite colon keeps the colon", "invite:" + tok, ":" + tok},
      {"web link elsewhere", "https://host.example/other/" + tok, "https://host.example/other/" + tok},
      {"app link without token", "lanternweir://host.example?ch=1", "lanternweir://host.example?ch=1"},
      {"other scheme", "ftp://host.example/lanternweir/j/" + tok, "ftp://host.example/lanternweir/j/" + tok},
      {"bad escape", "https://host.example/lanternweir/j/%zz", "https://host.example/lanternweir/j/%zz"},
      {"empty", "   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(channel::TokenFromInput(c.input), c.want) << c.name;
  // The leftover colon is not in the Base64url alphabet, so the text that came through extraction
  // is refused by the parser.
  EXPECT_FALSE(channel::ParseInvite(channel::TokenFromInput("invite:" + tok)).has_value());
}

}  // namespace
