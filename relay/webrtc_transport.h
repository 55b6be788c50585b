// A WebRTC data channel used as the relay's message transport.
#pragma once

#include "platform/webrtc/webrtc.h"
#include "relay/dctransport.h"

namespace relay {

// The channel as the relay code sees it: binary messages only, text ignored.
// Handlers run on the channel's own thread, as platform/webrtc describes.
DCTransportPtr AsDCTransport(webrtc::DataChanPtr dc);

}  // namespace relay
