/*
 * Parses version texts and orders any two of them, with no state kept between calls. Compare
 * parses both sides, places invalid texts first, then goes by the three numbers and last by the
 * pre-release identifiers. The helper readInt serves both steps: it reads the numbers for parse
 * and tells Compare which identifiers are numeric.
 */
#include "semver/semver.h"

#include <optional>

namespace semver {
namespace {

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// readInt: an optional sign, then one or more decimal digits (leading zeros
// allowed). Values past 64 bits are refused rather than wrapped.
std::optional<int64_t> readInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before the multiplication, so v cannot overflow: at 922337203685477580 a further 7
    // passes and an 8 is refused.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, i - start));
    start = i + 1;
  }
}

}  // namespace

Parsed parse(std::string_view t) {
  Parsed p;
  t = trim(t);
  if (!t.empty() && t[0] == 'v') t.remove_prefix(1);
  std::string_view core = t, pre;
  // Only the first dash splits, so "1.0.0-a-b" keeps "a-b" as one identifier, while "1.-2.3"
  // leaves the core "1." with two parts and fails.
  size_t dash = t.find('-');
  bool hasPre = dash != std::string_view::npos;
  if (hasPre) {
    core = t.substr(0, dash);
    pre = t.substr(dash + 1);
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return Parsed{};
  uint64_t nums[3];
  for (int i = 0; i < 3; i++) {
    auto v = readInt(parts[i]);
    if (!v || *v < 0) return Parsed{};
    nums[i] = static_cast<uint64_t>(*v);
  }
  if (hasPre && pre.empty()) return Parsed{};
  p.valid = true;
  p.major = nums[0];
  p.minor = nums[1];
  p.patch = nums[2];
  if (hasPre) p.pre = split(pre, '.');
  return p;
}

bool IsVersion(std::string_view text) { return parse(text).valid; }

int Compare(std::string_view a, std::string_view b) {
  Parsed pa = parse(a), pb = parse(b);
  if (!pa.valid && !pb.valid) return 0;
  if (!pa.valid) return -1;
  if (!pb.valid) return 1;
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(pa.major, pb.major)) return c;
  if (int c = cmp(pa.minor, pb.minor)) return c;
  if (int c = cmp(pa.patch, pb.patch)) return c;
  if (pa.pre.empty() && pb.pre.empty()) return 0;
  // A release is above its own pre-releases: 1.0.0 beats 1.0.0-rc.9.
  if (pa.pre.empty()) return 1;
  if (pb.pre.empty()) return -1;
  for (size_t i = 0;; i++) {
    // With all shared identifiers equal, the shorter list is lower: alpha is below alpha.1.
    if (i >= pa.pre.size()) return i >= pb.pre.size() ? 0 : -1;
    if (i >= pb.pre.size()) return 1;
    const std::string& x = pa.pre[i];
    const std::string& y = pb.pre[i];
    auto nx = readInt(x), ny = readInt(y);
    // By value, rc.9 is below rc.10 and "01" equals "1". If either side is not a 64-bit integer,
    // both compare as text.
    if (nx && ny) {
      if (int c = cmp(*nx, *ny)) return c;
      continue;
    }
    if (x != y) return x < y ? -1 : 1;  // std::string compares bytes as unsigned
  }
}

}  // namespace semver
