/*
 * Pins down the texts and ports derived from keys, and the bytes, mode and error handling of
 * identity.json. The derived values are checked against fixed tables, since other places rely on
 * the same key giving the same result. The file tests share a fixture that gives each one an empty
 * folder and removes it afterwards.
 */
#include "identity/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/json.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;

// The rows cover the edges of each rule: low nibbles 0 and 15 at the ends of the word tables, keys
// too short for a nickname, and 9 against 10 bytes, where the Base64 text grows from 12 to 16
// characters and starts to be cut.
TEST(Identity, DerivedTextsTable) {
  struct {
    base::Bytes key;
    std::string fingerprint, nick, shortKey;
  } cases[] = {
      {{0x3A, 0xF1}, "3af1", "wild-hawk", "OvE="},
      {{0x00, 0x00}, "0000", "swift-wolf", "AAA="},
      {{0xFF, 0xFF}, "ffff", "neo-pulse", "//8="},
      {{0x00}, "00", "AA==", "AA=="},
      {{}, "", "(none)", "(none)"},
      {base::Bytes(9, 0x01), "0101010101010101", "dark-hawk", "AQEBAQEBAQEB"},
      {base::Bytes(10, 0x01), "0101010101010101", "dark-hawk", "AQEBAQEBAQEB\u2026"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(identity::Fingerprint(c.key), c.fingerprint);
    EXPECT_EQ(identity::NickName(c.key), c.nick);
    EXPECT_EQ(identity::ShortKey(c.key), c.shortKey);
  }
  base::Bytes k32(32, 0xAB);
  EXPECT_EQ(identity::Fingerprint(k32).size(), 16u);
  EXPECT_EQ(identity::ShortKey(k32), "q6urq6urq6ur\u2026");
  // A key as peers send it names the key, not its Base64 text.
  EXPECT_EQ(identity::ShortKeyB64(base::Base64Encode(k32)), "q6urq6urq6ur\u2026");
  // The fallback encodes the raw text: its 11 bytes make 16 Base64 characters, so the result is
  // shortened too.
  EXPECT_EQ(identity::ShortKeyB64("not base64!"), identity::ShortKey(base::AsBytes(std::string_view("not base64!"))));
}

TEST(Identity, IPCPort) {
  // The third byte has no influence: 0x1234 & 0x3FF is 564, and 49152 + 564 = 49716.
  EXPECT_EQ(identity::IPCPort(base::Bytes{0x12, 0x34, 0x99}), 49716);
  EXPECT_EQ(identity::IPCPort(base::Bytes{0xFF, 0xFF}), 50175);
  EXPECT_EQ(identity::IPCPort(base::Bytes{0x00, 0x00}), 49152);
  EXPECT_EQ(identity::IPCPort(base::Bytes{0x12}), 59596);
  EXPECT_EQ(identity::IPCPort(base::Bytes{}), 59596);
}

class IdentityFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir = fs::temp_directory_path() / ("lw-id-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(IdentityFile, SaveLoadRoundTripExactBytesAndMode) {
  // The time is written with the local offset, so the zone is fixed to make the expected text end
  // in +05:30.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  auto id = identity::Generate();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Palette, "terminal");
  EXPECT_EQ(id->Nickname, "");
  // A fixed time with nanoseconds replaces the current one, so the text can be compared exactly
  // and a lost fraction would show.
  id->CreatedAt = base::FromUnix(1765000000, 123456789);
  // Quotes, angle brackets and the ampersand force escaping, which the expected text spells out.
  id->Nickname = "ana \"<&>\"";
  ASSERT_TRUE(id->Save(dir));
  auto loaded = identity::Load(dir);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, *id);

  std::string text = *base::ReadFile(dir / "identity.json");
  // The fields are expected in the order Encode adds them, not sorted by name.
  std::string want = "{\n  \"ed25519_private\": \"" + base::Base64Encode(id->Ed25519Private) +
                     "\",\n  \"ed25519_public\": \"" + base::Base64Encode(id->Ed25519Public) +
                     "\",\n  \"wg_private\": \"" + base::Base64Encode(id->WGPrivate) + "\",\n  \"wg_public\": \"" +
                     base::Base64Encode(id->WGPublic) +
                     "\",\n  \"nickname\": \"ana \\\"\\u003c\\u0026\\u003e\\\"\",\n  \"palette\": \"terminal\",\n  "
                     "\"created_at\": \"2025-12-06T11:16:40.123456789+05:30\"\n}";
  EXPECT_EQ(text, want);
  struct stat st;
  ASSERT_EQ(::stat((dir / "identity.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Later tests in this process must not inherit the zone.
  unsetenv("TZ");
  tzset();
}

TEST_F(IdentityFile, SaveTightensAnExistingLooseFile) {
  // The temporary stream closes at the end of the statement, so the file exists before its mode is
  // loosened.
  std::ofstream(dir / "identity.json") << "{}";
  fs::permissions(dir / "identity.json", fs::perms(0644));
  auto id = identity::Generate();
  ASSERT_TRUE(id->Save(dir));
  struct stat st;
  ::stat((dir / "identity.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IdentityFile, WgPubkeyAgreesWithWireGuardTools) {
  LW_REQUIRE_PEER(testutil::Have("wg"), "wireguard-tools not installed");
  auto id = identity::Generate();
  std::string out = (dir / "pub").string();
  // wg pubkey reads a Base64 private key from standard input and prints the public key with a
  // newline, hence the trim below.
  std::string cmd = "echo " + base::Base64Encode(id->WGPrivate) + " | wg pubkey > " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(std::string(base::TrimSpace(*base::ReadFile(out))), base::Base64Encode(id->WGPublic));
}

TEST_F(IdentityFile, LoadMissingAndBroken) {
  auto none = identity::Load(dir);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  std::ofstream(dir / "identity.json") << "{not json";
  EXPECT_FALSE(identity::Load(dir));
  // This is valid JSON, so the failure comes from decoding the key field.
  std::ofstream(dir / "identity.json") << R"({"ed25519_public": "not base64!"})";
  EXPECT_FALSE(identity::Load(dir));
  // Lengths are not checked on load: short keys load and are refused by their users.
  std::ofstream(dir / "identity.json") << R"({"ed25519_public": "AAA=", "created_at": ""})";
  // "AAA=" is two zero bytes; the absent keys load as empty and the empty time is not parsed.
  auto shortKey = identity::Load(dir);
  ASSERT_TRUE(shortKey);
  EXPECT_EQ((*shortKey)->Ed25519Public.size(), 2u);
  EXPECT_EQ(identity::IdentityDir("/b", "0011"), "/b/identities/0011");
}
