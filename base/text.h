// Text helpers whose exact output other programs and stored files rely on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

// Quote: double-quoted with backslash escapes; printable UTF-8 kept as is,
// invalid bytes as \xNN (the "%q" form of error texts).
std::string Quote(std::string_view s);

// FormatDuration: "1h0m0s", "1m1s", "-1m1s", "1.5s", "250ms", "1.5µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
inline SysTime Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// RFC 3339 with up to nine fractional digits (trailing zeros dropped),
// in local time with its offset, or in UTC with "Z".
std::string FormatRFC3339(SysTime t, bool utc = false);
// Parses RFC 3339 with any offset and an optional fraction of up to nine digits.
Result<SysTime> ParseRFC3339(std::string_view s);
int64_t UnixSeconds(SysTime t);
SysTime FromUnix(int64_t sec, int64_t nsec = 0);

// Host and port: JoinHostPort brackets a host that contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, uint16_t port);
// SplitHostPort: "host:port" or "[v6]:port"; an unbracketed host with ':' fails.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

std::string_view TrimSpace(std::string_view s);
// ASCII lower case.
std::string ToLower(std::string_view s);
// Equal ignoring ASCII case (header names, tokens, schemes).
bool EqualFold(std::string_view a, std::string_view b);
// Parses a decimal unsigned number that fits in `max`; no sign, no space.
std::optional<uint64_t> ParseUint(std::string_view s, uint64_t max = UINT64_MAX);
// A decimal integer with an optional "+" or "-" sign; no space.
std::optional<int64_t> ParseInt(std::string_view s);
// The folder part of a path: "." without a slash, "/" for a root entry.
std::string DirOf(const std::string& path);

// Outside text made safe for a terminal: C0, DEL and C1 controls and ESC become
// spaces (tab kept as a space too); invalid UTF-8 bytes become U+FFFD.
std::string SafeText(std::string_view s);

}  // namespace base
