/*
 * Checks that base64 and hex survive a round trip and match fixed texts, and that malformed input
 * comes back as a failed Result.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

using base::B64;

TEST(Base64, FormsRoundTrip) {
  // Lengths 0 to 39 meet each remainder modulo 3 many times, the empty input included.
  for (size_t n = 0; n < 40; ++n) {
    base::Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 37 + 250);
    for (B64 f : {B64::Std, B64::RawStd, B64::URL, B64::RawURL}) {
      auto enc = base::Base64Encode(b, f);
      auto dec = base::Base64Decode(enc, f);
      ASSERT_TRUE(dec) << enc;
      EXPECT_EQ(*dec, b);
    }
  }
}

TEST(Base64, KnownForms) {
  // These bytes start with the 6-bit groups 62 and 63, the two places where the alphabets differ.
  base::Bytes b{0xfb, 0xff};
  EXPECT_EQ(base::Base64Encode(b, B64::Std), "+/8=");
  EXPECT_EQ(base::Base64Encode(b, B64::RawStd), "+/8");
  EXPECT_EQ(base::Base64Encode(b, B64::URL), "-_8=");
  EXPECT_EQ(base::Base64Encode(b, B64::RawURL), "-_8");
  // 32 bytes are ten full groups and a partial one, so 11 * 4 = 44 characters; 64 bytes make 22 *
  // 4 = 88.
  EXPECT_EQ(base::Base64Encode(base::Bytes(32, 0)).size(), 44u);
  EXPECT_EQ(base::Base64Encode(base::Bytes(64, 0)).size(), 88u);
}

TEST(Base64, StrictDecodingRefuses) {
  struct {
    const char* in;
    B64 form;
  } bad[] = {
      {"+/8", B64::Std},                          // padding missing
      {"+/8=", B64::RawStd},                      // padding where the form has none
      {"-_8=", B64::RawURL}, {"+/8=", B64::URL},  // wrong alphabet
      {"-_8", B64::RawStd},  {"AA=A", B64::Std},  // padding in the middle
      {"A", B64::RawStd},                         // impossible length
      {"+/9=", B64::Std},                         // non-zero trailing bits
      {"QQ\n==", B64::Std},                       // white space
      {"QQ===", B64::Std},
  };
  for (auto& c : bad) EXPECT_FALSE(base::Base64Decode(c.in, c.form)) << c.in;
}

TEST(Hex, RoundTripAndErrors) {
  base::Bytes b{0x00, 0xab, 0xff};
  EXPECT_EQ(base::HexEncode(b), "00abff");
  // Decoding takes both cases, though the encoder writes lower case.
  auto d = base::HexDecode("00ABff");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, b);
  EXPECT_FALSE(base::HexDecode("abc"));
  EXPECT_FALSE(base::HexDecode("zz"));
}
