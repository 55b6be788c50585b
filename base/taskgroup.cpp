#include "base/taskgroup.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace base {
namespace {
// The group whose task runs on this thread, to catch a task waiting for its
// own group.
thread_local const TaskGroup* tCurrentGroup = nullptr;
}  // namespace

TaskGroup::TaskGroup(const Context& parent) : ctx_(parent) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() { Close(); }

Status TaskGroup::Go(std::function<void(const Context&)> fn) {
  std::vector<std::thread> done;
  Status st;
  {
    std::unique_lock<std::mutex> l(m_);
    if (closed_) return Fail("task group: stopped");
    // Threads of tasks that have returned are joined here, so a long-lived
    // group that starts many short tasks keeps no dead threads around.
    done.swap(finished_);
    joining_ += done.size();
    uint64_t id = nextID_++;
    try {
      // The new thread's finish() takes m_, so it can't run before the thread
      // is recorded in live_.
      live_.emplace(id, std::thread([this, id, fn = std::move(fn)]() mutable {
                      tCurrentGroup = this;
                      fn(ctx_);
                      fn = nullptr;  // release what the task held before reporting its end
                      finish(id);
                    }));
      running_++;
    } catch (const std::system_error& e) {
      st = Fail(std::string("task group: no thread: ") + e.what());
    }
  }
  for (auto& t : done) t.join();
  if (!done.empty()) {
    std::lock_guard<std::mutex> l(m_);
    joining_ -= done.size();
  }
  cv_.notify_all();
  return st;
}

Status TaskGroup::Go(std::function<void()> fn) {
  return Go([fn = std::move(fn)](const Context&) mutable {
    fn();
    fn = nullptr;
  });
}

void TaskGroup::finish(uint64_t id) {
  {
    std::lock_guard<std::mutex> l(m_);
    auto node = live_.extract(id);
    finished_.push_back(std::move(node.mapped()));
    running_--;
  }
  cv_.notify_all();
}

void TaskGroup::Cancel() {
  {
    std::lock_guard<std::mutex> l(m_);
    closed_ = true;
  }
  cancel_();
}

void TaskGroup::joinAll(std::unique_lock<std::mutex>& l) {
  for (;;) {
    cv_.wait(l, [&] { return running_ == 0 && joining_ == 0; });
    if (finished_.empty()) return;
    std::vector<std::thread> done;
    done.swap(finished_);
    joining_ += done.size();
    l.unlock();
    for (auto& t : done) t.join();
    l.lock();
    joining_ -= done.size();
    cv_.notify_all();
  }
}

void TaskGroup::Wait() {
  if (tCurrentGroup == this) {
    std::fputs("task group: Wait or Close called from one of its own tasks\n", stderr);
    std::abort();
  }
  std::unique_lock<std::mutex> l(m_);
  joinAll(l);
}

void TaskGroup::Close() {
  Cancel();
  Wait();
}

size_t TaskGroup::Running() const {
  std::lock_guard<std::mutex> l(m_);
  return running_;
}

}  // namespace base
