// JSON with ordered keys, in the layout stored files and peers expect.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base {

using Json = nlohmann::ordered_json;

// Two-space indentation, no final newline; '<', '>', '&', U+2028 and U+2029
// escaped as \u003c, \u003e, \u0026, \u2028, \u2029; invalid UTF-8 replaced.
std::string JsonIndent(const Json& j);
// The same escaping on one line.
std::string JsonCompact(const Json& j);

// Parse: a syntax error comes back as an error, never an exception.
Result<Json> ParseJson(std::string_view text);

// Field readers for decoding records: a missing key or JSON null gives the
// zero value; a value of the wrong kind is an error naming the key.
Result<std::string> JsonString(const Json& obj, std::string_view key);
Result<bool> JsonBool(const Json& obj, std::string_view key);
// Integers: a fraction, an exponent form or a value outside [lo, hi] is refused.
Result<int64_t> JsonInt(const Json& obj, std::string_view key, int64_t lo = std::numeric_limits<int64_t>::min(),
                        int64_t hi = std::numeric_limits<int64_t>::max());
Result<uint64_t> JsonUint(const Json& obj, std::string_view key, uint64_t hi = std::numeric_limits<uint64_t>::max());

}  // namespace base
