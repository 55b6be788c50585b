// The Public tab: where public HTTPS, TCP and UDP traffic for this domain is
// delivered on this machine. It shows the domain and relay port, the three
// routes with their full targets, and edits the selected one through the
// public-target form.
#include <string>

#include "tui/model.h"

namespace tui {
namespace {

// Renders the Public tab and handles its keys from one table, which ties each route's name and
// note to the config member holding its target. publicCursor and editingPublicField are indexes
// into that table, so the view, the keys and the form label agree on which route is meant. Enter
// passes the index to OpenPublicTargetModal, and the view then draws the input below the routes.
struct PublicRow {
  const char* name;
  std::string public_::Config::*target;
  const char* what;
};

// Reordering these rows changes which route a stored index means; 2 is UDP.
const PublicRow kPublicRows[] = {
    {"HTTPS", &public_::Config::HTTPSTarget, "traffic on :443 (not /lanternweir/*)"},
    {"TCP", &public_::Config::TCPTarget, "raw TCP on the relay port"},
    {"UDP", &public_::Config::UDPTarget, "raw UDP on the relay port"},
};
constexpr int kPublicRowCount = int(std::size(kPublicRows));

}  // namespace

std::string Model::ViewPublic() const {
  std::string domain = "—";
  // The token's domain wins; the one in domainSt is shown only as not yet registered.
  if (tok && !tok->Domain.empty())
    domain = tok->Domain;
  else if (!domainSt.Domain.empty())
    domain = domainSt.Domain + " (not registered yet)";
  // A relay port of 0 counts as none and shows the dash.
  std::string relay = tok && tok->RelayPort != 0 ? ":" + std::to_string(tok->RelayPort) + " (TCP + UDP)" : "—";

  std::string b = "  " + th.Label.Render("PUBLIC ROUTING") + "\n\n";
  b += "  " + th.Label.Render("Domain      ") + th.Value.Render(term::Safe(domain)) + "\n";
  b += "  " + th.Label.Render("Relay port  ") + th.Value.Render(relay) + "\n\n";
  for (int i = 0; i < kPublicRowCount; i++) {
    const PublicRow& row = kPublicRows[i];
    const std::string& target = publicCfg.*row.target;
    b += i == publicCursor ? th.Selected.Render("▸ ") : th.Dim.Render("> ");
    b += th.Label.Render(term::PadChars(row.name, 9)) + " ";
    b += target.empty() ? th.Dim.Render("(not set)") : th.Value.Render(term::Safe(target));
    b += "   " + th.Dim.Render(row.what) + "\n";
  }
  if (modal.kind == modalPublicTarget) {
    std::string label = "target";
    if (editingPublicField >= 0 && editingPublicField < kPublicRowCount)
      label = base::ToLower(kPublicRows[editingPublicField].name) + " target";
    // The longest label, "https target", has 12 characters, so padding to 13 starts the input in
    // the same column for all three routes.
    b += "\n  " + th.Label.Render(term::PadChars(label, 13)) + " " + publicTargetInput.View() + "\n";
    b += "  " + th.Dim.Render("port or host:port · bare port = this machine · 0 clears") + "\n";
  }
  return b;
}

term::Cmd Model::PublicUpdate(const term::KeyMsg& k) {
  // Pasted text becomes an empty key, so a pasted "j" can't move the cursor.
  std::string key = k.Paste ? "" : k.String();
  if (key == "j" || key == "down") {
    // The cursor stops at both ends instead of wrapping.
    if (publicCursor < kPublicRowCount - 1) publicCursor++;
  } else if (key == "k" || key == "up") {
    if (publicCursor > 0) publicCursor--;
  } else if (key == "enter") {
    return OpenPublicTargetModal(publicCursor);
  }
  return {};
}

}  // namespace tui
