// The picker: local identities and saved remotes in one list, with a dot for
// each that answers; creates an identity (nickname, then palette) or adds a
// remote (target, then name). Ends with an identity, a remote, or Quit.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "identity/identity.h"
#include "launcher/src/app/remotes.h"
#include "launcher/src/app/styles.h"
#include "platform/term/msg.h"

namespace launcher {

enum class PickerPhase { Pick, Nick, Theme, RemoteAddr, RemoteName };

// The probe's answer: fingerprints and remote addresses that answered.
struct RunningMsg {
  std::map<std::string, bool> running;
};

struct PickerModel {
  Styles st;
  PickerPhase phase = PickerPhase::Pick;
  std::vector<identity::Identity> identities;
  std::vector<Remote> remotes;
  int cursor = 0;
  std::map<std::string, bool> running;
  std::string deeplink, dataDir, ipcHost;
  std::string createErr;
  std::vector<std::string> input;  // one UTF-8 character each
  int iCursr = 0;
  int themeCursor = 0;
  Remote pendingRemote;
  std::optional<identity::Identity> Chosen;
  std::optional<Remote> ChosenRemote;
  bool Quit = false;
  int width = 72;

  term::Cmd Init() const { return CheckRunning(); }
  term::Cmd Update(const term::Msg& m);
  std::string View() const;

  term::Cmd CheckRunning() const;
  int ListLen() const { return int(identities.size() + remotes.size()) + 2; }
  int RemoteIdx() const;
  std::string InputText() const;
};

PickerModel NewPickerModel(Styles st, std::string dataDir, std::string ipcHost, std::vector<identity::Identity> ids,
                           std::vector<Remote> remotes, std::string deeplink);

}  // namespace launcher
