// Starting the stack: its logging off, SSL initialised once per process,
// its three threads and a factory without a media engine.
#include <mutex>

#include "api/task_queue/default_task_queue_factory.h"
#include "rtc_base/logging.h"
#include "rtc_base/ssl_adapter.h"

#include "platform/webrtc/api_impl.h"

namespace webrtc {
namespace impl {

APIImpl::~APIImpl() {
  factory_ = nullptr;
  if (signaling_) signaling_->Stop();
  if (worker_) worker_->Stop();
  if (network_) network_->Stop();
}

base::Status APIImpl::Start() {
  static std::once_flag once;
  std::call_once(once, [] {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::InitializeSSL();
  });
  network_ = rtc::Thread::CreateWithSocketServer();
  worker_ = rtc::Thread::Create();
  signaling_ = rtc::Thread::Create();
  network_->SetName("lw-rtc-net", nullptr);
  worker_->SetName("lw-rtc-work", nullptr);
  signaling_->SetName("lw-rtc-sig", nullptr);
  if (!network_->Start() || !worker_->Start() || !signaling_->Start()) {
    return base::Fail("webrtc: cannot start the stack's threads");
  }
  PeerConnectionFactoryDependencies deps;
  deps.network_thread = network_.get();
  deps.worker_thread = worker_.get();
  deps.signaling_thread = signaling_.get();
  deps.task_queue_factory = CreateDefaultTaskQueueFactory();
  // The stack's SCTP transport over a socket that lets channels close
  // without dropping what they sent (see sctp_drain.h).
  deps.sctp_factory = std::make_unique<DrainingSctpFactory>(network_.get(), sctp_);
  // No media engine: data channels only.
  factory_ = CreateModularPeerConnectionFactory(std::move(deps));
  if (!factory_) return base::Fail("webrtc: cannot create the peer connection factory");
  PeerConnectionFactoryInterface::Options opts;
  opts.network_ignore_mask = 0;  // keep loopback: peers on one machine use it
  factory_->SetOptions(opts);
  return {};
}

}  // namespace impl

base::Result<std::shared_ptr<API>> API::New() {
  try {
    auto api = std::make_shared<impl::APIImpl>();
    if (auto st = api->Start(); !st) return std::unexpected(st.error());
    return api;
  } catch (const std::exception& e) {
    return base::Failf("webrtc: {}", e.what());
  }
}

}  // namespace webrtc
