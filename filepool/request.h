// Signed requests for one object of a channel's pool, and the joiner's HTTPS
// fetch that sends them.
//
// The signed text is the hash, the channel ID and the Unix time in decimal and
// the requester's key in unpadded standard Base64, joined by "\n". The host
// accepts a request whose time lies within 60 seconds of its clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "platform/http/client.h"
#include "store/store.h"

namespace filepool {

struct FileRequest {
  std::string Hash;
  uint16_t ChannelID = 0;
  int64_t Timestamp = 0;  // Unix seconds
  base::Bytes Pubkey;     // Ed25519, 32 bytes
  base::Bytes Sig;        // 64 bytes
};

constexpr int64_t kFileRequestWindow = 60;  // seconds, both ways

std::string Canonical(const FileRequest& r);
// Sets Sig; fails only for a private key that is not 64 bytes.
base::Status Sign(FileRequest& r, std::span<const uint8_t> priv64);
// Lengths, signature, then freshness against the current time.
base::Status Verify(const FileRequest& r);
base::Status VerifyAt(const FileRequest& r, int64_t nowUnix);
// "https://<host>/lanternweir/files/<hash>?ch=..&pk=..&sig=..&ts=.."
std::string URL(const FileRequest& r, std::string_view host);

// Query values by key, every value of a key in order.
using QueryValues = std::map<std::string, std::vector<std::string>>;
base::Result<FileRequest> ParseFileRequestQuery(std::string_view hash, const QueryValues& q);

struct FetchOptions {
  // Connecting (TCP and TLS) and, separately, waiting for the answer's head.
  std::chrono::milliseconds connectTimeout{60000};
  std::chrono::milliseconds headTimeout{60000};
  // The transfer ends when no byte arrived for this long; a transfer that
  // keeps moving has no overall limit.
  std::chrono::milliseconds idleTimeout{60000};
  // Keep-alive connections for a run of fetches; when none is given the
  // process's own pool for file fetches is used.
  http::ConnectionPool* pool = nullptr;
};

// Fetches one object from the host's file endpoint into the store, verified
// against its hash. Without `force` an object already present is kept and
// the answer's body is not read.
base::Status FetchHTTPS(std::string_view hostDomain, std::string_view hash, uint16_t channelID,
                        std::span<const uint8_t> pubkey, const store::Store& st, std::span<const uint8_t> priv64,
                        bool force, const FetchOptions& opts = {});

}  // namespace filepool
