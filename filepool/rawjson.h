// A JSON tree that keeps the exact source text of every value, for values
// that must travel and be stored as they were written.
//
// The text of a value is a view into the parsed text, never a copy, so a
// tree costs memory in proportion to its size, not to its depth times its
// size: the parsed text must outlive the tree.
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
  std::string_view raw;  // the value's text exactly as written (a view into the parsed text)
  bool boolean = false;
  std::string str;  // a string's content, escapes resolved
  std::vector<RawJson> items;
  std::vector<std::pair<std::string, RawJson>> members;

  // The member of that key (the last one when a key repeats), or null.
  const RawJson* Find(std::string_view key) const;
};

// Values nest at most this deep; a deeper document is refused. The records
// read this way are a few levels deep; a value a host sends on (a parameter's
// default) has room to spare.
inline constexpr int kMaxRawJsonDepth = 64;

// Parses one JSON document (surrounding white space allowed). Syntax errors
// are the JSON reader's ("json: ..."). The tree's raw texts point into
// `text`, which the caller keeps alive while it uses the tree.
base::Result<RawJson> ParseRawJson(std::string_view text);

}  // namespace filepool
