// Base64 in its four forms and lower-case hex.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

enum class B64 { Std, RawStd, URL, RawURL };

std::string Base64Encode(std::span<const uint8_t> data, B64 form = B64::Std);
inline std::string Base64Encode(std::string_view data, B64 form = B64::Std) {
  return Base64Encode(AsBytes(data), form);
}
// Strict: only the form's alphabet, padding exactly as the form has it (none
// for the raw forms), no white space, and unused trailing bits must be zero.
Result<Bytes> Base64Decode(std::string_view text, B64 form = B64::Std);

std::string HexEncode(std::span<const uint8_t> data);
inline std::string HexEncode(std::string_view data) { return HexEncode(AsBytes(data)); }
Result<Bytes> HexDecode(std::string_view text);

}  // namespace base
