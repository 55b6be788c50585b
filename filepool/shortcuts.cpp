/*
 * Reads, writes, checks and resolves a channel's shortcuts, and reads and writes its commands.
 * Loading takes a file's text, strips comments from the shortcut files, parses it into a RawJson
 * tree and copies that field by field into records; a missing file gives an empty result.
 * Parameter defaults and overrides may be of any JSON type, so they stay raw JSON text until
 * ResolveParams turns them into plain text. Decoding checks JSON types only: whether a shortcut
 * makes sense is for ValidateShortcuts, which the loaders do not call.
 */
#include "filepool/shortcuts.h"

#include <charconv>
#include <cmath>
#include <set>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "filepool/rawjson.h"

namespace filepool {

using base::Fail;
using base::Failf;
using base::Result;
using base::Status;
using Kind = RawJson::Kind;

namespace {

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  // Reached only for a value outside the enum. With no default case above, a compiler can warn
  // when a new kind is not handled.
  return "value";
}

// For {"name":5} in a shortcut the text is "json: cannot unmarshal number into Shortcut field name
// of type string".
base::Error typeErr(const RawJson& v, std::string_view record, std::string_view field, std::string_view want) {
  return base::Error(
      fmt::format("json: cannot unmarshal {} into {} field {} of type {}", kindName(v.kind), record, field, want));
}

// Field readers: an absent field or null leaves the zero value.
Status readString(const RawJson& obj, std::string_view rec, std::string_view key, std::string& out) {
  const RawJson* v = obj.Find(key);
  if (!v || v->kind == Kind::Null) return {};
  if (v->kind != Kind::String) return Fail(typeErr(*v, rec, key, "string"));
  out = v->str;
  return {};
}

Status readBool(const RawJson& obj, std::string_view rec, std::string_view key, bool& out) {
  const RawJson* v = obj.Find(key);
  if (!v || v->kind == Kind::Null) return {};
  if (v->kind != Kind::Bool) return Fail(typeErr(*v, rec, key, "bool"));
  out = v->boolean;
  return {};
}

// A null element becomes an empty string, so the others keep their positions: ["a",null,"b"] gives
// three entries. After an error `out` may already hold the elements before the bad one.
Status readStrings(const RawJson& obj, std::string_view rec, std::string_view key, std::vector<std::string>& out) {
  const RawJson* v = obj.Find(key);
  if (!v || v->kind == Kind::Null) return {};
  if (v->kind != Kind::Array) return Fail(typeErr(*v, rec, key, "list of text"));
  for (const auto& it : v->items) {
    if (it.kind == Kind::Null) {
      out.emplace_back();
    } else if (it.kind != Kind::String) {
      return Fail(typeErr(it, rec, key, "string"));
    } else {
      out.push_back(it.str);
    }
  }
  return {};
}

// The optional keeps an absent number apart from 0, so a minimum of 0 survives being read and
// written again.
Status readNumber(const RawJson& obj, std::string_view rec, std::string_view key, std::optional<double>& out) {
  const RawJson* v = obj.Find(key);
  if (!v || v->kind == Kind::Null) return {};
  if (v->kind != Kind::Number) return Fail(typeErr(*v, rec, key, "number"));
  double d;
  auto r = std::from_chars(v->raw.data(), v->raw.data() + v->raw.size(), d);
  // The whole text has to be used up and the value has to fit a double; 1e999 is refused here, not
  // turned into infinity.
  if (r.ec != std::errc() || r.ptr != v->raw.data() + v->raw.size())
    return Failf("json: cannot unmarshal number {} into {} field {}", v->raw, rec, key);
  out = d;
  return {};
}

Result<Param> decodeParam(const RawJson& o) {
  Param p;
  // A null element still yields a record, with its fields at their defaults, so the list keeps its
  // length.
  if (o.kind == Kind::Null) return p;
  if (o.kind != Kind::Object) return Fail(typeErr(o, "Param", "params", "object"));
  if (auto s = readString(o, "Param", "key", p.Key); !s) return Fail(s.error());
  if (auto s = readString(o, "Param", "type", p.Type); !s) return Fail(s.error());
  if (auto s = readString(o, "Param", "label", p.Label); !s) return Fail(s.error());
  // Stored as JSON text because the value may be of any kind. An explicit null is kept as the text
  // null, unlike an absent default, which stays empty.
  if (const RawJson* d = o.Find("default")) p.Default = d->raw;
  if (auto s = readNumber(o, "Param", "min", p.Min); !s) return Fail(s.error());
  if (auto s = readNumber(o, "Param", "max", p.Max); !s) return Fail(s.error());
  if (auto s = readStrings(o, "Param", "options", p.Options); !s) return Fail(s.error());
  return p;
}

// Stops at the first field of the wrong type. Unknown keys are not looked at, so they are ignored
// and will be missing when the list is encoded again.
Result<Shortcut> decodeShortcut(const RawJson& o) {
  Shortcut sc;
  if (o.kind == Kind::Null) return sc;
  if (o.kind != Kind::Object) return Fail(typeErr(o, "Shortcut", "", "object"));
  const char* R = "Shortcut";
  if (auto s = readString(o, R, "name", sc.Name); !s) return Fail(s.error());
  if (auto s = readString(o, R, "type", sc.Type); !s) return Fail(s.error());
  if (auto s = readString(o, R, "path", sc.Path); !s) return Fail(s.error());
  if (auto s = readString(o, R, "url", sc.URL); !s) return Fail(s.error());
  if (const RawJson* pl = o.Find("platforms"); pl && pl->kind != Kind::Null) {
    if (pl->kind != Kind::Object) return Fail(typeErr(*pl, R, "platforms", "map"));
    for (const auto& [name, v] : pl->members) {
      Platform p;
      if (v.kind != Kind::Null) {
        if (v.kind != Kind::Object) return Fail(typeErr(v, "Platform", name, "object"));
        if (auto s = readString(v, "Platform", "path", p.Path); !s) return Fail(s.error());
      }
      // A null platform is still entered, with an empty path; for a binary, ValidateShortcuts then
      // reports the path as missing.
      sc.Platforms[name] = p;
    }
  }
  if (auto s = readStrings(o, R, "args", sc.Args); !s) return Fail(s.error());
  if (const RawJson* ps = o.Find("params"); ps && ps->kind != Kind::Null) {
    if (ps->kind != Kind::Array) return Fail(typeErr(*ps, R, "params", "list"));
    for (const auto& it : ps->items) {
      auto p = decodeParam(it);
      if (!p) return Fail(p.error());
      sc.Params.push_back(std::move(*p));
    }
  }
  if (auto s = readBool(o, R, "blocks_sharing", sc.BlocksSharing); !s) return Fail(s.error());
  if (auto s = readBool(o, R, "host_only", sc.HostOnly); !s) return Fail(s.error());
  return sc;
}

// The fields of a shortcut without platforms and params; a command that has those keys loses them
// without an error.
Result<Command> decodeCommand(const RawJson& o) {
  Command c;
  if (o.kind == Kind::Null) return c;
  if (o.kind != Kind::Object) return Fail(typeErr(o, "Command", "", "object"));
  const char* R = "Command";
  if (auto s = readString(o, R, "name", c.Name); !s) return Fail(s.error());
  if (auto s = readString(o, R, "type", c.Type); !s) return Fail(s.error());
  if (auto s = readString(o, R, "path", c.Path); !s) return Fail(s.error());
  if (auto s = readString(o, R, "url", c.URL); !s) return Fail(s.error());
  if (auto s = readStrings(o, R, "args", c.Args); !s) return Fail(s.error());
  if (auto s = readBool(o, R, "blocks_sharing", c.BlocksSharing); !s) return Fail(s.error());
  if (auto s = readBool(o, R, "host_only", c.HostOnly); !s) return Fail(s.error());
  return c;
}

// Shared by both record types. A top-level null counts as an empty list, which is also how the
// encoders write one. One bad element fails the whole list, so a caller never gets part of it.
template <class T, class F>
Result<std::vector<T>> decodeList(std::string_view text, F decodeOne) {
  auto v = ParseRawJson(text);
  if (!v) return Fail(v.error());
  std::vector<T> out;
  if (v->kind == Kind::Null) return out;
  if (v->kind != Kind::Array)
    return Fail(base::Error(fmt::format("json: cannot unmarshal {} into a list", kindName(v->kind))));
  for (const auto& it : v->items) {
    auto one = decodeOne(it);
    if (!one) return Fail(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

// A channel file's text; nullopt when the file is missing.
Result<std::optional<std::string>> readChannelFile(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    // Only a missing file counts as "nothing there". Other read errors are passed on, so that a
    // file that can't be read is not taken for an empty list.
    if (data.error().As<base::FileNotFound>()) return std::optional<std::string>();
    return Fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

// The shortest decimal that reads back as `d`: plainly written when its
// decimal exponent lies in [loExp, hiExp], else in exponent form with at
// least `minExpDigits` exponent digits.
std::string formatFloat(double d, int loExp, int hiExp, size_t minExpDigits) {
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double:
  // 1234.5 becomes "1.2345e+03". The steps below only rearrange those digits and never round
  // again.
  auto r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.erase(0, 1);
  auto e = s.find('e');
  if (e == std::string::npos) return std::string(buf, r.ptr);  // inf or nan
  int exp = std::stoi(s.substr(e + 1));
  // The digits without their point, "12345" in the example. The first one has the weight 10^exp.
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  std::string out;
  // With loExp -6 and one exponent digit, 1e-7 gives "1e-7"; with loExp -4 and two digits it gives
  // "1e-07".
  if (exp < loExp || exp > hiExp) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    std::string ed = std::to_string(exp < 0 ? -exp : exp);
    while (ed.size() < minExpDigits) ed = "0" + ed;
    out += std::string("e") + (exp < 0 ? "-" : "+") + ed;
  } else if (exp >= 0) {
    // 1234.5 has exponent 3 and so four digits before the point: "1234" and "5". For 1500 the
    // digits are just "15", and two zeros fill them up.
    size_t intDigits = size_t(exp) + 1;
    if (digits.size() <= intDigits)
      out = digits + std::string(intDigits - digits.size(), '0');
    else
      out = digits.substr(0, intDigits) + "." + digits.substr(intDigits);
  } else {
    // For 0.05 the exponent is -2, so one zero goes between the point and the 5.
    out = "0." + std::string(size_t(-exp - 1), '0') + digits;
  }
  return neg ? "-" + out : out;
}

// A number as stored JSON writes it.
std::string jsonNumber(double d) {
  // Negative zero equals zero in the comparison, so its sign has to be asked for separately.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // 1e20 is still written out in full, while 1e21 becomes "1e+21"; at the small end 0.000001 is
  // the last plain power of ten.
  return formatFloat(d, -6, 20, 1);
}

// Goes through the JSON library so that quotes, backslashes and control characters in a text come
// out escaped.
std::string q(std::string_view s) { return base::JsonCompact(base::Json(std::string(s))); }

void appendStrings(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += q(list[i]);
  }
  out += ']';
}

std::string encodeParam(const Param& p) {
  std::string o = "{\"key\":" + q(p.Key) + ",\"type\":" + q(p.Type);
  if (!p.Label.empty()) o += ",\"label\":" + q(p.Label);
  // Already JSON, so it goes in unquoted; quoting would turn the number 5 into the text "5". It
  // must hold one valid value, since nothing here checks it.
  if (!p.Default.empty()) o += ",\"default\":" + p.Default;
  if (p.Min) o += ",\"min\":" + jsonNumber(*p.Min);
  if (p.Max) o += ",\"max\":" + jsonNumber(*p.Max);
  if (!p.Options.empty()) {
    o += ",\"options\":";
    appendStrings(o, p.Options);
  }
  return o + "}";
}

// Looks at the paths of all platforms, not just the running one, so a bad reference is found on
// whichever system does the check. The set drops repeats.
void collectParamRefs(const Shortcut& s, std::set<std::string>& out) {
  auto add = [&](std::string_view t) {
    for (auto& r : extractParamRefs(t)) out.insert(std::move(r));
  };
  add(s.Path);
  add(s.URL);
  for (const auto& a : s.Args) add(a);
  for (const auto& [_, p] : s.Platforms) add(p.Path);
}

}  // namespace

// ---- comments and raw values ----

std::string stripJSONComments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool inString = false, escaped = false;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (inString) {
      out += c;
      // The character after a backslash is taken as it is. In "a\\" the second backslash clears
      // the flag, so the quote after it ends the string; in "a\"b" the inner quote does not.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      out += c;
    } else if (c == '/' && i + 1 < in.size() && in[i + 1] == '/') {
      while (i < in.size() && in[i] != '\n') ++i;
      // The newline is kept, so the lines of the result match those of the input. A comment that
      // runs to the end of the text has none to keep.
      if (i < in.size()) out += '\n';
    } else {
      out += c;
    }
  }
  return out;
}

// Turns a raw value into the text that stands for it: "a" loses its quotes, 5.0 becomes 5, and
// null becomes empty. Lists and objects come back as trimmed JSON.
std::string rawToString(std::string_view raw) {
  if (raw.empty()) return "";
  std::string trimmed(base::TrimSpace(raw));
  auto v = ParseRawJson(raw);
  // Text that does not parse is handed back trimmed; this function has no way to report an error.
  if (!v) return trimmed;
  switch (v->kind) {
    case Kind::Null: return "";
    case Kind::Bool: return v->boolean ? "true" : "false";
    case Kind::String: return v->str;
    case Kind::Number: {
      double d;
      const char* b = v->raw.data();
      const char* e = b + v->raw.size();
      auto r = std::from_chars(b, e, d);
      if (r.ec != std::errc() || r.ptr != e || !std::isfinite(d)) return trimmed;
      // The upper bound is 2^63 and is left out, because converting it to int64_t would be
      // undefined. The lower bound, -2^63, does fit.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return std::to_string(static_cast<int64_t>(d));
      // Reached by fractions and by whole numbers beyond 64 bits: 0.5 stays "0.5", 1234567.5
      // becomes "1.2345675e+06" and 1e300 becomes "1e+300".
      return formatFloat(d, -4, 5, 2);
    }
    default: return trimmed;
  }
}

// "{param.a}/{param.b}" gives a and b, in order and with repeats. A name is whatever stands before
// the next '}', even nothing.
std::vector<std::string> extractParamRefs(std::string_view text) {
  std::vector<std::string> out;
  constexpr std::string_view open = "{param.";
  size_t pos = 0;
  for (;;) {
    auto start = text.find(open, pos);
    if (start == std::string_view::npos) break;
    auto nameStart = start + open.size();
    auto close = text.find('}', nameStart);
    // With no '}' left, no later reference can be complete either, so the scan ends.
    if (close == std::string_view::npos) break;
    out.emplace_back(text.substr(nameStart, close - nameStart));
    pos = close + 1;
  }
  return out;
}

// ---- files ----

Result<std::vector<Shortcut>> DecodeShortcuts(std::string_view text) {
  // The stripped text is a temporary that lasts until decodeList returns. The tree points into it,
  // so the records must hold copies of what they keep.
  return decodeList<Shortcut>(stripJSONComments(text), decodeShortcut);
}

// Parsed as it stands: comments are not stripped here, unlike in the shortcut files.
Result<std::vector<Command>> DecodeCommands(std::string_view text) { return decodeList<Command>(text, decodeCommand); }

Result<std::vector<Shortcut>> LoadShortcuts(const std::string& channelDir) {
  auto t = readChannelFile(channelDir + "/shortcuts.json");
  if (!t) return Fail(t.error());
  // The outer result says whether reading worked, the inner optional whether there was a file.
  if (!*t) return std::vector<Shortcut>{};
  return DecodeShortcuts(**t);
}

// The file maps a shortcut's name to its overrides, as in {"Game":{"params":{"port":8080}}}. The
// names are not compared with the shortcuts here.
Result<std::map<std::string, ShortcutOverride>> LoadShortcutOverrides(const std::string& channelDir) {
  auto t = readChannelFile(channelDir + "/shortcuts.local.json");
  if (!t) return Fail(t.error());
  std::map<std::string, ShortcutOverride> out;
  if (!*t) return out;
  const std::string text = stripJSONComments(**t);  // the tree below points into it
  auto v = ParseRawJson(text);
  if (!v) return Fail(v.error());
  if (v->kind == Kind::Null) return out;
  if (v->kind != Kind::Object) return Fail(typeErr(*v, "overrides", "", "object"));
  for (const auto& [name, o] : v->members) {
    ShortcutOverride so;
    if (o.kind != Kind::Null) {
      if (o.kind != Kind::Object) return Fail(typeErr(o, "ShortcutOverride", name, "object"));
      if (const RawJson* ps = o.Find("params"); ps && ps->kind != Kind::Null) {
        if (ps->kind != Kind::Object) return Fail(typeErr(*ps, "ShortcutOverride", "params", "map"));
        // An override of null is kept as the text null. ResolveParams then finds it and gives an
        // empty text, not the default.
        for (const auto& [k, val] : ps->members) so.Params[k] = val.raw;
      }
    }
    out[name] = std::move(so);
  }
  return out;
}

Result<std::vector<Command>> LoadCommands(const std::string& channelDir) {
  auto t = readChannelFile(channelDir + "/commands.json");
  if (!t) return Fail(t.error());
  if (!*t) return std::vector<Command>{};
  return DecodeCommands(**t);
}

// Name and type are always written, the other fields only when set. Decoding gives an absent field
// its empty value again, so nothing is lost by leaving it out.
std::string EncodeShortcuts(const std::vector<Shortcut>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    const Shortcut& s = list[i];
    if (i) out += ',';
    out += "{\"name\":" + q(s.Name) + ",\"type\":" + q(s.Type);
    if (!s.Path.empty()) out += ",\"path\":" + q(s.Path);
    if (!s.URL.empty()) out += ",\"url\":" + q(s.URL);
    if (!s.Platforms.empty()) {
      out += ",\"platforms\":{";
      bool first = true;
      for (const auto& [name, p] : s.Platforms) {
        if (!first) out += ',';
        first = false;
        // A platform's path is written even when empty, so the entry itself survives being read
        // back.
        out += q(name) + ":{\"path\":" + q(p.Path) + "}";
      }
      out += '}';
    }
    if (!s.Args.empty()) {
      out += ",\"args\":";
      appendStrings(out, s.Args);
    }
    if (!s.Params.empty()) {
      out += ",\"params\":[";
      for (size_t k = 0; k < s.Params.size(); ++k) {
        if (k) out += ',';
        out += encodeParam(s.Params[k]);
      }
      out += ']';
    }
    if (s.BlocksSharing) out += ",\"blocks_sharing\":true";
    if (s.HostOnly) out += ",\"host_only\":true";
    out += '}';
  }
  // An empty list is written as null and not as []; decodeList reads both as empty.
  if (list.empty()) return "null";
  return out + "]";
}

std::string EncodeCommands(const std::vector<Command>& list) {
  if (list.empty()) return "null";
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    const Command& c = list[i];
    if (i) out += ',';
    out += "{\"name\":" + q(c.Name) + ",\"type\":" + q(c.Type);
    if (!c.Path.empty()) out += ",\"path\":" + q(c.Path);
    if (!c.URL.empty()) out += ",\"url\":" + q(c.URL);
    if (!c.Args.empty()) {
      out += ",\"args\":";
      appendStrings(out, c.Args);
    }
    if (c.BlocksSharing) out += ",\"blocks_sharing\":true";
    if (c.HostOnly) out += ",\"host_only\":true";
    out += '}';
  }
  return out + "]";
}

// ---- parameters and checks ----

std::map<std::string, std::string> ResolveParams(const Shortcut& s, const ShortcutOverride& o) {
  std::map<std::string, std::string> out;
  // Only declared parameters come out, so an override with an undeclared key has no effect.
  for (const auto& p : s.Params) {
    auto it = o.Params.find(p.Key);
    // With a default of 5, an override of "8" gives 8 and no override gives 5. With neither an
    // override nor a default the text is empty.
    out[p.Key] = rawToString(it != o.Params.end() ? it->second : p.Default);
  }
  return out;
}

// Goes on after a fault, so one call reports all that it finds; an empty result means the list
// passed.
std::vector<std::string> ValidateShortcuts(const std::vector<Shortcut>& list) {
  std::vector<std::string> errs;
  std::set<std::string> names;
  for (size_t i = 0; i < list.size(); ++i) {
    const Shortcut& s = list[i];
    // The position is part of the label because names may be empty or repeated, and those are
    // among the faults reported.
    std::string S = fmt::format("shortcut[{}] ({})", i, base::Quote(s.Name));
    if (s.Name.empty()) {
      errs.push_back(S + ": missing name");
    } else if (!names.insert(s.Name).second) {
      errs.push_back(S + ": duplicate name");
    }
    if (s.Type.empty()) {
      errs.push_back(S + ": missing type");
    } else if (s.Type == "url") {
      if (s.URL.empty()) errs.push_back(S + ": url type requires url field");
    } else if (s.Type == "folder") {
      if (s.Path.empty()) errs.push_back(S + ": folder type requires path field");
    } else if (s.Type == "binary") {
      if (s.Platforms.empty() && s.Path.empty()) errs.push_back(S + ": binary requires either platforms map or path");
      // An entry without a path is an error even when the shortcut has a path of its own, because
      // PickPlatform does not fall back to that one.
      for (const auto& [name, p] : s.Platforms)
        if (p.Path.empty()) errs.push_back(fmt::format("{}: platforms[{}] missing path", S, name));
    } else {
      errs.push_back(fmt::format("{}: unknown type {}", S, base::Quote(s.Type)));
    }
    std::set<std::string> keys;
    for (size_t k = 0; k < s.Params.size(); ++k) {
      const Param& p = s.Params[k];
      std::string P = fmt::format("{} param[{}] ({})", S, k, base::Quote(p.Key));
      if (p.Key.empty()) {
        errs.push_back(P + ": missing key");
      } else if (keys.contains(p.Key)) {
        errs.push_back(P + ": duplicate key");
      }
      // Added after the duplicate check, and also when the parameter has a fault, so that
      // references to it are not reported as undeclared as well.
      keys.insert(p.Key);
      if (p.Type.empty()) {
        errs.push_back(P + ": missing type");
      } else if (p.Type == "string" || p.Type == "int" || p.Type == "bool") {
      } else if (p.Type == "enum") {
        if (p.Options.empty()) errs.push_back(P + ": enum requires options");
      } else {
        errs.push_back(fmt::format("{}: unknown type {}", P, base::Quote(p.Type)));
      }
    }
    // Collected in a set, so a name used in several places is reported once per shortcut, and in
    // sorted order.
    std::set<std::string> refs;
    collectParamRefs(s, refs);
    for (const auto& r : refs)
      if (!keys.contains(r)) errs.push_back(fmt::format("{}: references undeclared {{param.{}}}", S, r));
  }
  return errs;
}

// Chosen when the program is built. A system not named here counts as "linux". The result has to
// match the keys of a shortcut's platforms map exactly.
std::string_view PlatformName() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "linux";
#endif
}

// Gives the path to run on this system, or nothing when the shortcut is not a binary or has no
// path for it. References such as {param.port} are still in the text.
std::optional<std::string> PickPlatform(const Shortcut& s) {
  if (s.Type != "binary") return std::nullopt;
  if (!s.Platforms.empty()) {
    auto it = s.Platforms.find(std::string(PlatformName()));
    // Once there is a platforms map, it alone decides. With entries for "linux" only, a build for
    // "darwin" gets nothing, even if the shortcut has a general path.
    if (it == s.Platforms.end() || it->second.Path.empty()) return std::nullopt;
    return it->second.Path;
  }
  if (s.Path.empty()) return std::nullopt;
  return s.Path;
}

}  // namespace filepool
