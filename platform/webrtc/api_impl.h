// The stack instance: its three threads and the peer connection factory.
#pragma once

#include <memory>

#include "api/peer_connection_interface.h"
#include "rtc_base/thread.h"

#include "platform/webrtc/sctp_drain.h"
#include "platform/webrtc/stack_util.h"

namespace webrtc::impl {

class APIImpl final : public API, public std::enable_shared_from_this<APIImpl> {
 public:
  ~APIImpl() override;
  // Starts the stack's threads and makes the factory.
  base::Status Start();

  base::Result<PeerConnPtr> NewPeerConn(const PeerConfig& cfg) override;

  rtc::Thread* signaling() { return signaling_.get(); }
  rtc::Thread* network() { return network_.get(); }
  SctpRegistry& sctp() { return *sctp_; }
  PeerConnectionFactoryInterface* factory() { return factory_.get(); }

 private:
  std::unique_ptr<rtc::Thread> network_, worker_, signaling_;
  std::shared_ptr<SctpRegistry> sctp_ = std::make_shared<SctpRegistry>();
  rtc::scoped_refptr<PeerConnectionFactoryInterface> factory_;
};

}  // namespace webrtc::impl
