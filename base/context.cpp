#include "base/context.h"

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

namespace base {
namespace detail {

struct CtxState : std::enable_shared_from_this<CtxState> {
  std::mutex m;
  bool done = false;
  bool byDeadline = false;
  std::optional<Clock::time_point> deadline;
  std::vector<std::shared_ptr<Waiter>> waiters;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextID = 1;
  // The callback being run by Cancel now (0 = none) and the thread running
  // it, so a removal can wait until it has returned.
  uint64_t runningID = 0;
  std::thread::id runningThread;
  std::condition_variable cv;
  bool neverEnds = false;
  // Removes this context's registration from its parent.
  std::function<void()> unlinkParent;

  ~CtxState() {
    if (unlinkParent) unlinkParent();
  }

  void Cancel(bool isDeadline) {
    std::vector<std::shared_ptr<Waiter>> ws;
    std::function<void()> unlink;
    {
      std::lock_guard<std::mutex> l(m);
      if (done) return;
      done = true;
      byDeadline = isDeadline;
      ws.swap(waiters);
      unlink.swap(unlinkParent);
    }
    cv.notify_all();
    if (unlink) unlink();
    for (auto& w : ws) w->Notify();
    // Callbacks stay registered until their turn, so one removed meanwhile
    // never runs, and one running is known to RemoveOnDone, which waits for
    // it: after RemoveOnDone returns, nothing the callback uses is touched.
    std::unique_lock<std::mutex> l(m);
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      std::function<void()> fn = std::move(it->second);
      runningID = it->first;
      runningThread = std::this_thread::get_id();
      callbacks.erase(it);
      l.unlock();
      fn();
      fn = nullptr;  // what the callback holds goes before its removal returns
      l.lock();
      runningID = 0;
      cv.notify_all();
    }
  }
};

// One thread fires every deadline of the process, in order.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the whole process
    return *t;
  }
  void Add(Clock::time_point at, std::weak_ptr<CtxState> s) {
    {
      std::lock_guard<std::mutex> l(m_);
      q_.emplace(at, std::move(s));
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    cv_.notify_all();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = q_.begin();
      if (Clock::now() < it->first) {
        cv_.wait_until(l, it->first);
        continue;
      }
      auto w = it->second;
      q_.erase(it);
      l.unlock();
      if (auto s = w.lock()) s->Cancel(true);
      l.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<CtxState>> q_;
  bool started_ = false;
};

}  // namespace detail

using detail::CtxState;

Context Context::Background() {
  // Never destroyed: tasks still running while the process exits may ask for it.
  static const std::shared_ptr<CtxState>* bg = [] {
    auto s = std::make_shared<CtxState>();
    s->neverEnds = true;
    return new std::shared_ptr<CtxState>(std::move(s));
  }();
  return Context(*bg);
}

static std::shared_ptr<CtxState> makeChild(const std::shared_ptr<CtxState>& parent,
                                           std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<CtxState>();
  {
    std::lock_guard<std::mutex> l(parent->m);
    child->deadline = parent->deadline;
  }
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
  return child;
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  std::optional<Clock::time_point> dl;
  if (deadline != Clock::time_point::max()) dl = deadline;
  auto child = makeChild(parent.s_, dl);
  dl = child->deadline;
  std::weak_ptr<CtxState> wchild = child;
  if (!parent.s_->neverEnds) {
    // The parent's end reaches the child; the registration goes when the child
    // ends or is destroyed, so long-lived parents don't collect dead children.
    std::weak_ptr<CtxState> wparent = parent.s_;
    uint64_t id = parent.OnDone([wchild, wparent] {
      auto c = wchild.lock();
      if (!c) return;
      bool dlEnd = false;
      if (auto ps = wparent.lock()) {
        std::lock_guard<std::mutex> l(ps->m);
        dlEnd = ps->byDeadline;
      }
      c->Cancel(dlEnd);
    });
    std::lock_guard<std::mutex> l(child->m);
    if (id != 0) {
      child->unlinkParent = [wparent, id] {
        if (auto ps = wparent.lock()) Context(ps).RemoveOnDone(id);
      };
    }
  }
  if (dl) {
    if (*dl <= Clock::now()) {
      child->Cancel(true);
    } else {
      detail::DeadlineTimer::Get().Add(*dl, child);
    }
  }
  CancelFunc cancel = [wchild] {
    if (auto c = wchild.lock()) c->Cancel(false);
  };
  return {Context(child), cancel};
}

bool Context::Done() const {
  std::lock_guard<std::mutex> l(s_->m);
  return s_->done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard<std::mutex> l(s_->m);
  if (!s_->done) return std::nullopt;
  return Error(s_->byDeadline ? kDeadlineExceeded : kCanceled).With(ContextEnd{s_->byDeadline});
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard<std::mutex> l(s_->m);
  return s_->deadline;
}

bool Context::WaitUntil(Clock::time_point until) const {
  std::unique_lock<std::mutex> l(s_->m);
  return s_->cv.wait_until(l, until, [&] { return s_->done; });
}

void Context::Wait() const {
  std::unique_lock<std::mutex> l(s_->m);
  s_->cv.wait(l, [&] { return s_->done; });
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> l(s_->m);
    if (!s_->done) {
      uint64_t id = s_->nextID++;
      s_->callbacks[id] = std::move(fn);
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) const {
  if (id == 0) return;
  std::unique_lock<std::mutex> l(s_->m);
  if (s_->callbacks.erase(id) > 0) return;
  // Running on another thread: wait until it has returned. From inside the
  // callback itself (or one it calls) waiting would never end.
  if (s_->runningThread == std::this_thread::get_id()) return;
  s_->cv.wait(l, [&] { return s_->runningID != id; });
}

void Context::AddWaiter(const std::shared_ptr<Waiter>& w) const {
  {
    std::lock_guard<std::mutex> l(s_->m);
    if (!s_->done) {
      s_->waiters.push_back(w);
      return;
    }
  }
  w->Notify();
}

void Context::RemoveWaiter(const std::shared_ptr<Waiter>& w) const {
  std::lock_guard<std::mutex> l(s_->m);
  auto& v = s_->waiters;
  v.erase(std::remove(v.begin(), v.end(), w), v.end());
}

}  // namespace base
