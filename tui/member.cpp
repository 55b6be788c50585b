// The member page: one row of a console's member list on its own screen,
// where the host admits, denies or kicks and anyone copies the key.
#include <algorithm>

#include "base/encoding.h"
#include "identity/identity.h"
#include "tui/model.h"

namespace tui {

// Finds the row anew on each call: ConsoleFrame() locates the console in nav, its member list is
// built, and the idx of the top frame picks a position in it. A position past the end gives
// nullopt. The result is a copy, independent of the list.
std::optional<ConsoleMember> Model::PageMember() const {
  int cf = ConsoleFrame();
  if (cf < 0) return std::nullopt;
  auto members = ConsoleMembersFor(nav[size_t(cf)]);
  int i = NavTop().idx;
  if (i < 0 || i >= int(members.size())) return std::nullopt;
  return members[size_t(i)];
}

std::string Model::ViewMember() const {
  if (ConsoleFrame() < 0) return "  " + th.Dim.Render("no member context") + "\n";
  auto m = PageMember();
  if (!m) return "  " + th.Dim.Render("member not found") + "\n";
  std::string rule;
  for (int i = std::clamp(width - 4, 20, 52); i > 0; i--) rule += "─";
  rule = th.Separator.Render(rule);
  std::string b = "  " + th.StatusUp.Render("●") + "  " + th.Value.Render(term::Safe(m->nick));
  if (m->isSelf) b += "  " + th.Dim.Render("(you)");
  if (m->isHost) b += "  " + th.Dim.Render("host");
  b += "\n\n  " + rule + "\n\n";
  std::string fp;
  // A key that does not decode is shown by its first 16 characters instead; without a key the
  // fingerprint stays blank.
  if (!m->pubKeyB64.empty()) {
    auto key = base::Base64Decode(m->pubKeyB64);
    fp = key ? identity::ShortKey(*key) : m->pubKeyB64.substr(0, 16);
  }
  b += "  " + th.Label.Render("fingerprint  ") + th.Value.Render(term::Safe(fp)) + "\n\n";
  if (!m->pubKeyB64.empty()) {
    // A 32-byte key is 44 characters in base64 and is shown whole; the cut applies to longer
    // strings.
    std::string k = m->pubKeyB64.size() > 48 ? m->pubKeyB64.substr(0, 48) + "…" : m->pubKeyB64;
    b += "  " + th.Label.Render("public key   ") + th.Dim.Render(term::Safe(k)) + "\n\n";
  }
  return b + "  " + rule + "\n";
}

term::Cmd Model::MemberUpdate(const term::KeyMsg& k) {
  // Pasted text becomes an empty key, so a pasted "a" or "k" cannot admit or kick.
  std::string key = k.Paste ? "" : k.String();
  // Tested before the member lookup, so the page can be left even when its row is gone.
  if (key == "q" || key == "esc") {
    PopFrame();
    return {};
  }
  auto m = PageMember();
  if (!m) return {};
  // PageMember() has succeeded, so ConsoleFrame() is not negative here.
  const NavFrame& con = nav[size_t(ConsoleFrame())];
  const core::Channel* ch =
      con.fromKind == fromHosted && con.idx >= 0 && con.idx < int(channels.size()) ? &channels[size_t(con.idx)] : nullptr;
  if ((key == "a" || key == "x") && ch && m->isPending) {
    if (key == "a")
      app->Dispatch(core::CmdAdmitJoiner{ch->ID, m->pubKeyB64, m->remoteAddr, m->nick});
    else
      app->Dispatch(core::CmdDenyJoiner{ch->ID, m->remoteAddr});
    // m is a copy and outlives this removal. The page closes next because its idx is a position:
    // once the row is gone, it would point at another member or past the end.
    RemovePending(m->remoteAddr);
    PopFrame();
  } else if (key == "k" && ch && !m->isPending && !m->isSelf) {
    OpenConfirm("kick " + m->nick + " from #" + ch->Name + "?", "kick", m->pubKeyB64, true);
  } else if (key == "y" && !m->isPending) {
    return EnterCopyView(m->pubKeyB64);
  }
  return {};
}

std::vector<FooterItem> Model::MemberFooter() const {
  std::vector<FooterItem> v = {{"esc", "back", "back"}};
  int cf = ConsoleFrame();
  const NavFrame* con = cf >= 0 ? &nav[size_t(cf)] : nullptr;
  if (con && con->fromKind == fromHosted && con->idx >= 0 && con->idx < int(channels.size())) {
    auto m = PageMember();
    if (!m) return v;
    if (m->isPending) {
      v.push_back({"a", "admit", "admitMember"});
      v.push_back({"x", "deny", "denyMember"});
    } else {
      v.push_back({"y", "copy key", "copyMemberKey"});
      if (!m->isSelf) v.push_back({"k", "kick", "kickMember"});
    }
    return v;
  }
  v.push_back({"y", "copy key", "copyMemberKey"});
  return v;
}

}  // namespace tui
