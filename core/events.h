// The vocabulary between the core and its user interfaces: the closed sets of
// commands (sent through App::Dispatch) and events (read from App::Events or a
// Subscribe queue), and the records they share. Every member is a plain record
// that names itself (kName, from LW_KIND); receivers tell them apart by the
// variant's alternative alone and ignore the kinds they have no use for.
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
#include "core/kind.h"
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
  // A domain entered as "Play.Example" has the record name "_lanternweir.play.example".
  std::string RecordName;   // "_lanternweir." + lower-case domain
  // The 32 key bytes make 44 Base64 characters, the last one "=" padding; with the 8 characters in
  // front of them the whole value is 52 long.
  std::string RecordValue;  // "v=lw1 k=" + Ed25519 public key, standard Base64
  bool Published = false;
  bool Registered = false;
  // Written core::Err because the member takes over the name Err inside the struct, and a plain
  // "Err Err" would change what that name means within the class, which the language forbids.
  // Other members named after their type are qualified for the same reason.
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
  // Compares every field, LastJoinedAt and WasActive included, so two entries for one channel
  // joined at different times are unequal. To match a channel, compare Domain and ChannelID, the
  // pair CmdForgetHistory carries.
  bool operator==(const JoinHistoryEntry&) const = default;
};

// A snapshot of the runtime state (App::State); the caller's own copy.
struct State {
  // May be null, as may Token: startWG and superviseTunnel test both before use. Copying the
  // snapshot copies the pointers, not the records behind them.
  IdentityPtr Identity;
  std::string Domain;
  std::string Upstream;
  core::Forwards Forwards;
  DomainStatus DomainSt;
  TokenPtr Token;
  std::vector<Channel> Channels;
  core::WGStatus WGStatus = wg::Status::Idle;
  // Read it together with WGStatus: App::on(wgDone) sets the address on success, while a failed
  // start changes the status and the error and leaves the last address standing.
  std::string WGIP;
  Err WGErr;
  // Not always an address: App::on(routerDone) stores "80,443" once the router is in, and "err: "
  // plus the error text after a failed start, so "err: no router" when the result held neither a
  // router nor an error.
  std::string ListenAddr;
  std::string UIToken;
  std::vector<JoinHistoryEntry> JoinHistory;
  public_::Config Public;
};

// ---- commands (23) ----

// clang-format off
struct CmdCreateIdentity { LW_KIND(CmdCreateIdentity); };
// Upstream may be empty: superviseTunnel then re-registers at the Via of the current token.
struct CmdSetDomain { LW_KIND(CmdSetDomain); std::string Domain, Upstream; };
// Being a map, it holds one target per tunnel port. The key is a plain int, so the type itself
// does not keep it within 1-65535.
struct CmdSetForwards { LW_KIND(CmdSetForwards); core::Forwards Forwards; };
// The targets of the public configuration part ways later: App::on(routerDone) gives HTTPSTarget
// to the hub, App::on(relayDone) gives TCPTarget and UDPTarget to the relay multiplexer.
struct CmdSetPublicConfig { LW_KIND(CmdSetPublicConfig); std::string HTTPSTarget, TCPTarget, UDPTarget; };
struct CmdAddChannel { LW_KIND(CmdAddChannel); std::string Name, LocalAddr; bool AllowP2P = false; std::string SourceDir; };
struct CmdRemoveChannel { LW_KIND(CmdRemoveChannel); uint16_t ID = 0; };
struct CmdToggleChannel { LW_KIND(CmdToggleChannel); uint16_t ID = 0; };
struct CmdSetChannelTarget { LW_KIND(CmdSetChannelTarget); uint16_t ID = 0; std::string LocalAddr; };
struct CmdGenerateInvite { LW_KIND(CmdGenerateInvite); uint16_t ChannelID = 0; };
struct CmdAdmitJoiner { LW_KIND(CmdAdmitJoiner); uint16_t ChannelID = 0; std::string PubKeyB64, RemoteAddr, Nickname; };
struct CmdDenyJoiner { LW_KIND(CmdDenyJoiner); uint16_t ChannelID = 0; std::string RemoteAddr; };
struct CmdKickMember { LW_KIND(CmdKickMember); uint16_t ChannelID = 0; std::string PubKeyB64; };
// Takes the raw key bytes, where CmdKickMember and CmdAdmitJoiner take the key as Base64 text.
struct CmdRemoveMember { LW_KIND(CmdRemoveMember); uint16_t ChannelID = 0; base::Bytes PubKey; };
struct CmdSendChat { LW_KIND(CmdSendChat); uint16_t ChannelID = 0; std::string Text; };
struct CmdPublish { LW_KIND(CmdPublish); uint16_t ChannelID = 0; };
struct CmdSync { LW_KIND(CmdSync); uint16_t ChannelID = 0; std::string Domain; };
struct CmdRunCommand { LW_KIND(CmdRunCommand); uint16_t ChannelID = 0; bool IsHosted = false; std::string Domain, CmdName; };
struct CmdRunShortcut { LW_KIND(CmdRunShortcut); uint16_t ChannelID = 0; bool IsHosted = false; std::string Domain, Name; };
struct CmdOpenFolder { LW_KIND(CmdOpenFolder); uint16_t ChannelID = 0; bool IsHosted = false; std::string Domain; };
struct CmdJoinChannel { LW_KIND(CmdJoinChannel); std::string Token; uint16_t LocalPort = 0; };
struct CmdLeaveSession { LW_KIND(CmdLeaveSession); uint16_t ChannelID = 0; };
struct CmdClearActiveSession { LW_KIND(CmdClearActiveSession); std::string Domain; uint16_t ChannelID = 0; };
struct CmdForgetHistory { LW_KIND(CmdForgetHistory); std::string Domain; uint16_t ChannelID = 0; };
// clang-format on

using Command =
    std::variant<CmdCreateIdentity, CmdSetDomain, CmdSetForwards, CmdSetPublicConfig, CmdAddChannel, CmdRemoveChannel,
                 CmdToggleChannel, CmdSetChannelTarget, CmdGenerateInvite, CmdAdmitJoiner, CmdDenyJoiner, CmdKickMember,
                 CmdRemoveMember, CmdSendChat, CmdPublish, CmdSync, CmdRunCommand, CmdRunShortcut, CmdOpenFolder,
                 CmdJoinChannel, CmdLeaveSession, CmdClearActiveSession, CmdForgetHistory>;

// Stops the build when a kind in the variant lacks LW_KIND, which CommandName relies on. It cannot
// notice a record that was declared above but left out of the variant.
static_assert(kAllNamed<Command>, "every command kind names itself (LW_KIND)");

// The command's kind as written in code ("CmdSetDomain"), for notices.
constexpr std::string_view CommandName(const Command& c) { return KindName(c); }

// ---- events (33) ----

// clang-format off
struct EvAutoRejoin { LW_KIND(EvAutoRejoin); };
struct EvIdentityLoaded { LW_KIND(EvIdentityLoaded); IdentityPtr Identity; };
struct EvIdentityErr { LW_KIND(EvIdentityErr); core::Err Err; };
struct EvDomainStatus { LW_KIND(EvDomainStatus); core::DomainStatus Status; };
// App::on(retunnelDone) emits this for a failed request, for a result without a token and for a
// token that could not be saved; in all three cases the App keeps the token it had.
struct EvRegisterErr { LW_KIND(EvRegisterErr); core::Err Err; };
// Does not by itself mean that the tunnel restarts. After a re-registration, EvWGStatus with
// Connecting follows only if the new token differs in address, relay port, node endpoint or server
// key.
struct EvTokenRegistered { LW_KIND(EvTokenRegistered); TokenPtr Token; };
// Senders fill this by position, as in EvWGStatus{WGStatus::Up, ip, {}}, so the order of the
// fields is part of the contract.
struct EvWGStatus { LW_KIND(EvWGStatus); WGStatus Status = wg::Status::Idle; std::string IP; core::Err Err; };
// Emitted when router and hub are installed, but before startDrain and updateHubRelayInfo run, so
// it is no sign that the hub's lookups are wired yet.
struct EvRouterUp { LW_KIND(EvRouterUp); };
// Err can be empty even here, and in EvRelayErr too: the handlers also take the failure path when
// a result brings no router or multiplexer and no error. Test it before reading the text.
struct EvRouterErr { LW_KIND(EvRouterErr); core::Err Err; };
// App::on(relayDone) sends EvAutoRejoin straight after this the first time and then sets
// autoRejoinSent_; while that flag stands, a relay that comes up again sends this event alone.
struct EvRelayUp { LW_KIND(EvRelayUp); };
struct EvRelayErr { LW_KIND(EvRelayErr); core::Err Err; };
struct EvForwardsUpdated { LW_KIND(EvForwardsUpdated); core::Forwards Forwards; core::Err Err; };
struct EvForwardsUp { LW_KIND(EvForwardsUp); std::vector<int> Ports; };
struct EvForwardErr { LW_KIND(EvForwardErr); int Port = 0; core::Err Err; };
struct EvPublicConfigUpdated { LW_KIND(EvPublicConfigUpdated); public_::Config Config; core::Err Err; };
struct EvChannelAdded { LW_KIND(EvChannelAdded); core::Channel Channel; };
struct EvChannelUpdated { LW_KIND(EvChannelUpdated); core::Channel Channel; };
struct EvChannelRemoved { LW_KIND(EvChannelRemoved); uint16_t ID = 0; };
struct EvMembersUpdated { LW_KIND(EvMembersUpdated); core::Channel Channel; };
struct EvInviteToken { LW_KIND(EvInviteToken); uint16_t ChannelID = 0; std::string Token; };
struct EvJoinRequest { LW_KIND(EvJoinRequest); uint16_t ChannelID = 0; std::string ChannelName, PubKeyB64, RemoteAddr, Nickname; };
struct EvPeerTransport { LW_KIND(EvPeerTransport); uint16_t ChannelID = 0; std::string PubKeyB64, Transport; };
struct EvJoinedChannel { LW_KIND(EvJoinedChannel); core::JoinedSession Session; };
struct EvJoinDenied { LW_KIND(EvJoinDenied); std::string Domain; uint16_t ChannelID = 0; core::Err Err; };
struct EvKicked { LW_KIND(EvKicked); uint16_t ChannelID = 0; std::string Domain; };
struct EvChannelDeactivated { LW_KIND(EvChannelDeactivated); uint16_t ChannelID = 0; std::string Domain; };
struct EvHostDisconnected { LW_KIND(EvHostDisconnected); uint16_t ChannelID = 0; std::string Domain; };
struct EvChannelChat { LW_KIND(EvChannelChat); uint16_t ChannelID = 0; std::string Domain, Nickname, Text; base::SysTime At{}; };
struct EvShortcutsUpdated { LW_KIND(EvShortcutsUpdated); uint16_t ChannelID = 0; std::string Domain; };
struct EvPublishDone { LW_KIND(EvPublishDone); uint16_t ChannelID = 0; int FileCount = 0; core::Err Err; };
struct EvSyncDone { LW_KIND(EvSyncDone); uint16_t ChannelID = 0; std::string Domain; int FileCount = 0; core::Err Err; };
// Text comes first and the rest have defaults, so a line tied to no channel can leave ChannelID 0
// and Domain empty.
struct EvLogLine { LW_KIND(EvLogLine); std::string Text; base::SysTime At{}; uint16_t ChannelID = 0; std::string Domain; };
struct EvDeeplink { LW_KIND(EvDeeplink); std::string URL; std::vector<std::string> Args; base::SysTime At{}; };
// clang-format on

using Event =
    std::variant<EvAutoRejoin, EvIdentityLoaded, EvIdentityErr, EvDomainStatus, EvRegisterErr, EvTokenRegistered,
                 EvWGStatus, EvRouterUp, EvRouterErr, EvRelayUp, EvRelayErr, EvForwardsUpdated, EvForwardsUp,
                 EvForwardErr, EvPublicConfigUpdated, EvChannelAdded, EvChannelUpdated, EvChannelRemoved,
                 EvMembersUpdated, EvInviteToken, EvJoinRequest, EvPeerTransport, EvJoinedChannel, EvJoinDenied,
                 EvKicked, EvChannelDeactivated, EvHostDisconnected, EvChannelChat, EvShortcutsUpdated, EvPublishDone,
                 EvSyncDone, EvLogLine, EvDeeplink>;

static_assert(kAllNamed<Event>, "every event kind names itself (LW_KIND)");

// The event's kind as written in code ("EvLogLine").
constexpr std::string_view EventName(const Event& e) { return KindName(e); }

// One event value is shared read-only by every receiver.
using EventPtr = std::shared_ptr<const Event>;

// Takes the record by value and moves it into the variant, so a caller that passes a temporary
// copies no strings. The pointee is const because all receivers read the same object.
template <class E>
EventPtr MakeEvent(E e) {
  return std::make_shared<const Event>(std::move(e));
}

}  // namespace core
