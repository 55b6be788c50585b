// The WireGuard tunnel of the process: a device and its in-memory TCP/IP
// stack, the only way the rest of the system reaches tunnel addresses.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/text.h"
#include "identity/identity.h"
#include "platform/net/net.h"
#include "platform/wgdev/wgdev.h"
#include "wg/status.h"
#include "wg/token.h"

namespace wg {

// One peer as the device reports it.
struct Peer {
  base::Bytes PublicKey;  // 32 bytes
  std::string Endpoint;
  base::SysTime LastHandshake{};  // whole seconds; the zero time when there was none
  int64_t RxBytes = 0;
  int64_t TxBytes = 0;
  bool operator==(const Peer&) const = default;
};

// An IP address with a prefix length.
struct Prefix {
  bool valid = false;
  bool v6 = false;
  std::array<uint8_t, 16> addr{};
  int bits = 0;
  static base::Result<Prefix> Parse(std::string_view text);
  Prefix Masked() const;       // host bits cleared
  std::string Addr() const;    // canonical address text
  std::string String() const;  // "addr/bits"
};

class Manager {
 public:
  // A manager without device or stack: every operation reports so.
  Manager() = default;
  Manager(wgdev::DevicePtr dev, wgdev::NetPtr net) : dev_(std::move(dev)), net_(std::move(net)) {}
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  base::Status AddPeer(std::span<const uint8_t> publicKey, const Prefix& allowed) const;
  base::Status RemovePeer(std::span<const uint8_t> publicKey) const;
  base::Result<uint16_t> ListenPort() const;
  base::Result<std::vector<Peer>> Peers() const;
  // Time since the peer's latest handshake; false when none is known.
  std::pair<std::chrono::nanoseconds, bool> PeerHandshake(std::span<const uint8_t> publicKey) const;
  // Time since the latest handshake of any peer; false when none is known.
  std::pair<std::chrono::nanoseconds, bool> LastHandshake() const;
  // Stops the device and releases its UDP socket and the stack.
  void Close() const;

  // Network "tcp", address "ip:port".
  base::Result<net::ConnPtr> Dial(const base::Context& ctx, std::string_view network, std::string_view address) const;
  base::Result<net::ListenerPtr> Listen(std::string_view address) const;
  base::Result<net::PacketConnPtr> ListenPacket(std::string_view address) const;

  // The raw configuration operations, for tools and tests.
  const wgdev::DevicePtr& Device() const { return dev_; }

 private:
  wgdev::DevicePtr dev_;
  wgdev::NetPtr net_;
};
using ManagerPtr = std::shared_ptr<Manager>;

// The client device of a hosting instance, towards the token's node; returns
// the manager and the tunnel address. The context is not consulted.
base::Result<std::pair<ManagerPtr, std::string>> Start(const base::Context& ctx, const identity::Identity& id,
                                                       const InfraToken& token);
// The listening device of a serve-mode instance, without peers. `id` may be null.
base::Result<ManagerPtr> Serve(const identity::Identity* id, std::string_view prefix, int listenPort);

// Reads the text of a "get": the listen port and the peers in order.
std::pair<int, std::vector<Peer>> parseUAPI(std::string_view text);

}  // namespace wg
