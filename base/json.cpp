/*
 * Serialises JSON to text, parses it back and picks typed fields out of objects. Exceptions from
 * parsing become error results. The field readers share one rule: an absent or null key gives the
 * zero value, and a value of another type gives an error.
 */
#include "base/json.h"

namespace base {
namespace {

std::string escapeHTML(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // These bytes only occur inside strings in serialised JSON.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string typeErr(std::string_view key, const char* want, const Json& v) {
  return fmt::format("json: cannot unmarshal {} into field {} of type {}", v.type_name(), key, want);
}

}  // namespace

std::string JsonIndent(const Json& j) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the library's default would
  // throw.
  return escapeHTML(j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string JsonCompact(const Json& j) {
  return escapeHTML(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
}

Result<std::string> JsonString(const Json& obj, std::string_view key) {
  // find on a non-object returns end(), so without this check an array would read as a missing
  // key.
  if (!obj.is_object()) return Fail("json: not an object");
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(typeErr(key, "string", *it));
  return it->get<std::string>();
}

Result<bool> JsonBool(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return Fail("json: not an object");
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean()) return Fail(typeErr(key, "bool", *it));
  return it->get<bool>();
}

Result<int64_t> JsonInt(const Json& obj, std::string_view key, int64_t lo, int64_t hi) {
  if (!obj.is_object()) return Fail("json: not an object");
  auto it = obj.find(key);
  // The zero for a missing key is returned without a check against lo and hi.
  if (it == obj.end() || it->is_null()) return int64_t(0);
  // Must come before the is_number_integer test, which is also true for unsigned values.
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    // The first comparison guards the casts after it: 2^63 would turn into a negative int64_t.
    if (u > uint64_t(std::numeric_limits<int64_t>::max()) || int64_t(u) > hi || int64_t(u) < lo)
      return Failf("json: value {} out of range for field {}", u, key);
    return int64_t(u);
  }
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (v < lo || v > hi) return Failf("json: value {} out of range for field {}", v, key);
    return v;
  }
  // A fraction or exponent makes the library store a float, so 1.0 and 1e3 are refused too.
  if (it->is_number_float())
    return Failf("json: cannot unmarshal number {} into field {} of integer type", it->dump(), key);
  return Fail(typeErr(key, "integer", *it));
}

Result<uint64_t> JsonUint(const Json& obj, std::string_view key, uint64_t hi) {
  if (!obj.is_object()) return Fail("json: not an object");
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return uint64_t(0);
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > hi) return Failf("json: value {} out of range for field {}", u, key);
    return u;
  }
  // Only values stored as signed get here; a parsed -1 is one, and it is refused whatever hi is.
  if (it->is_number_integer()) return Failf("json: value {} out of range for field {}", it->get<int64_t>(), key);
  if (it->is_number_float())
    return Failf("json: cannot unmarshal number {} into field {} of integer type", it->dump(), key);
  return Fail(typeErr(key, "integer", *it));
}

}  // namespace base
