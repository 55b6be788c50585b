// Hosted channels, their members and chat: the channel commands, and the
// results of admission and of the hub's event drain.
#include "core/app.h"

namespace core {

void App::on(const CmdAddChannel& c) { notAvailable(c); }
void App::on(const CmdRemoveChannel& c) { notAvailable(c); }
void App::on(const CmdToggleChannel& c) { notAvailable(c); }
void App::on(const CmdSetChannelTarget& c) { notAvailable(c); }
void App::on(const CmdGenerateInvite& c) { notAvailable(c); }
void App::on(const CmdAdmitJoiner& c) { notAvailable(c); }
void App::on(const CmdDenyJoiner& c) { notAvailable(c); }
void App::on(const CmdKickMember& c) { notAvailable(c); }
void App::on(const CmdRemoveMember& c) { notAvailable(c); }
void App::on(const CmdSendChat& c) { notAvailable(c); }

// No task sends these yet (join verification and the hub's drain come with
// the hub): a result that arrives anyway is ignored. chatMsg also carries a
// joined session's chat from its host.
void App::on(const joinRequest&) {}
void App::on(const peerTransport&) {}
void App::on(const peerLeft&) {}
void App::on(const chatMsg&) {}
void App::on(const signalLine&) {}

}  // namespace core
