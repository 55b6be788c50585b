// Entry of the app: the command line, the data directories, the IPC address,
// the version and banner, the App, then exactly one mode (serve, headless or
// the interactive interface) and the exit status.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/fdlimit.h"
#include "base/file.h"
#include "chain/prefix.h"
#include "core/app.h"
#include "core/statefiles.h"
#include "identity/identity.h"
#include "wg/register.h"
#include "main/entry.h"
#include "main/flags.h"
#include "platform/net/net.h"

#ifndef LW_VERSION
#define LW_VERSION "dev"
#endif

namespace {

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void eprint(const std::string& s) {
  std::fputs(s.c_str(), stderr);
  std::fflush(stderr);
}

// Ends the process without running static destructors under tasks that may
// still hold the App (an idle deep-link connection, for instance).
[[noreturn]] void finish(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// A context that ends on SIGINT or SIGTERM: the handler writes to a pipe, a
// watcher task cancels. The pipe is close-on-exec, so launched programs don't
// inherit it, and no signal mask is changed, so they keep default handling.
int gSignalPipe[2] = {-1, -1};
void onSignal(int) {
  char b = 1;
  (void)!::write(gSignalPipe[1], &b, 1);
}
base::Context signalContext() {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) return ctx;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::thread([cancel, fd = gSignalPipe[0]] {
    char b;
    while (::read(fd, &b, 1) < 0 && errno == EINTR) {
    }
    cancel();
  }).detach();
  return ctx;
}

int runServe(const lwmain::Flags& f, const std::string& /*identityDir*/) {
  (void)signalContext();
  // --pass is checked by the serve-mode instance's rule parser, which comes
  // with the instance.
  auto net = chain::Prefix::Parse(f.chainNet);
  if (!net) {
    eprint(fmt::format("--chain-net: {}\n", net.error().Text()));
    return 2;
  }
  eprint("serve: the serve-mode instance is not available yet\n");
  return 1;
}

int runHeadless(const lwmain::Flags& f, const std::shared_ptr<core::App>& app) {
  base::Context ctx = signalContext();
  std::thread([app, ctx] { app->Run(ctx); }).detach();
  if (!f.ssh.empty()) eprint("ssh: the SSH service is not available yet\n");  // the daemon runs on
  auto forwards = core::ParseForwards(f.forward);
  if (!forwards) {
    eprint(forwards.error().Text() + "\n");
    return 2;
  }
  if (!f.egressProxy.empty()) eprint("egress proxy: not available yet\n");  // the daemon runs on
  // The headless runner takes over here with its Options built from the
  // provisioning flags; until it lands the mode can't run.
  std::string err = "headless: the headless runner is not available yet";
  app->Close();
  eprint(err + "\n");
  return 1;
}

int runInteractive(const lwmain::Flags& f, const std::string& baseDir, const std::string& identityDir,
                   const std::shared_ptr<core::App>& app) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread([app, ctx] { app->Run(ctx); }).detach();
  int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);  // else the interface uses stdin and stdout
  // The terminal interface runs here and returns its restart flag.
  bool restart = false;
  std::string err = "the terminal interface is not available yet";
  if (tty >= 0) ::close(tty);
  app->Close();
  if (!err.empty()) {
    eprint(fmt::format("tui: {}\n", err));
    cancel();
    return 1;
  }
  if (restart) {
    std::string fp = f.identity;
    if (fp.empty()) {
      if (auto id = identity::Load(identityDir); id && *id) fp = identity::Fingerprint((*id)->Ed25519Public);
    }
    if (!fp.empty()) (void)lwmain::WriteRestartIdentity(baseDir, fp);
    return 42;
  }
  cancel();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  net::IgnoreSIGPIPE();
  // The soft default (often 1024) would let a few hundred connections lock
  // every client out of every server here.
  if (auto lim = base::RaiseOpenFileLimit(); !lim) eprint("lanternweir: " + lim.error().Text() + "\n");

  // 1. The command line.
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = lwmain::ParseFlags(args, getEnv);
  if (parsed.outcome == lwmain::ParseOutcome::Help) {
    eprint(lwmain::Usage(getEnv));
    return 0;
  }
  if (parsed.outcome == lwmain::ParseOutcome::Error) {
    eprint(parsed.error + "\n" + lwmain::Usage(getEnv));
    return 2;
  }
  const lwmain::Flags& f = parsed.flags;

  // 2-3. The data directories.
  std::string baseDir = lwmain::BaseDataDir(getEnv);
  if (auto st = base::MkdirAll(baseDir, 0755); !st) {
    eprint(fmt::format("data dir: {}\n", st.error().Text()));
    return 2;
  }
  std::string identityDir = f.identity.empty() ? baseDir : identity::IdentityDir(baseDir, f.identity);
  if (auto st = base::MkdirAll(identityDir, 0700); !st) {
    eprint(fmt::format("identity dir: {}\n", st.error().Text()));
    return 2;
  }

  // 4. The IPC address, fixed for the whole run from the identity stored now.
  uint16_t port = identity::kDefaultIPCPort;
  if (auto id = identity::Load(identityDir); id && *id) port = identity::IPCPort((*id)->Ed25519Public);
  std::string addr = fmt::format("127.0.0.1:{}", port);

  // 5. The version and the banner.
  std::string exe = lwmain::ExecutablePath();
  std::string version = lwmain::SettleVersion(LW_VERSION, exe);
  eprint(fmt::format("lanternweir {}\n", version));

  // 6. The registration client sends the version; the terminal interface
  // will keep it and the release channel for display.
  wg::SetClientVersion(version);
  std::string channel = lwmain::ReleaseChannel(exe);
  (void)channel;

  // 7. The App, in every mode.
  auto app = core::App::New(identityDir, baseDir, addr);

  // 8. The mode.
  int status;
  if (f.serve) {
    status = runServe(f, identityDir);  // the App is never run in serve mode
  } else if (f.headless) {
    status = runHeadless(f, app);
  } else {
    status = runInteractive(f, baseDir, identityDir, app);
  }
  finish(status);
}
