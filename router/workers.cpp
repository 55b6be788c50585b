// Reused threads for the connections of the router's ports.
#include "router/internal.h"

namespace router::internal {

base::Status Workers::Run(std::function<void()> job) {
  {
    std::lock_guard l(mu_);
    if (closed_) return base::Fail("router: stopping");
    // Woken threads stay in idle_ until they retake the lock, so each queued job claims one: with
    // idle_ 2 and one job queued, a second job still fits, a third starts a thread.
    if (idle_ > queue_.size()) {
      queue_.push_back(std::move(job));
      cv_.notify_one();
      return {};
    }
  }
  return group_.Go([this, job = std::move(job)] {
    job();
    loop();
  });
}

void Workers::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  cv_.notify_all();
}

void Workers::loop() {
  std::unique_lock l(mu_);
  for (;;) {
    if (queue_.empty()) {
      // Checked only on an empty queue, so jobs queued before Close still run.
      if (closed_ || idle_ >= keepIdle_) return;
      idle_++;
      cv_.wait(l, [&] { return closed_ || !queue_.empty(); });
      idle_--;
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    job();
    l.lock();
  }
}

}  // namespace router::internal
