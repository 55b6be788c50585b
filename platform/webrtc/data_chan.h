// A data channel of ours over the stack's channel: handlers on a thread of
// the channel's own, received messages held until a handler takes them, and
// sends that wait while too much is buffered.
//
// Buffered amount: the bytes Send accepted (less those the stack refused)
// less those of the channel's stream that have left the SCTP socket's queue
// (StreamQueues), so a message counts from Send until it is on the wire.
// Without the stream's counts (not found) it falls back to the stack's own
// notion: until the stack hands the message to the socket.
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
#include "platform/webrtc/sctp_drain.h"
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

// Finds the stream counts of the channel's association; called on the
// signalling thread from a task of ours once the channel is open.
using QueueFinder = std::function<std::shared_ptr<StreamQueues>()>;

class DataChanImpl final : public DataChan, public std::enable_shared_from_this<DataChanImpl> {
 public:
  DataChanImpl(std::shared_ptr<APIImpl> api, std::shared_ptr<Serial> pc_serial,
               rtc::scoped_refptr<DataChannelInterface> dc, std::string label, QueueFinder find_queues)
      : api_(std::move(api)),
        pc_serial_(std::move(pc_serial)),
        dc_(std::move(dc)),
        label_(std::move(label)),
        find_queues_(std::move(find_queues)) {}

  ~DataChanImpl() override;

  // Attaches our observer and takes the channel's current state. Must run on
  // the signalling thread so that no state change slips in between.
  void AttachOnSignaling();

  DataChannelInterface::DataState StackState() { return dc_->state(); }
  bool CloseDelivered() const;
  void Barrier(std::chrono::milliseconds limit) { serial_.Barrier(limit); }
  // A channel the peer opened is announced by the connection's new-channel
  // handler, which registers the channel's handlers. Until that handler has
  // returned, the channel's thread waits (Gate), so a close that comes right
  // behind the peer's first messages cannot overtake them and drop them.
  // Ungate releases it (also when the connection closes first).
  void Gate();
  void Ungate() { gate_->Set(true, ""); }

  std::string Label() const override { return label_; }
  bool IsOpen() const override;
  bool IsClosed() const override;

  void OnOpen(std::function<void()> h) override;
  void OnClose(std::function<void()> h) override;
  void OnMessage(std::function<void(std::span<const uint8_t>, bool)> h) override;
  base::Status Send(std::span<const uint8_t> data) override { return SendMessage(data, true); }
  base::Status SendText(std::string_view text) override {
    return SendMessage({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, false);
  }

  uint64_t BufferedAmount() const override;
  void SetBufferedAmountLowThreshold(uint64_t bytes) override { low_ = bytes; }
  void OnBufferedAmountLow(std::function<void()> h) override;

  // Graceful: the stack takes the close behind every send already handed
  // to it, and the stream is reset only once its queue is on the wire.
  void Close() override;

  // ---- from the stack (signalling thread): record and post only ----

  void HandleState(DataChannelInterface::DataState st);
  void HandleMessage(const DataBuffer& b);

  // On the channel's thread: hands the held messages, in order, to the
  // handler. Messages that arrive before a handler is registered wait here,
  // so a handler registered late (after open, or from the new-channel
  // handler) misses nothing.
  void Deliver();
  void HandleSent(uint64_t sent);
  void HandleDropped(uint64_t n);
  // After the buffered amount fell: the low-water handler when it crossed
  // the threshold, and waiting senders when there is room.
  void Recheck();

  // Also used when the peer connection closes under the channel.
  void MarkClosed();

 private:
  // The open handler may block for a long time (a file stream waits there
  // for buffer room), so it gets a thread of its own.
  void FireOpen(std::function<void()> h);
  base::Status SendMessage(std::span<const uint8_t> data, bool binary);
  // On the signalling thread, in a task of ours: finds the stream's counts.
  void AttachQueues();
  uint64_t TotalLocked() const;

  std::shared_ptr<APIImpl> api_;
  std::shared_ptr<Serial> pc_serial_;
  rtc::scoped_refptr<DataChannelInterface> dc_;
  const std::string label_;
  const QueueFinder find_queues_;
  std::unique_ptr<DCObserver> obs_;
  bool attached_ = false;
  std::shared_ptr<Promise<bool>> gate_ = std::make_shared<Promise<bool>>();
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
  bool closing_ = false;
  std::shared_ptr<StreamQueues> queues_;
  uint16_t sid_ = 0;
  uint64_t base_ = 0;        // the stream's bytes that are not ours (see AttachQueues)
  uint64_t last_total_ = 0;  // the buffered amount at the last look

  std::atomic<uint64_t> sent_{0}, dropped_{0}, handed_{0}, low_{0}, pending_{0};
  std::atomic<bool> overflow_{false};
};

}  // namespace webrtc::impl
