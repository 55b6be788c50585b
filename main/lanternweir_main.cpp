// Entry of the app: the command line, the data directories, the IPC address,
// the version and banner, the App, then exactly one mode (serve, headless or
// the interactive interface) and the exit status.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/fdlimit.h"
#include "base/file.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "chain/pass.h"
#include "chain/prefix.h"
#include "chain/server.h"
#include "core/app.h"
#include "core/statefiles.h"
#include "identity/identity.h"
#include "wg/register.h"
#include "main/entry.h"
#include "main/flags.h"
#include "main/headless.h"
#include "main/interactive.h"
#include "main/ssh_tui.h"
#include "tui/model.h"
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

// Ends the process at once, without static destructors: the App's tasks
// have ended by now, but threads of libraries and process-wide helpers may
// still run, and must not meet destroyed statics.
[[noreturn]] void finish(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// A context that ends on SIGINT or SIGTERM: the handler writes 1 to a pipe, a
// watcher task reads it and cancels. The pipe is close-on-exec, so launched
// programs don't inherit it, and no signal mask is changed, so they keep
// default handling. The watcher is owned: the value's end writes 0, which
// ends the watcher without cancelling, and waits for it.
int gSignalPipe[2] = {-1, -1};
void onSignal(int) {
  char b = 1;
  (void)!::write(gSignalPipe[1], &b, 1);
}
class SignalContext {
 public:
  SignalContext() {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) return;  // no signal ends the run early
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    auto st = tasks_.Go([cancel, fd = gSignalPipe[0]](const base::Context&) {
      char b = 0;
      ssize_t n;
      while ((n = ::read(fd, &b, 1)) < 0 && errno == EINTR) {
      }
      if (n == 1 && b == 1) cancel();
    });
    if (!st) eprint(fmt::format("signals: {}\n", st.error().Text()));
  }
  ~SignalContext() {
    char b = 0;
    if (gSignalPipe[1] >= 0) (void)!::write(gSignalPipe[1], &b, 1);
    tasks_.Close();
  }
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;
  const base::Context& Ctx() const { return ctx_; }

 private:
  base::Context ctx_ = base::Context::Background();
  base::TaskGroup tasks_;
};

int runServe(const lwmain::Flags& f, const std::string& identityDir) {
  SignalContext signals;
  auto pass = chain::ParsePass(f.pass);
  if (!pass) {
    eprint(pass.error().Text() + "\n");
    return 2;
  }
  auto net = chain::Prefix::Parse(f.chainNet);
  if (!net) {
    eprint(fmt::format("--chain-net: {}\n", net.error().Text()));
    return 2;
  }
  chain::RunConfig cfg;
  cfg.DataDir = identityDir;
  cfg.Name = f.chainName;
  cfg.Domains = lwmain::SplitDomains(f.serveDomain);
  cfg.Endpoint = f.chainEndpoint;
  cfg.ListenPort = int(f.chainListen);
  cfg.Net = *net;
  cfg.APIListen = f.apiListen;
  cfg.Pass = std::move(*pass);
  cfg.Egress = f.egress;
  // The dashboard over SSH (--ssh). Its sessions read the instance, so the
  // instance runs until they have ended: a signal first stops the SSH
  // server and closes the source, and only then ends the instance's run.
  auto [stopCtx, stop] = base::Context::WithCancel(signals.Ctx());
  auto [runCtx, endRun] = base::Context::WithCancel(base::Context::Background());
  base::TaskGroup dash(stopCtx);
  std::mutex sourceMu;  // the source is made on the run's task and closed by the stopper
  std::shared_ptr<lwmain::ServerSource> source;
  if (!f.ssh.empty()) {
    cfg.OnReady = [&dash, &source, &sourceMu, stopCtx = stopCtx, addr = f.ssh, dir = identityDir](chain::Server& s) {
      if (stopCtx.Done()) return;  // stopping already
      std::lock_guard l(sourceMu);
      source = std::make_shared<lwmain::ServerSource>(s);
      auto st = dash.Go([src = source, addr, dir](const base::Context& ctx) {
        base::Logger local(2, false);
        auto served = lwmain::ServeChainSSH(ctx, addr, dir, [&local](const std::string& line) { local.Print(line); }, src);
        if (!served) eprint(served.error().Text() + "\n");  // the instance serves on without it
      });
      if (!st) eprint(fmt::format("ssh: {}\n", st.error().Text()));
    };
  }
  std::thread stopper([&, stopCtx = stopCtx, endRun = endRun] {
    stopCtx.Wait();
    dash.Close();
    std::lock_guard l(sourceMu);
    if (source) source->Close();
    endRun();
  });
  auto st = chain::Run(runCtx, std::move(cfg));
  stop();  // a run that ended on its own (failed to start) ends the stopper too
  stopper.join();
  if (!st) {
    eprint(st.error().Text() + "\n");
    return 1;
  }
  return 0;
}

int runHeadless(const lwmain::Flags& f, const std::shared_ptr<core::App>& app) {
  SignalContext signals;
  if (auto st = app->Start(signals.Ctx()); !st) {
    eprint(fmt::format("core: {}\n", st.error().Text()));
    return 1;
  }
  auto opts = headless::OptionsFromFlags(f, getEnv);
  if (!opts) {
    app->Close();
    eprint(opts.error().Text() + "\n");
    return 2;
  }
  // The egress proxy runs beside the runner for the whole run and ends with
  // it, before the App closes.
  auto [runCtx, endRun] = base::Context::WithCancel(signals.Ctx());
  base::TaskGroup side(runCtx);
  if (!f.egressProxy.empty()) {
    auto st = side.Go([&app, addr = f.egressProxy](const base::Context& ctx) {
      base::Logger local(2, false);
      auto served = core::ServeEgressProxy(ctx, *app, addr, [&local](const std::string& line) { local.Print(line); });
      if (!served) eprint(served.error().Text() + "\n");
    });
    if (!st) eprint(fmt::format("egress proxy: {}\n", st.error().Text()));  // the daemon runs on without it
  }
  if (!f.ssh.empty()) {
    auto st = side.Go([&app, addr = f.ssh](const base::Context& ctx) {
      base::Logger local(2, false);
      auto ui = tui::CoreApp(app);
      auto served = lwmain::ServeSSH(ctx, addr, ui, ui->DataDir(), [&local](const std::string& line) { local.Print(line); });
      if (!served) eprint(served.error().Text() + "\n");  // the daemon runs on without it
    });
    if (!st) eprint(fmt::format("ssh: {}\n", st.error().Text()));
  }
  auto port = headless::AppPortOf(app);
  auto result = headless::Run(runCtx, *port, eprint, std::move(*opts));
  endRun();
  side.Close();
  app->Close();
  if (!result) {
    eprint(result.error().Text() + "\n");
    return 1;
  }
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
  tui::SetVersion(version);
  tui::SetChannel(lwmain::ReleaseChannel(exe));

  // 7. The App, in every mode.
  auto app = core::App::New(identityDir, baseDir, addr);

  // 8. The mode.
  int status;
  if (f.serve) {
    status = runServe(f, identityDir);  // the App is never run in serve mode
  } else if (f.headless) {
    status = runHeadless(f, app);
  } else {
    status = lwmain::RunInteractive(f, baseDir, identityDir, app);
  }
  finish(status);
}
