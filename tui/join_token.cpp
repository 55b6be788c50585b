// The join-by-token form: an invite pasted as a bare token, an app link or a
// web link (line breaks and a leading "invite" are cleaned away), and the
// local port the channel will be reached on. Confirming hands the join to the
// core and turns the form into the waiting screen of that join.
#include <algorithm>
#include <charconv>

#include "channel/invite.h"
#include "tui/model.h"

namespace tui {
namespace {

// The focused field shows the bright prompt and takes the keys; the other
// shows the plain prompt.
void focusField(term::TextInput& in, const theme::Theme& th) {
  in.Prompt = "▸ ";
  in.PromptStyle = th.InputPrompt;
  in.TextStyle = th.InputText;
}

void plainField(term::TextInput& in) {
  in.Prompt = "> ";
  in.Blur();
}

}  // namespace

// The local port typed in the form; anything that is not a port from 1 to
// 65535 asks the core for any free port (0).
uint16_t JoinPortValue(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  unsigned v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || v > 65535) return 0;
  return uint16_t(v);
}

term::Cmd Model::OpenJoinChannel() {
  joinInput.Reset();
  focusField(joinInput, th);
  joinPort.Reset();
  plainField(joinPort);
  joinField = 0;
  PushFrame(Frame(screenJoinToken));
  return joinInput.Focus();
}

term::Cmd Model::JoinTokenTabField(bool back) {
  if (back && joinField > 0) joinField--;
  if (!back && joinField <= 0) joinField++;
  plainField(joinInput);
  plainField(joinPort);
  term::TextInput& in = joinField == 0 ? joinInput : joinPort;
  focusField(in, th);
  return in.Focus();
}

void Model::ClearJoinToken() {
  joinInput.Reset();
  joinInput.Blur();
  joinPort.Reset();
  joinPort.Blur();
  joinField = 0;
}

void Model::CloseJoinToken() {
  ClearJoinToken();
  PopFrame();
}

term::Cmd Model::JoinTokenConfirm() {
  std::string token = channel::TokenFromInput(joinInput.Value());
  if (token.empty()) return {};
  // The join starts only from the port field: enter on the token field is
  // the way to the port.
  if (joinField == 0) return JoinTokenTabField(false);
  uint16_t port = JoinPortValue(joinPort.Value());
  app->Dispatch(core::CmdJoinChannel{token, port});
  AddInFlightJoin(token, port);
  ClearJoinToken();
  // The waiting screen takes the form's place, so "esc" there goes back to
  // what was below the form.
  int k = int(inFlightJoin.size()) - 1;
  const InFlightJoin& f = inFlightJoin.back();
  NavFrame st = Frame(screenChannelStatus, fromJoined, k);
  st.channelName = f.channelName;
  st.domain = f.domain;
  st.statusReason = statusJoining;
  nav.back() = std::move(st);
  breadcrumbCursor = int(nav.size());
  return {};
}

term::Cmd Model::JoinTokenUpdate(const term::KeyMsg& k) {
  std::string key = k.Paste ? "" : k.String();
  if (key == "tab") return JoinTokenTabField(false);
  if (key == "shift+tab") return JoinTokenTabField(true);
  if (key == "enter") return JoinTokenConfirm();
  if (key == "esc") {
    CloseJoinToken();
    return {};
  }
  return (joinField == 0 ? joinInput : joinPort).Update(k);
}

std::string Model::ViewJoinToken() const {
  std::string rule;
  for (int i = std::clamp(width - 4, 0, 52); i > 0; i--) rule += "─";
  rule = "  " + th.Separator.Render(rule);
  return rule + "\n\n" +                                                    //
         "  " + th.Label.Render("token    ") + joinInput.View() + "\n" +    //
         "  " + th.Label.Render("local port") + joinPort.View() + "\n\n" +  //
         rule;
}

}  // namespace tui
