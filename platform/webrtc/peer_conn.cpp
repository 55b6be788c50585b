// A peer connection of ours over the stack's: offer and answer with ICE
// gathering bounded in time, trickled candidates, channels opened from
// either side, and handlers on a thread of ours.
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/peer_connection_interface.h"
#include "pc/sctp_transport.h"
#include "rtc_base/thread.h"

#include "platform/webrtc/api_impl.h"
#include "platform/webrtc/data_chan.h"
#include "platform/webrtc/serial.h"
#include "platform/webrtc/stack_util.h"

namespace webrtc::impl {
namespace {

// An error of one negotiation step, with the stack's text as its cause.
base::Error StepError(Step step, std::string_view what, std::string cause) {
  // The cause appears in the message and is also wrapped as an error of its own, with the step
  // attached for callers to tell apart, as in "webrtc: create offer: timed out".
  base::Error c(std::move(cause));
  return base::Error::Wrap(fmt::format("webrtc: {}: {}", what, c.Text()), c).With(step);
}

// Bridges the stack's callback to a waiting caller. The promise is shared because the caller may
// time out and return first; a late answer then still has somewhere to go.
class CreateObs : public CreateSessionDescriptionObserver {
 public:
  using P = Promise<std::unique_ptr<SessionDescriptionInterface>>;
  explicit CreateObs(std::shared_ptr<P> p) : p_(std::move(p)) {}
  // The stack passes ownership of desc as a raw pointer, so it is wrapped at once and freed even
  // if the waiter has given up.
  void OnSuccess(SessionDescriptionInterface* desc) override {
    p_->Set(std::unique_ptr<SessionDescriptionInterface>(desc), "");
  }
  void OnFailure(RTCError error) override { p_->Set(nullptr, ErrText(error)); }

 private:
  std::shared_ptr<P> p_;
};

// The value is true on failure too: it only says that the stack answered. Waiters must look at the
// error text to learn the outcome.
class SetLocalObs : public SetLocalDescriptionObserverInterface {
 public:
  explicit SetLocalObs(std::shared_ptr<Promise<bool>> p) : p_(std::move(p)) {}
  void OnSetLocalDescriptionComplete(RTCError error) override { p_->Set(true, error.ok() ? "" : ErrText(error)); }

 private:
  std::shared_ptr<Promise<bool>> p_;
};

class SetRemoteObs : public SetRemoteDescriptionObserverInterface {
 public:
  explicit SetRemoteObs(std::shared_ptr<Promise<bool>> p) : p_(std::move(p)) {}
  void OnSetRemoteDescriptionComplete(RTCError error) override { p_->Set(true, error.ok() ? "" : ErrText(error)); }

 private:
  std::shared_ptr<Promise<bool>> p_;
};

class PeerConnImpl;

// The link to the connection is weak, so events after its end are ignored. Each callback locks it
// for the length of the call and then gives the reference to ReleaseOffStack: were it the last
// one, the destructor would otherwise run Close, with its waits, inside the stack's callback.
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
  // Reached only for a value outside the cases above, which is reported as a failure. The switch
  // has no default, so compilers can warn when a state is added.
  return PeerState::kFailed;
}

// Three kinds of thread meet here: callers block in the negotiation steps, the stack reports on
// the signalling thread, and handlers run on serial_. Handlers are copied out under mu_ and called
// without it, so they may call back into the connection. Instances must be owned by a shared_ptr,
// since callbacks and tasks take references from it.
class PeerConnImpl final : public PeerConn, public std::enable_shared_from_this<PeerConnImpl> {
 public:
  PeerConnImpl(std::shared_ptr<APIImpl> api, PeerConfig cfg)
      : api_(std::move(api)), cfg_(std::move(cfg)), serial_(std::make_shared<Serial>()) {}

  // The order matters: the stack's connection is closed and released before the observer it was
  // given by raw pointer is freed. After a failed Init pc_ is still null, which Close allows for.
  ~PeerConnImpl() override {
    Close();
    pc_ = nullptr;  // the stack dropped its observer pointer in Close
    obs_.reset();
    serial_->Stop();
  }

  // Separate from the constructor because weak_from_this yields nothing until the shared_ptr
  // exists; an observer made there would ignore every event.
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

  // The limit covers only gathering. Creating the offer has its own kStepTimeout, so the whole
  // call can last longer than limit.
  base::Result<std::string> Offer(std::chrono::milliseconds limit) override {
    auto p = std::make_shared<CreateObs::P>();
    pc_->CreateOffer(rtc::make_ref_counted<CreateObs>(p).get(), PeerConnectionInterface::RTCOfferAnswerOptions());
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

  base::Result<std::string> Answer(std::string_view offer_sdp, std::chrono::milliseconds limit) override {
    // The answer is made from the remote offer, so that must be applied before CreateAnswer.
    if (auto st = SetRemote(SdpType::kOffer, offer_sdp); !st) return std::unexpected(st.error());
    auto p = std::make_shared<CreateObs::P>();
    pc_->CreateAnswer(rtc::make_ref_counted<CreateObs>(p).get(), PeerConnectionInterface::RTCOfferAnswerOptions());
    if (!p->Wait(Clock::now() + kStepTimeout)) {
      return std::unexpected(StepError(Step::kCreate, "create answer", "timed out"));
    }
    if (!p->error.empty() || !p->value) {
      return std::unexpected(StepError(Step::kCreate, "create answer", p->error));
    }
    return SetLocalAndGather(std::move(p->value), limit);
  }

  base::Status AddCandidate(const CandidateInit& c) override {
    // In trickle ICE an empty candidate marks the end of the list; it is accepted without reaching
    // the stack.
    if (c.candidate.empty()) return {};
    // One of the two is enough to place the candidate. The other gets a default below: an index of
    // 1 alone goes in with an empty mid, a mid alone with index 0.
    if (!c.sdpMid && !c.sdpMLineIndex) {
      return base::Fail("webrtc: candidate without sdpMid and sdpMLineIndex");
    }
    SdpParseError perr;
    std::unique_ptr<IceCandidateInterface> cand(
        CreateIceCandidate(c.sdpMid.value_or(""), c.sdpMLineIndex.value_or(0), c.candidate, &perr));
    if (!cand) return base::Failf("webrtc: parse candidate: {}", perr.description);
    auto p = std::make_shared<Promise<bool>>();
    // The callback holds the promise by value, so it may still run after the wait below has timed
    // out.
    pc_->AddIceCandidate(std::move(cand), [p](RTCError e) { p->Set(true, e.ok() ? "" : ErrText(e)); });
    if (!p->Wait(Clock::now() + kStepTimeout)) return base::Fail("webrtc: add candidate: timed out");
    if (!p->error.empty()) return base::Failf("webrtc: add candidate: {}", p->error);
    return {};
  }

  base::Result<DataChanPtr> CreateDataChannel(std::string_view label) override {
    DataChannelInit init;  // ordered and reliable
    auto r = pc_->CreateDataChannelOrError(std::string(label), &init);
    if (!r.ok()) return base::Failf("webrtc: create data channel: {}", ErrText(r.error()));
    // The channel shares this connection's serial_ and posts its low-buffer handler there, while
    // messages and closes run on the channel's own thread.
    auto ch = std::make_shared<DataChanImpl>(api_, serial_, r.MoveValue(), std::string(label), QueueFinderOf());
    api_->signaling()->BlockingCall([&] { ch->AttachOnSignaling(); });
    Track(ch);
    return ch;
  }

  void OnDataChannel(std::function<void(DataChanPtr)> h) override {
    std::lock_guard lk(mu_);
    // Close queues a task that clears the handlers. One stored after that would never be cleared,
    // and could keep alive whatever it captured, this connection included.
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
      // Only the first call does the work; a later or concurrent one returns at once, without
      // waiting for the close handlers.
      if (closed_) return;
      closed_ = true;
    }
    // Called without mu_: the stack can report state changes while closing, and SetState takes
    // that lock on the signalling thread.
    if (pc_) pc_->Close();
    std::vector<std::shared_ptr<DataChanImpl>> chans;
    {
      std::lock_guard lk(mu_);
      // Since closed_ is already set, no channel is missed: those tracked earlier are in this
      // list, and Track marks later ones closed itself.
      chans.swap(chans_);
    }
    for (auto& c : chans) {
      c->Ungate();  // the new-channel handler may be the one closing
      c->MarkClosed();
    }
    // Wakes a caller still gathering, which then sees closed_ and returns an error.
    gather_cv_.notify_all();
    // Must come before the task that clears the handlers, so that the state handler still hears of
    // kClosed.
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
    // Copied first, because dc is moved away in the call below.
    std::string label = dc->label();
    auto ch = std::make_shared<DataChanImpl>(api_, serial_, std::move(dc), std::move(label), QueueFinderOf());
    // Attaching an observer is the only call made from a callback: the
    // stack expects it here, and it only records the observer.
    ch->Gate();
    ch->AttachOnSignaling();
    Track(ch);
    // The channel's thread is held by Gate until this task ends, so messages and a close that are
    // already queued wait while the handler registers its own. Ungate is needed even with no
    // handler, or the channel's thread would sit out the whole gate wait.
    serial_->Post([self = shared_from_this(), ch] {
      std::function<void(DataChanPtr)> h;
      {
        std::lock_guard lk(self->mu_);
        h = self->on_dc_;
      }
      if (h) h(ch);
      ch->Ungate();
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
    // The candidate belongs to the stack, so its fields are copied for the task that runs later.
    CandidateInit ci;
    c->ToString(&ci.candidate);
    ci.sdpMid = c->sdp_mid();
    ci.sdpMLineIndex = c->sdp_mline_index();
    ci.usernameFragment = c->candidate().username();
    {
      std::lock_guard lk(mu_);
      // Counted even when no handler is set, because SetLocalAndGather decides by this number
      // whether it may stop early.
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
      // Repeats are dropped and kClosed is final. If the stack reports kConnected twice and then
      // kFailed after a Close, the handler sees kConnected and kClosed only.
      if (state_ == s || state_ == PeerState::kClosed) return;
      state_ = s;
    }
    // Empty when called from the destructor: the state is recorded but no task can be posted.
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
  // A channel's way to its association's stream queues (see sctp_drain.h).
  QueueFinder QueueFinderOf() {
    // Weak, because the connection holds its channels and each channel holds this finder; a strong
    // reference would keep both alive in a cycle.
    return [w = weak_from_this()]() -> std::shared_ptr<StreamQueues> {
      auto self = w.lock();
      if (!self) return nullptr;
      auto q = self->FindQueues();
      ReleaseOffStack(std::move(self));
      return q;
    };
  }
  // On the signalling thread. The stack's SCTP transport object is always
  // its own class; its inner transport is one our factory made.
  std::shared_ptr<StreamQueues> FindQueues() {
    auto t = pc_->GetSctpTransport();
    if (!t) return nullptr;
    auto* st = static_cast<SctpTransport*>(t.get());
    // The lookup runs on the network thread while the signalling thread waits, so nothing on the
    // network thread may block on the signalling thread in the meantime. The local t keeps the
    // transport object alive during the call.
    return api_->network()->BlockingCall([&] { return api_->sctp().Find(st->internal()); });
  }

  void Track(const std::shared_ptr<DataChanImpl>& ch) {
    bool closed;
    {
      std::lock_guard lk(mu_);
      // Read under the same lock as the insertion, so a channel is either in the list Close takes
      // or marked closed below.
      closed = closed_;
      if (!closed) {
        // Finished channels are removed only here, when another is added. CloseDelivered takes the
        // channel's lock inside this one, so code holding a channel's lock must not take the
        // connection's.
        std::erase_if(chans_, [](const auto& c) { return c->CloseDelivered(); });
        chans_.push_back(ch);
      }
    }
    if (closed) ch->MarkClosed();
  }

  base::Status SetRemote(SdpType type, std::string_view sdp) {
    SdpParseError perr;
    auto desc = CreateSessionDescription(type, std::string(sdp), &perr);
    // Text that does not parse is reported as the same step as a refusal by the stack, so callers
    // handle both alike.
    if (!desc) {
      return std::unexpected(StepError(Step::kSetRemote, "set remote description",
                                       perr.description.empty() ? "cannot parse SDP" : perr.description));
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
      // Reset before the description is set, since candidates may arrive before that step's own
      // answer does.
      std::lock_guard lk(mu_);
      gathered_ = false;
      candidates_ = 0;
    }
    const auto deadline = Clock::now() + limit;
    // Two deadlines share one start. With a limit of 5 s and a stun_wait of 1 s, a first candidate
    // at 0.2 s ends the wait at 1 s, one at 3 s ends it right then, and none at all gives the
    // timeout at 5 s. Completed gathering ends it at once.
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
        // Tested first, so gathering that completed wins over a close or a deadline seen on the
        // same wake. Each wake goes through all the tests again, which also covers spurious ones.
        if (gathered_) break;
        if (closed_) return base::Fail("webrtc: peer connection closed");
        const auto now = Clock::now();
        if (candidates_ > 0 && now >= stun_deadline) break;
        if (now >= deadline) {
          return std::unexpected(base::Error("webrtc: ICE gathering timeout").With(Step::kGathering));
        }
        auto wake = deadline;
        // Without a candidate there is nothing to do at stun_deadline; HandleCandidate wakes the
        // loop when the first one comes.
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
  // The stack holds a raw pointer to this, so it must outlive pc_'s use of it.
  std::unique_ptr<PCObserver> obs_;
  rtc::scoped_refptr<PeerConnectionInterface> pc_;

  // Guards the fields below it except gather_cv_, which waits on it. Never held while a handler
  // runs or the stack is called.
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

}  // namespace

base::Result<PeerConnPtr> APIImpl::NewPeerConn(const PeerConfig& cfg) {
  // The connection holds a reference to the API, whose destructor stops the stack's threads, so
  // they keep running as long as a connection exists.
  auto pc = std::make_shared<PeerConnImpl>(shared_from_this(), cfg);
  if (auto st = pc->Init(); !st) return std::unexpected(st.error());
  return pc;
}

}  // namespace webrtc::impl
