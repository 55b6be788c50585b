// The Join tab (joins waiting for admission, the channels joined now with
// their local port and transport, the channels joined before) and the
// channel-status screen that stands for a join without a console: waiting,
// refused, removed, deactivated, or cut off while the rejoins run.
#include <algorithm>

#include <fmt/format.h>

#include "tui/model.h"

namespace tui {
namespace {

// A text shorter than the prefix compares unequal instead of throwing, and an empty prefix matches
// whatever the text is.
bool startsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// "8 s" or "1 min 5 s": what is left before a rejoin, rounded up.
std::string secondsLeft(term::Clock::duration d) {
  // Rounding up keeps "1 s" on screen until the time has really passed: 4.2 s left reads "5 s",
  // and 0 appears once nothing is left.
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  // A rejoin that is already due gives a negative rest, which is shown as 0.
  if (s < 0) s = 0;
  if (s < 60) return fmt::format("{} s", s);
  // Whole minutes drop the seconds: 60 gives "1 min", 65 gives "1 min 5 s".
  return s % 60 == 0 ? fmt::format("{} min", s / 60) : fmt::format("{} min {} s", s / 60, s % 60);
}

}  // namespace

// Domain and channel ID must both match, since channel IDs are numbered per host. The result
// points into rejoinWaits and is null when no rejoin waits, so do not keep it across a change to
// that list.
const RejoinWait* Model::FindRejoinWait(const std::string& domain, uint16_t chID) const {
  for (const auto& w : rejoinWaits)
    if (w.domain == domain && w.chID == chID) return &w;
  return nullptr;
}

// The rest is measured against monoNow, so w.at has to be a time on that same clock. The Join tab
// and the status screen both take their text from here and so agree.
std::string Model::RejoinNote(const RejoinWait& w) const {
  return fmt::format("rejoining in {} · attempt {} of {}", secondsLeft(w.at - monoNow()), w.attempt, kRejoinAttempts);
}

// The map is keyed by the host's public key in base64. A host without an entry, or with a value
// other than "p2p", counts as relayed.
std::string Model::SessionTransport(const core::JoinedSession& s) const {
  auto it = peerTransport.find(base::Base64Encode(s.HostPubKey));
  return it != peerTransport.end() && it->second == "p2p" ? "peer to peer" : "relay";
}

// Appends one line ending in a newline. The name falls back to the domain, and to a bare "#" when
// both are empty. It comes from outside, so it goes through term::Safe before it is styled.
void Model::WritePendingRow(std::string& b, bool selected, const InFlightJoin& f) const {
  std::string name = "#" + term::Safe(f.channelName.empty() ? f.domain : f.channelName);
  b += selected ? th.Selected.Render("▸ ") : "  ";
  b += th.Dim.Render("◌") + " ";
  b += (selected ? th.Value : th.Dim).Render(name);
  b += th.Dim.Render(" waiting…");
  if (f.isRetry) b += " " + th.Dim.Render(fmt::format("rejoin {} of {}", f.retryAttempt, kRejoinAttempts));
  b += '\n';
}

// joinedCursor is one index over three parts in a fixed order: pending joins, sessions, history.
// With p = 2 and s = 1, cursor 3 is the first history row. OpenJoinedOrRejoin, OpenForgetHistory
// and JoinFooter split the cursor the same way, so a change of order here must be made there too.
std::string Model::ViewJoin() const {
  int p = int(inFlightJoin.size()), s = int(joinedSessions.size());
  auto hist = FilteredHistory();
  int h = int(hist.size());
  std::string status;
  if (!joinStatus.empty())
    status = "  " + (startsWith(joinStatus, "join denied") ? th.Error : th.Dim).Render(term::Safe(joinStatus)) + "\n";
  if (p + s + h == 0) {
    return status + "\n" + "  " + th.Dim.Render("no joined sessions") + "\n" + "  " + th.Hint.Render("[j]") +
           th.Dim.Render(" join a channel with an invite token");
  }
  std::string b = status;
  for (int i = 0; i < p; i++) WritePendingRow(b, i == joinedCursor, inFlightJoin[size_t(i)]);
  for (int i = 0; i < s; i++) {
    const auto& js = joinedSessions[size_t(i)];
    std::string row;
    WriteSessionRow(row, p + i == joinedCursor, js);
    // The row arrives with its line end; it is taken off so that the transport lands on the same
    // line, and put back after it.
    row.pop_back();
    b += row + "  " + th.Dim.Render(SessionTransport(js)) + "\n";
  }
  if (h > 0) {
    if (p + s > 0) b += "\n";
    b += "  " + th.Dim.Render("recently joined") + "\n\n";
    for (int i = 0; i < h; i++) {
      std::string row;
      WriteHistoryRow(row, p + s + i == joinedCursor, hist[size_t(i)]);
      // A channel whose host was lost is back in the history part, so its countdown is attached to
      // that row.
      if (const RejoinWait* w = FindRejoinWait(hist[size_t(i)].Domain, hist[size_t(i)].ChannelID)) {
        row.pop_back();
        row += "  " + th.StatusPending.Render(RejoinNote(*w)) + "\n";
      }
      b += row;
    }
  }
  while (!b.empty() && b.back() == '\n') b.pop_back();
  std::vector<std::string> lines;
  for (size_t at = 0;;) {
    size_t nl = b.find('\n', at);
    lines.push_back(b.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return ClipWithScrollbar(lines, JoinScrollY(), ViewportRows(), width, false, false, th.Hint, th.Dim);
}

// A cursor of -1 means no selection and is a stop of its own in the up and down cycle: down from
// the last row goes to -1, and down again to row 0. On an empty list both directions stay at -1.
term::Cmd Model::JoinKey(const term::KeyMsg& k) {
  std::string key = k.String();
  int n = JoinListLen();
  int last = n - 1;
  int vh = ViewportRows();
  if (key == "j") return OpenJoinChannel();
  if (key == "k" || key == "up") {
    if (joinedCursor == -1 && n > 0)
      joinedCursor = last;
    else
      joinedCursor = joinedCursor <= 0 ? -1 : joinedCursor - 1;
  } else if (key == "down") {
    if (joinedCursor == -1 && n > 0)
      joinedCursor = 0;
    else
      joinedCursor = joinedCursor < last ? joinedCursor + 1 : -1;
  } else if (key == "home" || key == "end" || key == "pgup" || key == "pgdown") {
    // Without this return last would be -1, and std::clamp must not be called with an upper bound
    // below the lower one.
    if (n == 0) return {};
    // With nothing selected, paging starts from the last row: 30 entries and 20 visible rows take
    // pgup to 29 - 20 = 9.
    int m = joinedCursor < 0 ? last : joinedCursor;
    if (key == "home") m = 0;
    if (key == "end") m = last;
    if (key == "pgup") m -= vh;
    if (key == "pgdown") m += vh;
    joinedCursor = std::clamp(m, 0, last);
  } else if (key == "esc") {
    joinedCursor = -1;
  } else if (key == "enter") {
    if (joinedCursor >= 0) return OpenJoinedOrRejoin();
  } else if (key == "d") {
    OpenForgetHistory();
  }
  return {};
}

// Acts on what the cursor's row is: a pending join shows its status, a session opens its console,
// and a history entry is joined again with its stored token and port.
term::Cmd Model::OpenJoinedOrRejoin() {
  int c = joinedCursor;
  int p = int(inFlightJoin.size()), s = int(joinedSessions.size());
  auto pushStatus = [&](int k) {
    const InFlightJoin& f = inFlightJoin[size_t(k)];
    // For a joining frame the index is the position in inFlightJoin. ViewChannelStatus reads the
    // index of a host-lost frame as a channel ID instead.
    NavFrame st = Frame(screenChannelStatus, fromJoined, k);
    st.channelName = f.channelName;
    st.domain = f.domain;
    st.statusReason = statusJoining;
    PushFrame(std::move(st));
  };
  if (c < 0) return {};
  if (c < p) {
    pushStatus(c);
    return {};
  }
  if (c < p + s) return DoOpenConsole(fromJoined, c - p);
  auto hist = FilteredHistory();
  // A cursor beyond the end of the list opens nothing.
  if (c - p - s >= int(hist.size())) return {};
  const core::JoinHistoryEntry& e = hist[size_t(c - p - s)];
  app->Dispatch(core::CmdJoinChannel{e.InviteToken, e.LocalPort});
  // hist is a local copy, so e stays valid although this call changes what FilteredHistory would
  // return now.
  AddInFlightJoin(e.InviteToken, e.LocalPort);
  // The entry leaves the history part (the view hides what is in flight) and
  // shows as the last pending row.
  joinedCursor = int(inFlightJoin.size()) - 1;
  pushStatus(joinedCursor);
  return {};
}

// On a pending or session row i is negative, so the key does nothing there. The confirm dialog
// carries domain and channel ID joined by a tab, such as "h.example" and 9, to name the entry once
// the user agrees.
void Model::OpenForgetHistory() {
  int i = joinedCursor - int(inFlightJoin.size()) - int(joinedSessions.size());
  auto hist = FilteredHistory();
  if (joinedCursor < 0 || i < 0 || i >= int(hist.size())) return;
  const auto& e = hist[size_t(i)];
  OpenConfirm("forget #" + (e.ChannelName.empty() ? e.Domain : e.ChannelName) + "?", "forgetHistory",
              e.Domain + "\t" + std::to_string(e.ChannelID), false);
}

std::vector<FooterItem> Model::JoinFooter() const {
  std::vector<FooterItem> v = {
      {NavHint(), "nav", "nextTab"}, {"q", "restart", "restart"}, {"j", "join by invite", "joinChannel"}};
  int p = int(inFlightJoin.size()), s = int(joinedSessions.size());
  int n = JoinListLen();
  if (n > 0) v.push_back({"↑↓", "navigate", ""});
  if (joinedCursor >= 0) {
    if (joinedCursor < p) {
      // The three labels for enter share the action "openConsole"; OpenJoinedOrRejoin decides by
      // row what it does.
      v.push_back({"enter", "status", "openConsole"});
    } else if (joinedCursor < p + s) {
      v.push_back({"enter", "open", "openConsole"});
    } else {
      v.push_back({"enter", "rejoin", "openConsole"});
      v.push_back({"d", "forget", "forgetHistory"});
    }
  }
  return v;
}

std::string Model::ViewChannelStatus() const {
  const NavFrame& f = NavTop();
  std::string name = f.channelName.empty() ? f.domain : f.channelName;
  std::string icon, text;
  term::Style style = th.Dim;
  switch (f.statusReason) {
    case statusJoining:
      icon = th.StatusPending.Render("◌");
      text = "waiting for " + (f.domain.empty() ? std::string("the host") : f.domain) + " to admit you…";
      break;
    case statusInactive:
      icon = th.StatusOff.Render("○");
      text = "channel is inactive";
      break;
    case statusRemoved:
      icon = th.StatusOff.Render("○");
      text = "you were removed from this channel";
      break;
    case statusDenied:
      icon = th.StatusOff.Render("○");
      text = f.detail.empty() ? "join request was denied" : f.detail;
      // A reason that came with the refusal is drawn as an error, the built-in sentence stays dim.
      if (!f.detail.empty()) style = th.Error;
      break;
    case statusHostLost:
      icon = th.StatusOff.Render("○");
      text = "lost connection to host";
      break;
    default: break;
  }
  std::string b = "  " + icon + "  " + th.Value.Render("#" + term::Safe(name)) + "\n\n";
  // The text is made safe before it is wrapped, so the visible marks count towards the width. Four
  // columns are kept free, two of them for the indent.
  for (const auto& line : Wrap(term::Safe(text), width - 4)) b += "  " + style.Render(line) + "\n";
  // While a lost host is being rejoined, the wait before the next attempt.
  if (f.statusReason == statusHostLost) {
    // Here the frame's index holds the channel ID. Once no rejoin waits for this channel the line
    // is left out.
    if (const RejoinWait* w = FindRejoinWait(f.domain, uint16_t(f.idx)))
      b += "  " + th.StatusPending.Render(RejoinNote(*w)) + "\n";
  }
  return b;
}

}  // namespace tui
