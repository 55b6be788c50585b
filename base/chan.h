// Chan<T>: a bounded queue between tasks, shared by copies of the handle.
#pragma once

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"

namespace base {

// The part of a channel that Select needs, whatever its element type.
class Selectable {
 public:
  virtual ~Selectable() = default;
  virtual void AddWaiter(const std::shared_ptr<Waiter>& w) = 0;
  virtual void RemoveWaiter(const std::shared_ptr<Waiter>& w) = 0;
};

template <class T>
class Chan {
  struct State final : Selectable {
    explicit State(size_t c) : cap(c) {}
    std::mutex m;
    std::condition_variable cv;  // for plain blocking Send/Recv
    std::deque<T> q;
    size_t cap;
    bool closed = false;
    std::vector<std::shared_ptr<Waiter>> waiters;

    void AddWaiter(const std::shared_ptr<Waiter>& w) override {
      std::lock_guard<std::mutex> l(m);
      waiters.push_back(w);
    }
    void RemoveWaiter(const std::shared_ptr<Waiter>& w) override {
      std::lock_guard<std::mutex> l(m);
      waiters.erase(std::remove(waiters.begin(), waiters.end(), w), waiters.end());
    }
    // Called with m held: wake everybody who may now make progress.
    void Wake() {
      cv.notify_all();
      for (auto& w : waiters) w->Notify();
    }
  };

 public:
  explicit Chan(size_t capacity) : s_(std::make_shared<State>(capacity)) { assert(capacity > 0); }

  // TrySend never blocks: false when the channel is full or closed.
  bool TrySend(T v) const {
    std::lock_guard<std::mutex> l(s_->m);
    if (s_->closed || s_->q.size() >= s_->cap) return false;
    s_->q.push_back(std::move(v));
    s_->Wake();
    return true;
  }

  // Send blocks until there is room; false when the channel closed or ctx ended.
  bool Send(const Context& ctx, T v) const {
    auto w = std::make_shared<Waiter>();
    ctx.AddWaiter(w);
    s_->AddWaiter(w);
    bool ok = false;
    for (;;) {
      {
        std::lock_guard<std::mutex> l(s_->m);
        if (s_->closed) break;
        if (s_->q.size() < s_->cap) {
          s_->q.push_back(std::move(v));
          s_->Wake();
          ok = true;
          break;
        }
      }
      if (ctx.Done()) break;
      w->WaitUntil(std::nullopt);
    }
    s_->RemoveWaiter(w);
    ctx.RemoveWaiter(w);
    return ok;
  }

  // Send without a context: blocks until room or close.
  bool Send(T v) const {
    std::unique_lock<std::mutex> l(s_->m);
    s_->cv.wait(l, [&] { return s_->closed || s_->q.size() < s_->cap; });
    if (s_->closed) return false;
    s_->q.push_back(std::move(v));
    s_->Wake();
    return true;
  }

  std::optional<T> TryRecv() const {
    std::lock_guard<std::mutex> l(s_->m);
    return popLocked();
  }

  // Recv blocks until a value arrives; nothing once closed and drained.
  std::optional<T> Recv() const {
    std::unique_lock<std::mutex> l(s_->m);
    s_->cv.wait(l, [&] { return s_->closed || !s_->q.empty(); });
    return popLocked();
  }

  // Recv with a context: nothing when closed and drained, or when ctx ended.
  std::optional<T> Recv(const Context& ctx) const {
    auto w = std::make_shared<Waiter>();
    ctx.AddWaiter(w);
    s_->AddWaiter(w);
    std::optional<T> out;
    for (;;) {
      {
        std::lock_guard<std::mutex> l(s_->m);
        if (!s_->q.empty() || s_->closed) {
          out = popLocked();
          break;
        }
      }
      if (ctx.Done()) break;
      w->WaitUntil(std::nullopt);
    }
    s_->RemoveWaiter(w);
    ctx.RemoveWaiter(w);
    return out;
  }

  // Close wakes every waiter; values already queued can still be received.
  void Close() const {
    std::lock_guard<std::mutex> l(s_->m);
    if (s_->closed) return;
    s_->closed = true;
    s_->Wake();
  }
  bool Closed() const {
    std::lock_guard<std::mutex> l(s_->m);
    return s_->closed;
  }
  // Closed and nothing left to receive.
  bool Drained() const {
    std::lock_guard<std::mutex> l(s_->m);
    return s_->closed && s_->q.empty();
  }
  size_t Size() const {
    std::lock_guard<std::mutex> l(s_->m);
    return s_->q.size();
  }
  size_t Cap() const { return s_->cap; }
  bool operator==(const Chan& o) const { return s_ == o.s_; }

  std::shared_ptr<Selectable> selectable() const { return s_; }

  // Ready: a value is queued or the channel is closed (a receive won't block).
  bool ready() const {
    std::lock_guard<std::mutex> l(s_->m);
    return !s_->q.empty() || s_->closed;
  }

 private:
  std::optional<T> popLocked() const {
    if (s_->q.empty()) return std::nullopt;
    T v = std::move(s_->q.front());
    s_->q.pop_front();
    s_->Wake();
    return v;
  }
  std::shared_ptr<State> s_;
};

// A receive case of Select: the handler gets the value, or nothing when the
// channel is closed and drained.
struct SelectCase {
  std::shared_ptr<Selectable> src;
  std::function<bool()> tryFire;  // true when it received (or saw close) and ran its handler
};

template <class T, class F>
SelectCase OnRecv(const Chan<T>& ch, F handler) {
  return SelectCase{ch.selectable(), [ch, handler]() mutable {
                      if (!ch.ready()) return false;
                      std::optional<T> v = ch.TryRecv();
                      if (!v && !ch.Drained()) return false;  // another receiver took it
                      handler(std::move(v));
                      return true;
                    }};
}

// Select waits until one case fires (running its handler) or ctx ends.
// Returns the index of the case that fired, or -1 when ctx ended first.
// Cases are tried in order, so an earlier case has priority when several are ready.
inline int Select(const Context& ctx, const std::vector<SelectCase>& cases) {
  auto w = std::make_shared<Waiter>();
  ctx.AddWaiter(w);
  for (auto& c : cases) c.src->AddWaiter(w);
  int fired = -1;
  for (;;) {
    for (size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].tryFire()) {
        fired = static_cast<int>(i);
        break;
      }
    }
    if (fired >= 0 || ctx.Done()) break;
    w->WaitUntil(std::nullopt);
  }
  for (auto& c : cases) c.src->RemoveWaiter(w);
  ctx.RemoveWaiter(w);
  return fired;
}

}  // namespace base
