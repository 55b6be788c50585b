// The local interface: one program on the user's terminal, fed by an event
// pump that hands the core's events to the loop in order.
#include <cstdlib>
#include <thread>

#include "base/context.h"
#include "tui/model.h"

namespace tui {

base::Result<bool> Run(AppPtr app, int ttyFd) {
  // Colours follow the terminal actually drawn on, which may not be the
  // process's standard output.
  const char* t = std::getenv("TERM");
  const char* ct = std::getenv("COLORTERM");
  auto r = std::make_shared<const term::Renderer>(term::ProfileFromEnv(t ? t : "", ct ? ct : ""));
  Model m = NewModelFor(app, r);
  term::Options o;
  o.AltScreen = true;
  o.MouseCellMotion = true;
  o.TerminalFd = ttyFd;
  o.ColorProfile = r->profile();
  term::Program p(std::move(m), o);

  // The pump ends when the core closes its queue, or when the program has
  // ended and nothing is left to send to.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Chan<core::EventPtr> events = app->Events();
  std::thread pump([&p, events, ctx = ctx] {
    while (auto e = events.Recv(ctx)) {
      if (!p.Send(term::Msg(*e))) break;
    }
  });
  base::Status st = p.Run();
  cancel();
  pump.join();
  if (!st) return std::unexpected(st.error());
  Model* fin = p.FinalModel<Model>();
  return fin && fin->restart;
}

}  // namespace tui
