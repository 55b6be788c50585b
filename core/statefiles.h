// The small per-identity files the core keeps (domain.json, forwards.json,
// joined-history.json, ui-token) and the text forms of forward lists and of the
// upstream address. Loads never fail: a missing or damaged file gives the
// fallback named at each function.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/events.h"

namespace core {

// domain.json: {"domain", "upstream" (left out when empty)}, two-space
// indentation, written to domain.json.tmp and renamed, mode 0600. Without a
// usable file (missing, unparsable, empty domain) the stored token's domain and
// no upstream; two empty texts without a token.
std::pair<std::string, std::string> loadDomain(const std::string& dir);
base::Status saveDomain(const std::string& dir, std::string_view domain, std::string_view upstream);

// forwards.json: port (decimal text) -> target, keys in text order, through
// forwards.json.tmp, mode 0600; an empty map removes the file. A key that is
// not a decimal number is skipped; any entry failing NormalizeForwards loads
// no forwards at all.
std::optional<Forwards> loadForwards(const std::string& dir);
base::Status saveForwards(const std::string& dir, const Forwards& fw);

// joined-history.json: compact array, newest first, null when empty, written in
// place with mode 0600. Unreadable gives an empty list; write failures ignored.
std::vector<JoinHistoryEntry> loadJoinHistory(const std::string& dir);
void saveJoinHistory(const std::string& dir, const std::vector<JoinHistoryEntry>& h);
// The file's text for a history (exposed for tests and the join result).
std::string encodeJoinHistory(const std::vector<JoinHistoryEntry>& h);
inline constexpr size_t kJoinHistoryMax = 50;

// ui-token: the first 32 bytes of the file when it holds at least 32; else 16
// fresh random bytes as 32 lower-case hex characters, written in place (0600;
// a failed write ignored). Only a failing random source is an error.
base::Result<std::string> loadOrCreateUIToken(const std::string& dir);

// "25=host:25,80=8080": the --forward list.
base::Result<Forwards> ParseForwards(std::string_view text);
// Checks ports (1-65535) and canonicalises targets (public_::NormalizeTarget).
base::Result<Forwards> NormalizeForwards(const Forwards& fw);
// "none", or "25→127.0.0.1:25 80→10.0.0.2:80" in ascending port order.
std::string DescribeForwards(const Forwards& fw);
bool SameForwards(const Forwards& a, const Forwards& b);
// Trimmed, lower-cased "domain:port"; empty means no upstream.
base::Result<std::string> NormalizeUpstream(std::string_view text);

}  // namespace core
