// The SCTP transport our stack instance uses: the stack's own, over a socket
// wrapper that makes a channel's close graceful and lets a channel see what
// its stream still holds.
//
// Why: the stack's channel hands each message to the SCTP socket at once and
// counts it as sent from then on, while the socket may still hold megabytes
// of it in its send queue. A channel's close resets its stream, and resetting
// a stream drops every message of that stream the socket has not started to
// put on the wire, and a peer that gets the reset before its end of the
// channel is open drops what it received. So the wrapper holds a stream's
// reset back until that stream's queue is empty and the peer has been heard
// on the stream (or until nothing moved for kCloseDrainStall: a
// peer that is gone must not keep the stream open), and it publishes how
// much of each stream has left the queue, so the channel's buffered amount
// counts what the queue holds.
//
// Everything here runs on the stack's network thread, except StreamQueues'
// readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "api/transport/sctp_transport_factory_interface.h"
#include "media/sctp/sctp_transport_internal.h"
#include "rtc_base/thread.h"

namespace webrtc::impl {

// A stream whose queue has not moved for this long is reset anyway.
constexpr auto kCloseDrainStall = std::chrono::seconds(10);

// Running counts per outgoing stream of one SCTP association: the bytes the
// socket accepted, and those of them that have left its queue (on the wire,
// or dropped by a forced reset). The stack's own control messages share the
// stream, so a channel counts from the accepted count at its open.
class StreamQueues {
 public:
  struct Counts {
    uint64_t accepted = 0, on_wire = 0;
  };
  // From any thread.
  Counts Of(uint16_t sid) const;
  // `fn` runs on the network thread each time the count of `sid` grows; it
  // must only record and post. `owner` tells watchers of a reused stream
  // number apart.
  void Watch(uint16_t sid, const void* owner, std::function<void()> fn);
  void Unwatch(uint16_t sid, const void* owner);

  // From the socket wrapper.
  void Publish(uint16_t sid, Counts c);

 private:
  struct Watcher {
    const void* owner = nullptr;
    std::function<void()> fn;
  };
  mutable std::mutex mu_;
  std::unordered_map<uint16_t, Counts> counts_;
  std::unordered_map<uint16_t, Watcher> watch_;
};

// The queues of every transport the factory made, by transport.
class SctpRegistry {
 public:
  std::shared_ptr<StreamQueues> Find(const cricket::SctpTransportInternal* t);
  void Add(const cricket::SctpTransportInternal* t, std::shared_ptr<StreamQueues> q);

 private:
  std::mutex mu_;
  std::map<const cricket::SctpTransportInternal*, std::weak_ptr<StreamQueues>> by_transport_;
};

class DrainingSctpFactory final : public SctpTransportFactoryInterface {
 public:
  DrainingSctpFactory(rtc::Thread* network, std::shared_ptr<SctpRegistry> registry)
      : network_(network), registry_(std::move(registry)) {}
  std::unique_ptr<cricket::SctpTransportInternal> CreateSctpTransport(rtc::PacketTransportInternal* t) override;

 private:
  rtc::Thread* network_;
  std::shared_ptr<SctpRegistry> registry_;
};

}  // namespace webrtc::impl
