// Passing a TCP connection on: the PROXY protocol v2 header and a two-way
// splice with clean half-closes.
#pragma once

#include <optional>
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
