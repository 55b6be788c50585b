#include "platform/webrtc/data_chan.h"

namespace webrtc::impl {

DataChanImpl::~DataChanImpl() {
  if (attached_) {
    // Synchronous on the signalling thread: no callback into obs_ runs
    // once this returns.
    dc_->UnregisterObserver();
  }
  serial_.Stop();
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
  return opened_ && !closed_;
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
    if (close_delivered_) return;
    on_msg_ = std::move(h);
  }
  serial_.Post([self = shared_from_this()] { self->Deliver(); });
}

base::Status DataChanImpl::Send(std::span<const uint8_t> data) {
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

void DataChanImpl::OnBufferedAmountLow(std::function<void()> h) {
  std::lock_guard lk(mu_);
  if (!close_delivered_) on_low_ = std::move(h);
}

void DataChanImpl::HandleState(DataChannelInterface::DataState st) {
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
