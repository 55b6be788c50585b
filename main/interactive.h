// The interactive mode: the App and the full-screen interface on the user's
// terminal; every quit asks the launcher for a restart (status 42).
#pragma once

#include <memory>
#include <string>

#include "main/flags.h"

namespace core {
class App;
}

namespace lwmain {

// Runs the mode and returns the exit status: 42 after the user quit (the
// identity to restart into written to <base>/restart-identity), 0 otherwise.
int RunInteractive(const Flags& f, const std::string& baseDir, const std::string& identityDir,
                   const std::shared_ptr<core::App>& app);

}  // namespace lwmain
