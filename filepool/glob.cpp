// Shell-style name patterns of the rule files.
#include <string_view>

#include "filepool/pool.h"

namespace filepool {
namespace {

constexpr char32_t kRuneError = 0xFFFD;

// One UTF-8 character and its length; an invalid byte is U+FFFD of length 1.
std::pair<char32_t, size_t> decodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t n;
  // min is the smallest code point that needs n bytes, so the last test turns down overlong forms:
  // C0 80 gives r = 0, below 0x80. E2 82 AC builds up as 0x02, 0x82, 0x20AC and passes.
  char32_t r, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < n) return {kRuneError, 1};
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b(i) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, n};
}

// Splits off the leading stars and the chunk up to the next star outside a
// bracket expression.
void scanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  // "a*b" first yields chunk "a" without a star and leaves "*b"; the next call yields chunk "b"
  // with one. Several stars in a row count as one, and the chunk is empty only when nothing
  // follows the stars.
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// One character of a bracket expression (a backslash escapes the next one).
bool getEsc(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  auto [rr, n] = decodeRune(chunk);
  // A U+FFFD written out in the pattern decodes with length 3 and is accepted; length 1 marks an
  // invalid byte.
  if (rr == kRuneError && n == 1 && static_cast<unsigned char>(chunk[0]) >= 0x80) return false;
  r = rr;
  chunk.remove_prefix(n);
  // The class still needs its closing bracket, so running out here is malformed. After a success
  // the caller can therefore read chunk[0] without a check.
  return !chunk.empty();
}

enum class ChunkResult { Match, NoMatch, Bad };

// Matches `chunk` at the start of `s`; on a match `s` is left with the rest.
// After a mismatch the chunk is still read to the end so that a malformed
// pattern is always told.
ChunkResult matchChunk(std::string_view chunk, std::string_view& s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    char c = chunk[0];
    if (c == '[') {
      char32_t r = 0;
      if (!failed) {
        auto [rr, n] = decodeRune(s);
        r = rr;
        s.remove_prefix(n);
      }
      chunk.remove_prefix(1);
      bool negated = false;
      if (!chunk.empty() && chunk[0] == '^') {
        negated = true;
        chunk.remove_prefix(1);
      }
      bool match = false;
      int nrange = 0;
      for (;;) {
        // A ] closes the class only after at least one range. Before that getEsc turns it down,
        // which makes "[]" malformed.
        if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
          chunk.remove_prefix(1);
          break;
        }
        char32_t lo, hi;
        if (!getEsc(chunk, lo)) return ChunkResult::Bad;
        hi = lo;
        if (chunk[0] == '-') {
          chunk.remove_prefix(1);
          if (!getEsc(chunk, hi)) return ChunkResult::Bad;
        }
        if (lo <= r && r <= hi) match = true;
        ++nrange;
      }
      // "[^a-c]" against b sets both match and negated, a mismatch; against x match stays false
      // and the class accepts it.
      if (match == negated) failed = true;
    } else if (c == '?') {
      if (!failed) {
        if (s[0] == '/') failed = true;
        s.remove_prefix(decodeRune(s).second);
      }
      chunk.remove_prefix(1);
    } else {
      if (c == '\\') {
        chunk.remove_prefix(1);
        if (chunk.empty()) return ChunkResult::Bad;
      }
      if (!failed) {
        // Literals are compared byte by byte, so a multi-byte character takes several rounds of
        // the loop.
        if (chunk[0] != s[0]) failed = true;
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
    }
  }
  return failed ? ChunkResult::NoMatch : ChunkResult::Match;
}

bool wellFormed(std::string_view pattern) {
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk;
    scanChunk(pattern, star, chunk);
    // An empty name fails every non-empty chunk at once, yet matchChunk reads on through the
    // chunk, which is enough to bring out Bad.
    std::string_view empty;
    if (matchChunk(chunk, empty) == ChunkResult::Bad) return false;
  }
  return true;
}

}  // namespace

bool matchPattern(std::string_view pattern, std::string_view name) {
  // Checked up front because the loop below can return on a mismatch before it reaches a malformed
  // later chunk.
  if (!wellFormed(pattern)) return false;
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk;
    scanChunk(pattern, star, chunk);
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view t = name;
    // First try the chunk with its star standing for nothing. The last chunk must also use up the
    // name; if it doesn't, a star may still move it further right.
    if (matchChunk(chunk, t) == ChunkResult::Match && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    bool found = false;
    if (star) {
      // The star takes i + 1 characters and stops at a slash. For "*.txt" and "a.txt.txt", i = 0
      // matches but leaves ".txt", so the search goes on to i = 4, where nothing is left.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        std::string_view t2 = name.substr(i + 1);
        if (matchChunk(chunk, t2) == ChunkResult::Match) {
          if (pattern.empty() && !t2.empty()) continue;
          name = t2;
          found = true;
          break;
        }
      }
    }
    if (!found) return false;
  }
  return name.empty();
}

bool matchGlobs(const std::vector<std::string>& patterns, std::string_view relPath) {
  // "*.txt" can't cross the slash of "docs/a.txt" but matches its base name "a.txt", so a pattern
  // without a slash applies in every folder.
  auto slash = relPath.rfind('/');
  std::string_view base = slash == std::string_view::npos ? relPath : relPath.substr(slash + 1);
  for (const auto& p : patterns)
    if (matchPattern(p, relPath) || matchPattern(p, base)) return true;
  return false;
}

}  // namespace filepool
