/*
 * Turns runes, durations, times, integers and host:port addresses into text, and reads several of
 * them back. Quote and SafeText walk their input with decodeRune, whose length 0 for a bad byte
 * makes them step one byte and go on. ParseRFC3339 builds its result through FromUnix and refuses
 * the saturated values that one returns. ParseInt strips the sign and leaves the digits to
 * ParseUint. The functions keep no state of their own, and the parsers report bad input through
 * their return value.
 */
#include "base/text.h"

#include <cmath>
#include <cstring>
#include <ctime>

namespace base {
namespace {

// Decodes one UTF-8 rune; returns its length, or 0 for an invalid byte.
size_t decodeRune(std::string_view s, size_t i, uint32_t* r) {
  auto c = static_cast<uint8_t>(s[i]);
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  size_t n;
  // min is the smallest value that needs n bytes; anything lower was encoded longer than
  // necessary.
  uint32_t v, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a rune.
    return 0;
  }
  // A sequence cut off by the end of the text is invalid at its lead byte, and this test keeps the
  // loop below inside s.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<uint8_t>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, values past the Unicode range and surrogates. For example, C0 80
  // decodes to 0, below its min of 0x80.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *r = v;
  return n;
}

// Quote writes the runes refused here as escapes, so control, zero-width and direction-changing
// characters show up in its output.
bool printable(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;  // soft hyphen (format character)
  if (r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x2064) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r == 0xFFFE || r == 0xFFFF) return false;
  return true;
}

// The reverse of decodeRune, for a rune it accepted. U+00E9 gives C3 (0xC0 | 3) and A9 (0x80 |
// 0x29).
void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = decodeRune(s, i, &r);
    // Just one byte is consumed, so a valid rune right after a bad byte is still decoded. A byte
    // FF becomes \xff.
    if (n == 0) {
      auto c = static_cast<uint8_t>(s[i]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      i++;
      continue;
    }
    i += n;
    switch (r) {
      // Inside the switch, continue moves the for loop on to the next rune and skips the printable
      // test below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (printable(r)) {
      appendUTF8(out, r);
    } else if (r < 0x80) {
      // Reached by the ASCII controls without a short form, such as 0x1B, which becomes \x1b.
      out += "\\x";
      out += hex[r >> 4];
      out += hex[r & 15];
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out += fmt::format("\\U{:08x}", r);
    }
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds dur) {
  // Same layout as the usual "1h2m3.5s" duration text.
  int64_t d = dur.count();
  char buf[32];
  // The buffer is filled from its end backwards, and w is the index of the first character
  // written. The longest result, -2562047h47m16.854775808s, takes 25 of the 32 bytes.
  int w = sizeof(buf);
  bool neg = d < 0;
  // Negating in unsigned arithmetic gives INT64_MIN its magnitude of 2^63; negating it as int64_t
  // would overflow.
  uint64_t u = neg ? uint64_t(0) - uint64_t(d) : uint64_t(d);
  // Writes the lowest prec digits of v as a fraction without trailing zeros, and returns the rest.
  // With v = 1500000 and prec = 6 it writes ".5" and returns 1, which ends up as "1.5ms". If those
  // digits are all zero, the point is left out too.
  auto fmtFrac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = int(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = char('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmtInt = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
    } else {
      while (v > 0) {
        buf[--w] = char('0' + v % 10);
        v /= 10;
      }
    }
  };
  // Below one second a single unit is used, chosen so that the whole part is not zero.
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is U+00B5, two bytes
      buf[--w] = char(0xB5);
      // Because the buffer fills backwards, the lead byte C2 is stored after B5.
      buf[--w] = char(0xC2);
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(u, prec);
    fmtInt(u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(u, 9);
    // u now holds whole seconds. 3723 leaves 3 here, then 62 minutes give 2, and 1 hour remains:
    // "1h2m3s".
    fmtInt(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

std::string FormatRFC3339(SysTime t, bool utc) {
  using namespace std::chrono;
  auto ns = t.time_since_epoch().count();
  int64_t sec = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns gives sec 0 and frac
  // -1, corrected to sec -1 and frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    sec -= 1;
  }
  time_t tt = static_cast<time_t>(sec);
  struct tm tmv;
  long off = 0;
  if (utc) {
    gmtime_r(&tt, &tmv);
  } else {
    localtime_r(&tt, &tmv);
    off = tmv.tm_gmtoff;
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tmv.tm_year + 1900, tmv.tm_mon + 1,
                                tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  if (frac != 0) {
    // The leading zeros hold the decimal place: 50 ms is "050000000", trimmed to "05".
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  if (utc || off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that division and remainder work on a positive number: -12600
    // gives 3 and 30, written "-03:30".
    long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a / 60) % 60);
  }
  return out;
}

Result<SysTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Failf("parsing time {}: not RFC 3339", Quote(s)); };
  // Reads exactly len digits at pos; a sign, a space or the end of the text makes it fail and
  // leaves *out unset.
  auto num = [&](size_t pos, size_t len, int* out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int Y, M, D, h, m, sec;
  // The length test must come before the direct indexing that follows; num checks its own bounds.
  if (!num(0, 4, &Y) || s.size() < 19 || s[4] != '-' || !num(5, 2, &M) || s[7] != '-' || !num(8, 2, &D) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, &h) || s[13] != ':' || !num(14, 2, &m) || s[16] != ':' ||
      !num(17, 2, &sec))
    return bad();
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are consumed but dropped, not rounded. ".5" adds 5 * 100000000 ns.
      if (i - start < 9) {
        nanos += (s[i] - '0') * scale;
        scale /= 10;
      }
      i++;
    }
    // A point needs at least one digit after it.
    if (i == start) return bad();
  }
  long off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // The test of i + 3 against the size has to precede the read of s[i + 3].
    if (!num(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, &om)) return bad();
    if (oh > 23 || om > 59) return bad();
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // Days from civil (proleptic Gregorian).
  auto days = [](int64_t y, unsigned mo, unsigned d) {
    // Years are counted from March, which puts the leap day last, so January and February belong
    // to the year before. 1970-01-01 becomes year 1969: era 4, yoe 369, doy 306, doe 135080, and
    // 584388 + 135080 - 719468 = 0.
    y -= mo <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
  };
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00 UTC.
  int64_t total = days(Y, M, D) * 86400 + h * 3600 + m * 60 + sec - off;
  // Refuse what the clock cannot hold rather than keep a saturated time.
  SysTime t = FromUnix(total, nanos);
  if (t == SysTime::max() || t == SysTime::min()) return Failf("parsing time {}: out of range", Quote(s));
  return t;
}

int64_t UnixSeconds(SysTime t) {
  auto ns = t.time_since_epoch().count();
  int64_t s = ns / 1000000000;
  // Rounds down instead of toward zero, so -1 ns belongs to second -1, as in FormatRFC3339.
  if (ns % 1000000000 < 0) s--;
  return s;
}

SysTime FromUnix(int64_t sec, int64_t nsec) {
  // Nanoseconds since 1970 in 64 bits end in 2262 (and begin in 1677): times
  // beyond that, which only outside input carries, saturate instead of
  // wrapping into the distant past.
  int64_t ns;
  if (__builtin_mul_overflow(sec, int64_t{1000000000}, &ns) || __builtin_add_overflow(ns, nsec, &ns))
    return (sec < 0 || (sec == 0 && nsec < 0)) ? SysTime::min() : SysTime::max();
  return SysTime(std::chrono::nanoseconds(ns));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A colon marks an IPv6 address, which needs brackets to set it apart from the port: "::1" and
  // "80" give "[::1]:80". Pass the host bare, since one already in brackets gets a second pair.
  bool v6 = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (v6) out.push_back('[');
  out.append(host);
  if (v6) out.push_back(']');
  out.push_back(':');
  out.append(port);
  return out;
}

std::string JoinHostPort(std::string_view host, uint16_t port) { return JoinHostPort(host, std::to_string(port)); }

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](const char* why) { return Failf("address {}: {}", hp, why); };
  std::string_view host, port;
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 >= hp.size() || hp[end + 1] != ':') return fail("missing port in address");
    // For "[::1]:80" end is 4, so the host is the 3 characters from index 1 and the port starts at
    // 6. An empty host or port is accepted.
    host = hp.substr(1, end - 1);
    port = hp.substr(end + 2);
    if (port.find_first_of("[]") != std::string_view::npos) return fail("unexpected ']' in address");
    if (port.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
    // The split was at the last colon, so another one in the host means an IPv6 address without
    // brackets, such as "::1".
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos)
      return fail("unexpected bracket in address");
  }
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

// The result is a view into the caller's text and must not outlive it; input of spaces alone gives
// an empty view.
std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

namespace {
// Changes just A to Z, whatever the locale, so the bytes of longer UTF-8 runes pass through
// unaltered.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
}  // namespace

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Negative numbers may reach 2^63, one more than positive ones, so that INT64_MIN can be read.
  auto v = ParseUint(s, uint64_t(INT64_MAX) + (neg ? 1 : 0));
  if (!v) return std::nullopt;
  return neg ? int64_t(0 - *v) : int64_t(*v);
}

// Cuts at the last slash: "a/b" gives "a", "/x" gives "/", and "a/b/" gives "a/b".
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::optional<uint64_t> ParseUint(std::string_view s, uint64_t max) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    // Signs are refused here too, so "+-5" fails in ParseInt after its one sign is removed.
    // Leading zeros pass.
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string SafeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = decodeRune(s, i, &r);
    if (n == 0) {
      // U+FFFD in UTF-8: one bad byte grows to three, so the result can be longer than the input.
      out += "\xEF\xBF\xBD";
      i++;
      continue;
    }
    // Newlines and tabs count as controls as well, so the result stays on one line.
    if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0)) {
      out += ' ';
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace base
