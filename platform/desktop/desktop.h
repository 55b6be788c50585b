// What the desktop offers a program: for now, the system opener.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace desktop {

// The payload of an error for a target that Open refuses to pass on.
struct Refused {
  bool operator==(const Refused&) const = default;
};

// The program that opens a path or address with the user's preferred
// application: "open" on macOS, "xdg-open" elsewhere. Looked up on the search
// path when it holds no "/".
std::string DefaultOpener();

// Starts `program` with `target` as its single argument, standard input and
// output on /dev/null, and returns at once; a background thread collects the
// child when it ends. The target often comes from another party, so a text
// beginning with "-" (which the opener would read as an option) and an empty
// text are refused (errors carrying Refused). A failure to start the program is returned.
base::Status Open(std::string_view target, const std::string& program = DefaultOpener());

}  // namespace desktop
