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

namespace {

// Serves `onSession` at `listen` with the keys of <dataDir>/ssh until ctx ends.
base::Status serveSessions(const base::Context& ctx, const std::string& listen, const std::string& dataDir,
                           const SSHLog& log, std::string_view what, ssh::Handler onSession) {
  ssh::Config cfg;
  cfg.Listen = listen;
  cfg.Dir = dataDir + "/ssh";
  cfg.Log = log;
  cfg.OnSession = std::move(onSession);
  std::string keys = cfg.Dir + "/authorized_keys";
  auto srv = ssh::Server::Listen(std::move(cfg));
  if (!srv) return std::unexpected(srv.error());
  // A port picked by the system is named, so the address can be reached.
  std::string shown = listen.ends_with(":0") ? (*srv)->Addr() : listen;
  if (log) log(fmt::format("ssh: {} on {} for the keys in {}", what, shown, keys));
  return (*srv)->Serve(ctx);
}

}  // namespace

base::Status ServeSSH(const base::Context& ctx, const std::string& listen, const tui::AppPtr& app,
                      const std::string& dataDir, const SSHLog& log) {
  return serveSessions(ctx, listen, dataDir, log, "tui", [app](ssh::Session& s) { RunSSHSession(s, app); });
}

void RunServeDash(ssh::Session& s, const tui::ChainSourcePtr& src) {
  auto r = std::make_shared<const term::Renderer>(term::ProfileFromEnv(s.Term(), ""));
  chain::Info info = src->Info();
  auto sub = src->Subscribe();
  // The subscription ends with the session, which also ends the listening.
  uint64_t watch = s.Ctx().OnDone(sub.Cancel);
  tui::ServeModel m = tui::NewServeModel(src, theme::NewFor(r, theme::ByName(info.Palette)), sub.Events);
  m.life = s.Ctx();
  term::Options o;
  o.AltScreen = true;
  o.InputStream = s.Input();
  o.OutputStream = s.Output();
  o.Width = s.Width();
  o.Height = s.Height();
  o.Term = s.Term();
  o.ColorProfile = r->profile();
  auto p = std::make_shared<term::Program>(std::move(m), o);
  s.OnResize([p](int w, int h) { (void)p->Send(term::WindowSizeMsg{w, h}); });  // false: the program has ended
  base::Status st = p->Run();
  s.OnResize({});
  s.Ctx().RemoveOnDone(watch);
  sub.Cancel();  // closed after "q" too, so the listening task returns
  (void)st;      // the program's end is the session's end, however the client left
}

base::Status ServeChainSSH(const base::Context& ctx, const std::string& listen, const std::string& dataDir,
                           const SSHLog& log, const tui::ChainSourcePtr& src) {
  return serveSessions(ctx, listen, dataDir, log, "serve-mode dashboard",
                       [src](ssh::Session& s) { RunServeDash(s, src); });
}

void ServerSource::Close() {
  std::unique_lock l(mu_);
  s_ = nullptr;
}

chain::Info ServerSource::Info() {
  std::shared_lock l(mu_);
  return s_ ? s_->Info() : chain::Info{};
}

std::vector<chain::PeerView> ServerSource::Peers() {
  std::shared_lock l(mu_);
  return s_ ? s_->Peers() : std::vector<chain::PeerView>{};
}

std::vector<chain::Event> ServerSource::Recent() {
  std::shared_lock l(mu_);
  return s_ ? s_->Recent() : std::vector<chain::Event>{};
}

void ServerSource::RecheckOnce(const base::Context& ctx) {
  std::shared_lock l(mu_);
  if (s_) s_->RecheckOnce(ctx);
}

chain::Subscription ServerSource::Subscribe() {
  std::shared_lock l(mu_);
  if (s_) return s_->Subscribe();
  chain::Subscription closed;
  closed.Events.Close();
  closed.Cancel = [] {};
  return closed;
}

}  // namespace lwmain
