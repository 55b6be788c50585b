// JoinerProxy: one joined channel made available on a local port. Local UDP
// datagrams go to the host framed through its relay port, or as messages on
// a data channel once one is open; local TCP connections go over a data
// channel of their own or through the relay port behind the preamble.
//
// The local port is on 127.0.0.1, so any user of this machine can use it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "platform/net/net.h"
#include "relay/dctransport.h"
#include "relay/mux.h"
#include "base/taskgroup.h"
#include "relay/tasks.h"

namespace relay {

struct JoinerOptions {
  // While relay UDP is open and a ticket is set, the ticket datagram is sent
  // again this often, so a host that checks tickets still admits us after our
  // address translation picked a new source port (and the mapping stays alive).
  std::chrono::nanoseconds ticketResend = std::chrono::seconds(20);
  UDPDialFunc dialUDP;  // to the relay port; default net::DialUDP
  TCPDialFunc dialTCP;  // default net::DialTCP, 10 s, ended by Stop
};

class JoinerProxy : public std::enable_shared_from_this<JoinerProxy> {
 public:
  // Binds UDP, then TCP on the same port of 127.0.0.1 (0 picks a free port),
  // and starts serving. A failed TCP bind releases the UDP socket.
  static base::Result<std::shared_ptr<JoinerProxy>> NewJoinerDual(uint16_t channelID, std::string relayAddr,
                                                                  uint16_t localPort, JoinerOptions opt = {});
  ~JoinerProxy();  // Stop

  uint16_t LocalPort() const { return localPort_; }
  // Stores the relay ticket and, when relay UDP is open, sends it at once.
  void SetTicket(std::span<const uint8_t> ticket);
  // Sets (or clears, with an empty function) how new TCP connections open a data channel.
  void SetTCPDCDialer(TCPDCDialer dialer);
  // Moves the channel's UDP onto the data channel; when it closes, UDP goes
  // back to the relay on a new connection.
  void UseDC(DCTransportPtr dc);
  // Closes the local port, the relay UDP connection and every TCP connection
  // in progress, and returns once every task of the proxy has ended. Data
  // channels are left to their owners (the transport offers no close); a
  // data channel dial in progress is waited for, so never call it from a
  // dial function, nor while holding a lock that one takes.
  void Stop();

  JoinerProxy(const JoinerProxy&) = delete;
  JoinerProxy& operator=(const JoinerProxy&) = delete;

 private:
  // The current way local datagrams leave: relay connection, data channel, or none.
  struct Path {
    net::UDPConnPtr relay;
    DCTransportPtr dc;
  };

  JoinerProxy(uint16_t channelID, std::string relayAddr, JoinerOptions opt);
  void runUDP();
  bool installRelay(const net::UDPConnPtr& conn, const DCTransportPtr& replacing);
  void runLocal();
  void readRelay(const net::UDPConnPtr& conn);
  void reconnectRelay(const DCTransportPtr& closed);
  void resendTicket();
  void sendTicket(const net::UDPConnPtr& conn, const base::Bytes& ticket);
  std::optional<net::Endpoint> client();

  void runTCP();
  void handleTCP(const net::ConnPtr& c);
  void handleTCPViaRelay(const net::ConnPtr& c);
  base::Result<net::ConnPtr> dialRelayTCP();

  const uint16_t channelID_;
  const std::string relayAddr_;
  const JoinerOptions opt_;
  uint16_t localPort_ = 0;
  net::UDPConnPtr udpLocal_;
  net::ListenerPtr tcpLocal_;

  std::mutex mu_;
  std::optional<net::Endpoint> lastClient_;
  Path path_;
  net::UDPConnPtr relayConn_;
  base::Bytes ticket_;
  TCPDCDialer tcpDCDial_;
  bool stopped_ = false;
  // Bumped under mu_ when lastClient_ or path_ change, so the datagram
  // threads re-read them only then and otherwise take no lock.
  std::atomic<uint64_t> clientVersion_{0};
  std::atomic<uint64_t> pathVersion_{0};

  detail::ConnSet conns_;  // local TCP connections and their relay connections
  // Declared last: destroyed first, so no task runs while the rest goes.
  base::TaskGroup tasks_;
};

// A data channel's messages as one byte stream. Read never joins two messages;
// after the reader or the channel closes, queued messages are still read, then
// Read returns 0 (end of stream).
class DCReader {
 public:
  base::Result<size_t> Read(std::span<uint8_t> buf);
  base::Status Close();

  struct State;
  explicit DCReader(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~DCReader();

 private:
  std::shared_ptr<State> s_;
};
inline constexpr size_t kDCReaderQueue = 32;
std::shared_ptr<DCReader> NewDCReader(const DCTransportPtr& dc);

}  // namespace relay
