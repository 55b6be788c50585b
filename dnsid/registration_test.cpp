/*
 * Follows registrations from signing to acceptance: the exact signed texts, the JSON round trip,
 * the reason and status of refusals, and agreement with the openssl command. Times are passed in
 * as fixed numbers, so the 120-second window is tested without the real clock. The table tests
 * treat an empty reason as "accepted" and otherwise compare reason, error text and status. The
 * openssl tests make a key in a temporary directory, load the same key into the library, and
 * exchange texts and signatures through files there.
 */
#include "dnsid/registration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "tests/records/https_fixture.h"

namespace {

using dnsid::VerifyError;

// An error without the payload gives a placeholder, so the comparison fails with a readable
// message instead of dereferencing null.
std::string Reason(const base::Error& e) {
  const auto* v = e.As<VerifyError>();
  return v != nullptr ? v->Reason : "(no VerifyError)";
}

TEST(CanonicalTexts, ByteForByte) {
  // Domain and host are lower-cased while "W" and "I" keep their case, and no newline follows the
  // time.
  EXPECT_EQ(dnsid::Canonical("Example.COM", "W", "I", "Example.COM", 5), "lw1\nexample.com\nW\nI\nexample.com\n5");
  EXPECT_EQ(dnsid::Canonical("a.b", "W+/=", "I", "H", -17), "lw1\na.b\nW+/=\nI\nh\n-17");
  // Arguments: domain, client key, endpoint, server key, time, address, node;
  // lines: tag, domain, client key, endpoint, server key, address, node, time.
  EXPECT_EQ(dnsid::AnswerCanonical("Host.Example", "CW=", "203.0.113.7:51820", "SW=", 1700000000, "10.8.0.2/24",
                                   "Node.Example"),
            "lw1-answer2\nhost.example\nCW=\n203.0.113.7:51820\nSW=\n10.8.0.2/24\nnode.example\n1700000000");
  // The endpoint is lower-cased and compressed and its port loses the leading zero, while the
  // prefix "FD00:0::2/64" becomes "fd00::2/64". Two spellings of one address thus give the same
  // signed text.
  EXPECT_EQ(dnsid::AnswerCanonical("h.example", "C", "[2001:DB8:0:0::1]:0443", "S", 1, "FD00:0::2/64", "n.example"),
            "lw1-answer2\nh.example\nC\n[2001:db8::1]:443\nS\nfd00::2/64\nn.example\n1");
  // Text that is no address stays as given.
  EXPECT_EQ(dnsid::AnswerCanonical("h.example", "C", "node.example:51820", "S", 1, "bogus", "n.example"),
            "lw1-answer2\nh.example\nC\nnode.example:51820\nS\nbogus\nn.example\n1");
}

// Takes one registration the whole way: built, encoded, parsed back and accepted against a record
// that lists its key.
TEST(Registration, NewSignsTheCanonicalTextAndEncodesInKeyOrder) {
  auto id = base::GenerateEd25519();
  auto wg = base::GenerateX25519();
  ASSERT_TRUE(id && wg);
  base::SysTime now = base::FromUnix(1700000000);
  auto r = dnsid::NewRegistration("Host.Example", "Host.Example", id->priv, id->pub, wg->pub, now);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Domain, "host.example");
  EXPECT_EQ(r->WGPubkey, base::Base64Encode(wg->pub));
  // 64 bytes make 88 characters of padded Base64.
  EXPECT_EQ(r->Sig.size(), 88u);
  // Compared as one literal, so this fixes the key order, the absence of blanks, and that an empty
  // version is left out.
  EXPECT_EQ(r->JSON(), "{\"domain\":\"host.example\",\"wg_pubkey\":\"" + r->WGPubkey + "\",\"id_pubkey\":\"" +
                           r->IDPubkey + "\",\"ts\":1700000000,\"sig\":\"" + r->Sig + "\"}");
  // Set after signing; the check at the end of the round trip still passes because the signed text
  // does not contain the version.
  r->Version = "1.2.3";
  EXPECT_TRUE(r->JSON().ends_with(",\"version\":\"1.2.3\"}"));

  auto back = dnsid::ParseRegistration(r->JSON() + "\ntrailing bytes are ignored");
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->Sig, r->Sig);
  EXPECT_EQ(back->Version, "1.2.3");
  dnsid::LookupResult rec;
  rec.Present = true;
  rec.Rec.Keys.insert(r->IDPubkey);
  // The host is given in another letter case than at signing, which must not matter since
  // Canonical lower-cases it.
  EXPECT_TRUE(dnsid::VerifyAgainst(*back, "HOST.example", now, rec));

  // A seed alone has 32 bytes, while Sign wants the 64-byte private key form.
  EXPECT_FALSE(dnsid::Sign(base::Bytes(32, 1), "x").has_value()) << "a 32-byte private key must be refused";
}

TEST(Registration, ParseRefusalsAndStatus) {
  std::string wg = base::Base64Encode(base::Bytes(32, 7));
  std::string id = base::Base64Encode(base::Bytes(32, 8));
  std::string sig = base::Base64Encode(base::Bytes(64, 9));
  // Puts its arguments into the JSON as they are, so a case quotes strings with q and can pass a
  // bare 5 or true to get a wrong type.
  auto body = [&](std::string domain, std::string w, std::string i, std::string ts, std::string s) {
    return "{\"domain\":" + domain + ",\"wg_pubkey\":" + w + ",\"id_pubkey\":" + i + ",\"ts\":" + ts + ",\"sig\":" + s +
           "}";
  };
  auto q = [](const std::string& s) { return "\"" + s + "\""; };
  const std::string kMissing = "missing wg_pubkey", kInvalidWG = "invalid wg_pubkey",
                    kInvalid = "invalid domain, id_pubkey, ts or sig";
  // The rows fix which reason wins. Bodies that are not JSON, not an object, or hold a wrong type
  // report the missing key; a wg_pubkey of bad form comes next; the other fields share the last
  // reason. 9223372036854775808 still fits an unsigned 64-bit number and is refused by the signed
  // limit, while 5.0 is refused although its value is whole. "short sig" passes the 32-byte id
  // where 64 bytes are needed, and bytes of 0xfb encode to "-" and "_" in the URL alphabet, which
  // the standard one lacks.
  struct Case {
    std::string name, body, reason;  // empty reason: accepted
  } cases[] = {
      {"good", body(q("Host.Example"), q(wg), q(id), "5", q(sig)), ""},
      {"negative ts", body(q("a.b"), q(wg), q(id), "-5", q(sig)), ""},
      {"ts as number text", body(q("a.b"), q(wg), q(id), "\"5\"", q(sig)), ""},
      {"not JSON", "hello", kMissing},
      {"empty body", "", kMissing},
      {"array", "[1]", kMissing},
      {"null", "null", kMissing},
      {"no wg", "{\"domain\":\"a.b\"}", kMissing},
      {"wrong type", body("5", q(wg), q(id), "5", q(sig)), kMissing},
      {"ts of wrong type", body(q("a.b"), q(wg), q(id), "true", q(sig)), kMissing},
      {"unpadded wg", body(q("a.b"), q(wg.substr(0, 43)), q(id), "5", q(sig)), kInvalidWG},
      {"wg of 31 bytes", body(q("a.b"), q(base::Base64Encode(base::Bytes(31, 1)) + "===="), q(id), "5", q(sig)),
       kInvalidWG},
      {"wg with space", body(q("a.b"), q(" " + wg.substr(1)), q(id), "5", q(sig)), kInvalidWG},
      {"ts exponent", body(q("a.b"), q(wg), q(id), "1.5e9", q(sig)), kInvalid},
      {"ts fraction", body(q("a.b"), q(wg), q(id), "5.0", q(sig)), kInvalid},
      {"ts beyond int64", body(q("a.b"), q(wg), q(id), "9223372036854775808", q(sig)), kInvalid},
      {"ts far beyond", body(q("a.b"), q(wg), q(id), "99999999999999999999999", q(sig)), kInvalid},
      {"ts text not a number", body(q("a.b"), q(wg), q(id), "\"5x\"", q(sig)), kMissing},
      {"ts missing",
       "{\"domain\":\"a.b\",\"wg_pubkey\":" + q(wg) + ",\"id_pubkey\":" + q(id) + ",\"sig\":" + q(sig) + "}", kInvalid},
      {"bad domain", body(q("localhost"), q(wg), q(id), "5", q(sig)), kInvalid},
      {"short id", body(q("a.b"), q(wg), q(base::Base64Encode(base::Bytes(16, 1))), "5", q(sig)), kInvalid},
      {"short sig", body(q("a.b"), q(wg), q(id), "5", q(id)), kInvalid},
      {"url-safe sig", body(q("a.b"), q(wg), q(id), "5", q(base::Base64Encode(base::Bytes(64, 0xfb), base::B64::URL))),
       kInvalid},
  };
  for (const auto& c : cases) {
    auto r = dnsid::ParseRegistration(c.body);
    if (c.reason.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().Text());
      continue;
    }
    // Fatal on purpose: reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(Reason(r.error()), c.reason) << c.name;
    EXPECT_EQ(r.error().Text(), c.reason) << c.name;
    // A refusal by the parser is a fault in the body, hence 400 in every row; the VerifyAgainst
    // table below expects 403.
    EXPECT_EQ(r.error().As<VerifyError>()->Status(), 400) << c.name;
  }
  // The smallest time takes its own branch in ParseInt64. The table checks only that a body is
  // accepted, so the parsed values are compared here.
  auto r = dnsid::ParseRegistration(body(q("Host.Example"), q(wg), q(id), "-9223372036854775808", q(sig)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Domain, "host.example");
  EXPECT_EQ(r->TS, INT64_MIN);
}

// Signs one registration at t0 and varies the host, the clock and the lookup around it, so that a
// row differs from the accepted case in what it tests.
TEST(Registration, VerifyAgainstTheRecord) {
  auto id = base::GenerateEd25519();
  auto wg = base::GenerateX25519();
  ASSERT_TRUE(id && wg);
  const int64_t t0 = 1700000000;
  auto reg = dnsid::NewRegistration("HOST.example", "host.example", id->priv, id->pub, wg->pub, base::FromUnix(t0));
  ASSERT_TRUE(reg);
  dnsid::LookupResult listed;
  listed.Present = true;
  // The record lists a second key as well: being one of several is enough.
  listed.Rec.Keys = {base::Base64Encode(base::Bytes(32, 1)), reg->IDPubkey};
  dnsid::LookupResult other = listed;
  other.Rec.Keys = {base::Base64Encode(base::Bytes(32, 1))};
  // A default LookupResult has Present false, which stands for a lookup that worked and found no
  // record. That is a different outcome from the two errors below.
  base::Result<dnsid::LookupResult> absent = dnsid::LookupResult{};
  base::Result<dnsid::LookupResult> cname = std::unexpected(dnsid::ErrCNAME());
  base::Result<dnsid::LookupResult> dnsErr = std::unexpected(base::Error("cloudflare: status 502"));
  // The old signature no longer fits this copy, but the time is checked first, so stale_ts is
  // expected and not bad_signature.
  dnsid::Registration huge = *reg;
  huge.TS = INT64_MIN;

  // The window includes its ends: 120 seconds either way is accepted and 121 is stale. The
  // 121-second row is paired with a missing record to show that time is checked before the lookup
  // result. Reason and text differ only for the DNS error, whose detail is the lookup's own
  // message.
  struct Case {
    std::string name;
    dnsid::Registration r;
    std::string host;
    int64_t now;
    base::Result<dnsid::LookupResult> lookup;
    std::string reason;  // empty: accepted
    std::string text;
  } cases[] = {
      {"accepted", *reg, "Host.Example", t0, listed, "", ""},
      {"120 s old", *reg, "host.example", t0 + 120, listed, "", ""},
      {"120 s ahead", *reg, "host.example", t0 - 120, listed, "", ""},
      {"121 s old beats a missing record", *reg, "host.example", t0 + 121, absent, "stale_ts", "stale_ts"},
      {"121 s ahead", *reg, "host.example", t0 - 121, listed, "stale_ts", "stale_ts"},
      {"time at the edge of the range", huge, "host.example", t0, listed, "stale_ts", "stale_ts"},
      {"cname", *reg, "host.example", t0, cname, "cname", "cname"},
      {"dns error", *reg, "host.example", t0, dnsErr, "dns_error", "dns_error: cloudflare: status 502"},
      {"no record", *reg, "host.example", t0, absent, "no_record", "no_record"},
      {"key not listed", *reg, "host.example", t0, other, "key_not_listed", "key_not_listed"},
      {"other host", *reg, "other.example", t0, listed, "bad_signature", "bad_signature"},
  };
  for (const auto& c : cases) {
    auto st = dnsid::VerifyAgainst(c.r, c.host, base::FromUnix(c.now), c.lookup);
    if (c.reason.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << (st ? "" : st.error().Text());
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(Reason(st.error()), c.reason) << c.name;
    EXPECT_EQ(st.error().Text(), c.text) << c.name;
    EXPECT_EQ(st.error().As<VerifyError>()->Status(), 403) << c.name;
  }
  // A signature of another registration, and a changed WireGuard key.
  dnsid::Registration tampered = *reg;
  // The new key is well formed and the identity key is still listed, so the signature is the one
  // check left that can fail.
  tampered.WGPubkey = base::Base64Encode(base::Bytes(32, 3));
  auto st = dnsid::VerifyAgainst(tampered, "host.example", base::FromUnix(t0), listed);
  ASSERT_FALSE(st);
  EXPECT_EQ(Reason(st.error()), "bad_signature");
}

// openssl is the independent Ed25519 implementation: texts built with printf
// must equal ours, our signatures must verify there and its signatures here.
class OpenSSLInterop : public ::testing::Test {
 protected:
  // Runs before each test, so each gets its own directory and key. The commands are chained with
  // &&, so one failing step makes the whole status non-zero, and a fatal failure here keeps the
  // test body from running.
  void SetUp() override {
    ASSERT_EQ(lwtest::Sh("cd '" + dir_.path +
                         "' && openssl genpkey -algorithm ed25519 -out k.pem 2>/dev/null"
                         " && openssl pkey -in k.pem -pubout -out pub.pem 2>/dev/null"
                         " && openssl pkey -in k.pem -outform DER -out k.der 2>/dev/null"
                         " && openssl pkey -in k.pem -pubout -outform DER -out pub.der 2>/dev/null"),
              0);
    auto der = base::ReadFile(dir_ / "k.der");
    auto pubDer = base::ReadFile(dir_ / "pub.der");
    ASSERT_TRUE(der && pubDer);
    // The DER form of an Ed25519 private key written here ends with the 32-byte seed, and that of
    // the public key with the 32 raw key bytes, so the tails are enough and no ASN.1 parser is
    // needed.
    auto seed = base::ToBytes(der->substr(der->size() - 32));
    auto kp = base::Ed25519FromSeed(seed);
    ASSERT_TRUE(kp);
    // Makes sure both sides hold the same key before signatures are compared; otherwise a failure
    // below could come from reading the key.
    ASSERT_EQ(base::ToBytes(pubDer->substr(pubDer->size() - 32)), kp->pub) << "key taken from openssl differs";
    kp_ = *kp;
  }
  // The command changes directory itself, so the file names in it can be relative. The quotes
  // allow for blanks in the path.
  std::string Shell(const std::string& cmd) { return "cd '" + dir_.path + "' && " + cmd; }

  lwtest::TempDir dir_;
  base::Ed25519KeyPair kp_;
};

TEST_F(OpenSSLInterop, RegistrationBothWays) {
  std::string wg = base::Base64Encode(base::Bytes(32, 0x42));
  std::string id = base::Base64Encode(kp_.pub);
  // printf builds the expected text independently.
  ASSERT_EQ(lwtest::Sh(Shell("printf 'lw1\\nhost.example\\n%s\\n%s\\nhost.example\\n%s' '" + wg + "' '" + id +
                             "' 1700000000 > printf.txt")),
            0);
  // Domain and host are given in mixed case while the printf text is lower case, so equality also
  // covers the lower-casing.
  std::string canon = dnsid::Canonical("Host.Example", wg, id, "HOST.EXAMPLE", 1700000000);
  EXPECT_EQ(*base::ReadFile(dir_ / "printf.txt"), canon);

  // Ours verified by openssl.
  auto sig = dnsid::Sign(kp_.priv, canon);
  ASSERT_TRUE(sig);
  // openssl expects the raw 64 bytes, so the Base64 is decoded first. The temporary stream closes
  // at the end of the statement, before openssl opens the file.
  std::ofstream(dir_ / "ours.sig", std::ios::binary) << base::AsText(*base::Base64Decode(*sig));
  EXPECT_EQ(lwtest::Sh(Shell("openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -in printf.txt -sigfile ours.sig "
                             ">/dev/null 2>&1")),
            0);
  // The counter-check: one extra newline must make the same signature fail. This shows that the
  // zero status above depends on the text, and why the signed text must not end in a newline.
  std::ofstream(dir_ / "other.txt") << canon << "\n";
  EXPECT_NE(lwtest::Sh(Shell("openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -in other.txt -sigfile ours.sig "
                             ">/dev/null 2>&1")),
            0);

  // openssl's verified by VerifyAgainst.
  ASSERT_EQ(lwtest::Sh(Shell("openssl pkeyutl -sign -inkey k.pem -rawin -in printf.txt -out theirs.sig 2>/dev/null")),
            0);
  auto theirs = base::ReadFile(dir_ / "theirs.sig");
  ASSERT_TRUE(theirs);
  ASSERT_EQ(theirs->size(), 64u);
  // Filled by position, in the order domain, wg key, id key, time, signature, version.
  dnsid::Registration reg{"host.example", wg, id, 1700000000, base::Base64Encode(*theirs), ""};
  // The signature made by openssl takes the receiver's usual path through JSON and the parser, not
  // straight into the check.
  auto parsed = dnsid::ParseRegistration(reg.JSON());
  ASSERT_TRUE(parsed) << parsed.error().Text();
  dnsid::LookupResult rec;
  rec.Present = true;
  rec.Rec.Keys = {id};
  // 30 seconds after signing, well inside the window of 120.
  auto st = dnsid::VerifyAgainst(*parsed, "host.example", base::FromUnix(1700000030), rec);
  EXPECT_TRUE(st.has_value()) << st.error().Text();
}

// Does the same for the answer text, with an IPv6 endpoint. That endpoint is already in canonical
// form, so it must come through unchanged, brackets included.
TEST_F(OpenSSLInterop, AnswerBothWays) {
  std::string cw = base::Base64Encode(base::Bytes(32, 1)), sw = base::Base64Encode(base::Bytes(32, 2));
  ASSERT_EQ(lwtest::Sh(Shell("printf 'lw1-answer2\\nhost.example\\n%s\\n%s\\n%s\\n%s\\n%s\\n%s' '" + cw +
                             "' '[2001:db8::7]:51820' '" + sw + "' '10.8.0.2/24' node.example 1700000000 > a.txt")),
            0);
  // The time is passed before the address and node name but written last, so swapped lines would
  // show up against the printf text.
  std::string canon =
      dnsid::AnswerCanonical("host.example", cw, "[2001:db8::7]:51820", sw, 1700000000, "10.8.0.2/24", "Node.Example");
  EXPECT_EQ(*base::ReadFile(dir_ / "a.txt"), canon);
  ASSERT_EQ(lwtest::Sh(Shell("openssl pkeyutl -sign -inkey k.pem -rawin -in a.txt -out a.sig 2>/dev/null")), 0);
  auto theirs = base::ReadFile(dir_ / "a.sig");
  ASSERT_TRUE(theirs);
  // Verified directly with the public key, since VerifyAgainst rebuilds the registration text and
  // not this one.
  EXPECT_TRUE(base::Ed25519Verify(kp_.pub, canon, base::AsBytes(*theirs)));
  auto ours = dnsid::Sign(kp_.priv, canon);
  ASSERT_TRUE(ours);
  // The reverse direction: our signature, as raw bytes, must verify over the file printf wrote and
  // not over our own text.
  std::ofstream(dir_ / "b.sig", std::ios::binary) << base::AsText(*base::Base64Decode(*ours));
  EXPECT_EQ(lwtest::Sh(Shell("openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -in a.txt -sigfile b.sig "
                             ">/dev/null 2>&1")),
            0);
}

}  // namespace
