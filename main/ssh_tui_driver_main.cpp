// The interface over SSH on a stand-in App, for the end-to-end tests and the
// benchmark: `lw_ssh_tui_driver <data dir> <listen>` serves until SIGTERM or
// SIGINT and logs to standard error, the bound address included.
#include <csignal>
#include <cstdio>
#include <thread>

#include "base/log.h"
#include "main/ssh_tui.h"
#include "tui/fake_app.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <data dir> <listen>\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // every thread made below inherits it

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread waiter([&stopSignals, cancel = cancel] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    cancel();
  });
  auto app = std::make_shared<tui::testing::FakeApp>();
  base::Logger log(2, false);
  auto st = lwmain::ServeSSH(ctx, argv[2], app, argv[1], [&log](const std::string& l) { log.Print(l); });
  if (!st) {
    log.Print(st.error().Text());
    ::kill(::getpid(), SIGTERM);  // lets the waiter end
  }
  waiter.join();
  log.Print("ssh: served");
  return st ? 0 : 1;
}
