// The vocabulary between the core and its user interfaces: the closed sets of
// commands (sent through App::Dispatch) and events (read from App::Events or a
// Subscribe queue), and the records they share. Every member is a plain record;
// receivers tell them apart by the variant's alternative alone and ignore the
// kinds they have no use for.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/text.h"
#include "channel/store.h"
#include "identity/identity.h"
#include "public/public.h"
#include "wg/token.h"
#include "wg/status.h"

namespace core {

using Channel = channel::Channel;
using InfraToken = wg::InfraToken;
using WGStatus = wg::Status;

// Records handed out are never changed in place: a change stores a new one.
using IdentityPtr = std::shared_ptr<const identity::Identity>;
using TokenPtr = std::shared_ptr<const InfraToken>;
// Tunnel port (1-65535) to target "host:port".
using Forwards = std::map<int, std::string>;
// An error value, or none on success.
using Err = std::optional<base::Error>;

// ---- shared records ----

struct DomainStatus {
  std::string Domain;
  std::string RecordName;   // "_lanternweir." + lower-case domain
  std::string RecordValue;  // "v=lw1 k=" + Ed25519 public key, standard Base64
  bool Published = false;
  bool Registered = false;
  core::Err Err;
  std::optional<base::SysTime> CheckedAt;
};

struct JoinedSession {
  std::string Domain;  // the host's domain
  uint16_t ChannelID = 0;
  std::string ChannelName;
  std::string InviteToken;
  uint16_t RelayPort = 0;
  std::string NodePublicIP;
  base::Bytes HostPubKey;
  std::string HostNickname;
  uint16_t LocalPort = 0;
  bool AllowP2P = false;
};

struct JoinHistoryEntry {
  std::string ChannelName;
  std::string Domain;
  uint16_t ChannelID = 0;
  std::string InviteToken;
  base::SysTime LastJoinedAt{};
  bool WasActive = false;
  uint16_t LocalPort = 0;
  bool operator==(const JoinHistoryEntry&) const = default;
};

// A snapshot of the runtime state (App::State); the caller's own copy.
struct State {
  IdentityPtr Identity;
  std::string Domain;
  std::string Upstream;
  core::Forwards Forwards;
  DomainStatus DomainSt;
  TokenPtr Token;
  std::vector<Channel> Channels;
  core::WGStatus WGStatus = wg::Status::Idle;
  std::string WGIP;
  Err WGErr;
  std::string ListenAddr;
  std::string UIToken;
  std::vector<JoinHistoryEntry> JoinHistory;
  public_::Config Public;
};

// ---- commands (23) ----

struct CmdCreateIdentity {};
struct CmdSetDomain { std::string Domain, Upstream; };
struct CmdSetForwards { core::Forwards Forwards; };
struct CmdSetPublicConfig { std::string HTTPSTarget, TCPTarget, UDPTarget; };
struct CmdAddChannel { std::string Name, LocalAddr; bool AllowP2P = false; std::string SourceDir; };
struct CmdRemoveChannel { uint16_t ID = 0; };
struct CmdToggleChannel { uint16_t ID = 0; };
struct CmdSetChannelTarget { uint16_t ID = 0; std::string LocalAddr; };
struct CmdGenerateInvite { uint16_t ChannelID = 0; };
struct CmdAdmitJoiner { uint16_t ChannelID = 0; std::string PubKeyB64, RemoteAddr, Nickname; };
struct CmdDenyJoiner { uint16_t ChannelID = 0; std::string RemoteAddr; };
struct CmdKickMember { uint16_t ChannelID = 0; std::string PubKeyB64; };
struct CmdRemoveMember { uint16_t ChannelID = 0; base::Bytes PubKey; };
struct CmdSendChat { uint16_t ChannelID = 0; std::string Text; };
struct CmdPublish { uint16_t ChannelID = 0; };
struct CmdSync { uint16_t ChannelID = 0; std::string Domain; };
struct CmdRunCommand { uint16_t ChannelID = 0; bool IsHosted = false; std::string Domain, CmdName; };
struct CmdRunShortcut { uint16_t ChannelID = 0; bool IsHosted = false; std::string Domain, Name; };
struct CmdOpenFolder { uint16_t ChannelID = 0; bool IsHosted = false; std::string Domain; };
struct CmdJoinChannel { std::string Token; uint16_t LocalPort = 0; };
struct CmdLeaveSession { uint16_t ChannelID = 0; };
struct CmdClearActiveSession { std::string Domain; uint16_t ChannelID = 0; };
struct CmdForgetHistory { std::string Domain; uint16_t ChannelID = 0; };

using Command = std::variant<CmdCreateIdentity, CmdSetDomain, CmdSetForwards, CmdSetPublicConfig, CmdAddChannel,
                             CmdRemoveChannel, CmdToggleChannel, CmdSetChannelTarget, CmdGenerateInvite,
                             CmdAdmitJoiner, CmdDenyJoiner, CmdKickMember, CmdRemoveMember, CmdSendChat, CmdPublish,
                             CmdSync, CmdRunCommand, CmdRunShortcut, CmdOpenFolder, CmdJoinChannel, CmdLeaveSession,
                             CmdClearActiveSession, CmdForgetHistory>;

// The record's kind as written in code ("CmdSetDomain"), for notices.
std::string_view CommandName(const Command& c);

// ---- events (33) ----

struct EvAutoRejoin {};
struct EvIdentityLoaded { IdentityPtr Identity; };
struct EvIdentityErr { core::Err Err; };
struct EvDomainStatus { core::DomainStatus Status; };
struct EvRegisterErr { core::Err Err; };
struct EvTokenRegistered { TokenPtr Token; };
struct EvWGStatus { WGStatus Status = wg::Status::Idle; std::string IP; core::Err Err; };
struct EvRouterUp {};
struct EvRouterErr { core::Err Err; };
struct EvRelayUp {};
struct EvRelayErr { core::Err Err; };
struct EvForwardsUpdated { core::Forwards Forwards; core::Err Err; };
struct EvForwardsUp { std::vector<int> Ports; };
struct EvForwardErr { int Port = 0; core::Err Err; };
struct EvPublicConfigUpdated { public_::Config Config; core::Err Err; };
struct EvChannelAdded { core::Channel Channel; };
struct EvChannelUpdated { core::Channel Channel; };
struct EvChannelRemoved { uint16_t ID = 0; };
struct EvMembersUpdated { core::Channel Channel; };
struct EvInviteToken { uint16_t ChannelID = 0; std::string Token; };
struct EvJoinRequest { uint16_t ChannelID = 0; std::string ChannelName, PubKeyB64, RemoteAddr, Nickname; };
struct EvPeerTransport { uint16_t ChannelID = 0; std::string PubKeyB64, Transport; };
struct EvJoinedChannel { core::JoinedSession Session; };
struct EvJoinDenied { std::string Domain; uint16_t ChannelID = 0; core::Err Err; };
struct EvKicked { uint16_t ChannelID = 0; std::string Domain; };
struct EvChannelDeactivated { uint16_t ChannelID = 0; std::string Domain; };
struct EvHostDisconnected { uint16_t ChannelID = 0; std::string Domain; };
struct EvChannelChat { uint16_t ChannelID = 0; std::string Domain, Nickname, Text; base::SysTime At{}; };
struct EvShortcutsUpdated { uint16_t ChannelID = 0; std::string Domain; };
struct EvPublishDone { uint16_t ChannelID = 0; int FileCount = 0; core::Err Err; };
struct EvSyncDone { uint16_t ChannelID = 0; std::string Domain; int FileCount = 0; core::Err Err; };
struct EvLogLine { std::string Text; base::SysTime At{}; uint16_t ChannelID = 0; std::string Domain; };
struct EvDeeplink { std::string URL; std::vector<std::string> Args; base::SysTime At{}; };

using Event = std::variant<EvAutoRejoin, EvIdentityLoaded, EvIdentityErr, EvDomainStatus, EvRegisterErr,
                           EvTokenRegistered, EvWGStatus, EvRouterUp, EvRouterErr, EvRelayUp, EvRelayErr,
                           EvForwardsUpdated, EvForwardsUp, EvForwardErr, EvPublicConfigUpdated, EvChannelAdded,
                           EvChannelUpdated, EvChannelRemoved, EvMembersUpdated, EvInviteToken, EvJoinRequest,
                           EvPeerTransport, EvJoinedChannel, EvJoinDenied, EvKicked, EvChannelDeactivated,
                           EvHostDisconnected, EvChannelChat, EvShortcutsUpdated, EvPublishDone, EvSyncDone,
                           EvLogLine, EvDeeplink>;

// One event value is shared read-only by every receiver.
using EventPtr = std::shared_ptr<const Event>;

template <class E>
EventPtr MakeEvent(E e) {
  return std::make_shared<const Event>(std::move(e));
}

}  // namespace core
