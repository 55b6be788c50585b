/*
 * Sets up the UI model and routes its messages. NewModelFor copies one snapshot of the core's
 * state into a Model and picks the first screen; after that Update passes messages, core events
 * among them, to a handler chosen by type. The free functions beside them work without a model:
 * they choose retry delays, filter domain errors, read deep-link tokens and edit the join history.
 * The version and release channel are process-wide strings shared by all models.
 */
#include "tui/model.h"

#include <algorithm>

#include "base/url.h"
#include "wg/register.h"

namespace tui {
namespace {

std::string gVersion = "dev";
std::string gChannel;

term::TextInput input(std::string placeholder, int limit, int width) {
  term::TextInput t;
  t.Placeholder = std::move(placeholder);
  t.CharLimit = limit;
  t.Width = width;
  return t;
}

}  // namespace

void SetVersion(std::string v) { gVersion = std::move(v); }
void SetChannel(std::string c) { gChannel = std::move(c); }
const std::string& Version() { return gVersion; }
const std::string& ReleaseChannel() { return gChannel; }

// Attempts 2 to 4 double from 10 to 40 seconds and attempt 5 gets 60; other numbers, 1 among them,
// wait 5.
std::chrono::seconds RetryDelay(int attempt) {
  switch (attempt) {
    case 2: return std::chrono::seconds(10);
    case 3: return std::chrono::seconds(20);
    case 4: return std::chrono::seconds(40);
    case 5: return std::chrono::seconds(60);
    default: return std::chrono::seconds(5);
  }
}

core::Err AttemptErr(const core::DomainStatus& st) {
  if (!st.Err) return std::nullopt;
  // Until the domain is published, an error passes only if it is a wg::RegisterError; others are
  // held back as nullopt.
  if (st.Published || st.Err->As<wg::RegisterError>() != nullptr) return st.Err;
  return std::nullopt;
}

std::string DeeplinkToken(std::string_view url, const std::vector<std::string>& args) {
  if (auto u = base::ParseURL(url)) {
    if (auto t = u->QueryValue("token"); !t.empty()) return t;
    if (auto t = u->QueryValue("t"); !t.empty()) return t;
  }
  // Reached when the URL does not parse or holds no token. Argument order decides, not prefix
  // order: --t=b ahead of --token=a gives b.
  for (const auto& a : args) {
    for (std::string_view p : {"--token=", "--t="}) {
      if (a.starts_with(p)) return a.substr(p.size());
    }
  }
  return "";
}

std::vector<core::JoinHistoryEntry> ClearWasActiveByDomain(std::vector<core::JoinHistoryEntry> h,
                                                           const std::string& domain, uint16_t chID) {
  for (auto& e : h) {
    // A zero id on either side matches by domain alone: chID 0 clears the whole domain, and an
    // entry with id 0 is cleared whatever chID is given.
    if (e.Domain == domain && (chID == 0 || e.ChannelID == 0 || e.ChannelID == chID)) e.WasActive = false;
  }
  return h;
}

std::vector<core::JoinHistoryEntry> UpsertHistory(const std::vector<core::JoinHistoryEntry>& h,
                                                  core::JoinHistoryEntry e) {
  std::vector<core::JoinHistoryEntry> out;
  out.reserve(h.size() + 1);
  out.push_back(std::move(e));
  for (const auto& x : h) {
    // e has been moved from, so the new entry is read back as out[0]. Older entries with its
    // domain and id are skipped, leaving the one in front.
    if (x.Domain == out[0].Domain && x.ChannelID == out[0].ChannelID) continue;
    out.push_back(x);
  }
  return out;
}

Model NewModelFor(AppPtr app, term::RendererPtr r) {
  Model m;
  core::State st = app->State();
  m.domainInput = input("e.g. lantern.example.net", 253, 48);
  m.chanName = input("e.g. minecraft", 64, 28);
  m.chanAddr = input("27015 or 10.0.0.5:27015", 259, 30);
  m.joinInput = input("paste an invite link or token", 1024, 48);
  m.joinPort = input("e.g. 27016", 5, 16);
  m.consoleInput = input("type a message or /command", 512, 60);
  m.consoleInput.Prompt = "";
  m.publicTargetInput = input("3000 or 10.0.0.5:3000", 259, 30);
  m.editTargetInput = input("27015 or 10.0.0.5:27015", 259, 30);

  m.th = theme::NewFor(r, theme::ByName(""));
  if (st.Identity) m.th = theme::NewFor(r, theme::ByName(st.Identity->Palette));

  m.id = st.Identity;
  m.tok = st.Token;
  m.domainSt = st.DomainSt;
  m.channels = st.Channels;
  m.wgSt = st.WGStatus;
  m.wgIP = st.WGIP;
  m.wgErr = st.WGErr;
  m.listenAddr = st.ListenAddr;
  m.uiToken = st.UIToken;
  m.joinHistory = st.JoinHistory;
  m.publicCfg = st.Public;
  m.regErr = AttemptErr(st.DomainSt);
  m.nav = {Frame(m.IsHost() ? screenDashboard : screenJoin)};
  // app and r are moved last, after State() and the themes have used them.
  m.app = std::move(app);
  m.r = std::move(r);
  return m;
}

term::Cmd Model::Update(const term::Msg& msg) {
  if (auto* e = msg.Get<core::EventPtr>()) return *e ? OnEvent(**e) : term::Cmd{};
  if (auto* rj = msg.Get<RetryJoinMsg>()) return OnRetryJoin(*rj);
  if (msg.Is<RejoinPaceMsg>()) return OnRejoinPace();
  if (msg.Is<RejoinClockMsg>()) return OnRejoinClock();
  if (msg.Is<ClipboardMsg>()) return {};
  if (auto* me = msg.Get<MeMsg>()) {
    OnMe(*me);
    return {};
  }
  if (auto* p = msg.Get<PayInfoMsg>()) {
    OnPayInfo(*p);
    return {};
  }
  if (auto* ws = msg.Get<term::WindowSizeMsg>()) {
    width = ws->Width;
    height = ws->Height;
    consoleInput.Width = width - 8;
    return {};
  }
  if (auto* mm = msg.Get<term::MouseMsg>()) return HandleMouse(*mm);
  if (auto* k = msg.Get<term::KeyMsg>()) return OnKey(*k);
  return {};
}

term::Cmd Model::Quit() {
  // A remote UI just ends itself; setting the restart flag and closing the app are left to a local
  // one.
  if (remote) return term::Quit();
  restart = true;
  if (app) app->Close();
  return term::Quit();
}

}  // namespace tui
