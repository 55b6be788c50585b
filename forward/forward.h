// Passing a TCP connection on: the PROXY protocol v2 header and a two-way
// splice with clean half-closes.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "platform/net/net.h"

namespace forward {

// An address that the connection could not give as IP and port is none.
using AddrPort = std::optional<net::Endpoint>;

struct Header {
  AddrPort Src;  // the client as seen by the accepting side
  AddrPort Dst;  // the address the client connected to
};

// The version 2 header: 16 bytes (LOCAL), 28 (IPv4) or 52 (IPv6).
base::Bytes EncodeV2(const AddrPort& src, const AddrPort& dst);
// Writes the whole header with a single write.
base::Status WriteV2(net::Conn& w, const AddrPort& src, const AddrPort& dst);
// Reading a header at the start of an accepted connection. Its 12-byte
// signature can never begin a TLS record or an HTTP request, so a stream that
// does not start with it is passed on untouched.
//
// A malformed header: an error carrying this kind (IsMalformedV2).
enum class V2Error { Malformed };
inline bool IsMalformedV2(const base::Error& e) { return e.Is(V2Error::Malformed); }
// Parses one whole header (signature, version and command, family, length,
// then exactly that many bytes). LOCAL, and families without an IP address,
// give none for both addresses; IPv4-mapped IPv6 addresses come back as IPv4.
base::Result<Header> DecodeV2(std::span<const uint8_t> b);
// Reads from `c` until it knows whether a header begins the stream: the first
// byte that differs from the signature, or the end of the stream, says there
// is none. Returns the header (none when there was none); `rest` receives
// every byte read that is not the header's, for the caller to serve first,
// also when a read fails before the answer (that read's error is returned).
base::Result<std::optional<Header>> ReadV2(net::Conn& c, base::Bytes& rest);

// "ip:port" text of a connection's address; anything else is none.
AddrPort ParseAddrPort(std::string_view addr);
Header HeaderFor(const net::Conn& c);

// Writes HeaderFor(client) to upstream, then splices the two. A failed header
// write closes both and is returned.
base::Status ProxyTo(const net::ConnPtr& client, const net::ConnPtr& upstream);

// Moves bytes both ways until both directions end, passing each end on as a
// half-close, then closes both. Returns only then.
void Splice(const net::ConnPtr& a, const net::ConnPtr& b);

// Bytes moved by Splice since start, for benchmarks and counters.
struct SpliceStats {
  uint64_t aToB = 0, bToA = 0;
};
SpliceStats SpliceCounted(const net::ConnPtr& a, const net::ConnPtr& b);

}  // namespace forward
