#include "main/ssh_tui.h"

#include <thread>

#include <fmt/format.h>

#include "tui/model.h"

namespace lwmain {

void RunSSHSession(ssh::Session& s, const tui::AppPtr& app) {
  // Colours follow the client's terminal, not the process's.
  auto r = std::make_shared<const term::Renderer>(term::ProfileFromEnv(s.Term(), ""));
  tui::Model m = tui::NewModelFor(app, r);
  m.remote = true;  // quitting ends this session only
  term::Options o;
  o.AltScreen = true;
  o.MouseCellMotion = true;
  o.InputStream = s.Input();
  o.OutputStream = s.Output();
  o.Width = s.Width();
  o.Height = s.Height();
  o.Term = s.Term();
  o.ColorProfile = r->profile();
  auto p = std::make_shared<term::Program>(std::move(m), o);
  s.OnResize([p](int w, int h) { (void)p->Send(term::WindowSizeMsg{w, h}); });  // false: the program has ended

  // The session's own subscription, handed to the program one event at a
  // time in order; it is removed (and its queue closed) when the session ends.
  auto [events, unsubscribe] = app->Subscribe();
  auto [ctx, cancel] = base::Context::WithCancel(s.Ctx());
  std::thread pump([p, events, ctx = ctx] {
    while (auto e = events.Recv(ctx)) {
      if (!p->Send(term::Msg(*e))) break;
    }
  });
  base::Status st = p->Run();
  cancel();
  unsubscribe();
  pump.join();
  s.OnResize({});
  (void)st;  // the program's end is the session's end; "killed" or "input ended" is how a client leaves
}

base::Status ServeSSH(const base::Context& ctx, const std::string& listen, const tui::AppPtr& app,
                      const std::string& dataDir, const SSHLog& log) {
  ssh::Config cfg;
  cfg.Listen = listen;
  cfg.Dir = dataDir + "/ssh";
  cfg.Log = log;
  cfg.OnSession = [app](ssh::Session& s) { RunSSHSession(s, app); };
  std::string keys = cfg.Dir + "/authorized_keys";
  auto srv = ssh::Server::Listen(std::move(cfg));
  if (!srv) return std::unexpected(srv.error());
  // A port picked by the system is named, so the address can be reached.
  std::string shown = listen.ends_with(":0") ? (*srv)->Addr() : listen;
  if (log) log(fmt::format("ssh: tui on {} for the keys in {}", shown, keys));
  return (*srv)->Serve(ctx);
}

}  // namespace lwmain
