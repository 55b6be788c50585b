// A data channel of ours over the stack's channel: handlers on a thread of
// the channel's own, received messages held until a handler takes them, and
// sends that wait while too much is buffered.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "api/data_channel_interface.h"

#include "platform/webrtc/api_impl.h"
#include "platform/webrtc/serial.h"
#include "platform/webrtc/stack_util.h"

namespace webrtc::impl {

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
      : api_(std::move(api)), pc_serial_(std::move(pc_serial)), dc_(std::move(dc)), label_(std::move(label)) {}

  ~DataChanImpl() override;

  // Attaches our observer and takes the channel's current state. Must run on
  // the signalling thread so that no state change slips in between.
  void AttachOnSignaling();

  DataChannelInterface::DataState StackState() { return dc_->state(); }
  bool CloseDelivered() const;
  void Barrier(std::chrono::milliseconds limit) { serial_.Barrier(limit); }

  std::string Label() const override { return label_; }
  bool IsOpen() const override;
  bool IsClosed() const override;

  void OnOpen(std::function<void()> h) override;
  void OnClose(std::function<void()> h) override;
  void OnMessage(std::function<void(std::span<const uint8_t>, bool)> h) override;
  base::Status Send(std::span<const uint8_t> data) override;

  uint64_t BufferedAmount() const override { return buffered_.load(); }
  void SetBufferedAmountLowThreshold(uint64_t bytes) override { low_ = bytes; }
  void OnBufferedAmountLow(std::function<void()> h) override;

  void Close() override { dc_->Close(); }

  // ---- from the stack (signalling thread): record and post only ----

  void HandleState(DataChannelInterface::DataState st);
  void HandleMessage(const DataBuffer& b);

  // On the channel's thread: hands the held messages, in order, to the
  // handler. Messages that arrive before a handler is registered wait here,
  // so a handler registered late (after open, or from the new-channel
  // handler) misses nothing.
  void Deliver();
  void HandleSent(uint64_t sent);

  // Also used when the peer connection closes under the channel.
  void MarkClosed();

 private:
  // The open handler may block for a long time (a file stream waits there
  // for buffer room), so it gets a thread of its own.
  void FireOpen(std::function<void()> h);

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

}  // namespace webrtc::impl
