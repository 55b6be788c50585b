// The userspace WireGuard device and the in-memory TCP/IP stack it feeds.
//
// A Device speaks the WireGuard protocol over a host UDP socket and hands the
// decrypted IP packets to a Tun; the Net is the Tun of the system: an lwIP
// stack with one IPv4 address whose TCP and UDP sockets are platform/net
// types. The device is configured and read with the WireGuard userspace
// configuration text ("set=1"/"get=1" bodies, keys in lower-case hex).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/net/net.h"

namespace wgdev {

constexpr int kDefaultMTU = 1420;

// Where a device delivers decrypted packets and takes packets to encrypt.
class Tun {
 public:
  virtual ~Tun() = default;
  // A batch of IP packets from the device's receive thread.
  virtual void Deliver(std::span<const std::span<const uint8_t>> packets) = 0;
  // The device installs (or, with an empty function, removes) the function the
  // tun calls for every outgoing IP packet; it copies the packet. With `hold`
  // the device may keep the packet until the same thread calls FlushHeld, so
  // a burst leaves in one batch without a hand-over to another thread.
  using SendFn = std::function<void(std::span<const uint8_t> packet, bool hold)>;
  virtual void SetSender(SendFn send) = 0;
  virtual int MTU() const = 0;
};

// The error payload of a failed configuration operation: the negative errno
// value the text protocol reports ("errno=-22").
struct IpcErrno {
  int64_t code = 0;
  bool operator==(const IpcErrno&) const = default;
};

class Device {
 public:
  virtual ~Device() = default;
  // Applies "key=value\n" lines (the body of a "set=1" request, without it).
  // Errors carry IpcErrno; their texts never contain key material.
  virtual base::Status IpcSet(std::string_view text) = 0;
  // The body of a "get=1" answer without the final "errno=0" line.
  virtual base::Result<std::string> IpcGet() = 0;
  // One request of the text protocol ("set=1\n...\n\n" or "get=1\n\n") and its
  // answer, ending in "errno=N\n\n", as a UAPI socket would exchange them.
  virtual std::string IpcHandle(std::string_view request) = 0;
  // Opens the UDP socket and starts the device's threads.
  virtual base::Status Up() = 0;
  // Stops everything and detaches from the tun; idempotent.
  virtual void Close() = 0;
};
using DevicePtr = std::shared_ptr<Device>;

// Sends the packets this thread's tun calls held back (see Tun::SetSender).
void FlushHeld();

// logf may be empty (silent).
base::Result<DevicePtr> NewDevice(std::shared_ptr<Tun> tun, std::function<void(std::string_view)> logf = {});

// The in-memory stack: one IPv4 address, no DNS. One lwIP stack serves the
// whole process; each Net is an interface of it.
class Net : public Tun {
 public:
  // network "tcp" or "tcp4"; address "ip:port" (literal address).
  virtual base::Result<net::ConnPtr> Dial(const base::Context& ctx, std::string_view network,
                                          std::string_view address) = 0;
  virtual base::Result<net::ListenerPtr> ListenTCP(const net::Endpoint& addr) = 0;
  virtual base::Result<net::PacketConnPtr> ListenUDP(const net::Endpoint& addr) = 0;
  // Ends every listener and connection of this interface and removes it.
  virtual void Close() = 0;
  virtual std::string Address() const = 0;
};
using NetPtr = std::shared_ptr<Net>;

// address: a literal IPv4 address (the interface's only address).
base::Result<NetPtr> NewNet(std::string_view address, int mtu = kDefaultMTU);

}  // namespace wgdev
