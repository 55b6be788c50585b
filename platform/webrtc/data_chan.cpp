#include "platform/webrtc/data_chan.h"

namespace webrtc::impl {

DataChanImpl::~DataChanImpl() {
  if (queues_) queues_->Unwatch(sid_, this);
  if (attached_) {
    // Synchronous on the signalling thread: no callback into obs_ runs
    // once this returns.
    dc_->UnregisterObserver();
  }
  Ungate();
  serial_.Stop();
}

void DataChanImpl::Gate() {
  serial_.Post([g = gate_] { g->Wait(Clock::now() + kCloseWait); });
}

void DataChanImpl::AttachOnSignaling() {
  obs_ = std::make_unique<DCObserver>(weak_from_this());
  dc_->RegisterObserver(obs_.get());
  attached_ = true;
  HandleState(dc_->state());
}

bool DataChanImpl::CloseDelivered() const {
  std::lock_guard lk(mu_);
  return close_delivered_;
}

bool DataChanImpl::IsOpen() const {
  std::lock_guard lk(mu_);
  return opened_ && !closed_ && !closing_;
}

uint64_t DataChanImpl::TotalLocked() const {
  uint64_t out = handed_.load();
  if (queues_) {
    const uint64_t w = queues_->Of(sid_).on_wire;
    out = w > base_ ? w - base_ : 0;  // control messages before ours leave first
  }
  const uint64_t in = sent_.load() - dropped_.load();
  return in > out ? in - out : 0;
}

uint64_t DataChanImpl::BufferedAmount() const {
  std::lock_guard lk(mu_);
  return closed_ ? 0 : TotalLocked();  // a closed channel holds nothing more
}

void DataChanImpl::Close() {
  {
    std::lock_guard lk(mu_);
    if (closing_ || closed_) return;
    closing_ = true;
  }
  send_cv_.notify_all();
  // Sends reach the stack as tasks on the signalling thread; the close
  // queues up behind them, so the stack has every one of them first.
  api_->signaling()->PostTask([self = shared_from_this()]() mutable {
    self->dc_->Close();
    ReleaseOffStack(std::move(self));
  });
}

bool DataChanImpl::IsClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void DataChanImpl::OnOpen(std::function<void()> h) {
  std::unique_lock lk(mu_);
  if (opened_ && !open_fired_) {
    open_fired_ = true;
    lk.unlock();
    FireOpen(std::move(h));
    return;
  }
  if (!open_fired_) on_open_ = std::move(h);
}

void DataChanImpl::OnClose(std::function<void()> h) {
  std::unique_lock lk(mu_);
  if (close_delivered_) {
    lk.unlock();
    serial_.Post([self = shared_from_this(), h = std::move(h)] { h(); });
    return;
  }
  on_close_ = std::move(h);
}

void DataChanImpl::OnMessage(std::function<void(std::span<const uint8_t>, bool)> h) {
  {
    std::lock_guard lk(mu_);
    if (!close_delivered_) {
      on_msg_ = std::move(h);
      h = nullptr;
    } else if (held_.empty()) {
      return;
    }
  }
  if (!h) {
    serial_.Post([self = shared_from_this()] { self->Deliver(); });
    return;
  }
  // Registered after the close: a short-lived channel (a small file that
  // opens, arrives and closes at once) may have ended before its reader
  // got here. What it received is still handed over, once.
  serial_.Post([self = shared_from_this(), h = std::move(h)] {
    std::deque<Held> held;
    {
      std::lock_guard lk(self->mu_);
      held.swap(self->held_);
    }
    for (auto& m : held) {
      self->pending_ -= m.data.size();
      h(std::span<const uint8_t>(m.data.cdata(), m.data.size()), m.binary);
    }
  });
}

base::Status DataChanImpl::SendMessage(std::span<const uint8_t> data, bool binary) {
  {
    std::unique_lock lk(mu_);
    if (TotalLocked() > kSendBlockAbove && !closed_ && !closing_) {
      ++send_waiters_;
      send_cv_.wait(lk, [&] { return closed_ || closing_ || TotalLocked() <= kSendBlockAbove; });
      --send_waiters_;
    }
    if (closed_ || closing_) return base::Fail("webrtc: data channel closed");
    if (!opened_) return base::Fail("webrtc: data channel not open");
    sent_ += data.size();
    last_total_ = TotalLocked();
  }
  // Handed to the signalling thread without waiting for it: the sender
  // keeps the transport busy instead of paying a thread round trip per
  // message. Order is kept (one queue). The stack refuses a message only
  // when the channel is closing or its queue overflows, which the wait
  // above prevents; either way the channel's close follows.
  DataBuffer buf(rtc::CopyOnWriteBuffer(data.data(), data.size()), binary);
  api_->signaling()->PostTask([self = shared_from_this(), buf = std::move(buf)]() mutable {
    if (!self->dc_->Send(buf)) self->HandleDropped(buf.size());
    ReleaseOffStack(std::move(self));
  });
  return {};
}

void DataChanImpl::OnBufferedAmountLow(std::function<void()> h) {
  std::lock_guard lk(mu_);
  if (!close_delivered_) on_low_ = std::move(h);
}

void DataChanImpl::HandleState(DataChannelInterface::DataState st) {
  if (st == DataChannelInterface::kOpen) {
    std::unique_lock lk(mu_);
    if (opened_ || closed_) return;
    opened_ = true;
    // Finding the stream's counts calls into the stack, which a callback
    // must not; until then the buffered amount uses the stack's own count.
    api_->signaling()->PostTask([self = shared_from_this()]() mutable {
      self->AttachQueues();
      ReleaseOffStack(std::move(self));
    });
    if (!on_open_) return;
    open_fired_ = true;
    auto h = std::move(on_open_);
    on_open_ = nullptr;
    lk.unlock();
    FireOpen(std::move(h));
  } else if (st == DataChannelInterface::kClosing) {
    // Either side began the close: the stack takes no more messages.
    {
      std::lock_guard lk(mu_);
      closing_ = true;
    }
    send_cv_.notify_all();
  } else if (st == DataChannelInterface::kClosed) {
    MarkClosed();
  }
}

void DataChanImpl::AttachQueues() {
  auto q = find_queues_ ? find_queues_() : nullptr;
  const int id = dc_->id();
  if (!q || id < 0) return;
  const auto sid = static_cast<uint16_t>(id);
  q->Watch(sid, this, [w = weak_from_this()] {
    if (auto self = w.lock()) {
      self->Recheck();
      ReleaseOffStack(std::move(self));
    }
  });
  {
    std::lock_guard lk(mu_);
    queues_ = q;
    sid_ = sid;
    // Here, between the stack's tasks on this thread, every message of ours
    // the stack handed to the socket is in both counts; the rest of the
    // stream's accepted count is the stack's control messages.
    const uint64_t accepted = q->Of(sid).accepted, ours = handed_.load();
    base_ = accepted > ours ? accepted - ours : 0;
  }
  Recheck();
}

void DataChanImpl::HandleMessage(const DataBuffer& b) {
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

void DataChanImpl::Deliver() {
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

void DataChanImpl::HandleSent(uint64_t sent) {
  handed_ += sent;
  Recheck();
}

void DataChanImpl::HandleDropped(uint64_t n) {
  dropped_ += n;
  Recheck();
}

void DataChanImpl::Recheck() {
  bool fire = false;
  {
    std::lock_guard lk(mu_);  // orders the looks, and pairs with the wait in Send
    const uint64_t total = TotalLocked(), low = low_.load();
    fire = last_total_ > low && total <= low;
    last_total_ = total;
    if (send_waiters_ > 0 && total <= kSendBlockAbove) send_cv_.notify_all();
  }
  if (!fire) return;
  pc_serial_->Post([self = shared_from_this()] {
    std::function<void()> h;
    {
      std::lock_guard lk(self->mu_);
      h = self->on_low_;
    }
    if (h) h();
  });
}

void DataChanImpl::MarkClosed() {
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
    // A message handler registered just now has a delivery queued behind
    // this task: the messages go to it first, never after the close.
    self->Deliver();
    std::function<void()> h;
    {
      std::lock_guard lk(self->mu_);
      self->close_delivered_ = true;
      h = std::move(self->on_close_);
      self->on_close_ = nullptr;
      self->on_msg_ = nullptr;
      self->on_low_ = nullptr;
      // Messages no handler has taken yet stay for one registered later.
    }
    if (h) h();
  });
}

void DataChanImpl::FireOpen(std::function<void()> h) {
  std::thread([self = shared_from_this(), h = std::move(h)] { h(); }).detach();
}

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

}  // namespace webrtc::impl
