// A JSON tree that keeps the exact source text of every value, for values
// that must travel and be stored as they were written.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace filepool {

struct RawJson {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::string raw;  // the value's text exactly as written
  bool boolean = false;
  std::string str;  // a string's content, escapes resolved
  std::vector<RawJson> items;
  std::vector<std::pair<std::string, RawJson>> members;

  // The member of that key (the last one when a key repeats), or null.
  const RawJson* Find(std::string_view key) const;
};

// Parses one JSON document (surrounding white space allowed). Syntax errors
// are the JSON reader's ("json: ...").
base::Result<RawJson> ParseRawJson(std::string_view text);

}  // namespace filepool
