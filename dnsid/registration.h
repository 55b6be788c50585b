// Signed registrations: the record an instance sends to register its domain,
// the two canonical texts that registrations and answers sign, and the check
// of a received registration against the domain's looked-up record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "dnsid/record.h"

namespace dnsid {

struct Registration {
  std::string Domain;    // lower case
  std::string WGPubkey;  // padded standard Base64, 44 characters
  std::string IDPubkey;  // padded standard Base64
  int64_t TS = 0;        // Unix seconds
  std::string Sig;       // padded standard Base64 of the 64-byte signature
  std::string Version;   // left out of the JSON when empty

  // Compact JSON, keys domain, wg_pubkey, id_pubkey, ts, sig[, version].
  std::string JSON() const;
};

// A refused registration. The error values of ParseRegistration and
// VerifyAgainst carry it as payload: err.As<dnsid::VerifyError>().
struct VerifyError {
  std::string Reason;
  std::string Detail;

  // The reason, or "reason: detail" when there is a detail.
  std::string Error() const { return Detail.empty() ? Reason : Reason + ": " + Detail; }
  // 400 for the three reasons of a malformed body, 403 for every other.
  int Status() const;
  bool operator==(const VerifyError&) const = default;
};

// "lw1", domain, wg key text, id key text, host, ts: joined by "\n", no final
// newline; domain and host lower-cased, keys exactly as given.
std::string Canonical(std::string_view domain, std::string_view wgKey, std::string_view idKey, std::string_view host,
                      int64_t ts);

// "lw1-answer2", domain, client wg key, node endpoint, server wg key,
// assigned address, node name, ts: joined by "\n", no final newline. Note the
// argument order differs from the line order (time before address and node).
// Endpoint and address are written in their canonical form when they parse
// (IPv6 in brackets and compressed), else as given.
std::string AnswerCanonical(std::string_view domain, std::string_view clientWGKey, std::string_view nodeEndpoint,
                            std::string_view serverWGKey, int64_t ts, std::string_view assignedIP,
                            std::string_view nodeName);

// "addr:port" with the address in canonical form (IPv6 in brackets and
// compressed), as AnswerCanonical writes an endpoint; the text itself when it
// is not an address and port.
std::string CanonicalEndpoint(std::string_view ep);

// The Ed25519 signature of msg as padded standard Base64 (88 characters);
// fails only for a private key that is not 64 bytes.
base::Result<std::string> Sign(std::span<const uint8_t> priv64, std::string_view msg);

// A registration of `domain`, addressed to `host`, signed with the identity
// key; Version is left for the caller.
base::Result<Registration> NewRegistration(std::string_view domain, std::string_view host,
                                           std::span<const uint8_t> idPriv, std::span<const uint8_t> idPub,
                                           std::span<const uint8_t> wgPub, base::SysTime now);

// Reads the first JSON value of a request body; a refusal carries VerifyError.
base::Result<Registration> ParseRegistration(std::string_view body);

// Accepts (no error) or refuses (VerifyError payload) a registration for the
// host it was sent to, given the lookup of its domain's record: `lookup` is
// the result of LookupRecord.
base::Status VerifyAgainst(const Registration& reg, std::string_view host, base::SysTime now,
                           const base::Result<LookupResult>& lookup);

}  // namespace dnsid
