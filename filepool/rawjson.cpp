/*
 * Parses JSON into a tree whose nodes remember the exact text they came from. ParseRawJson runs
 * one Scanner over the input: value picks a branch by the first character, recurses for arrays and
 * objects, and records the span it consumed. The Scanner's methods share the cursor, the depth and
 * the first error; a false result ends the whole parse, so nothing is rolled back on failure.
 */
#include "filepool/rawjson.h"

#include "base/json.h"
#include "base/text.h"

namespace filepool {
namespace {

// JSON allows just these four; std::isspace would also accept form feeds and vertical tabs.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A strict reader of one JSON document (RFC 8259). Numbers are checked for
// their form only, never converted, so any number that is valid JSON is kept.
struct Scanner {
  std::string_view s;
  // Offset of the next unread byte. It must not pass s.size(), since substr throws for a start
  // beyond the end.
  size_t i = 0;
  std::string err;
  int depth = 0;

  // Keeps the first error only and returns false, so callers can return its result directly. The
  // message uses the current i, which must therefore stand at the offending place.
  bool fail(std::string_view what) {
    if (err.empty()) {
      if (i < s.size())
        err = fmt::format("json: {} at offset {} (character {})", what, i, base::Quote(s.substr(i, 1)));
      else
        err = fmt::format("json: {} at end of input", what);
    }
    return false;
  }

  void ws() {
    while (i < s.size() && isSpace(s[i])) ++i;
  }

  // Near the end substr yields a shorter text, which then compares unequal. What follows the word
  // is not checked here: in "truex" the x is rejected by the caller.
  bool literal(std::string_view word) {
    if (s.substr(i, word.size()) != word) return fail("invalid literal");
    i += word.size();
    return true;
  }

  bool number() {
    if (i < s.size() && s[i] == '-') ++i;
    if (i >= s.size() || !isDigit(s[i])) return fail("invalid number");
    // A leading zero ends the integer part, so "01" stops after the 0 and the caller meets the 1
    // as an unexpected character.
    if (s[i] == '0') {
      ++i;
    } else {
      while (i < s.size() && isDigit(s[i])) ++i;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (i >= s.size() || !isDigit(s[i])) return fail("invalid number");
      while (i < s.size() && isDigit(s[i])) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (i >= s.size() || !isDigit(s[i])) return fail("invalid number");
      while (i < s.size() && isDigit(s[i])) ++i;
    }
    return true;
  }

  bool string(std::string& out) {
    size_t start = i;
    ++i;  // opening quote
    // Stays true while the string has neither escapes nor bytes from 0x80 up. Such a string is
    // copied as it stands; any other goes through base::ParseJson to be decoded.
    bool plain = true;
    while (true) {
      if (i >= s.size()) return fail("unterminated string");
      // Where char is signed, bytes from 0x80 up would be negative without this cast and be
      // refused as control characters.
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') break;
      if (c < 0x20) return fail("control character in string");
      if (c == '\\') {
        plain = false;
        ++i;
        if (i >= s.size()) return fail("unterminated string");
        char e = s[i];
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k)
            if (i + k >= s.size() || !isHex(s[i + k])) return fail("invalid escape");
          // Leaves i on the last hex digit; the shared increment below steps past it.
          i += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return fail("invalid escape");
        }
      } else if (c >= 0x80) {
        plain = false;
      }
      ++i;
    }
    ++i;  // closing quote
    std::string_view tok = s.substr(start, i - start);
    if (plain) {
      out.assign(tok.substr(1, tok.size() - 2));
      return true;
    }
    auto j = base::ParseJson(tok);
    if (!j || !j->is_string()) {
      i = start;
      return fail("invalid text in string");
    }
    out = j->get<std::string>();
    return true;
  }

  bool value(RawJson& v) {
    ws();
    if (i >= s.size()) return fail("unexpected end of input");
    // Counted before any recursion, so the limit also bounds the stack: 64 nested values pass and
    // the 65th fails.
    if (++depth > kMaxRawJsonDepth) return fail("nesting too deep");
    size_t start = i;
    char c = s[i];
    bool ok = true;
    if (c == '{') {
      v.kind = RawJson::Kind::Object;
      ++i;
      ws();
      if (i < s.size() && s[i] == '}') {
        ++i;
      } else {
        for (;;) {
          // After a comma a key is required, so {"a":1,} fails here. In an array, [1,] fails
          // inside value, as ']' starts no value.
          ws();
          if (i >= s.size() || s[i] != '"') return fail("expected object key");
          std::string key;
          if (!string(key)) return false;
          ws();
          if (i >= s.size() || s[i] != ':') return fail("expected ':' after object key");
          ++i;
          RawJson m;
          if (!value(m)) return false;
          v.members.emplace_back(std::move(key), std::move(m));
          ws();
          if (i < s.size() && s[i] == ',') {
            ++i;
            continue;
          }
          if (i < s.size() && s[i] == '}') {
            ++i;
            break;
          }
          return fail("expected ',' or '}' in object");
        }
      }
    } else if (c == '[') {
      v.kind = RawJson::Kind::Array;
      ++i;
      ws();
      if (i < s.size() && s[i] == ']') {
        ++i;
      } else {
        for (;;) {
          RawJson item;
          if (!value(item)) return false;
          v.items.push_back(std::move(item));
          ws();
          if (i < s.size() && s[i] == ',') {
            ++i;
            continue;
          }
          if (i < s.size() && s[i] == ']') {
            ++i;
            break;
          }
          return fail("expected ',' or ']' in array");
        }
      }
    } else if (c == '"') {
      v.kind = RawJson::Kind::String;
      ok = string(v.str);
    } else if (c == 't' || c == 'f') {
      v.kind = RawJson::Kind::Bool;
      v.boolean = c == 't';
      ok = literal(v.boolean ? "true" : "false");
    } else if (c == 'n') {
      v.kind = RawJson::Kind::Null;
      ok = literal("null");
    } else if (c == '-' || isDigit(c)) {
      v.kind = RawJson::Kind::Number;
      ok = number();
    } else {
      return fail("invalid character looking for a value");
    }
    if (!ok) return false;
    --depth;
    // start was taken after the leading white space, and trailing space is not consumed yet, so
    // raw holds the value alone.
    v.raw = s.substr(start, i - start);
    return true;
  }
};

}  // namespace

// The pointer refers into members and is good only while the tree stays unchanged. Values other
// than objects have no members and give null.
const RawJson* RawJson::Find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

base::Result<RawJson> ParseRawJson(std::string_view text) {
  Scanner sc;
  sc.s = text;
  RawJson v;
  if (!sc.value(v)) return base::Fail(sc.err);
  sc.ws();
  if (sc.i != text.size()) {
    sc.fail("invalid character after top-level value");
    return base::Fail(sc.err);
  }
  return v;
}

}  // namespace filepool
