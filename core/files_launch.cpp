/*
 * Prepares and checks the text a launch works with: it fills in placeholders, makes file names,
 * takes the port out of an address, and vets paths and web addresses. The functions share no state
 * and can be called in any order. Only LaunchPath looks at the file system, and nothing here opens
 * or starts anything. A refused path or address comes back as an error that quotes it.
 */
#include "core/files_launch.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/text.h"

namespace core::files {

namespace fs = std::filesystem;

// Works in one pass from left to right. Inserted values are not scanned again, so a value that
// itself contains "{port}" stays as it is; text after an unclosed brace is copied unchanged.
std::string SubstituteVars(std::string_view text, const LaunchVars& vars) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('{', i);
    if (open == std::string_view::npos) break;
    size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    std::string key(text.substr(open + 1, close - open - 1));
    if (auto it = vars.find(key); it != vars.end()) {
      out += it->second;
      i = close + 1;
    } else {
      // Not a known key: keep the brace and look again from the next
      // character, so "{{files_dir}" still finds its placeholder.
      out += '{';
      i = open + 1;
    }
  }
  out.append(text.substr(i));
  return out;
}

namespace {
// The length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8Len(std::string_view s, size_t i) {
  unsigned char c = s[i];
  size_t n;
  uint32_t min;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) n = 2, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 3, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 4, min = 0x10000;
  else return 0;
  if (i + n > s.size()) return 0;
  uint32_t cp = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    unsigned char b = s[i + k];
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range. The bytes C1 81 decode
  // to 0x41, below the two-byte minimum 0x80, so they give 0 and SanitizeFilename writes one
  // underscore for each byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}
}  // namespace

std::string SanitizeFilename(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '-') {
      out += c;
      ++i;
      continue;
    }
    out += '_';
    size_t n = utf8Len(text, i);
    i += n == 0 ? 1 : n;
  }
  return out.empty() ? "shortcut" : out;
}

std::string PortOnly(const std::string& hostPort) {
  auto hp = base::SplitHostPort(hostPort);
  return hp ? hp->second : hostPort;
}

base::Result<std::string> LaunchPath(const std::string& filesDir, const std::string& path, bool confined) {
  auto refuse = [&](std::string_view why) {
    return base::Failf("refusing path {}: {}", base::Quote(path), why);
  };
  if (path.find('\0') != std::string::npos) return refuse("holds a NUL byte");
  fs::path p = path.starts_with("/") ? fs::path(path) : fs::path(filesDir) / path;
  if (!confined) return p.string();
  if (path.empty()) return refuse("empty");
  // Lexically first (a path that climbs out is refused even when nothing
  // is there yet), then with symbolic links resolved.
  const fs::path base = fs::path(filesDir).lexically_normal();
  const fs::path norm = p.lexically_normal();
  // Compares whole path components, so "/files-old" is not inside "/files": its relative path
  // starts with "..". The root itself gives "." and counts as inside.
  auto inside = [](const fs::path& root, const fs::path& q) {
    auto rel = q.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
  };
  if (!inside(base, norm)) return refuse("outside the channel's files");
  std::error_code ec1, ec2;
  // The base is resolved too; otherwise a files directory reached through a symbolic link would
  // make its own contents look outside. The weak form accepts paths whose last parts do not exist
  // yet.
  fs::path realBase = fs::weakly_canonical(base, ec1);
  fs::path realP = fs::weakly_canonical(norm, ec2);
  if (ec1 || ec2 || !inside(realBase, realP)) return refuse("outside the channel's files");
  std::string s = norm.string();
  if (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s;
}

base::Status CheckURL(std::string_view url) {
  std::string lower;
  for (char c : url.substr(0, 8)) lower += char(std::tolower(static_cast<unsigned char>(c)));
  size_t scheme = lower.starts_with("https://") ? 8 : lower.starts_with("http://") ? 7 : 0;
  if (scheme == 0 || url.size() == scheme)
    return base::Failf("refusing address {}: only http and https addresses are opened", base::Quote(url));
  return {};
}

}  // namespace core::files
