// The baseline of the data channel benchmark: the same paced transfer as
// lw_bench_webrtc (one ordered reliable channel on loopback, 16 KiB messages,
// pause above 1 MiB buffered, resume at 256 KiB), between two peer
// connections driven directly on the WebRTC stack, with nothing of ours in
// between: its default SCTP transport, its own buffered amount and its
// callbacks. Prints "library_dc_throughput <MB/s>" and the bytes moved;
// lw_bench_webrtc runs it beside its own transfer.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/create_peerconnection_factory.h"
#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/peer_connection_interface.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "rtc_base/logging.h"
#include "rtc_base/ssl_adapter.h"
#include "rtc_base/thread.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMsg = 16384;
constexpr uint64_t kPauseAbove = 1 << 20, kLow = 256 << 10;
constexpr auto kRunLimit = 40s;

// A condition the stack's callbacks raise and the main thread waits for.
struct Cond {
  std::mutex mu;
  std::condition_variable cv;
  template <class F>
  void Update(F&& f) {
    std::lock_guard lk(mu);
    f();
    cv.notify_all();
  }
  template <class P>
  bool Wait(P&& pred, Clock::duration limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, pred);
  }
};

class CreateObs : public webrtc::CreateSessionDescriptionObserver {
 public:
  Cond c;
  std::unique_ptr<webrtc::SessionDescriptionInterface> desc;
  bool done = false;
  void OnSuccess(webrtc::SessionDescriptionInterface* d) override {
    c.Update([&] { desc.reset(d), done = true; });
  }
  void OnFailure(webrtc::RTCError) override {
    c.Update([&] { done = true; });
  }
};

class SetObs : public webrtc::SetLocalDescriptionObserverInterface,
               public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  Cond c;
  bool done = false, ok = false;
  void OnSetLocalDescriptionComplete(webrtc::RTCError e) override { Done(e); }
  void OnSetRemoteDescriptionComplete(webrtc::RTCError e) override { Done(e); }

 private:
  void Done(const webrtc::RTCError& e) {
    c.Update([&] { ok = e.ok(), done = true; });
  }
};

// Counts what arrives and tells the sender when the buffered amount fell.
class ChanObs : public webrtc::DataChannelObserver {
 public:
  Cond c;
  rtc::scoped_refptr<webrtc::DataChannelInterface> dc;
  bool open = false;
  uint64_t received = 0;
  uint64_t buffered = 0;  // the sender's buffered amount at its last change
  void OnStateChange() override {
    c.Update([&] { open = dc->state() == webrtc::DataChannelInterface::kOpen; });
  }
  void OnMessage(const webrtc::DataBuffer& b) override {
    c.Update([&] { received += b.size(); });
  }
  // Read here, on the stack's thread: the sender waits holding our lock
  // and must not call into the stack meanwhile.
  void OnBufferedAmountChange(uint64_t) override {
    const uint64_t now = dc->buffered_amount();
    c.Update([&] { buffered = now; });
  }
};

class Peer : public webrtc::PeerConnectionObserver {
 public:
  Cond c;
  bool gathered = false;
  ChanObs remote;  // the channel the other side opens
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState st) override {
    if (st == webrtc::PeerConnectionInterface::kIceGatheringComplete) c.Update([&] { gathered = true; });
  }
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> dc) override {
    remote.dc = dc;
    dc->RegisterObserver(&remote);
    remote.OnStateChange();
    c.Update([] {});
  }

  // Creates the offer or answer, sets it, and returns it with every candidate.
  std::string Describe(bool offer) {
    auto obs = rtc::make_ref_counted<CreateObs>();
    if (offer)
      pc->CreateOffer(obs.get(), {});
    else
      pc->CreateAnswer(obs.get(), {});
    if (!obs->c.Wait([&] { return obs->done; }, 10s) || !obs->desc) return "";
    auto set = rtc::make_ref_counted<SetObs>();
    pc->SetLocalDescription(std::move(obs->desc), set);
    if (!set->c.Wait([&] { return set->done; }, 10s) || !set->ok) return "";
    if (!c.Wait([&] { return gathered; }, 10s)) return "";
    std::string sdp;
    pc->local_description()->ToString(&sdp);
    return sdp;
  }

  bool Accept(webrtc::SdpType type, const std::string& sdp) {
    webrtc::SdpParseError err;
    auto d = webrtc::CreateSessionDescription(type, sdp, &err);
    if (!d) return false;
    auto set = rtc::make_ref_counted<SetObs>();
    pc->SetRemoteDescription(std::move(d), set);
    return set->c.Wait([&] { return set->done; }, 10s) && set->ok;
  }
};

int fail(const char* what) {
  std::fprintf(stderr, "library baseline: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (512ull << 20);
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  rtc::InitializeSSL();
  auto network = rtc::Thread::CreateWithSocketServer();
  auto worker = rtc::Thread::Create();
  auto signaling = rtc::Thread::Create();
  if (!network->Start() || !worker->Start() || !signaling->Start()) return fail("threads");
  webrtc::PeerConnectionFactoryDependencies deps;
  deps.network_thread = network.get();
  deps.worker_thread = worker.get();
  deps.signaling_thread = signaling.get();
  deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
  auto factory = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
  if (!factory) return fail("factory");
  webrtc::PeerConnectionFactoryInterface::Options opts;
  opts.network_ignore_mask = 0;
  factory->SetOptions(opts);

  Peer a, b;
  for (Peer* p : {&a, &b}) {
    webrtc::PeerConnectionInterface::RTCConfiguration rc;
    rc.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    auto r = factory->CreatePeerConnectionOrError(rc, webrtc::PeerConnectionDependencies(p));
    if (!r.ok()) return fail("peer connection");
    p->pc = r.MoveValue();
  }
  webrtc::DataChannelInit init;  // ordered and reliable
  auto made = a.pc->CreateDataChannelOrError("file:run", &init);
  if (!made.ok()) return fail("data channel");
  ChanObs& tx = a.remote;  // the sender's own channel observer
  tx.dc = made.MoveValue();
  tx.dc->RegisterObserver(&tx);

  std::string offer = a.Describe(true);
  if (offer.empty() || !b.Accept(webrtc::SdpType::kOffer, offer)) return fail("offer");
  std::string answer = b.Describe(false);
  if (answer.empty() || !a.Accept(webrtc::SdpType::kAnswer, answer)) return fail("answer");
  if (!tx.c.Wait([&] { return tx.open; }, 10s)) return fail("open (sender)");
  if (!b.remote.c.Wait([&] { return b.remote.open; }, 10s))
    return fail("open (receiver)");

  std::vector<uint8_t> msg(kMsg, 0x5a);
  uint64_t sent = 0;
  const auto t0 = Clock::now();
  while (sent < total && Clock::now() - t0 < kRunLimit) {
    if (const uint64_t now = tx.dc->buffered_amount(); now > kPauseAbove) {
      {
        std::lock_guard lk(tx.c.mu);
        tx.buffered = now;
      }
      if (!tx.c.Wait([&] { return tx.buffered <= kLow; }, 10s)) break;
    }
    if (!tx.dc->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(msg.data(), msg.size()), true))) break;
    sent += kMsg;
  }
  b.remote.c.Wait([&] { return b.remote.received >= sent; }, 30s);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  uint64_t received;
  {
    std::lock_guard lk(b.remote.c.mu);
    received = b.remote.received;
  }
  std::printf("library_dc_throughput %.3f\nlibrary_dc_bytes %llu\n", received / secs / 1e6,
              static_cast<unsigned long long>(received));
  tx.dc->UnregisterObserver();
  b.remote.dc->UnregisterObserver();
  a.pc->Close();
  b.pc->Close();
  return received == sent ? 0 : 1;
}
