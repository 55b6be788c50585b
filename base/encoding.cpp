/*
 * Converts bytes to base64 or hex text and back. Encoding has no failure result, while decoding
 * returns a Result with either the whole output or an error, never partial bytes. For base64 the
 * form picks both the alphabet and the use of '=', so text should be decoded with the form that
 * encoded it.
 */
#include "base/encoding.h"

#include <array>

namespace base {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool isURL(B64 f) { return f == B64::URL || f == B64::RawURL; }
bool isPadded(B64 f) { return f == B64::Std || f == B64::URL; }

// Inverts an alphabet: each slot holds the 6-bit value of that character, or -1 for a byte outside
// it. '=' has no value, so padding left in the body is refused as an illegal byte.
std::array<int8_t, 256> table(const char* alpha) {
  std::array<int8_t, 256> t;
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alpha[i])] = static_cast<int8_t>(i);
  return t;
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> in, B64 form) {
  const char* a = isURL(form) ? kURL : kStd;
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  // One leftover byte gives two characters and two give three, with the missing low bits zero. For
  // 0xfb 0xff, v is 0xfbff00, whose leading 6-bit groups 62, 63, 60 become "+/8".
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(in[i]) << 16;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    if (isPadded(form)) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    if (isPadded(form)) out += '=';
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view s, B64 form) {
  static const auto stdT = table(kStd);
  static const auto urlT = table(kURL);
  const auto& t = isURL(form) ? urlT : stdT;
  size_t n = s.size();
  size_t pad = 0;
  if (isPadded(form)) {
    if (n % 4 != 0) return Fail("illegal base64 data: bad length");
    if (n >= 1 && s[n - 1] == '=') pad++;
    if (n >= 2 && s[n - 2] == '=') pad++;
  } else if (n % 4 == 1) {
    return Fail("illegal base64 data: bad length");
  }
  std::string_view body = s.substr(0, n - pad);
  Bytes out;
  out.reserve(body.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    int8_t v = t[static_cast<uint8_t>(body[i])];
    if (v < 0) return Fail(fmt::format("illegal base64 data at input byte {}", i));
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    // acc holds the bits not yet written and bits counts them. For "+/8", the second character
    // makes 12 bits, so 4031 >> 4 writes 251 and leaves 15; the third gives 1020, which writes 255
    // and leaves 0.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (body.size() % 4 == 1) return Fail("illegal base64 data: bad length");
  // Without this, "+/9=" would decode to the same bytes as "+/8=".
  if (acc != 0) return Fail("illegal base64 data: trailing bits");
  return out;
}

std::string HexEncode(std::span<const uint8_t> data) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  out.resize(data.size() * 2);
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = d[data[i] >> 4];
    out[2 * i + 1] = d[data[i] & 15];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (s.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = val(s[2 * i]), lo = val(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail("encoding/hex: invalid byte");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace base
