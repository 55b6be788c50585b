// Routing of commands: every command the loop takes comes through handleCmd.
#include <array>

#include "core/app.h"

namespace core {

std::string_view CommandName(const Command& c) {
  static constexpr std::array<std::string_view, 23> kNames = {
      "CmdCreateIdentity", "CmdSetDomain",     "CmdSetForwards",  "CmdSetPublicConfig",  "CmdAddChannel",
      "CmdRemoveChannel",  "CmdToggleChannel", "CmdSetChannelTarget", "CmdGenerateInvite", "CmdAdmitJoiner",
      "CmdDenyJoiner",     "CmdKickMember",    "CmdRemoveMember", "CmdSendChat",         "CmdPublish",
      "CmdSync",           "CmdRunCommand",    "CmdRunShortcut",  "CmdOpenFolder",       "CmdJoinChannel",
      "CmdLeaveSession",   "CmdClearActiveSession", "CmdForgetHistory"};
  static_assert(std::variant_size_v<Command> == kNames.size());
  return kNames[c.index()];
}

void App::handleCmd(const Command& c) {
  // Handlers come with the identity/domain/forwards/public-routing commands,
  // hosted channels and chat, publish and sync, launching, and joined
  // channels. A command whose handler has not landed is reported, never
  // silently swallowed.
  logLine(std::string(CommandName(c)) + ": not available yet");
}

}  // namespace core
