/*
 * Turns one chain instance's state into a full-screen text view and answers the keys that act on
 * it. NewServeModel takes the first snapshot and Init then starts two loops: a tick that refreshes
 * the snapshot and a listener that waits for one event. Update keeps each loop going by returning
 * its command again from that loop's own handler, so a handler that returned the other's command
 * would double that loop. Waiting and slow work happen inside commands, which report back as
 * messages, while View draws from the model alone and asks the source nothing.
 */
#include "tui/serve_dash.h"

#include <time.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/term/key.h"
#include "platform/term/style.h"
#include "tui/model.h"

namespace tui {

namespace {

using namespace std::chrono_literals;

// Local time of t in a strftime format.
std::string localTime(base::SysTime t, const char* format) {
  time_t secs = time_t(base::UnixSeconds(t));
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  // strftime returns 0 when the result does not fit and leaves the buffer unspecified, so the text
  // is built from n and is then empty.
  size_t n = strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// The record in double quotes, with quotes, backslashes and control
// characters escaped by a backslash.
std::string escapedRecord(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned: with a signed char, the bytes of UTF-8 text would be negative, count as
  // below 0x20 and gain a backslash each.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) out += '\\';
    out += char(c);
  }
  return out + "\"";
}

std::string versionText() {
  std::string v = Version();
  // Only a version that starts with a digit takes the prefix: "1.2" becomes "v1.2", while "dev"
  // stays as it is.
  if (!v.empty() && v[0] >= '0' && v[0] <= '9') v = "v" + v;
  const std::string& ch = ReleaseChannel();
  if (!ch.empty() && ch != "stable") v += " · " + ch;
  return v;
}

// Text another party chose (domains, details) drawn safely.
std::string safe(std::string_view s) { return term::Safe(s); }

}  // namespace

std::string Since(base::SysTime t, base::SysTime now) {
  if (t == base::SysTime{}) return "?";
  // Cut to whole seconds before the comparisons, so 48h plus half a second still counts as 48h and
  // takes the hours form.
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - t);
  if (age > 48h) return fmt::format("{}d", age / 24h);
  // Dividing two durations gives a plain count: 5410 s is 1 hour with 1810 s over, and those hold
  // 30 whole minutes, hence "1h30m".
  if (age > 1h) return fmt::format("{}h{}m", age / 1h, (age % 1h) / 1min);
  return base::FormatDuration(age);
}

// The source must not be null, since refresh calls it at once. The events come from Recent here
// and afterwards only from evch.
ServeModel NewServeModel(ChainSourcePtr src, theme::Theme th, base::Chan<chain::Event> evch) {
  ServeModel m;
  m.src = std::move(src);
  m.th = std::move(th);
  m.evch = std::move(evch);
  m.cursor = 0;
  m.refresh();
  m.events = m.src->Recent();
  // The oldest events are at the front, so 250 of them lose the first 50. The size test matters:
  // with fewer than the limit, end() minus the limit would point before the start.
  if (m.events.size() > kServeEvents) m.events.erase(m.events.begin(), m.events.end() - kServeEvents);
  return m;
}

// The cursor is a position, not a peer, so it can come to rest on another peer when the list
// changes. The two tests work in this order: an empty list gives n - 1 = -1, which stays, and the
// first peer to appear lifts -1 to 0.
void ServeModel::refresh() {
  info = src->Info();
  peers = src->Peers();
  int n = int(peers.size());
  if (cursor >= n) cursor = n - 1;
  if (cursor < 0 && n > 0) cursor = 0;
}

// Takes one event per command, so the handler of each event has to ask again. The lambda holds its
// own copy of the channel handle and never touches the model while it waits.
term::Cmd ServeModel::listen() const {
  return term::Func([ch = evch]() -> term::Msg {
    if (auto e = ch.Recv()) return *e;
    return ServeEventsEnded{};
  });
}

// To be run once per dashboard: a second call would start a second tick chain and a second
// listener.
term::Cmd ServeModel::Init() {
  return term::Batch(term::Tick(kServeTick, [](term::Clock::time_point t) { return term::Msg(ServeTick{t}); }),
                     listen());
}

term::Cmd ServeModel::Update(const term::Msg& msg) {
  if (const auto* e = msg.Get<chain::Event>()) {
    events.push_back(*e);
    if (events.size() > kServeEvents) events.erase(events.begin(), events.end() - kServeEvents);
    refresh();
    return listen();
  }
  // Listening again on a closed queue would return at once each time and keep the loop spinning.
  if (msg.Is<ServeEventsEnded>()) return {};
  if (const auto* w = msg.Get<term::WindowSizeMsg>()) {
    // A size of zero or less is ignored for that dimension alone, so the last usable value stays.
    if (w->Width > 0) width = w->Width;
    if (w->Height > 0) height = w->Height;
    return {};
  }
  if (msg.Is<ServeTick>()) {
    refresh();
    // The next tick is armed only after this one is handled, which keeps a single timer pending.
    return term::Tick(kServeTick, [](term::Clock::time_point t) { return term::Msg(ServeTick{t}); });
  }
  if (msg.Is<ServeRefresh>()) {
    refresh();
    return {};
  }
  const auto* k = msg.Get<term::KeyMsg>();
  if (!k) return {};
  std::string key = k->String();
  int n = int(peers.size());
  if (key == "j" || key == "down") {
    if (cursor < n - 1) cursor++;
  } else if (key == "k" || key == "up") {
    if (cursor > 0) cursor--;
  } else if (key == "q" || key == "ctrl+c" || key == "ctrl+q") {
    return term::Quit();
  } else if (key == "r") {
    // The lookups may be slow: they run off the loop, and the screen shows
    // their effect once they return.
    return term::Func([s = src, life = life]() -> term::Msg {
      // The captured pointer keeps the source alive for as long as the task runs. The deadline
      // hangs from life, so the recheck can end before the limit.
      auto [ctx, cancel] = base::Context::WithTimeout(life, kRecheckLimit);
      s->RecheckOnce(ctx);
      cancel();
      return ServeRefresh{};
    });
  }
  return {};
}

std::string ServeModel::View() {
  const theme::Theme& t = th;
  // Two spaces and a ten-column word make 12 columns, the same width as the blank indent of the
  // later port rows.
  auto label = [&](std::string_view word) { return t.Label.Render(fmt::format("  {:<10}", word)); };
  std::string out;
  int live = 0;
  for (const auto& p : peers) live += p.Live ? 1 : 0;

  // 1. Header.
  std::string left = t.AppBadge.Render("LANTERNWEIR") + " " + t.TabActive.Render(" CHAIN ") + "  " +
                     t.Value.Render(safe(info.Name));
  std::string right = (live > 0 ? t.StatusUp.Render("●") : t.StatusOff.Render("○")) + " " +
                      t.Dim.Render(fmt::format("{}/{} peers live", live, peers.size())) + "  " +
                      t.Dim.Render(versionText());
  // At least one space, also because a negative gap converted to size_t would ask for an enormous
  // string.
  int gap = std::max(1, width - term::Width(left) - term::Width(right));
  out += left + std::string(size_t(gap), ' ') + right + "\n\n";

  // 2-5. The instance.
  out += label("endpoint") + t.Value.Render(safe(info.Endpoint)) + t.Dim.Render("   chain ") +
         t.Value.Render(info.ChainIP) +
         t.Dim.Render(fmt::format("   wg udp :{}   api {}", info.ListenPort, safe(info.APIListen))) + "\n";
  out += label("identity") + t.Value.Render(info.Fingerprint) + t.Dim.Render("   up " + Since(info.Started, now())) +
         "\n";
  out += label("record") + t.Dim.Render(safe(info.RecordName) + "  TXT  ") + t.Value.Render(escapedRecord(info.Record)) +
         "\n";
  std::string domains;
  for (const auto& d : info.Domains) domains += (domains.empty() ? "" : ", ") + safe(d);
  out += label("serves") + t.Value.Render(domains.empty() ? "any domain whose record names this instance" : domains) +
         "\n";

  // 6. Passed ports with their counters.
  for (size_t i = 0; i < info.Pass.size(); i++) {
    const auto& p = info.Pass[i];
    out += i == 0 ? label("passes") : std::string(12, ' ');
    out += t.Value.Render(fmt::format(":{:<5}", p.Port)) + t.Dim.Render(fmt::format("{:<16}", p.Mode));
    out += p.Mode == "acme" ? t.Dim.Render(fmt::format("challenges {}   redirected {}", p.Passed, p.Redirected))
                            : t.Dim.Render(fmt::format("proxied {}   tempfailed {}", p.Proxied, p.Tempfailed));
    out += "\n";
  }
  // 7. Egress.
  if (info.Egress.On)
    out += label("egress") + t.Value.Render("socks5 " + info.Egress.Addr) +
           t.Dim.Render(fmt::format("   for admitted peers   connections {}   refused {}", info.Egress.Conns,
                                    info.Egress.Refused)) +
           "\n";

  // 8-10. Peers.
  out += "\n" + t.Label.Render("  peers") + "\n";
  if (peers.empty())
    out += t.Dim.Render("    none admitted yet: a downstream registers here when its record says via=" +
                        safe(info.Name)) +
           "\n";
  for (size_t i = 0; i < peers.size(); i++) {
    const auto& p = peers[i];
    // A cursor of -1 equals no index, so no row is marked then.
    std::string marker = int(i) == cursor ? t.Selected.Render("▸") + " " : "  ";
    std::string dot = p.HasHandshake && p.Live ? t.StatusUp.Render("●") : t.StatusOff.Render("○");
    std::string hs = p.HasHandshake
                         ? "handshake " +
                               base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(p.Handshake)) +
                               " ago"
                         : "no handshake yet";
    out += marker + dot + " " + t.Value.Render(term::PadChars(safe(p.Domain), 28)) + " " +
           t.Value.Render(fmt::format("{:<12}", p.IP)) + " " + t.Dim.Render(fmt::format("{:<22}", hs)) + " " +
           t.Dim.Render("id " + p.Fingerprint + "  since " + localTime(p.RegisteredAt, "%b %-d %H:%M")) + "\n";
  }

  // 11-12. Events: as many of the latest as the room left allows.
  out += "\n" + t.Label.Render("  events") + "\n";
  int lines = int(std::count(out.begin(), out.end(), '\n'));
  // The 2 stands for the blank row and the key row below the events. With a height of 24 and 15
  // line breaks so far, 7 events fit; a terminal that is too low still shows one.
  int room = std::max(1, height - lines - 2);
  if (events.empty()) out += t.Dim.Render("    nothing yet") + "\n";
  // Compared before subtracting, because the sizes are unsigned and would wrap when there are
  // fewer events than rows.
  size_t from = events.size() > size_t(room) ? events.size() - size_t(room) : 0;
  for (size_t i = from; i < events.size(); i++) {
    const auto& e = events[i];
    out += "    " + t.Timestamp.Render(localTime(e.At, "%H:%M:%S")) + "  " +
           t.Value.Render(term::PadChars(safe(e.Kind), 9)) + t.Value.Render(safe(e.Domain)) + "  " +
           t.Dim.Render(safe(e.Detail)) + "\n";
  }

  // 13. Keys.
  out += "\n " + t.Hint.Render("↑↓") + t.Dim.Render(" peers  ") + t.Hint.Render("r") +
         t.Dim.Render(" recheck records  ") + t.Hint.Render("q") + t.Dim.Render(" close");
  // No line break at the end, so the key row is the last of the rows counted for the height.
  return out;
}

}  // namespace tui
