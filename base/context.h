// Context: cancellation and deadlines shared by a tree of tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;

// Waiter is a one-shot wake-up target that contexts and channels notify.
// It is how one thread waits on several sources without losing a wake-up:
// register first, then re-check, then wait.
class Waiter {
 public:
  void Notify() {
    {
      std::lock_guard<std::mutex> l(m_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  // Wait until notified or `until`; returns true when notified. Clears the flag.
  bool WaitUntil(std::optional<Clock::time_point> until) {
    std::unique_lock<std::mutex> l(m_);
    if (until) {
      cv_.wait_until(l, *until, [&] { return fired_; });
    } else {
      cv_.wait(l, [&] { return fired_; });
    }
    bool f = fired_;
    fired_ = false;
    return f;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool fired_ = false;
};

namespace detail {
struct CtxState;
}

// The texts of the two ways a context ends.
inline const char* kCanceled = "context canceled";
inline const char* kDeadlineExceeded = "context deadline exceeded";

struct ContextEnd {
  bool deadline = false;
  bool operator==(const ContextEnd&) const = default;
};

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // Background never ends.
  static Context Background();

  // A child that ends with its parent or when `cancel` runs.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that also ends at `deadline` (or its parent's, if earlier).
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
    return WithDeadline(parent, Clock::now() + d);
  }

  bool Done() const;
  // Why it ended: "context canceled" or "context deadline exceeded"
  // (payload ContextEnd), or nothing while it runs.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Block until the context ends, or until `until`; true when it ended.
  bool WaitUntil(Clock::time_point until) const;
  void Wait() const;

  // Run `fn` once when the context ends (at once if it has ended). The returned
  // id removes it again; removal after it ran is harmless.
  uint64_t OnDone(std::function<void()> fn) const;
  // After this returns `fn` is not running and never will: a removal that
  // meets it running on another thread waits for it to return (called from
  // inside `fn` itself, it returns at once).
  void RemoveOnDone(uint64_t id) const;

  void AddWaiter(const std::shared_ptr<Waiter>& w) const;
  void RemoveWaiter(const std::shared_ptr<Waiter>& w) const;

 private:
  explicit Context(std::shared_ptr<detail::CtxState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::CtxState> s_;
};

// WaitGroup counts running tasks; Wait blocks until the count is zero.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> l(m_);
    n_ += n;
    if (n_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return n_ <= 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace base
