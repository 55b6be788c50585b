// Placeholder until WebRTC answers land.
#include "api/hub_internal.h"

namespace api {

base::Result<webrtc::PeerConnPtr> Hub::handleOffer(const ConnPtr&, const std::string&) {
  return base::Fail("not available yet");
}
void Hub::serveDataChannel(ConnID, const std::string&, const webrtc::DataChanPtr& dc) { dc->Close(); }

}  // namespace api
