// The Dashboard: a scrollable summary of this instance (identity, the
// domain's registration and what the node reports, relay counters, channels,
// public routes, the status page link, a short text about the product, key
// help and news), its keys and footer, and the links a click opens.
#include <algorithm>
#include <ctime>
#include <regex>

#include <fmt/format.h>

#include "identity/identity.h"
#include "platform/desktop/desktop.h"
#include "semver/semver.h"
#include "tui/model.h"

namespace tui {
namespace {

// Builds the dashboard as a list of styled lines together with the links in them, and derives the
// rest from that list. ViewDashboard clips it to the viewport, DashboardScrollMax counts its
// lines, and DashboardClickAt finds the link under a click. They call BuildDashboard afresh and
// keep no copy, so the result follows the model's current state and width. A link's row is an
// index into the lines, so it has to be taken right before its line is appended. DashboardUpdate
// handles the keys, and DashboardFooter offers keys under matching conditions.
int clampInt(int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); }

constexpr const char* kSiteName = "lanternweir.net";
constexpr const char* kNewsDate = "2026-06-01";
constexpr const char* kAbout =
    "LanternWeir connects you to channels — game servers, chat rooms, anything networked — over a relay network "
    "that adapts the entry path per channel to keep latency low.";
constexpr const char* kNews =
    "Hello — welcome to LanternWeir. We're glad you're here.\n"
    "\n"
    "Set your domain with d, add the TXT record it shows to your DNS,\n"
    "and this identity can host. Nothing else to sign up for.";

// Compiled once, on first use, and kept for the life of the process, which the match iterators
// need because they refer to it. A match ends at a blank, a closing bracket, ">" or a quote; a
// full stop or comma right after an address counts as part of it.
const std::regex& urlPattern() {
  static const std::regex re(R"(https?://[^\s)>"']+)");
  return re;
}

// Takes seconds since 1970 and gives the date in the machine's time zone, so the same value can
// show as different days on two machines. The year is counted from 1900 and the month from 0,
// hence the additions.
std::string localDate(int64_t secs) {
  std::time_t t = std::time_t(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

// Row and col say where the first character of the text will be drawn. With col 4 and four columns
// of text before an address 20 columns wide, the link is recorded at column 8 and counting goes on
// from 28.
std::pair<std::string, std::vector<DashboardLink>> StyleWithURLs(const theme::Theme& th, std::string_view text,
                                                                 int row, int col) {
  // The matches point into this copy, so it has to outlive the loop.
  std::string s(text);
  std::vector<DashboardLink> links;
  std::string out;
  size_t at = 0;
  term::Style link = th.Hint.Underline();
  for (auto it = std::sregex_iterator(s.begin(), s.end(), urlPattern()); it != std::sregex_iterator(); ++it) {
    size_t pos = size_t(it->position()), len = size_t(it->length());
    std::string before = s.substr(at, pos - at);
    if (!before.empty()) out += th.Dim.Render(before);
    // Advances by columns, not bytes. Otherwise a multi-byte character before an address would
    // shift its clickable range.
    col += term::Width(before);
    std::string url = s.substr(pos, len);
    int w = term::Width(url);
    out += link.Render(url);
    links.push_back({row, col, w, url});
    col += w;
    at = pos + len;
  }
  if (links.empty()) return {th.Dim.Render(s), {}};
  if (at < s.size()) out += th.Dim.Render(s.substr(at));
  return {out, links};
}

// The address moves into the closure because the function runs after this call has returned. The
// empty message carries no result back to the model.
term::Cmd OpenURLCmd(std::string url) {
  return term::Func([url = std::move(url)]() -> term::Msg {
    (void)desktop::Open(url);  // the opener's own failures are not the interface's to report
    return {};
  });
}

// The text depends on how far setup has come: no identity, no domain, a domain waiting for
// registration, or a token from the node. Without an identity it ends after three lines, with no
// links.
std::pair<std::vector<std::string>, std::vector<DashboardLink>> Model::BuildDashboard() const {
  std::vector<std::string> lines;
  std::vector<DashboardLink> links;
  // Labels are padded to nine columns, so with the indent of two the values line up at column 11.
  // ErrRows gets the same nine.
  auto label = [&](const char* l) { return "  " + th.Label.Render(l); };
  if (!id) {
    lines.push_back(label("identity ") + th.Dim.Render("none"));
    lines.emplace_back();
    lines.push_back("  " + th.Hint.Render("[i]") + th.Dim.Render(" create an identity to get started"));
    return {lines, links};
  }
  std::string nick = id->Nickname.empty() ? "—" : term::Safe(id->Nickname);
  lines.push_back(label("identity ") + th.Value.Render(nick) + "   " + th.Dim.Render("fp ") +
                  th.Value.Render(identity::ShortKey(id->Ed25519Public)));
  // Appends at the point of the call, so the errors land right under the domain's rows in both
  // branches that use it. One error may take several rows.
  auto errRows = [&] {
    for (const auto& e : RegErrs())
      for (auto& r : ErrRows(9, e)) lines.push_back(std::move(r));
  };
  if (domainSt.Domain.empty()) {
    lines.push_back(label("domain   ") + th.Dim.Render("none — press d to set the domain this identity carries"));
  } else if (!tok) {
    lines.push_back(label("domain   ") + th.Value.Render(term::Safe(domainSt.Domain)) + "   " +
                    th.Dim.Render(domainSt.Published ? "record found, registering…" : "waiting for DNS"));
    lines.push_back(label("add TXT  ") + th.Value.Render(term::Safe(domainSt.RecordName)));
    lines.push_back(label("value    ") + th.Value.Render(term::Safe(domainSt.RecordValue)) + "   " +
                    th.Hint.Render("[c]") + th.Dim.Render(" copy"));
    errRows();
  } else {
    std::string state;
    // A registration error outranks the status in the token. A status other than "pending" or
    // "suspended" shows as registered.
    if (regErr)
      state = th.Error.Render("✕") + " " + th.Value.Render("registration failed");
    else if (tok->Status == "pending")
      state = th.StatusPending.Render("◌") + " " + th.Value.Render("pending approval");
    else if (tok->Status == "suspended")
      state = th.Error.Render("✗") + " " + th.Value.Render("suspended");
    else
      state = th.StatusUp.Render("✓") + " " + th.Value.Render("registered");
    std::string row = label("domain   ") + th.Value.Render(term::Safe(tok->Domain)) + "   " + state;
    if (!tok->Node.empty()) row += "   " + th.Dim.Render("node ") + th.Value.Render(term::Safe(tok->Node));
    // The running version is checked first, because a build whose version is not semver can't be
    // ordered. The note appears only when it is older: 1.2.0 against 1.3.0 shows it, equal
    // versions do not.
    if (!tok->LatestVersion.empty() && semver::IsVersion(Version()) &&
        semver::Compare(Version(), tok->LatestVersion) == -1)
      row += "   " + th.Hint.Render("update available") + " " + th.Value.Render("v" + term::Safe(tok->LatestVersion));
    lines.push_back(row);
    errRows();
    // An expiry of zero or less means no date to show, so a dash takes its place.
    std::string paid = label("paid     ") + (tok->ExpiresAt > 0 ? th.Dim.Render("until ") +
                                                                   th.Value.Render(localDate(tok->ExpiresAt))
                                                             : th.Dim.Render("—"));
    if (!tok->Price.empty()) paid += "   " + th.Value.Render(term::Safe(tok->Price));
    // The hint depends on PayURL, while the "$" key itself needs just a token with a domain.
    if (!tok->PayURL.empty()) paid += "   " + th.Hint.Render("[$]") + th.Dim.Render(" pay");
    lines.push_back(paid);
    // Without an app both counters read zero instead of following a null pointer.
    auto [rx, fwd] = app ? app->RelayStats() : std::pair<uint64_t, uint64_t>{0, 0};
    lines.push_back(label("relay    ") + th.Dim.Render("↓ ") + th.Value.Render(HumanBytes(int64_t(rx))) + "    " +
                    th.Dim.Render("↑ ") + th.Value.Render(HumanBytes(int64_t(fwd))));
  }
  int active = 0, paused = 0;
  // The conditional picks which counter to increment. Three channels with one inactive show as "2
  // hosted" and "1 paused".
  for (const auto& c : channels) (c.Inactive ? paused : active)++;
  std::string chans = label("channels ") + th.Value.Render(fmt::format("{} hosted", active));
  if (paused > 0) chans += "   " + th.Dim.Render(fmt::format("{} paused", paused));
  chans += "   " + th.Value.Render(fmt::format("{} joined", joinedSessions.size()));
  lines.push_back(chans);
  if (tok) {
    std::vector<std::string> parts;
    // Pairs hold pointers to the targets, so the strings are not copied. Empty targets are left
    // out, and "none configured" appears when nothing remains.
    for (auto [name, target] : {std::pair<const char*, const std::string*>{"HTTPS ", &publicCfg.HTTPSTarget},
                                {"TCP ", &publicCfg.TCPTarget},
                                {"UDP ", &publicCfg.UDPTarget}})
      if (!target->empty()) parts.push_back(th.Dim.Render(name) + th.Value.Render(term::Safe(PublicDisplay(*target))));
    std::string row = label("public   ");
    if (parts.empty()) row += th.Dim.Render("none configured");
    for (size_t i = 0; i < parts.size(); i++) row += (i > 0 ? "   " : "") + parts[i];
    lines.push_back(row);
    // The link needs a domain, a token for the page and a listening address; the dash counts as no
    // address.
    if (!tok->Domain.empty() && !uiToken.empty() && !listenAddr.empty() && listenAddr != "—") {
      std::string text = term::Safe(tok->Domain) + "/lanternweir/";
      std::string lead = label("status   ");
      // The row is the line count before the append below, which makes it that line's index. The
      // visible text leaves out the token, which is added only to the address that a click opens.
      links.push_back({int(lines.size()), term::Width(lead), term::Width(text),
                       "https://" + tok->Domain + "/lanternweir/?token=" + uiToken});
      lines.push_back(lead + th.Hint.Underline().Render(text));
    }
  }
  lines.emplace_back();
  lines.emplace_back();
  // Wraps to width - 4 behind an indent of 2; the news wraps to width - 6 behind an indent of 4.
  // Both leave two columns free at the right.
  for (const auto& l : Wrap(kAbout, width - 4)) lines.push_back("  " + th.Dim.Render(l));
  lines.emplace_back();
  lines.emplace_back();
  lines.push_back("  " + th.Label.Render("Shortcuts"));
  static const std::pair<const char*, const char*> help[] = {
      {"Ctrl+C / Ctrl+V", "copy selected · paste at cursor"},
      {"Ctrl+Shift+C", "copy native terminal selection (shift+drag)"},
      {"Ctrl+Q", "quit"},
      {"Tab or 1-5", "switch tabs"}};
  // Pads the key names to 18 columns so that the explanations line up.
  for (const auto& [key, text] : help)
    lines.push_back("    " + th.Hint.Render(fmt::format("{:<18}", key)) + th.Dim.Render(text));
  lines.emplace_back();
  lines.emplace_back();
  lines.push_back("  " + th.Label.Render(std::string("News from ") + kSiteName) + "   " +
                  th.Dim.Render(std::string("· ") + kNewsDate));
  lines.emplace_back();
  for (const auto& l : Wrap(kNews, width - 6)) {
    // Styled line by line after wrapping, so each link gets the row it is really drawn on. The 4
    // matches the indent added below.
    auto [styled, found] = StyleWithURLs(th, l, int(lines.size()), 4);
    lines.push_back("    " + styled);
    links.insert(links.end(), found.begin(), found.end());
  }
  return {lines, links};
}

// With 40 lines and 20 rows the last offset is 20; a text shorter than the viewport gives 0, so it
// can't scroll.
int Model::DashboardScrollMax() const {
  return std::max(int(BuildDashboard().first.size()) - ViewportRows(), 0);
}

std::string Model::ViewDashboard() const {
  // The domain form takes the place of the whole dashboard while it is open.
  if (modal.kind == modalDomain) return ViewDomainModal();
  auto lines = BuildDashboard().first;
  int vh = ViewportRows();
  // The stored offset may be too large after the text got shorter or the window taller. It is
  // limited here for drawing, without changing the member.
  int first = clampInt(dashboardScroll, 0, std::max(int(lines.size()) - vh, 0));
  return ClipWithScrollbar(lines, first, vh, width, false, false, th.Hint, th.Dim);
}

std::string Model::DashboardClickAt(int y, int x) const {
  int row = y + dashboardScroll - 2;  // the content starts on screen row 2
  for (const auto& l : BuildDashboard().second)
    if (l.row == row && l.col <= x && x < l.col + l.length) return l.url;
  // An empty string tells the caller that no link was hit.
  return "";
}

term::Cmd Model::DashboardUpdate(const term::KeyMsg& k) {
  std::string key = k.String();
  // Both "$" and "m" open a page of the registered domain, so they do nothing until a token names
  // one.
  bool tokDomain = tok && !tok->Domain.empty();
  if (key == "$") {
    if (tokDomain) return OpenPay(tok->Domain);
    return {};
  }
  if (key == "m") {
    if (tokDomain) return OpenMe(tok->Domain);
    return {};
  }
  if (key == "c") {
    // Works only while there is no token, the stage at which the TXT record still has to be added.
    if (!tok && !domainSt.RecordValue.empty()) return CopyOrShow(domainSt.RecordValue);
    return {};
  }
  if (key == "d") {
    if (id) return OpenDomainModal();
    return {};
  }
  if (key == "i") {
    // Ignored once an identity exists, so the key can't ask for a second one.
    if (!id) app->Dispatch(core::CmdCreateIdentity{});
    return {};
  }
  int vh = ViewportRows();
  int mx = DashboardScrollMax();
  // Changes a local offset and limits it once at the end. A page down of 20 from 0 with a maximum
  // of 12 therefore stops at 12. Keys not listed return early and leave the offset alone.
  int s = dashboardScroll;
  if (key == "j" || key == "down") s++;
  else if (key == "k" || key == "up") s--;
  else if (key == "pgdown") s += vh;
  else if (key == "pgup") s -= vh;
  else if (key == "home") s = 0;
  else if (key == "end") s = mx;
  else return {};
  dashboardScroll = clampInt(s, 0, mx);
  return {};
}

std::vector<FooterItem> Model::DashboardFooter() const {
  std::vector<FooterItem> items = {{NavHint(), "nav", "nextTab"}, {"q", "restart", "restart"}};
  // Without an identity there is nothing to attach a domain to, so creating one is the only step
  // offered besides navigation and restart.
  if (!id) {
    items.push_back({"i", "create identity", "createIdentity"});
    return items;
  }
  items.push_back({"d", "set domain", "setDomain"});
  // The same conditions as in DashboardUpdate; change them together, or the footer will offer a
  // key that does nothing.
  if (!tok && !domainSt.RecordValue.empty()) {
    items.push_back({"c", "copy TXT value", ""});
  } else if (tok && !tok->Domain.empty()) {
    items.push_back({"$", "pay", ""});
    items.push_back({"m", "holds", ""});
  }
  return items;
}

}  // namespace tui
