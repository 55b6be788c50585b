// Release version texts of the app ("0.4.0", "v0.4.0-beta.1") and their order.
// Texts that are not versions (a development build's "dev-…") sort below
// every valid version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace semver {

struct Parsed {
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
  bool valid = false;
  uint64_t major = 0, minor = 0, patch = 0;
};

// parse reads "[v]MAJOR.MINOR.PATCH[-PRE]" with blanks around it allowed.
Parsed parse(std::string_view text);

bool IsVersion(std::string_view text);

// Compare: -1 when a orders below b, 0 when equal in order, 1 when above.
int Compare(std::string_view a, std::string_view b);

}  // namespace semver
