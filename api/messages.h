// The messages of the signalling WebSocket, in both directions, and the labels
// of the data channels a joiner opens towards its host. The host's hub and the
// joiner's session both read and write them through this one definition.
//
// Wire form: one WebSocket text message holds one JSON object with a string
// key "type". Writers emit compact JSON followed by one line feed, keys in
// sorted order, '<', '>' and '&' inside strings as \u003c, \u003e, \u0026. A
// manifest or shortcut list travels embedded as a JSON value, not as a string.
// Readers accept any JSON object; a key they do not know is ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace api {

// The host reads a joiner's message only up to this size; a longer one is not
// a message. Host messages carry manifests and have no such cap.
inline constexpr size_t kMaxJoinerMessage = 64 * 1024;

// ---- from a joiner (or the owner's page) to the host ----

// First message after the connection opens. Sig is the standard Base64 of an
// Ed25519 signature over the token text immediately followed by the PubKey
// text. An empty Nickname is left out of the wire form.
struct Join {
  std::string Token, PubKey, Sig, Nickname;
  bool operator==(const Join&) const = default;
};

// A complete SDP offer (written after ICE gathering, so it holds every
// candidate).
struct Offer {
  std::string SDP;
  bool operator==(const Offer&) const = default;
};

// A trickled candidate in the form of RTCIceCandidateInit.
struct IceCandidate {
  std::string Candidate;
  std::optional<std::string> SdpMid;
  std::optional<uint16_t> SdpMLineIndex;
  std::optional<std::string> UsernameFragment;
  bool operator==(const IceCandidate&) const = default;
};

// Sent by the owner's page only; a message without a candidate adds nothing.
struct Ice {
  std::optional<IceCandidate> Candidate;
  bool operator==(const Ice&) const = default;
};

// ---- both ways ----

// A chat line. The nickname is always written ("" when the sender has none).
struct Chat {
  std::string Nickname, Text;
  bool operator==(const Chat&) const = default;
};

// ---- from the host to a joiner ----

// Ends the joiner's wait. Ticket is the standard Base64 of a relay ticket.
// The optional keys are left out when they hold no value: the identity keys
// (HostPubKey, HostNickname, Ticket) when the host has no identity, AllowP2P
// when the channel is not found. Manifest and Shortcuts hold the raw JSON text
// of the embedded value, empty when absent; on writing, one that is not valid
// JSON is left out (check it first with ValidEmbedded to report it), and so
// are shortcuts that are null or an empty list.
struct Admitted {
  uint16_t ChID = 0;
  uint16_t RelayPort = 0;  // 0 when the host has no relay port
  std::string NodePublicIP;
  std::optional<std::string> HostPubKey, HostNickname, Ticket;
  std::optional<bool> AllowP2P;
  std::string Manifest, Shortcuts;
  bool operator==(const Admitted&) const = default;
};

struct Denied {
  uint16_t ChID = 0;
  bool operator==(const Denied&) const = default;
};

// The host's complete SDP answer.
struct Answer {
  std::string SDP;
  bool operator==(const Answer&) const = default;
};

struct Kicked {
  uint16_t ChID = 0;
  bool operator==(const Kicked&) const = default;
};

struct ChannelDeactivated {
  uint16_t ChID = 0;
  bool operator==(const ChannelDeactivated&) const = default;
};

// Manifest: the channel's manifest.json as raw JSON text.
struct ManifestUpdated {
  uint16_t ChID = 0;
  std::string Manifest;
  bool operator==(const ManifestUpdated&) const = default;
};

// Shortcuts: raw JSON text of the list, "[]" when the channel has no
// shortcuts file; empty (written as null) when that file cannot be read. A
// reader holds null as empty: it never replaces a joiner's list.
struct ShortcutsUpdated {
  uint16_t ChID = 0;
  std::string Shortcuts;
  bool operator==(const ShortcutsUpdated&) const = default;
};

// ---- what a reader did not act on ----

// A JSON object with a type the reader does not handle. Text is the whole
// message as received (the host logs it; a joiner skips it).
struct Unknown {
  std::string Type, Text;
  bool operator==(const Unknown&) const = default;
};

// A known type that carries nothing to act on: "join" without a token or
// "chat" without text. Such a message must not be taken for a departure or a
// content-free chat line, so it gets no event at all.
struct Empty {
  std::string Type;
  bool operator==(const Empty&) const = default;
};

// What the hub reads from a joiner or the owner's page.
using signalMsg = std::variant<Join, Offer, Ice, Chat, Unknown, Empty>;
// What a joiner reads from its host (while it waits for admission it acts on
// Admitted and Denied only).
using hostMsg = std::variant<Admitted, Denied, Answer, Chat, Kicked, ChannelDeactivated, ManifestUpdated,
                             ShortcutsUpdated, Unknown, Empty>;

// Decoders. An error means the text is not a message (not JSON, not an object,
// no string "type", a known key of the wrong kind, a number out of range, a
// joiner message over kMaxJoinerMessage): the reader ignores it and keeps the
// connection. Types of the other direction decode as Unknown.
base::Result<signalMsg> DecodeFromJoiner(std::string_view text);
base::Result<hostMsg> DecodeFromHost(std::string_view text);

// Encoders: the exact text of one WebSocket message, final line feed included.
std::string Encode(const Join& m);
std::string Encode(const Offer& m);
std::string Encode(const Ice& m);
std::string Encode(const Chat& m);
std::string Encode(const Admitted& m);
std::string Encode(const Denied& m);
std::string Encode(const Answer& m);
std::string Encode(const Kicked& m);
std::string Encode(const ChannelDeactivated& m);
// Fails when the manifest is empty or not valid JSON: there is nothing to
// send, and the joiners keep the manifest they have.
base::Result<std::string> Encode(const ManifestUpdated& m);
std::string Encode(const ShortcutsUpdated& m);

// Whether raw JSON text can travel embedded in a message; the error says why
// not, for the host's log.
base::Status ValidEmbedded(std::string_view raw);

// ---- data-channel labels (the joiner opens every data channel) ----

enum class LabelKind {
  UDP,    // the channel ID in decimal, e.g. "7": the channel's UDP traffic
  TCP,    // "tcp:" and the channel ID: one local TCP connection
  File,   // "file:" and a lower-case hex SHA-256: one file of the manifest
  Other,  // anything else (the owner's page uses "lanternweir"): tests only
};

struct Label {
  LabelKind Kind = LabelKind::Other;
  uint16_t ChID = 0;  // UDP and TCP
  std::string Hash;   // File
  bool operator==(const Label&) const = default;
};

std::string UDPLabel(uint16_t chID);
std::string TCPLabel(uint16_t chID);
std::string FileLabel(std::string_view hash);

// Sorts a label. One that takes the form of a channel or file label (leading
// digit, "tcp:" or "file:") but is malformed is refused: a channel ID must be
// plain decimal 0-65535 without leading zeros or sign, a hash 64 lower-case
// hex digits. The hub closes a refused channel.
base::Result<Label> ParseLabel(std::string_view label);

}  // namespace api
