/*
 * Adapts a WebRTC data channel to the relay's transport by forwarding each call, with payload as
 * binary messages and the half-close as text, so payload bytes equal to kEndOfStream cannot be
 * mistaken for it.
 */
#include "relay/webrtc_transport.h"

namespace relay {
namespace {

class DataChanTransport final : public DCTransport {
 public:
  explicit DataChanTransport(webrtc::DataChanPtr dc) : dc_(std::move(dc)) {}

  void OnClose(std::function<void()> handler) override { dc_->OnClose(std::move(handler)); }

  void OnMessage(std::function<void(std::span<const uint8_t>)> handler) override {
    dc_->OnMessage([h = std::move(handler)](std::span<const uint8_t> data, bool binary) {
      // Tests the type, not the length: an empty binary message still reaches the handler.
      if (binary) h(data);
    });
  }

  base::Status Send(std::span<const uint8_t> data) override { return dc_->Send(data); }
  // The channel itself stays open, so messages can still arrive after this.
  base::Status CloseWrite() override { return dc_->SendText(kEndOfStream); }

 private:
  webrtc::DataChanPtr dc_;
};

}  // namespace

DCTransportPtr AsDCTransport(webrtc::DataChanPtr dc) { return std::make_shared<DataChanTransport>(std::move(dc)); }

}  // namespace relay
