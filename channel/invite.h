// Invite tokens: the host's signed permission to ask for admission to one
// channel, the links built from a token, and the reader of pasted tokens.
//
// Token: unpadded Base64url of the compact payload JSON, ".", unpadded
// Base64url of the host's Ed25519 signature over that first part's text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "base/text.h"
#include "channel/store.h"

namespace channel {

struct InvitePayload {
  std::string Domain;       // "dom"
  uint16_t ChannelID = 0;   // "ch_id"
  std::string ChannelName;  // "ch_name"
  int64_t Exp = 0;          // "exp", Unix seconds
  base::Bytes Nonce;        // "n", 12 bytes, padded standard Base64

  bool operator==(const InvitePayload&) const = default;
};

// How long a token stays valid: 30 days.
inline constexpr int64_t kInviteLifetimeSeconds = 2592000;

// A token for the channel (its ID and Name), signed with the host's 64-byte
// private key, expiring 30 days after `now`.
base::Result<std::string> IssueInvite(std::span<const uint8_t> hostPriv, std::string_view domain, const Channel& ch,
                                      base::SysTime now = base::Now());
// Checks form, signature (against the host's 32-byte public key) and expiry;
// a token is valid up to and including the second named by Exp.
base::Result<InvitePayload> VerifyInvite(std::span<const uint8_t> hostPub, std::string_view token,
                                         base::SysTime now = base::Now());
// The payload, checking only the form (no signature, no expiry).
base::Result<InvitePayload> ParseInvite(std::string_view token);
// The payload's domain, or empty text when anything fails.
std::string InviteDomain(std::string_view token);
// "lanternweir://<domain>?ch=<id>&t=<token escaped>", or empty text.
std::string InviteDeeplink(std::string_view token);
// "https://<domain>/lanternweir/j/<token>", or empty text.
std::string InviteURL(std::string_view token);
// The token inside what a user pasted: a bare token (white space anywhere is
// dropped), an app link, a web link, any of these after the word "invite".
// The result is not checked; parse it.
std::string TokenFromInput(std::string_view input);

}  // namespace channel
