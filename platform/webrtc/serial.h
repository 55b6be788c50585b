// Threads of ours that the stack's callbacks hand work to: a serial queue
// running posted tasks in order, and one-shot results to wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace webrtc::impl {

using Clock = std::chrono::steady_clock;

// A one-shot result from one of the stack's observers.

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

// One thread of ours running posted tasks in order.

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

}  // namespace webrtc::impl
