// The one source that sees the WebRTC stack's headers and types.
//
// The stack calls its observers on its own signalling thread. Those callbacks
// only record state and post work to threads of ours (Serial below); every
// call into the stack is made from our threads. This file compiles slowly:
// keep it stable and put everything that does not need the stack elsewhere.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/peer_connection_interface.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "rtc_base/logging.h"
#include "rtc_base/ssl_adapter.h"
#include "rtc_base/thread.h"

#include "platform/webrtc/webrtc.h"

namespace webrtc {
namespace {

using Clock = std::chrono::steady_clock;

// Bound on one step of the stack's own machinery (create, set description,
// add candidate); these normally finish in milliseconds.
constexpr auto kStepTimeout = std::chrono::seconds(10);
// Received messages wait here for their handler; the stack hands them over
// without flow control, so a handler that falls this far behind closes the
// channel instead of growing memory without end.
constexpr uint64_t kMaxPendingReceive = 64ull << 20;
// Send waits while this much is buffered: the stack closes a channel whose
// send queue overflows (16 MiB), which would lose data.
constexpr uint64_t kSendBlockAbove = 4ull << 20;
// How long Close waits for handlers that are still running.
constexpr auto kCloseWait = std::chrono::milliseconds(10000);

// ---- One-shot results from the stack's observers -------------------------

template <class T>
struct Promise {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string error;  // empty: success
  T value{};

  void Set(T v, std::string err) {
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      value = std::move(v);
      error = std::move(err);
    }
    cv.notify_all();
  }
  // False when the time ran out.
  bool Wait(Clock::time_point deadline) {
    std::unique_lock lk(mu);
    return cv.wait_until(lk, deadline, [&] { return done; });
  }
};

// ---- Serial: one thread of ours running posted tasks in order ---------------

class Serial {
 public:
  Serial() : st_(std::make_shared<State>()) {
    thread_ = std::thread([st = st_] { Run(*st); });
  }
  ~Serial() { Stop(); }
  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;

  void Post(std::function<void()> task) {
    {
      std::lock_guard lk(st_->mu);
      if (st_->stopped) return;
      st_->q.push_back(std::move(task));
    }
    st_->cv.notify_one();
  }

  // Waits (at most `limit`) until every task posted before has run; returns
  // at once on the serial's own thread, which cannot wait for itself.
  void Barrier(std::chrono::milliseconds limit) {
    if (thread_.get_id() == std::this_thread::get_id()) return;
    auto done = std::make_shared<Promise<bool>>();
    Post([done] { done->Set(true, ""); });
    {
      std::lock_guard lk(st_->mu);
      if (st_->stopped) return;
    }
    done->Wait(Clock::now() + limit);
  }

  // Lets the queued tasks finish, then ends the thread. From the thread
  // itself (the last owner let go inside a task) it only detaches.
  void Stop() {
    {
      std::lock_guard lk(st_->mu);
      st_->stopped = true;
    }
    st_->cv.notify_one();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> q;
    bool stopped = false;
  };

  static void Run(State& st) {
    std::unique_lock lk(st.mu);
    while (true) {
      st.cv.wait(lk, [&] { return st.stopped || !st.q.empty(); });
      if (st.q.empty()) return;
      auto task = std::move(st.q.front());
      st.q.pop_front();
      lk.unlock();
      task();
      task = nullptr;  // captures are released outside the lock
      lk.lock();
    }
  }

  std::shared_ptr<State> st_;
  std::thread thread_;
};

std::string ErrText(const RTCError& e) {
  std::string m = e.message();
  return m.empty() ? std::string(ToString(e.type())) : m;
}

class CreateObs : public CreateSessionDescriptionObserver {
 public:
  using P = Promise<std::unique_ptr<SessionDescriptionInterface>>;
  explicit CreateObs(std::shared_ptr<P> p) : p_(std::move(p)) {}
  void OnSuccess(SessionDescriptionInterface* desc) override {
    p_->Set(std::unique_ptr<SessionDescriptionInterface>(desc), "");
  }
  void OnFailure(RTCError error) override { p_->Set(nullptr, ErrText(error)); }

 private:
  std::shared_ptr<P> p_;
};

class SetLocalObs : public SetLocalDescriptionObserverInterface {
 public:
  explicit SetLocalObs(std::shared_ptr<Promise<bool>> p) : p_(std::move(p)) {}
  void OnSetLocalDescriptionComplete(RTCError error) override {
    p_->Set(true, error.ok() ? "" : ErrText(error));
  }

 private:
  std::shared_ptr<Promise<bool>> p_;
};

class SetRemoteObs : public SetRemoteDescriptionObserverInterface {
 public:
  explicit SetRemoteObs(std::shared_ptr<Promise<bool>> p) : p_(std::move(p)) {}
  void OnSetRemoteDescriptionComplete(RTCError error) override {
    p_->Set(true, error.ok() ? "" : ErrText(error));
  }

 private:
  std::shared_ptr<Promise<bool>> p_;
};

// An observer holds our objects weakly; when its temporary strong reference
// turns out to be the last one, the object is torn down on a thread of ours,
// since tearing down calls into the stack and joins our threads.
template <class T>
void ReleaseOffStack(std::shared_ptr<T>&& p) {
  if (p.use_count() == 1) {
    std::thread([p = std::move(p)]() mutable { p.reset(); }).detach();
  }
  p.reset();
}

base::Error StepError(Step step, std::string_view what, std::string cause) {
  base::Error c(std::move(cause));
  return base::Error::Wrap(fmt::format("webrtc: {}: {}", what, c.Text()), c).With(step);
}

// ---- The stack instance ----------------------------------------------------

class APIImpl final : public API, public std::enable_shared_from_this<APIImpl> {
 public:
  ~APIImpl() override {
    factory_ = nullptr;
    if (signaling_) signaling_->Stop();
    if (worker_) worker_->Stop();
    if (network_) network_->Stop();
  }

  base::Status Start() {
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
    // No media engine: data channels only.
    factory_ = CreateModularPeerConnectionFactory(std::move(deps));
    if (!factory_) return base::Fail("webrtc: cannot create the peer connection factory");
    PeerConnectionFactoryInterface::Options opts;
    opts.network_ignore_mask = 0;  // keep loopback: peers on one machine use it
    factory_->SetOptions(opts);
    return {};
  }

  base::Result<PeerConnPtr> NewPeerConn(const PeerConfig& cfg) override;

  rtc::Thread* signaling() { return signaling_.get(); }
  PeerConnectionFactoryInterface* factory() { return factory_.get(); }

 private:
  std::unique_ptr<rtc::Thread> network_, worker_, signaling_;
  rtc::scoped_refptr<PeerConnectionFactoryInterface> factory_;
};

// ---- Data channel ----------------------------------------------------------

class DataChanImpl;

// Attached to the stack's channel; holds only a weak link to ours.
class DCObserver final : public DataChannelObserver {
 public:
  explicit DCObserver(std::weak_ptr<DataChanImpl> ch) : ch_(std::move(ch)) {}
  void OnStateChange() override;
  void OnMessage(const DataBuffer& buffer) override;
  void OnBufferedAmountChange(uint64_t sent) override;

 private:
  std::weak_ptr<DataChanImpl> ch_;
};

class DataChanImpl final : public DataChan, public std::enable_shared_from_this<DataChanImpl> {
 public:
  DataChanImpl(std::shared_ptr<APIImpl> api, std::shared_ptr<Serial> pc_serial,
               rtc::scoped_refptr<DataChannelInterface> dc, std::string label)
      : api_(std::move(api)), pc_serial_(std::move(pc_serial)), dc_(std::move(dc)),
        label_(std::move(label)) {}

  ~DataChanImpl() override {
    if (attached_) {
      // Synchronous on the signalling thread: no callback into obs_ runs
      // once this returns.
      dc_->UnregisterObserver();
    }
    serial_.Stop();
  }

  // Attaches our observer and takes the channel's current state. Must run on
  // the signalling thread so that no state change slips in between.
  void AttachOnSignaling() {
    obs_ = std::make_unique<DCObserver>(weak_from_this());
    dc_->RegisterObserver(obs_.get());
    attached_ = true;
    HandleState(dc_->state());
  }

  DataChannelInterface::DataState StackState() { return dc_->state(); }
  bool CloseDelivered() const {
    std::lock_guard lk(mu_);
    return close_delivered_;
  }
  void Barrier(std::chrono::milliseconds limit) { serial_.Barrier(limit); }

  std::string Label() const override { return label_; }
  bool IsOpen() const override {
    std::lock_guard lk(mu_);
    return opened_ && !closed_;
  }
  bool IsClosed() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }

  void OnOpen(std::function<void()> h) override {
    std::unique_lock lk(mu_);
    if (opened_ && !open_fired_) {
      open_fired_ = true;
      lk.unlock();
      FireOpen(std::move(h));
      return;
    }
    if (!open_fired_) on_open_ = std::move(h);
  }

  void OnClose(std::function<void()> h) override {
    std::unique_lock lk(mu_);
    if (close_delivered_) {
      lk.unlock();
      serial_.Post([self = shared_from_this(), h = std::move(h)] { h(); });
      return;
    }
    on_close_ = std::move(h);
  }

  void OnMessage(std::function<void(std::span<const uint8_t>, bool)> h) override {
    {
      std::lock_guard lk(mu_);
      if (close_delivered_) return;
      on_msg_ = std::move(h);
    }
    serial_.Post([self = shared_from_this()] { self->Deliver(); });
  }

  base::Status Send(std::span<const uint8_t> data) override {
    {
      std::unique_lock lk(mu_);
      if (buffered_.load() > kSendBlockAbove && !closed_) {
        ++send_waiters_;
        send_cv_.wait(lk, [&] { return closed_ || buffered_.load() <= kSendBlockAbove; });
        --send_waiters_;
      }
      if (closed_) return base::Fail("webrtc: data channel closed");
      if (!opened_) return base::Fail("webrtc: data channel not open");
    }
    // Handed to the signalling thread without waiting for it: the sender
    // keeps the transport busy instead of paying a thread round trip per
    // message. Order is kept (one queue). The stack refuses a message only
    // when the channel is closing or its queue overflows, which the wait
    // above prevents; either way the channel's close follows.
    buffered_ += data.size();
    DataBuffer buf(rtc::CopyOnWriteBuffer(data.data(), data.size()), true);
    api_->signaling()->PostTask([self = shared_from_this(), buf = std::move(buf)]() mutable {
      if (!self->dc_->Send(buf)) self->HandleSent(buf.size());
      ReleaseOffStack(std::move(self));
    });
    return {};
  }

  uint64_t BufferedAmount() const override { return buffered_.load(); }
  void SetBufferedAmountLowThreshold(uint64_t bytes) override { low_ = bytes; }
  void OnBufferedAmountLow(std::function<void()> h) override {
    std::lock_guard lk(mu_);
    if (!close_delivered_) on_low_ = std::move(h);
  }

  void Close() override { dc_->Close(); }

  // ---- from the stack (signalling thread): record and post only ----

  void HandleState(DataChannelInterface::DataState st) {
    if (st == DataChannelInterface::kOpen) {
      std::unique_lock lk(mu_);
      if (opened_ || closed_) return;
      opened_ = true;
      if (!on_open_) return;
      open_fired_ = true;
      auto h = std::move(on_open_);
      on_open_ = nullptr;
      lk.unlock();
      FireOpen(std::move(h));
    } else if (st == DataChannelInterface::kClosed) {
      MarkClosed();
    }
  }

  void HandleMessage(const DataBuffer& b) {
    const uint64_t n = b.data.size();
    if (pending_ + n > kMaxPendingReceive) {
      if (!overflow_.exchange(true)) {
        pc_serial_->Post([self = shared_from_this()] { self->Close(); });
      }
      return;
    }
    pending_ += n;
    // The stack's buffer is shared, not copied; it is never written again.
    serial_.Post([self = shared_from_this(), v = b.data, bin = b.binary]() mutable {
      {
        std::lock_guard lk(self->mu_);
        self->held_.push_back({std::move(v), bin});
      }
      self->Deliver();
    });
  }

  // On the channel's thread: hands the held messages, in order, to the
  // handler. Messages that arrive before a handler is registered wait here,
  // so a handler registered late (after open, or from the new-channel
  // handler) misses nothing.
  void Deliver() {
    while (true) {
      std::function<void(std::span<const uint8_t>, bool)> h;
      Held m;
      {
        std::lock_guard lk(mu_);
        if (!on_msg_ || held_.empty()) return;
        h = on_msg_;
        m = std::move(held_.front());
        held_.pop_front();
      }
      pending_ -= m.data.size();
      h(std::span<const uint8_t>(m.data.cdata(), m.data.size()), m.binary);
    }
  }

  void HandleSent(uint64_t sent) {
    const uint64_t prev = buffered_.fetch_sub(sent);
    const uint64_t now = prev - sent;
    const uint64_t low = low_.load();
    if (prev > low && now <= low) {
      pc_serial_->Post([self = shared_from_this()] {
        std::function<void()> h;
        {
          std::lock_guard lk(self->mu_);
          h = self->on_low_;
        }
        if (h) h();
      });
    }
    if (now <= kSendBlockAbove) {
      std::lock_guard lk(mu_);  // pairs with the wait in Send
      if (send_waiters_ > 0) send_cv_.notify_all();
    }
  }

  // Also used when the peer connection closes under the channel.
  void MarkClosed() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      open_fired_ = true;  // an open that never came will not come
      on_open_ = nullptr;
    }
    send_cv_.notify_all();
    // Behind every message already queued; then the handlers are dropped so
    // whatever they hold is released.
    serial_.Post([self = shared_from_this()] {
      std::function<void()> h;
      {
        std::lock_guard lk(self->mu_);
        self->close_delivered_ = true;
        h = std::move(self->on_close_);
        self->on_close_ = nullptr;
        self->on_msg_ = nullptr;
        self->on_low_ = nullptr;
        self->held_.clear();
      }
      if (h) h();
    });
  }

 private:
  // The open handler may block for a long time (a file stream waits there
  // for buffer room), so it gets a thread of its own.
  void FireOpen(std::function<void()> h) {
    std::thread([self = shared_from_this(), h = std::move(h)] { h(); }).detach();
  }

  std::shared_ptr<APIImpl> api_;
  std::shared_ptr<Serial> pc_serial_;
  rtc::scoped_refptr<DataChannelInterface> dc_;
  const std::string label_;
  std::unique_ptr<DCObserver> obs_;
  bool attached_ = false;
  Serial serial_;

  mutable std::mutex mu_;
  std::condition_variable send_cv_;
  std::function<void()> on_open_, on_close_, on_low_;
  std::function<void(std::span<const uint8_t>, bool)> on_msg_;
  struct Held {
    rtc::CopyOnWriteBuffer data;
    bool binary = true;
  };
  std::deque<Held> held_;
  int send_waiters_ = 0;
  bool opened_ = false, open_fired_ = false, closed_ = false, close_delivered_ = false;

  std::atomic<uint64_t> buffered_{0}, low_{0}, pending_{0};
  std::atomic<bool> overflow_{false};
};

void DCObserver::OnStateChange() {
  if (auto ch = ch_.lock()) {
    // A getter on the channel we are attached to; nothing re-enters.
    ch->HandleState(ch->StackState());
    ReleaseOffStack(std::move(ch));
  }
}
void DCObserver::OnMessage(const DataBuffer& buffer) {
  if (auto ch = ch_.lock()) {
    ch->HandleMessage(buffer);
    ReleaseOffStack(std::move(ch));
  }
}
void DCObserver::OnBufferedAmountChange(uint64_t sent) {
  if (auto ch = ch_.lock()) {
    ch->HandleSent(sent);
    ReleaseOffStack(std::move(ch));
  }
}

// ---- Peer connection -------------------------------------------------------

class PeerConnImpl;

class PCObserver final : public PeerConnectionObserver {
 public:
  explicit PCObserver(std::weak_ptr<PeerConnImpl> pc) : pc_(std::move(pc)) {}
  void OnSignalingChange(PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<DataChannelInterface> dc) override;
  void OnIceGatheringChange(PeerConnectionInterface::IceGatheringState st) override;
  void OnIceCandidate(const IceCandidateInterface* c) override;
  void OnConnectionChange(PeerConnectionInterface::PeerConnectionState st) override;

 private:
  std::weak_ptr<PeerConnImpl> pc_;
};

PeerState MapState(PeerConnectionInterface::PeerConnectionState s) {
  using S = PeerConnectionInterface::PeerConnectionState;
  switch (s) {
    case S::kNew: return PeerState::kNew;
    case S::kConnecting: return PeerState::kConnecting;
    case S::kConnected: return PeerState::kConnected;
    case S::kDisconnected: return PeerState::kDisconnected;
    case S::kFailed: return PeerState::kFailed;
    case S::kClosed: return PeerState::kClosed;
  }
  return PeerState::kFailed;
}

class PeerConnImpl final : public PeerConn, public std::enable_shared_from_this<PeerConnImpl> {
 public:
  PeerConnImpl(std::shared_ptr<APIImpl> api, PeerConfig cfg)
      : api_(std::move(api)), cfg_(std::move(cfg)), serial_(std::make_shared<Serial>()) {}

  ~PeerConnImpl() override {
    Close();
    pc_ = nullptr;  // the stack dropped its observer pointer in Close
    obs_.reset();
    serial_->Stop();
  }

  base::Status Init() {
    PeerConnectionInterface::RTCConfiguration rc;
    rc.sdp_semantics = SdpSemantics::kUnifiedPlan;
    for (const auto& url : cfg_.stun_servers) {
      PeerConnectionInterface::IceServer s;
      s.urls.push_back(url);
      rc.servers.push_back(std::move(s));
    }
    obs_ = std::make_unique<PCObserver>(weak_from_this());
    PeerConnectionDependencies deps(obs_.get());
    auto r = api_->factory()->CreatePeerConnectionOrError(rc, std::move(deps));
    if (!r.ok()) return base::Failf("webrtc: new peer connection: {}", ErrText(r.error()));
    pc_ = r.MoveValue();
    return {};
  }

  base::Result<std::string> Offer(std::chrono::milliseconds limit) override {
    auto p = std::make_shared<CreateObs::P>();
    pc_->CreateOffer(rtc::make_ref_counted<CreateObs>(p).get(),
                     PeerConnectionInterface::RTCOfferAnswerOptions());
    if (!p->Wait(Clock::now() + kStepTimeout)) {
      return std::unexpected(StepError(Step::kCreate, "create offer", "timed out"));
    }
    if (!p->error.empty() || !p->value) {
      return std::unexpected(StepError(Step::kCreate, "create offer", p->error));
    }
    return SetLocalAndGather(std::move(p->value), limit);
  }

  base::Status SetAnswer(std::string_view sdp) override {
    if (auto st = SetRemote(SdpType::kAnswer, sdp); !st) return std::unexpected(st.error());
    return {};
  }

  base::Result<std::string> Answer(std::string_view offer_sdp,
                                   std::chrono::milliseconds limit) override {
    if (auto st = SetRemote(SdpType::kOffer, offer_sdp); !st) return std::unexpected(st.error());
    auto p = std::make_shared<CreateObs::P>();
    pc_->CreateAnswer(rtc::make_ref_counted<CreateObs>(p).get(),
                      PeerConnectionInterface::RTCOfferAnswerOptions());
    if (!p->Wait(Clock::now() + kStepTimeout)) {
      return std::unexpected(StepError(Step::kCreate, "create answer", "timed out"));
    }
    if (!p->error.empty() || !p->value) {
      return std::unexpected(StepError(Step::kCreate, "create answer", p->error));
    }
    return SetLocalAndGather(std::move(p->value), limit);
  }

  base::Status AddCandidate(const CandidateInit& c) override {
    if (c.candidate.empty()) return {};
    if (!c.sdpMid && !c.sdpMLineIndex) {
      return base::Fail("webrtc: candidate without sdpMid and sdpMLineIndex");
    }
    SdpParseError perr;
    std::unique_ptr<IceCandidateInterface> cand(
        CreateIceCandidate(c.sdpMid.value_or(""), c.sdpMLineIndex.value_or(0), c.candidate, &perr));
    if (!cand) return base::Failf("webrtc: parse candidate: {}", perr.description);
    auto p = std::make_shared<Promise<bool>>();
    pc_->AddIceCandidate(std::move(cand),
                         [p](RTCError e) { p->Set(true, e.ok() ? "" : ErrText(e)); });
    if (!p->Wait(Clock::now() + kStepTimeout)) return base::Fail("webrtc: add candidate: timed out");
    if (!p->error.empty()) return base::Failf("webrtc: add candidate: {}", p->error);
    return {};
  }

  base::Result<DataChanPtr> CreateDataChannel(std::string_view label) override {
    DataChannelInit init;  // ordered and reliable
    auto r = pc_->CreateDataChannelOrError(std::string(label), &init);
    if (!r.ok()) return base::Failf("webrtc: create data channel: {}", ErrText(r.error()));
    auto ch = std::make_shared<DataChanImpl>(api_, serial_, r.MoveValue(), std::string(label));
    api_->signaling()->BlockingCall([&] { ch->AttachOnSignaling(); });
    Track(ch);
    return ch;
  }

  void OnDataChannel(std::function<void(DataChanPtr)> h) override {
    std::lock_guard lk(mu_);
    if (!closed_) on_dc_ = std::move(h);
  }
  void OnCandidate(std::function<void(const CandidateInit&)> h) override {
    std::lock_guard lk(mu_);
    if (!closed_) on_cand_ = std::move(h);
  }
  void OnStateChange(std::function<void(PeerState)> h) override {
    std::lock_guard lk(mu_);
    if (!closed_) on_state_ = std::move(h);
  }
  PeerState State() const override {
    std::lock_guard lk(mu_);
    return state_;
  }

  void Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    if (pc_) pc_->Close();
    std::vector<std::shared_ptr<DataChanImpl>> chans;
    {
      std::lock_guard lk(mu_);
      chans.swap(chans_);
    }
    for (auto& c : chans) c->MarkClosed();
    gather_cv_.notify_all();
    SetState(PeerState::kClosed);
    // From the destructor there is no one left to call.
    if (auto self = weak_from_this().lock()) {
      serial_->Post([self] {
        std::lock_guard lk(self->mu_);
        self->on_dc_ = nullptr;
        self->on_cand_ = nullptr;
        self->on_state_ = nullptr;
      });
    }
    // The close handlers have run when Close returns, so a caller may free
    // what they use (not when called from one of those handlers' threads).
    for (auto& c : chans) c->Barrier(kCloseWait);
    serial_->Barrier(kCloseWait);
  }

  // ---- from the stack (signalling thread): record and post only ----

  void HandleDataChannel(rtc::scoped_refptr<DataChannelInterface> dc) {
    std::string label = dc->label();
    auto ch = std::make_shared<DataChanImpl>(api_, serial_, std::move(dc), std::move(label));
    // Attaching an observer is the only call made from a callback: the
    // stack expects it here, and it only records the observer.
    ch->AttachOnSignaling();
    Track(ch);
    serial_->Post([self = shared_from_this(), ch] {
      std::function<void(DataChanPtr)> h;
      {
        std::lock_guard lk(self->mu_);
        h = self->on_dc_;
      }
      if (h) h(ch);
    });
  }

  void HandleGathering(PeerConnectionInterface::IceGatheringState st) {
    if (st != PeerConnectionInterface::kIceGatheringComplete) return;
    {
      std::lock_guard lk(mu_);
      gathered_ = true;
    }
    gather_cv_.notify_all();
  }

  void HandleCandidate(const IceCandidateInterface* c) {
    CandidateInit ci;
    c->ToString(&ci.candidate);
    ci.sdpMid = c->sdp_mid();
    ci.sdpMLineIndex = c->sdp_mline_index();
    ci.usernameFragment = c->candidate().username();
    {
      std::lock_guard lk(mu_);
      ++candidates_;
    }
    gather_cv_.notify_all();
    serial_->Post([self = shared_from_this(), ci = std::move(ci)] {
      std::function<void(const CandidateInit&)> h;
      {
        std::lock_guard lk(self->mu_);
        h = self->on_cand_;
      }
      if (h) h(ci);
    });
  }

  void SetState(PeerState s) {
    {
      std::lock_guard lk(mu_);
      if (state_ == s || state_ == PeerState::kClosed) return;
      state_ = s;
    }
    auto self = weak_from_this().lock();
    if (!self) return;
    serial_->Post([self, s] {
      std::function<void(PeerState)> h;
      {
        std::lock_guard lk(self->mu_);
        h = self->on_state_;
      }
      if (h) h(s);
    });
  }

 private:
  void Track(const std::shared_ptr<DataChanImpl>& ch) {
    bool closed;
    {
      std::lock_guard lk(mu_);
      closed = closed_;
      if (!closed) {
        std::erase_if(chans_, [](const auto& c) { return c->CloseDelivered(); });
        chans_.push_back(ch);
      }
    }
    if (closed) ch->MarkClosed();
  }

  base::Status SetRemote(SdpType type, std::string_view sdp) {
    SdpParseError perr;
    auto desc = CreateSessionDescription(type, std::string(sdp), &perr);
    if (!desc) {
      return std::unexpected(StepError(Step::kSetRemote, "set remote description",
                                       perr.description.empty() ? "cannot parse SDP"
                                                                : perr.description));
    }
    auto p = std::make_shared<Promise<bool>>();
    pc_->SetRemoteDescription(std::move(desc), rtc::make_ref_counted<SetRemoteObs>(p));
    if (!p->Wait(Clock::now() + kStepTimeout)) {
      return std::unexpected(StepError(Step::kSetRemote, "set remote description", "timed out"));
    }
    if (!p->error.empty()) {
      return std::unexpected(StepError(Step::kSetRemote, "set remote description", p->error));
    }
    return {};
  }

  // The gathering limit counts from setting the local description, which is
  // when gathering starts.
  base::Result<std::string> SetLocalAndGather(std::unique_ptr<SessionDescriptionInterface> desc,
                                              std::chrono::milliseconds limit) {
    {
      std::lock_guard lk(mu_);
      gathered_ = false;
      candidates_ = 0;
    }
    const auto deadline = Clock::now() + limit;
    const auto stun_deadline = Clock::now() + cfg_.stun_wait;
    auto p = std::make_shared<Promise<bool>>();
    pc_->SetLocalDescription(std::move(desc), rtc::make_ref_counted<SetLocalObs>(p));
    if (!p->Wait(Clock::now() + kStepTimeout)) {
      return std::unexpected(StepError(Step::kSetLocal, "set local description", "timed out"));
    }
    if (!p->error.empty()) {
      return std::unexpected(StepError(Step::kSetLocal, "set local description", p->error));
    }
    {
      std::unique_lock lk(mu_);
      while (true) {
        if (gathered_) break;
        if (closed_) return base::Fail("webrtc: peer connection closed");
        const auto now = Clock::now();
        if (candidates_ > 0 && now >= stun_deadline) break;
        if (now >= deadline) {
          return std::unexpected(base::Error("webrtc: ICE gathering timeout").With(Step::kGathering));
        }
        auto wake = deadline;
        if (candidates_ > 0) wake = std::min(wake, stun_deadline);
        gather_cv_.wait_until(lk, wake);
      }
    }
    // Read on the signalling thread, where candidates are added to it.
    std::string sdp;
    api_->signaling()->BlockingCall([&] {
      if (const auto* d = pc_->local_description()) d->ToString(&sdp);
    });
    if (sdp.empty()) return base::Fail("webrtc: no local description");
    return sdp;
  }

  std::shared_ptr<APIImpl> api_;
  const PeerConfig cfg_;
  std::shared_ptr<Serial> serial_;
  std::unique_ptr<PCObserver> obs_;
  rtc::scoped_refptr<PeerConnectionInterface> pc_;

  mutable std::mutex mu_;
  std::condition_variable gather_cv_;
  bool gathered_ = false;
  int candidates_ = 0;
  bool closed_ = false;
  PeerState state_ = PeerState::kNew;
  // Open channels stay alive with their connection even when no one else
  // holds them (a handler registered on a new channel is enough).
  std::vector<std::shared_ptr<DataChanImpl>> chans_;
  std::function<void(DataChanPtr)> on_dc_;
  std::function<void(const CandidateInit&)> on_cand_;
  std::function<void(PeerState)> on_state_;
};

void PCObserver::OnDataChannel(rtc::scoped_refptr<DataChannelInterface> dc) {
  if (auto pc = pc_.lock()) {
    pc->HandleDataChannel(std::move(dc));
    ReleaseOffStack(std::move(pc));
  }
}
void PCObserver::OnIceGatheringChange(PeerConnectionInterface::IceGatheringState st) {
  if (auto pc = pc_.lock()) {
    pc->HandleGathering(st);
    ReleaseOffStack(std::move(pc));
  }
}
void PCObserver::OnIceCandidate(const IceCandidateInterface* c) {
  if (auto pc = pc_.lock()) {
    pc->HandleCandidate(c);
    ReleaseOffStack(std::move(pc));
  }
}
void PCObserver::OnConnectionChange(PeerConnectionInterface::PeerConnectionState st) {
  if (auto pc = pc_.lock()) {
    pc->SetState(MapState(st));
    ReleaseOffStack(std::move(pc));
  }
}

base::Result<PeerConnPtr> APIImpl::NewPeerConn(const PeerConfig& cfg) {
  auto pc = std::make_shared<PeerConnImpl>(shared_from_this(), cfg);
  if (auto st = pc->Init(); !st) return std::unexpected(st.error());
  return pc;
}

}  // namespace

base::Result<std::shared_ptr<API>> API::New() {
  try {
    auto api = std::make_shared<APIImpl>();
    if (auto st = api->Start(); !st) return std::unexpected(st.error());
    return api;
  } catch (const std::exception& e) {
    return base::Failf("webrtc: {}", e.what());
  }
}

}  // namespace webrtc
