// What every file that sees the WebRTC stack's types shares: the bounds we
// put on it, its error texts, and how an observer lets go of our objects.
//
// The stack calls its observers on its own signalling thread. Those callbacks
// only record state and post work to threads of ours (Serial); every call
// into the stack is made from our threads. The files that include the
// stack's headers compile slowly: keep them stable and put everything that
// does not need the stack elsewhere.
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/rtc_error.h"

#include "base/error.h"
#include "platform/webrtc/serial.h"
#include "platform/webrtc/webrtc.h"

namespace webrtc::impl {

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

inline std::string ErrText(const RTCError& e) {
  std::string m = e.message();
  return m.empty() ? std::string(ToString(e.type())) : m;
}

// References the stack's threads let go of, dropped on a thread of ours.
// Whether a reference is the last can't be known before it is dropped (the
// count may fall on another thread in between), so every one goes here.
class OffStackReleaser {
 public:
  static void Drop(std::shared_ptr<void> p) {
    OffStackReleaser& r = Get();
    bool wake;
    {
      std::lock_guard lk(r.mu_);
      wake = r.q_.empty();
      r.q_.push_back(std::move(p));
    }
    if (wake) r.cv_.notify_one();
  }

 private:
  static OffStackReleaser& Get() {
    static OffStackReleaser* r = [] {
      auto* made = new OffStackReleaser;  // lives as long as the process
      // A process that ends while objects are still queued or half torn
      // down would end their teardown midway (sockets, keys and threads
      // left behind): exit waits, boundedly, for what was handed over. The
      // bound is for a teardown that hangs: on a loaded machine an ordinary
      // one took longer than 5 s.
      std::atexit([] { Get().WaitIdle(std::chrono::seconds(20)); });
      return made;
    }();
    return *r;
  }

  OffStackReleaser() {
    std::thread([this] {
      std::unique_lock lk(mu_);
      for (;;) {
        if (q_.empty()) {
          busy_ = false;
          idle_.notify_all();
          cv_.wait(lk, [this] { return !q_.empty(); });
        }
        busy_ = true;
        std::vector<std::shared_ptr<void>> batch(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
        q_.clear();
        lk.unlock();
        batch.clear();  // tearing down may call into the stack and join our threads
        // Data channels hand a reference over per message: gathering them
        // for a moment keeps this thread from waking once per message.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lk.lock();
      }
    }).detach();
  }

  void WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    idle_.wait_for(lk, limit, [this] { return q_.empty() && !busy_; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  bool busy_ = false;
  std::vector<std::shared_ptr<void>> q_;
};

// An observer holds our objects weakly; its temporary strong reference may
// turn out to be the last one, and the object must then be torn down on a
// thread of ours, since tearing down calls into the stack (blocking on its
// threads, one of which may be this one) and joins our threads.
template <class T>
void ReleaseOffStack(std::shared_ptr<T>&& p) {
  if (p) OffStackReleaser::Drop(std::move(p));
}

}  // namespace webrtc::impl
