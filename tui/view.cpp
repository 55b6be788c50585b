// The screen frame: header (tabs or breadcrumb, tunnel state, domain,
// version) on row 0, a blank row, the top screen's content from row 2 and the
// action bar on the last row; and the drawing helpers the screens share.
//
// Units: wrapping and chunking count bytes, name fields count characters,
// alignment of styled text counts display columns (term::Width).
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/url.h"
#include "channel/invite.h"
#include "tui/model.h"
#include "wg/register.h"

namespace tui {

std::string PadVisual(std::string_view s, int w) { return term::PadVisual(s, w); }

// Greedy wrapping by paragraph. Blanks between words collapse to one and leading blanks are lost.
// A word longer than w is never split, so a line can be wider than asked. The result holds at
// least one line, even for empty text.
std::vector<std::string> Wrap(std::string_view text, int w) {
  if (w < 1) w = 1;
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    // These are views into text, valid during the call; the words are copied into strings before
    // they are returned.
    std::string_view para = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::vector<std::string_view> words;
    size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < para.size()) {
      while (i < para.size() && blank(para[i])) i++;
      size_t j = i;
      while (j < para.size() && !blank(para[j])) j++;
      // Blanks at the end of a paragraph leave i equal to j, which must not count as a word.
      if (j > i) words.push_back(para.substr(i, j - i));
      i = j;
    }
    // Keeps blank lines as they are: "a\n\nb" gives three lines, and a newline at the end adds an
    // empty one.
    if (words.empty()) {
      out.emplace_back();
    } else {
      std::string cur(words[0]);
      for (size_t k = 1; k < words.size(); k++) {
        // The 1 is the joining blank. "hello" and "world" need 5 + 1 + 5 = 11, so they share a
        // line at w = 11 and split at w = 10.
        if (cur.size() + 1 + words[k].size() > size_t(w)) {
          out.push_back(std::move(cur));
          cur = std::string(words[k]);
        } else {
          cur += ' ';
          cur += words[k];
        }
      }
      out.push_back(std::move(cur));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Units are powers of 1024, tested from the largest down and before rounding: 1023 gives "1023 B",
// 1536 gives "1.5 KB". Negative counts fall through to the plain byte form.
std::string HumanBytes(int64_t n) {
  if (n >= (int64_t(1) << 30)) return fmt::format("{:.1f} GB", double(n) / double(int64_t(1) << 30));
  if (n >= (int64_t(1) << 20)) return fmt::format("{:.1f} MB", double(n) / double(int64_t(1) << 20));
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", double(n) / 1024.0);
}

std::string PublicDisplay(std::string_view target) {
  // host:port with the port required; a bare port or text has no host part.
  size_t colon = target.rfind(':');
  // No colon, or nothing after the last one, means there is no port to shorten to, so the text is
  // shown unchanged.
  if (colon == std::string_view::npos || colon + 1 >= target.size()) return std::string(target);
  auto hp = base::SplitAuthority(target, "");
  if (!hp || hp->second.empty()) return std::string(target);
  const std::string& host = hp->first;
  if (host == "127.0.0.1" || host == "localhost" || host == "::1") return ":" + hp->second;
  return std::string(target);
}

// Returns exactly h rows (at least one) starting at line f, filling up with empty ones. track asks
// for the bar's column even when everything fits; noGap drops the blank before it.
std::vector<std::string> ClipWithScrollbarLines(const std::vector<std::string>& lines, int f, int h, int w, bool track,
                                                bool noGap, const term::Style& thumb, const term::Style& trackStyle) {
  if (h < 1) h = 1;
  int n = int(lines.size());
  bool fits = n <= h;
  // A negative f means the end of the list, and one too large is pulled back so that the last page
  // is full. With 50 lines and h = 20 the highest offset is 30.
  if (f < 0 || (!fits && f > n - h)) f = std::max(n - h, 0);
  bool bar = !fits || track;
  int size = 0, start = 0;
  if (!fits) {
    // The thumb takes the visible share of the bar, but at least one row so it can't vanish. For
    // 50 lines and h = 20 it is 400 / 50 = 8 rows; offset 30 then starts it at 30 * 12 / 30 = 12,
    // so it ends exactly on the last row.
    size = std::max(h * h / n, 1);
    start = n - h < 1 ? 0 : f * (h - size) / (n - h);
  }
  std::vector<std::string> out;
  out.reserve(size_t(h));
  for (int row = 0; row < h; row++) {
    int li = fits ? row : f + row;
    std::string line = li < n ? lines[size_t(li)] : std::string();
    if (bar) {
      // Text, gap and bar together take w columns, so the text gets w - 2, or w - 1 without the
      // gap. Rows without a bar aren't padded.
      line = term::PadVisual(line, noGap ? w - 1 : w - 2);
      if (!noGap) line += ' ';
      if (!fits && row >= start && row < start + size)
        line += thumb.Render("█");
      else
        line += trackStyle.Render("│");
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::string ClipWithScrollbar(const std::vector<std::string>& lines, int f, int h, int w, bool track, bool noGap,
                              const term::Style& thumb, const term::Style& trackStyle) {
  // Joined with newlines between rows and none after the last, so h rows carry h - 1 breaks.
  auto rows = ClipWithScrollbarLines(lines, f, h, w, track, noGap, thumb, trackStyle);
  std::string out;
  for (size_t i = 0; i < rows.size(); i++) {
    if (i) out += '\n';
    out += rows[i];
  }
  return out;
}

std::string Model::View() const {
  // A width of 0 leaves nothing to lay out.
  if (width == 0) return "";
  std::string b = RenderHeader();
  b += "\n\n";
  b += RenderContent();
  // Counts the content's breaks only, leaving out the two after the header. At height 10, six
  // content rows have 5 breaks; the loop adds two, which puts a blank row on row 8 and the bar on
  // row 9. Content of more than height - 3 rows would run into the bar.
  int breaks = int(std::count(b.begin(), b.end(), '\n')) - 2;
  for (; breaks < height - 3; breaks++) b += '\n';
  b += RenderActionBar();
  return b;
}

std::string Model::RenderHeader() const {
  std::string left = nav.size() > 1 ? RenderBreadcrumb() : RenderTabBar();
  std::string right;
  if (id) {
    right += WgDot();
    // The token's domain comes first; the one in domainSt is drawn dim and only when the token
    // gives none. Neither appears without an identity.
    if (tok && !tok->Domain.empty())
      right += " " + th.Value.Render(term::Safe(tok->Domain));
    else if (!domainSt.Domain.empty())
      right += " " + th.Dim.Render(term::Safe(domainSt.Domain));
    right += "  ";
  }
  std::string v = Version();
  if (!v.empty() && v[0] >= '0' && v[0] <= '9') v = "v" + v;
  if (!ReleaseChannel().empty() && ReleaseChannel() != "stable") v += " · " + ReleaseChannel();
  right += th.Dim.Render(term::Safe(v));
  // The gap never drops below one column, so on a narrow terminal the row grows past the width and
  // the two halves still don't touch.
  int gap = std::max(width - term::Width(left) - term::Width(right), 1);
  return left + std::string(size_t(gap), ' ') + right;
}

std::string Model::RenderTabBar() const {
  std::string b;
  // Reads nav.front(), so the stack must hold at least its root frame.
  for (const auto& [label, kind] : RoleTabs())
    b += (kind == nav.front().kind ? th.TabActive : th.TabInactive).Render(label);
  return b;
}

namespace {
// For these roots the badge itself stands for frame 0. With another root, frame 0 gets a crumb of
// its own behind the badge.
bool homeRoot(int kind) { return kind == screenDashboard || kind == screenSignUp; }
// BreadcrumbHitTest takes the byte length as the width in columns, so this has to stay ASCII.
constexpr std::string_view kBadge = " LANTERNWEIR ";
}  // namespace

// Cursor positions count from 1, and nav[i] is position i + 1. Position 1 is the badge for a home
// root and otherwise the crumb of nav[0], which is why the mark before the badge needs both
// conditions.
std::string Model::RenderBreadcrumb() const {
  int c = breadcrumbCursor;
  std::string b;
  bool home = homeRoot(nav.front().kind);
  if (c == 1 && home) b += th.Hint.Render("▸");
  b += th.TabActive.Render(kBadge);
  for (size_t i = home ? 1 : 0; i < nav.size(); i++) {
    int crumb = int(i) + 1;
    // Both separators are three columns wide, so moving the cursor doesn't shift the titles.
    // BreadcrumbHitTest relies on that width.
    b += c == crumb ? th.Hint.Render(" ▸ ") : th.Dim.Render(" > ");
    b += (i + 1 == nav.size() ? th.Value : th.TabInactive).Render(ScreenTitle(nav[i]));
  }
  return b;
}

// Walks the same layout as RenderBreadcrumb and has to change along with it. The result is the
// crumb's position, or -1 on a separator, past the end or on the last crumb, which is the screen
// already open. With a home root and no mark, the badge fills columns 0 to 12, the separator 13 to
// 15, and a following title "games" 16 to 20; a hit there gives 2 if more crumbs follow.
int Model::BreadcrumbHitTest(int x) const {
  int badge = int(kBadge.size());
  // The cursor mark drawn before the badge moves everything one column.
  bool home = homeRoot(nav.front().kind);
  int shift = (breadcrumbCursor == 1 && home) ? 1 : 0;
  if (x < badge + shift) return 1;
  int col = badge + shift;
  for (size_t i = home ? 1 : 0; i < nav.size(); i++) {
    col += 3;
    int w = term::Width(ScreenTitle(nav[i]));
    if (x >= col && x < col + w) return i + 1 == nav.size() ? -1 : int(i) + 1;
    col += w;
  }
  return -1;
}

std::string Model::WgDot() const {
  // A registration error outranks the tunnel state, so the cross shows even if wgSt says the
  // tunnel is up.
  if (regErr) return th.Error.Render("✕");
  switch (wgSt) {
    case core::WGStatus::Connecting: return th.StatusPending.Render("◌");
    case core::WGStatus::Up: return th.StatusUp.Render("●");
    case core::WGStatus::Failed: return th.Error.Render("✕");
    default: return th.StatusOff.Render("○");
  }
}

std::vector<base::Error> Model::RegErrs() const {
  std::vector<base::Error> out;
  if (regErr) out.push_back(*regErr);
  // The two errors are compared by text, so one cause reported in both places is shown once.
  if (domainSt.Err && (!regErr || regErr->Text() != domainSt.Err->Text())) out.push_back(*domainSt.Err);
  return out;
}

std::vector<std::string> Model::ErrRows(int k, const base::Error& e) const {
  std::string prefix = th.Label.Render(std::string(size_t(2 + k), ' '));
  // A refused old client gets a single row with the version it needs, in place of the error's
  // text. Without a version to name, the ordinary text is shown.
  if (auto* re = e.As<wg::RegisterError>(); re && re->Reason == "client_too_old" && !re->MinVersion.empty())
    return {prefix + th.Error.Render("update required") + "   " + th.Value.Render("v" + term::Safe(re->MinVersion))};
  std::vector<std::string> rows;
  // The rows are indented by 2 + k and wrapped at width - k - 4, leaving two columns free on the
  // right. With width 80 and k = 2 that is 4 and 74.
  for (auto& l : Wrap(term::Safe(e.Text()), width - k - 4)) rows.push_back(prefix + th.Error.Render(l));
  return rows;
}

namespace {

// Both forms are two columns wide, so selecting a row doesn't move its text.
std::string marker(const theme::Theme& th, bool selected) { return selected ? th.Hint.Render("▸") + " " : "  "; }

// Expired: the token does not read, or its expiry has passed.
bool expired(const core::JoinHistoryEntry& e, base::SysTime now) {
  auto p = channel::ParseInvite(e.InviteToken);
  if (!p) return true;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Exp is in Unix seconds. Zero or less means no expiry, and a token is still good during the
  // very second it names.
  return p->Exp > 0 && p->Exp < secs;
}

std::string age(base::SysTime at, base::SysTime now) {
  // An unset time gives no text. A time in the future gives a negative difference and reads "just
  // now".
  if (at == base::SysTime{}) return "";
  auto d = std::chrono::duration_cast<std::chrono::seconds>(now - at).count();
  if (d < 60) return "just now";
  if (d < 3600) return fmt::format("{}m ago", d / 60);
  // Days are tested before the final return, which takes what is left, one hour up to a day: 86399
  // seconds give "23h ago" and 86400 give "1d ago".
  if (d >= 86400) return fmt::format("{}d ago", d / 86400);
  return fmt::format("{}h ago", d / 3600);
}

}  // namespace

void Model::WriteHostedRow(std::string& b, bool selected, const core::Channel& ch) const {
  b += marker(th, selected);
  b += ch.Inactive ? th.StatusOff.Render("○") : th.StatusUp.Render("●");
  b += "  " + th.Value.Render(term::PadChars(term::Safe(ch.Name), 20));
  std::string target = term::Safe(PublicDisplay(ch.LocalAddr));
  // Padded while still unstyled, since escapes would count in size(). ":8000" gets five blanks to
  // reach 10 bytes; a target of 10 or more gets two, so the member count never touches it.
  target = target.size() < 10 ? target + std::string(10 - target.size(), ' ') : target + "  ";
  b += th.Dim.Render(target);
  b += th.Dim.Render(std::to_string(ch.Members.size()) + " mbr");
  // Counts the waiting requests for this channel alone; with none the "+n" is left out.
  int pending = int(std::count_if(pendingJoiners.begin(), pendingJoiners.end(),
                                  [&](const core::EvJoinRequest& r) { return r.ChannelID == ch.ID; }));
  if (pending > 0) b += "  " + th.StatusPending.Render("+" + std::to_string(pending));
  b += '\n';
}

void Model::WriteSessionRow(std::string& b, bool selected, const core::JoinedSession& s) const {
  b += marker(th, selected) + th.StatusUp.Render("●");
  b += "  " + th.Value.Render(term::PadChars(term::Safe(s.ChannelName), 20));
  b += th.Dim.Render(term::Safe(s.Domain));
  // Port 0 means there is no local port to show.
  if (s.LocalPort != 0) b += "  " + th.Hint.Render(":" + std::to_string(s.LocalPort));
  b += '\n';
}

void Model::WriteHistoryRow(std::string& b, bool selected, const core::JoinHistoryEntry& e) const {
  // The clock is read once, so the expiry test and the age are judged at the same moment.
  base::SysTime now = wallNow();
  bool exp = expired(e, now);
  b += marker(th, selected) + th.StatusOff.Render("○");
  b += "  " + (exp ? th.Error : th.Dim).Render(term::PadChars(term::Safe(e.ChannelName), 20));
  b += th.Dim.Render(term::PadChars(term::Safe(e.Domain), 26));
  // An expired entry shows that word in place of its age, and its name is drawn in the error
  // style.
  b += th.Dim.Render(exp ? "expired" : age(e.LastJoinedAt, now));
  b += '\n';
}

}  // namespace tui
