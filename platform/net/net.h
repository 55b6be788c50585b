// The connection abstraction every transport of the system implements
// (OS sockets, the tunnel's TCP/IP stack, TLS, data channels), and OS TCP/UDP.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

struct sockaddr;
struct sockaddr_storage;

namespace net {

// A point in time after which a blocked call fails with a timeout; none = never.
using Deadline = std::optional<base::Clock::time_point>;

// Error kinds carried as payloads, so callers test kinds, not texts.
enum class ErrKind { Timeout, Closed, Refused };
inline bool IsTimeout(const base::Error& e) { return e.Is(ErrKind::Timeout); }
inline bool IsClosed(const base::Error& e) { return e.Is(ErrKind::Closed); }
base::Error TimeoutError(std::string_view op);
base::Error ClosedError(std::string_view op);

// An IP address and port (IPv4 or IPv6), cheap to copy, compare and hash.
struct Endpoint {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
  uint16_t port = 0;

  static base::Result<Endpoint> Parse(std::string_view hostport);  // numeric "ip:port" or "[v6]:port"
  static std::optional<Endpoint> FromSockaddr(const sockaddr* sa);
  // Fills `out`; returns its length.
  unsigned ToSockaddr(sockaddr_storage* out) const;
  std::string IP() const;
  std::string String() const;  // "1.2.3.4:5", "[::1]:5"
  bool IsLoopback() const;
  bool IsUnspecified() const;
  bool operator==(const Endpoint&) const = default;
};
struct EndpointHash {
  size_t operator()(const Endpoint& e) const noexcept;
};

// A reliable byte stream.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte; 0 means the peer closed its side (end of stream).
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all of buf, or fails.
  virtual base::Result<size_t> Write(std::span<const uint8_t> buf) = 0;
  // Closes both directions; blocked calls in other threads return a Closed error.
  virtual base::Status Close() = 0;
  // Half-close: the peer reads end of stream, reading here goes on.
  virtual base::Status CloseWrite() = 0;
  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
  void SetDeadline(Deadline d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // The OS socket behind the stream, or -1 when there is none (tunnel, TLS,
  // data channel). Lets a splice between two OS sockets skip user space.
  virtual int Fd() const { return -1; }

  base::Result<size_t> Write(std::string_view s) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
};
using ConnPtr = std::shared_ptr<Conn>;

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next connection; after Close it fails with a Closed error.
  virtual base::Result<ConnPtr> Accept() = 0;
  virtual base::Status Close() = 0;
  virtual std::string Addr() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// Datagrams.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual base::Result<size_t> ReadFrom(std::span<uint8_t> buf, Endpoint* from) = 0;
  virtual base::Result<size_t> WriteTo(std::span<const uint8_t> buf, const Endpoint& to) = 0;
  virtual base::Status Close() = 0;
  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
  virtual Endpoint LocalEndpoint() const = 0;
  std::string LocalAddr() const { return LocalEndpoint().String(); }
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// Reads exactly buf.size() bytes; end of stream before that is an error.
base::Status ReadFull(Conn& c, std::span<uint8_t> buf);

// ---- OS sockets ----

// Resolves host names; the context bounds the whole dial.
base::Result<ConnPtr> DialTCP(const base::Context& ctx, std::string_view addr);
base::Result<ConnPtr> DialTCP(std::string_view addr, std::chrono::milliseconds timeout);
// "host:port", ":port" (all addresses), port 0 picks a free one.
base::Result<ListenerPtr> ListenTCP(std::string_view addr);

// An OS UDP socket; when made by DialUDP it is connected and Read/Write work.
class UDPConn : public PacketConn {
 public:
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual base::Result<size_t> Write(std::span<const uint8_t> buf) = 0;
  virtual Endpoint RemoteEndpoint() const = 0;
  virtual int Fd() const = 0;
};
using UDPConnPtr = std::shared_ptr<UDPConn>;

base::Result<UDPConnPtr> ListenUDP(std::string_view addr);
base::Result<UDPConnPtr> DialUDP(std::string_view addr);

// Process-wide setup every program runs once: ignore SIGPIPE.
void IgnoreSIGPIPE();

}  // namespace net
