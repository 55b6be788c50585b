// The client side of the node's registration interface: the signed request,
// the answer and its check against DNS, and the refusal record.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "identity/identity.h"
#include "wg/token.h"

namespace wg {

// The version this program sends; "dev" until the entry sets it at start.
const std::string& ClientVersion();
void SetClientVersion(std::string v);

// A refused registration, kept as the error's payload: err.As<RegisterError>().
struct RegisterError {
  int Status = 0;
  std::string Reason;
  std::string Record;
  std::string Value;
  std::string MinVersion;
  std::string LatestVersion;

  std::string Error() const;
  // The record is not published as the node needs it yet.
  bool RecordNotReady() const { return Reason == "no_record" || Reason == "key_not_listed" || Reason == "cname"; }
  bool operator==(const RegisterError&) const = default;
};

// Where the one notice of a run goes that a node's answer could not be
// authenticated (unsigned, no verified certificate, no node keys in the
// domain's record); standard error when unset. Setting it arms the notice again.
void SetRegisterNotice(std::function<void(const std::string&)> f);

// With the node behind the domain ("<domain>:8443").
base::Result<InfraToken> Register(std::string_view domain, const identity::Identity* id);
// With an upstream instance; the answer must be signed by a key its record lists.
base::Result<InfraToken> RegisterVia(std::string_view upstream, std::string_view domain, const identity::Identity* id);

// The exchange itself, for both of the above.
base::Result<InfraToken> registerWith(std::string_view endpoint, std::string_view domain, const identity::Identity* id,
                                      bool check);

struct ParsedAnswer {
  InfraToken token;
  std::string node, signer, sig;
  int64_t ts = 0;
  std::string endpointText, serverWGPubText, assignedText;  // as received, for the signature
};
base::Result<ParsedAnswer> parseRegisterResponse(std::string_view domain, std::string_view body);
// `upstreamHost` empty: the answer is a node's, checked against the node keys
// of the node name's record.
base::Status checkAnswer(std::string_view upstreamHost, std::string_view clientWGKey, const ParsedAnswer& a);

}  // namespace wg
