// Modal forms (domain, public target, channel target) and confirmations:
// opening, typing, confirming, cancelling, and the lines they draw.
#include <algorithm>
#include <string>

#include "dnsid/record.h"
#include "public/public.h"
#include "tui/model.h"

namespace tui {

// Gives nothing both for a refused text and for one that normalises to empty. "0" is such a text:
// it clears a route in the public form, but here it counts as no target.
std::optional<std::string> ChannelTarget(std::string_view text) {
  auto t = public_::NormalizeTarget(base::TrimSpace(text));
  if (!t || t->empty()) return std::nullopt;
  return *t;
}

// A confirmation has no text input, and neither has a closed modal; both give null, which
// FormTypeChar and FormConfirm test for.
term::TextInput* Model::ModalInput() {
  switch (modal.kind) {
    case modalDomain: return &domainInput;
    case modalPublicTarget: return &publicTargetInput;
    case modalChannelTarget: return &editTargetInput;
    default: return nullptr;
  }
}

term::Cmd Model::UpdateModal(const term::KeyMsg& k) {
  if (modal.kind == modalConfirm) {
    UpdateConfirm(k);
    return {};
  }
  // The paste test keeps pasted text from acting as a key: a pasted word "enter" goes on to
  // FormTypeChar as text.
  if (!k.Paste && k.String() == "enter") {
    FormConfirm();
    return {};
  }
  if (!k.Paste && k.String() == "esc") {
    CloseModal();
    return {};
  }
  return FormTypeChar(k);
}

namespace {
term::Cmd openInput(term::TextInput& in, const theme::Theme& th) {
  in.Prompt = "▸ ";
  in.PromptStyle = th.InputPrompt;
  in.TextStyle = th.InputText;
  return in.Focus();
}
}  // namespace

// The input is not cleared here. After CloseModal or an accepted confirm it is already empty, but
// text left by a change of root tab shows up again.
term::Cmd Model::OpenDomainModal() {
  modal = {modalDomain, {}};
  domainErr.clear();
  return openInput(domainInput, th);
}

// Rows 0, 1 and 2 are HTTPS, TCP and UDP, and FormConfirm uses the same numbering. Another row
// opens an empty form that changes nothing when confirmed.
term::Cmd Model::OpenPublicTargetModal(int row) {
  modal = {modalPublicTarget, {}};
  editingPublicField = row;
  switch (row) {
    case 0: publicTargetInput.SetValue(publicCfg.HTTPSTarget); break;
    case 1: publicTargetInput.SetValue(publicCfg.TCPTarget); break;
    case 2: publicTargetInput.SetValue(publicCfg.UDPTarget); break;
    default: publicTargetInput.Reset(); break;
  }
  return openInput(publicTargetInput, th);
}

// The range is checked before modal is touched, so a bad index leaves the state as it was. The
// channel's ID is kept instead of its position, because the list may change while the form is
// open.
term::Cmd Model::OpenChannelTargetModal(int i) {
  if (i < 0 || i >= int(channels.size())) return {};
  modal = {modalChannelTarget, {}};
  editingChannelID = channels[size_t(i)].ID;
  editTargetInput.SetValue(channels[size_t(i)].LocalAddr);
  return openInput(editTargetInput, th);
}

term::Cmd Model::FormTypeChar(const term::KeyMsg& k) {
  term::TextInput* in = ModalInput();
  return in ? in->Update(k) : term::Cmd{};
}

void Model::FormConfirm() {
  term::TextInput* in = ModalInput();
  if (!in) return;
  std::string s(base::TrimSpace(in->Value()));
  int kind = modal.kind;
  // This is the one refusal that keeps the form open, so it must return before modal and the input
  // are reset. An empty text is no error: the form closes and nothing is sent.
  if (kind == modalDomain && !s.empty() && !dnsid::ValidDomain(s)) {
    domainErr = "not a domain name";
    return;
  }
  // The text and the kind were copied out above, since both are wiped here before the branches use
  // them.
  modal = {};
  in->Reset();
  in->Blur();
  if (kind == modalDomain) {
    domainErr.clear();
    if (!s.empty()) app->Dispatch(core::CmdSetDomain{s, ""});
  } else if (kind == modalPublicTarget) {
    if (s.empty()) return;
    auto t = public_::NormalizeTarget(s);
    if (!t) return;  // a refused target closes the form without a word
    // The order of these pointers must match the row numbers in OpenPublicTargetModal.
    std::string* field[] = {&publicCfg.HTTPSTarget, &publicCfg.TCPTarget, &publicCfg.UDPTarget};
    if (editingPublicField < 0 || editingPublicField > 2) return;
    *field[editingPublicField] = *t;
    // The command carries the whole configuration, so the two targets that were not edited are
    // sent along unchanged.
    app->Dispatch(core::CmdSetPublicConfig{publicCfg.HTTPSTarget, publicCfg.TCPTarget, publicCfg.UDPTarget});
  } else if (kind == modalChannelTarget) {
    // The core normalises the target itself; the text goes as typed.
    if (!s.empty() && ChannelTarget(s)) app->Dispatch(core::CmdSetChannelTarget{editingChannelID, s});
  }
}

// The channel target's text may stay behind, because OpenChannelTargetModal overwrites it with
// SetValue.
void Model::CloseModal() {
  modal = {};
  domainInput.Reset();
  domainInput.Blur();
  domainErr.clear();
  publicTargetInput.Reset();
  publicTargetInput.Blur();
  // A hidden input left focused would take the next paste.
  editTargetInput.Blur();
}

std::string Model::ViewDomainModal() const {
  std::string b = "  " + th.Label.Render("domain    ") + domainInput.View() + "\n";
  // Ten blanks match the width of "domain" plus its four blanks, which puts the error right under
  // the input.
  if (!domainErr.empty()) b += "  " + th.Label.Render(std::string(10, ' ')) + th.Error.Render(domainErr) + "\n";
  return b;
}

// ---- confirmations ----

void Model::OpenConfirm(std::string msg, std::string action, std::string target, bool danger) {
  modal = {modalConfirm, {std::move(msg), std::move(action), std::move(target), danger}};
}

void Model::UpdateConfirm(const term::KeyMsg& k) {
  // Without this a pasted "y" would confirm the question.
  if (k.Paste) return;
  std::string key = k.String();
  if (key == "enter" || key == "y")
    ExecuteConfirmedAction();
  else if (key == "esc" || key == "n" || key == "q")
    modal = {};
}

int Model::ConsoleFrame() const {
  for (int i = int(nav.size()) - 1; i >= 0; i--)
    if (nav[size_t(i)].kind == screenConsole) return i;
  return -1;
}

void Model::LeaveSession(int idx) {
  if (idx < 0 || idx >= int(joinedSessions.size())) return;
  // The session is copied because the erase below destroys the element while the steps around it
  // still need its domain and ID.
  core::JoinedSession s = joinedSessions[size_t(idx)];
  Log("* you left", s.ChannelID, s.Domain);
  joinHistory = ClearWasActiveByDomain(std::move(joinHistory), s.Domain, s.ChannelID);
  app->Dispatch(core::CmdClearActiveSession{s.Domain, s.ChannelID});
  app->Dispatch(core::CmdLeaveSession{s.ChannelID});
  joinedSessions.erase(joinedSessions.begin() + idx);
  if (joinedCursor >= int(joinedSessions.size()) && joinedCursor > 0) joinedCursor--;
  SetRootTab(screenJoin);
  consoleInput.Reset();
  consoleInput.Blur();
}

void Model::RemovePending(const std::string& remoteAddr) {
  auto it = std::find_if(pendingJoiners.begin(), pendingJoiners.end(),
                         [&](const core::EvJoinRequest& r) { return r.RemoteAddr == remoteAddr; });
  if (it != pendingJoiners.end()) pendingJoiners.erase(it);
}

void Model::ExecuteConfirmedAction() {
  // The data is copied first, since resetting modal wipes it.
  ConfirmData c = modal.confirm;
  modal = {};
  // The step acts on the state of this moment: the console is looked up again.
  int cf = ConsoleFrame();
  const NavFrame* f = cf >= 0 ? &nav[size_t(cf)] : nullptr;
  if (c.action == "kick") {
    if (f && f->fromKind == fromHosted && f->idx >= 0 && f->idx < int(channels.size())) {
      app->Dispatch(core::CmdKickMember{channels[size_t(f->idx)].ID, c.target});
      if (NavTop().kind == screenMember) PopFrame();
    }
  } else if (c.action == "leaveSession") {
    if (f && f->fromKind == fromJoined) LeaveSession(f->idx);
  } else if (c.action == "deleteChannel") {
    // IDs must fit 16 bits: "70000" is over 65535, so no command goes out, yet the return to the
    // Host tab still happens.
    if (auto id = base::ParseUint(c.target, UINT16_MAX)) app->Dispatch(core::CmdRemoveChannel{uint16_t(*id)});
    SetRootTab(screenHost);
    consoleInput.Reset();
    consoleInput.Blur();
  } else if (c.action == "forgetHistory") {
    // The target is the domain, a tab and the channel ID, so "other.example.org\t12" splits into
    // the domain and 12.
    size_t tab = c.target.find('\t');
    if (tab == std::string::npos) return;
    std::string domain = c.target.substr(0, tab);
    auto id = base::ParseUint(std::string_view(c.target).substr(tab + 1), UINT16_MAX);
    if (!id) return;
    app->Dispatch(core::CmdForgetHistory{domain, uint16_t(*id)});
    std::erase_if(joinHistory,
                  [&](const core::JoinHistoryEntry& e) { return e.Domain == domain && e.ChannelID == *id; });
    // The cursor runs over joins in flight, sessions and history as one list, counted after the
    // removal. When it is empty, n - 1 makes the cursor -1.
    int n = int(inFlightJoin.size() + joinedSessions.size() + FilteredHistory().size());
    if (joinedCursor >= n) joinedCursor = n - 1;
  }
}

std::string Model::ViewConfirmContent() const {
  int w = std::clamp(width - 4, 20, 60);
  std::string rule;
  // The line character is several bytes long, so the rule is built by appending it w times. A
  // width of 50 gives 46.
  for (int i = 0; i < w; i++) rule += "─";
  rule = th.Separator.Render(rule);
  const ConfirmData& c = modal.confirm;
  std::string b = "\n\n";
  b += "  " + rule + "\n\n";
  b += "  " + (c.danger ? th.Error : th.Label).Render("confirm") + "\n\n";
  b += "  " + (c.danger ? th.Value : th.Dim).Render(term::Safe(c.msg)) + "\n\n";
  b += "  " + rule + "\n";
  return b;
}

}  // namespace tui
