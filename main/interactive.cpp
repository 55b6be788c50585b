#include "main/interactive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "base/context.h"
#include "core/app.h"
#include "identity/identity.h"
#include "main/entry.h"
#include "tui/app_api.h"
#include "tui/model.h"

namespace lwmain {

int RunInteractive(const Flags& f, const std::string& baseDir, const std::string& identityDir,
                   const std::shared_ptr<core::App>& app) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  if (auto st = app->Start(ctx); !st) {
    std::fputs(fmt::format("core: {}\n", st.error().Text()).c_str(), stderr);
    return 1;
  }
  // Keys come from the controlling terminal even when standard input is
  // redirected; without one the interface uses standard input and output.
  int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  auto res = tui::Run(tui::CoreApp(app), tty);
  if (tty >= 0) ::close(tty);
  bool restart = res && *res;
  if (!res) std::fputs(fmt::format("tui: {}\n", res.error().Text()).c_str(), stderr);
  if (!restart) {
    // Quitting closes the App; any other end (a failing or killed
    // interface) stops it here.
    app->Close();
    cancel();
    return 0;
  }
  std::string fp = f.identity;
  if (fp.empty()) {
    if (auto id = identity::Load(identityDir); id && *id) fp = identity::Fingerprint((*id)->Ed25519Public);
  }
  if (!fp.empty()) (void)WriteRestartIdentity(baseDir, fp);  // a failed write only skips the hand-off
  cancel();
  return 42;
}

}  // namespace lwmain
