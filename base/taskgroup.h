// TaskGroup: the tasks one owner starts and ends together.
//
// Every task runs on a thread of its own and may watch the group's context,
// which ends with the parent context, at Cancel or at Close. Cancel ends the
// context and refuses new tasks; Close also returns only once every task has
// returned and its thread has been joined: nothing the group started outlives
// it. Tasks may start further tasks in the same group; Wait and Close wait for
// those too.
//
// A task must end when the context ends (or close what it blocks on from an
// OnDone callback), or Close waits for it. Wait and Close must not be called
// from a task of the same group: that would wait for itself, so it aborts.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::Background());
  ~TaskGroup();  // Close
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn(Ctx()) on a thread of its own. Fails, and fn is dropped without
  // running (the caller releases what it meant to hand over), once the group
  // was cancelled or when no thread can be made.
  [[nodiscard]] Status Go(std::function<void(const Context&)> fn);
  // The same for a task that reads the context through Ctx(), if at all.
  [[nodiscard]] Status Go(std::function<void()> fn);

  // The context every task gets.
  const Context& Ctx() const { return ctx_; }
  // Ends the context and refuses new tasks; returns at once.
  void Cancel();
  // Returns once no task runs and every finished thread is joined. Without a
  // Cancel the group stays open: tasks can be started again afterwards.
  void Wait();
  // Cancel, then Wait. Later calls wait again (at once).
  void Close();

  // Tasks whose function has not returned yet.
  size_t Running() const;

 private:
  void finish(uint64_t id);
  void joinAll(std::unique_lock<std::mutex>& l);

  Context ctx_;
  CancelFunc cancel_;

  mutable std::mutex m_;
  std::condition_variable cv_;
  bool closed_ = false;
  size_t running_ = 0;
  size_t joining_ = 0;  // threads taken out of finished_ and being joined
  uint64_t nextID_ = 0;
  std::map<uint64_t, std::thread> live_;  // by task: threads whose function runs
  std::vector<std::thread> finished_;     // returned, not yet joined
};

}  // namespace base
