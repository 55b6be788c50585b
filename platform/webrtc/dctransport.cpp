// A data channel presented as the relay's DCTransport.
#include "platform/webrtc/webrtc.h"

namespace webrtc {
namespace {

// Shares ownership of the channel, so the channel lives at least as long as the transport made
// from it.
class DCTransportAdapter final : public relay::DCTransport {
 public:
  explicit DCTransportAdapter(DataChanPtr dc) : dc_(std::move(dc)) {}

  void OnClose(std::function<void()> handler) override { dc_->OnClose(std::move(handler)); }

  void OnMessage(std::function<void(std::span<const uint8_t>)> handler) override {
    // The relay's handler has no text flag, so text messages are dropped here; Send goes out as
    // binary to match.
    dc_->OnMessage([h = std::move(handler)](std::span<const uint8_t> data, bool binary) {
      if (binary) h(data);
    });
  }

  base::Status Send(std::span<const uint8_t> data) override { return dc_->Send(data); }

 private:
  DataChanPtr dc_;
};

}  // namespace

relay::DCTransportPtr AsDCTransport(DataChanPtr dc) {
  return std::make_shared<DCTransportAdapter>(std::move(dc));
}

}  // namespace webrtc
