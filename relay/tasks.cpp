#include "relay/tasks.h"

#include <string>
#include <system_error>

namespace relay::detail {

TaskGroup::~TaskGroup() {
  Cancel();
  Wait();
}

base::Status TaskGroup::Go(std::function<void()> fn) {
  std::vector<std::thread> ended;
  base::Status st;
  {
    std::lock_guard l(mu_);
    if (canceled_) return base::Fail("relay: stopped");
    // Threads that already returned are joined here, so a long-lived owner
    // that starts many short tasks keeps no list of dead threads.
    ended.swap(ended_);
    uint64_t id = next_++;
    // The new thread's finish takes mu_, so it cannot run before the
    // thread is in running_.
    try {
      running_.emplace(id, std::thread([this, id, fn = std::move(fn)]() mutable {
                         fn();
                         fn = nullptr;  // what the task held goes before its end is reported
                         finish(id);
                       }));
    } catch (const std::system_error& e) {
      // Out of threads: the task is refused like any other over a limit.
      st = base::Fail(std::string("relay: start task: ") + e.what());
    }
  }
  for (auto& t : ended) t.join();
  return st;
}

void TaskGroup::finish(uint64_t id) {
  {
    std::lock_guard l(mu_);
    auto it = running_.find(id);
    ended_.push_back(std::move(it->second));
    running_.erase(it);
  }
  cv_.notify_all();
}

void TaskGroup::Cancel() {
  {
    std::lock_guard l(mu_);
    canceled_ = true;
  }
  cancel_();
}

std::vector<std::thread> TaskGroup::takeEnded() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return running_.empty(); });
  std::vector<std::thread> ended;
  ended.swap(ended_);
  return ended;
}

void TaskGroup::Wait() {
  for (auto& t : takeEnded()) t.join();
}

size_t TaskGroup::Running() const {
  std::lock_guard l(mu_);
  return running_.size();
}

bool ConnSet::Add(const net::ConnPtr& c) {
  {
    std::lock_guard l(mu_);
    if (!closed_) {
      conns_.insert(c);
      return true;
    }
  }
  (void)c->Close();  // the owner stopped: nothing more is carried
  return false;
}

void ConnSet::Remove(const net::ConnPtr& c) {
  (void)c->Close();  // already closed when the owner stopped: a second close is harmless
  std::lock_guard l(mu_);
  conns_.erase(c);
}

void ConnSet::CloseAll() {
  std::unordered_set<net::ConnPtr> all;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    all.swap(conns_);
  }
  for (const auto& c : all) (void)c->Close();  // the task that carries it removes nothing now
}

}  // namespace relay::detail
