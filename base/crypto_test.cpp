/*
 * Tests the key, signature, digest and certificate wrappers by round trips, by refused inputs and
 * against the `openssl` command-line tool. Two tests write files to temporary paths that carry the
 * process id, so parallel runs don't collide, then run the tool on them and remove them at the
 * end. Those two need `openssl` on the PATH and a POSIX shell.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {
// Returns the raw std::system status: 0 means the command succeeded, anything else that it failed
// or could not start. Its output is thrown away.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
void writeFile(const fs::path& p, std::span<const uint8_t> b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
}  // namespace

TEST(Ed25519, SignVerifyAndLengths) {
  auto kp = base::GenerateEd25519();
  ASSERT_TRUE(kp);
  ASSERT_EQ(kp->priv.size(), 64u);
  ASSERT_EQ(kp->pub.size(), 32u);
  // The 64-byte form is seed then public key.
  EXPECT_TRUE(std::equal(kp->pub.begin(), kp->pub.end(), kp->priv.begin() + 32));
  // Rebuilding from the seed half alone must give the same public key.
  auto again = base::Ed25519FromSeed(std::span(kp->priv).subspan(0, 32));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pub, kp->pub);
  auto sig = base::Ed25519Sign(kp->priv, "hello");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(base::Ed25519Verify(kp->pub, "hello", *sig));
  // One letter's case differs, so this checks that the signature is bound to the exact message.
  EXPECT_FALSE(base::Ed25519Verify(kp->pub, "hellO", *sig));
  // Wrong lengths are refused, never read out of bounds.
  EXPECT_FALSE(base::Ed25519Sign(std::span(kp->priv).subspan(0, 32), "x"));
  EXPECT_FALSE(base::Ed25519Verify(std::span(kp->pub).subspan(0, 31), "hello", *sig));
  EXPECT_FALSE(base::Ed25519Verify(kp->pub, "hello", std::span(*sig).subspan(0, 63)));
}

// openssl verifies our signature with the raw public key wrapped in its SPKI prefix.
TEST(Ed25519, OpenSSLVerifiesOurSignature) {
  auto kp = base::GenerateEd25519();
  auto sig = base::Ed25519Sign(kp->priv, "lw1\nexample.com");
  fs::path d = fs::temp_directory_path() / ("lw-ed-" + std::to_string(::getpid()));
  fs::create_directories(d);
  base::Bytes der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  der.insert(der.end(), kp->pub.begin(), kp->pub.end());
  writeFile(d / "pub.der", der);
  writeFile(d / "msg", base::AsBytes("lw1\nexample.com"));
  writeFile(d / "sig", *sig);
  // Ends at "-sigfile " so both runs below differ only in the signature file. The good signature
  // must pass first: a nonzero status alone could also mean that the tool is missing or the
  // command is wrong.
  std::string base = "openssl pkeyutl -verify -rawin -pubin -keyform DER -inkey " + (d / "pub.der").string() + " -in " +
                     (d / "msg").string() + " -sigfile ";
  EXPECT_EQ(run(base + (d / "sig").string()), 0);
  (*sig)[0] ^= 1;
  writeFile(d / "bad", *sig);
  EXPECT_NE(run(base + (d / "bad").string()), 0);
  fs::remove_all(d);
}

TEST(X25519, SharedSecretAgreesAndZeroRefused) {
  auto a = base::GenerateX25519(), b = base::GenerateX25519();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*base::X25519Public(a->priv), a->pub);
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  auto s1 = base::X25519(a->priv, b->pub), s2 = base::X25519(b->priv, a->pub);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(*s1, *s2);
  EXPECT_FALSE(base::X25519(a->priv, base::Bytes(32, 0)));  // low-order point
  // One byte short, so the length check refuses it before OpenSSL sees the key.
  EXPECT_FALSE(base::X25519(a->priv, base::Bytes(31, 1)));
}

TEST(SHA256, OneShotAndStreamAgree) {
  auto d = base::SHA256("abc");
  EXPECT_EQ(base::HexEncode(d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Splitting "abc" into "a" and "bc" must not change the digest.
  base::SHA256Stream s;
  s.Update("a");
  s.Update("bc");
  EXPECT_EQ(s.Final(), d);
}

TEST(P256, SelfSignedCertParsesWithOpenSSL) {
  auto k = base::GenerateP256();
  ASSERT_TRUE(k);
  auto pem = base::SelfSignedCert(*k, {"node.example", "127.0.0.1"}, 30);
  ASSERT_TRUE(pem) << pem.error().Text();
  fs::path p = fs::temp_directory_path() / ("lw-cert-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(p) << *pem;
  std::string out = "/tmp/lw-cert-text-" + std::to_string(::getpid());
  ASSERT_EQ(std::system(("openssl x509 -noout -text -in " + p.string() + " > " + out).c_str()), 0);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("DNS:node.example"), std::string::npos);
  EXPECT_NE(text.find("IP Address:127.0.0.1"), std::string::npos);
  auto sig = base::SignP256Raw(*k, base::AsBytes("x"));
  ASSERT_TRUE(sig);
  // The DER form would vary in length; 64 shows that r and s were unpacked to 32 bytes each.
  EXPECT_EQ(sig->size(), 64u);
  auto keyPem = base::PrivateKeyToPEM(*k);
  ASSERT_TRUE(keyPem);
  EXPECT_TRUE(base::PrivateKeyFromPEM(*keyPem));
  fs::remove(p);
  fs::remove(out);
}
