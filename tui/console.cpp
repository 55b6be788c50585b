// The channel console: one channel's log lines, its member pane on wide
// terminals and the input line; a paused hosted channel shows a notice.
#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/encoding.h"
#include "channel/store.h"
#include "identity/identity.h"
#include "tui/model.h"

namespace tui {
namespace {

// The bounds check makes a frame whose index no longer fits the channel list count as not hosted,
// so callers can index right after a true result. With 3 channels, indexes 0 to 2 pass and -1 or 3
// fail.
bool hostedFrame(const NavFrame& f, size_t n) { return f.fromKind == fromHosted && f.idx >= 0 && f.idx < int(n); }
bool joinedFrame(const NavFrame& f, size_t n) { return f.fromKind == fromJoined && f.idx >= 0 && f.idx < int(n); }

std::string clockText(base::SysTime t) {
  std::time_t secs = std::time_t(base::UnixSeconds(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

// 0 stands for no channel: a frame that fits neither list gets it, and LogsForChannel answers it
// with empty lists.
uint16_t Model::FrameChID(const NavFrame& f) const {
  if (hostedFrame(f, channels.size())) return channels[size_t(f.idx)].ID;
  if (joinedFrame(f, joinedSessions.size())) return joinedSessions[size_t(f.idx)].ChannelID;
  return 0;
}

// Hosted channels have no domain here, so their log lines are looked up, and in ConsoleSlash
// written, with an empty one.
std::string Model::FrameDomain(const NavFrame& f) const {
  return joinedFrame(f, joinedSessions.size()) ? joinedSessions[size_t(f.idx)].Domain : "";
}

// Returns two parallel lists: the matching entries, oldest position first, and where each sits in
// logs. The cursor counts within the first list; the second turns it back into a position in logs
// for the detail screen. Both ID and domain must match, so equal IDs under different domains stay
// apart.
std::pair<std::vector<LogEntry>, std::vector<int>> Model::LogsForChannel(uint16_t chID,
                                                                        const std::string& domain) const {
  std::pair<std::vector<LogEntry>, std::vector<int>> out;
  if (chID == 0) return out;
  for (size_t i = 0; i < logs.size(); i++)
    if (logs[i].chID == chID && logs[i].domain == domain) {
      out.first.push_back(logs[i]);
      out.second.push_back(int(i));
    }
  return out;
}

// Builds the member rows afresh on each call. A hosted channel gives this user as host, then
// members by nickname, then pending joiners; a joined one gives the host, if known, then this
// user. The frame's sub is a position in this list, so the pane, the key handling and the footer
// must all use this same order.
std::vector<ConsoleMember> Model::ConsoleMembersFor(const NavFrame& f) const {
  ConsoleMember self;
  self.nick = id && !id->Nickname.empty() ? id->Nickname : "you";
  if (id) self.pubKeyB64 = base::Base64Encode(id->Ed25519Public);
  self.isSelf = true;
  if (hostedFrame(f, channels.size())) {
    const core::Channel& ch = channels[size_t(f.idx)];
    self.isHost = true;
    std::vector<ConsoleMember> members;
    for (const auto& key : ch.Members) {
      ConsoleMember m;
      auto it = ch.MemberNicknames.find(channel::MemberFingerprint(key));
      m.nick = it != ch.MemberNicknames.end() ? it->second : identity::NickName(key);
      m.pubKeyB64 = base::Base64Encode(key);
      members.push_back(std::move(m));
    }
    // Only the admitted members are sorted, which leaves this user on top and the joiners in order
    // of arrival in pendingJoiners. The stable sort keeps members with equal nicknames from
    // trading places between redraws.
    std::stable_sort(members.begin(), members.end(),
                     [](const ConsoleMember& a, const ConsoleMember& b) { return a.nick < b.nick; });
    std::vector<ConsoleMember> out = {self};
    out.insert(out.end(), members.begin(), members.end());
    for (const auto& r : pendingJoiners) {
      if (r.ChannelID != ch.ID) continue;
      ConsoleMember m;
      m.isPending = true;
      m.pubKeyB64 = r.PubKeyB64;
      m.remoteAddr = r.RemoteAddr;
      m.nick = r.Nickname;
      // A joiner without a nickname is shown under the name derived from the key, or under the raw
      // key text when that does not decode.
      if (m.nick.empty()) {
        auto key = base::Base64Decode(r.PubKeyB64);
        m.nick = key ? identity::NickName(*key) : r.PubKeyB64;
      }
      out.push_back(std::move(m));
    }
    return out;
  }
  if (joinedFrame(f, joinedSessions.size())) {
    const core::JoinedSession& s = joinedSessions[size_t(f.idx)];
    std::vector<ConsoleMember> out;
    // With neither key nor nickname there is nothing to name the host by, so the row is left out
    // and this user stands first.
    if (!s.HostPubKey.empty() || !s.HostNickname.empty()) {
      ConsoleMember h;
      h.nick = !s.HostNickname.empty() ? s.HostNickname : identity::NickName(s.HostPubKey);
      h.pubKeyB64 = base::Base64Encode(s.HostPubKey);
      h.isHost = true;
      out.push_back(std::move(h));
    }
    out.push_back(self);
    return out;
  }
  return {self};
}

// Walks from the newest entry back and stops when budget lines are made, so a short budget costs
// the oldest lines. The lines are gathered newest first and turned round at the end.
std::vector<std::string> Model::RenderConsoleLogPane(const std::vector<LogEntry>& entries, int cursor, int budget,
                                                     int w) const {
  std::vector<std::string> rev;  // newest first
  if (entries.empty()) return rev;
  budget = std::max(budget, 1);
  // The 12 columns taken off are the marker (2), the clock (8) and two spaces. A pane width of 58
  // leaves 46 for text; very narrow panes still get 10.
  size_t cw = size_t(std::max(w - 12, 10));
  for (int i = int(entries.size()) - 1; i >= 0 && budget > 0; i--) {
    const LogEntry& e = entries[size_t(i)];
    std::vector<std::string> chunks;
    for (size_t at = 0; at < e.text.size(); at += cw) chunks.push_back(e.text.substr(at, cw));
    // An entry with empty text still needs one chunk, or its time would not be shown.
    if (chunks.empty()) chunks.push_back("");
    // Chunks are also taken last to first, to match the reversed list. Only chunk 0 carries marker
    // and time; the others are indented by 12 to line up under it.
    for (int c = int(chunks.size()) - 1; c >= 0 && budget > 0; c--, budget--) {
      std::string chunk = th.Value.Render(term::Safe(chunks[size_t(c)]));
      if (c > 0) {
        rev.push_back(std::string(12, ' ') + chunk);
      } else {
        std::string lead = i == cursor ? th.Selected.Render("▸") + " " : "  ";
        rev.push_back(lead + th.Timestamp.Render(clockText(e.at)) + "  " + chunk);
      }
    }
  }
  return {rev.rbegin(), rev.rend()};
}

std::string Model::RenderInactiveChannelView(const NavFrame& f) const {
  if (!hostedFrame(f, channels.size())) return "";
  const core::Channel& ch = channels[size_t(f.idx)];
  std::string b = "\n  " + th.StatusOff.Render("○") + "  " + th.Value.Render("#" + term::Safe(ch.Name)) + "\n\n";
  b += "  " + th.Dim.Render("channel is inactive") + "\n";
  size_t n = ch.Members.size();
  if (n > 0) b += "  " + th.Dim.Render(std::to_string(n) + (n == 1 ? " member" : " members")) + "\n";
  return b;
}

std::string Model::ViewConsole() const {
  const NavFrame& top = NavTop();
  return top.kind == screenConsole ? RenderConsoleFrame(top) : "";
}

// Draws the log pane, the member pane beside it and the input line. A frame that no longer points
// at a channel or session draws nothing, and a paused hosted channel gets its notice instead.
std::string Model::RenderConsoleFrame(const NavFrame& f) const {
  if (f.fromKind == fromHosted) {
    if (!hostedFrame(f, channels.size())) return "";
    if (channels[size_t(f.idx)].Inactive) return RenderInactiveChannelView(f);
  } else if (!joinedFrame(f, joinedSessions.size())) {
    return "";
  }
  int W = width, H = height;
  int vh = std::max(H - 4, 2);
  // Below 52 columns there is no member pane (d is 0). Otherwise it takes a quarter, held between
  // 16 and 22: width 80 gives d 19 and w 58. A row then uses w + 1 for the log and its bar, 1
  // space, d, and 1 for the pane's bar, which is 80 again.
  int d = W - 2 < 50 ? 0 : std::clamp((W - 2) / 4, 16, 22);
  int w = d > 0 ? W - d - 3 : W - 2;

  // Member pane rows and its own scrollbar.
  std::vector<std::string> pane;
  bool overflow = false;
  int C = 0, e = 0;
  if (d > 0) {
    std::string head = f.focus == 1 ? th.Value.Render("members") : th.Dim.Render("members");
    if (joinedFrame(f, joinedSessions.size()) && joinedSessions[size_t(f.idx)].LocalPort != 0)
      head += " " + th.Hint.Render(fmt::format(":{}", joinedSessions[size_t(f.idx)].LocalPort));
    pane.push_back(head);
    std::string rule;
    for (int i = 0; i < d; i++) rule += "─";
    pane.push_back(rule);
    auto members = ConsoleMembersFor(f);
    std::vector<std::string> rows;
    for (size_t i = 0; i < members.size(); i++) {
      const ConsoleMember& m = members[i];
      std::string dot, name;
      if (m.isPending) {
        dot = th.StatusPending.Render("◌");
        name = th.Dim.Render(term::Safe(m.nick)) + " " + th.StatusPending.Render("?");
      } else {
        dot = th.StatusUp.Render("●");
        std::string label = (m.isHost ? "@" : "") + term::Safe(m.nick);
        if (m.isSelf) {
          name = th.Value.Render(label) + " " + th.Dim.Render("(you)");
        } else {
          name = th.Dim.Render(label);
          auto t = peerTransport.find(m.pubKeyB64);
          if (t != peerTransport.end() && !t->second.empty()) name += " " + th.Dim.Render(term::Safe(t->second));
        }
      }
      std::string prefix = f.focus == 1 && int(i) == f.sub ? th.Hint.Render("▸") + " " : "  ";
      rows.push_back(term::PadVisual(prefix + dot + " " + name, d));
    }
    // The heading and the rule take two rows of the pane. vh can be as low as 2, so at least one
    // member row is kept.
    int fr = vh - 2 == 0 ? 1 : vh - 2;
    int l = int(rows.size());
    overflow = l > fr;
    int D = 0;
    if (overflow) {
      // Centres the selected row where possible. With 20 visible rows, 40 members and sub 30, D is
      // 20, the thumb length e is 400 / 40 = 10 and its start C is 20 * 10 / 20 = 10, which puts
      // the thumb at the very bottom. Overflow guarantees l > fr, so the last division is never by
      // zero.
      D = f.sub >= 0 ? std::clamp(f.sub - fr / 2, 0, l - fr) : 0;
      e = std::max(fr * fr / l, 1);
      C = D * (fr - e) / (l - fr);
    }
    for (int i = D; i < l && (!overflow || i < D + fr); i++) pane.push_back(rows[size_t(i)]);
    // Pads a short pane with empty rows, because the drawing loop below reads pane[r] for every r
    // below vh.
    pane.resize(size_t(std::max(vh, int(pane.size()))));
  }

  // Log pane.
  auto [entries, idx] = LogsForChannel(FrameChID(f), FrameDomain(f));
  auto lines = RenderConsoleLogPane(entries, f.cursor, vh + 8 * int(entries.size()), w);
  int n = int(lines.size());
  // The clamp is reached only when n > vh, so its upper bound is positive and a full window of vh
  // lines always remains: 100 lines in 20 rows start at 80 at the latest.
  int top = f.cursor < 0 || n <= vh ? -1 : std::clamp(std::min(f.cursor, n - 1) - vh / 2, 0, n - vh);
  auto logRows = ClipWithScrollbarLines(lines, top, vh, w + 1, true, true, th.Hint, th.Separator);

  std::string b;
  for (int r = 0; r < vh; r++) {
    std::string row = term::PadVisual(logRows[size_t(r)], w + 1);
    if (d > 0) {
      row += " " + term::PadVisual(pane[size_t(r)], d);
      // The bar begins under the heading and the rule, hence the shift by 2 before comparing with
      // the thumb.
      if (overflow && r >= 2) row += r - 2 >= C && r - 2 < C + e ? th.Hint.Render("█") : th.Dim.Render("│");
    }
    b += row + "\n";
  }
  // While the member pane has the focus an empty line takes the place of the input, so the view
  // keeps its height.
  if (f.focus == 1) return b + "\n";
  b += (consoleInput.Focused() ? th.Selected.Render("▸ ") : th.Dim.Render("> ")) + consoleInput.View() + "\n";
  return b;
}

}  // namespace tui
