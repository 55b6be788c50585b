// The tasks and connections one owner runs: the multiplexer and the joiner
// proxy start every thread through a TaskGroup and keep every connection
// they carry in a ConnSet, so that stopping them ends all of it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/net/net.h"

namespace relay::detail {

// A group of tasks, one thread each, owned by the object that starts them.
// Every task can watch the group's context; Cancel ends the context and
// refuses new tasks; Wait returns once every task started has returned and
// its thread has been joined. No thread of the group outlives the group.
//
// Wait (and the destructor) must not run on one of the group's own threads.
class TaskGroup {
 public:
  TaskGroup() : TaskGroup(base::Context::Background()) {}
  explicit TaskGroup(const base::Context& parent) : TaskGroup(base::Context::WithCancel(parent)) {}
  ~TaskGroup();  // Cancel, then Wait

  // Runs `fn` on a thread of its own. Fails after Cancel, or when the system
  // gives no thread: `fn` is dropped without running, and the caller
  // releases what it meant to hand over.
  [[nodiscard]] base::Status Go(std::function<void()> fn);
  void Cancel();
  void Wait();
  // Ends with Cancel (or the parent).
  const base::Context& Ctx() const { return ctx_; }
  size_t Running() const;

  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

 private:
  explicit TaskGroup(std::pair<base::Context, base::CancelFunc> c)
      : ctx_(std::move(c.first)), cancel_(std::move(c.second)) {}
  void finish(uint64_t id);
  std::vector<std::thread> takeEnded();

  base::Context ctx_;
  base::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool canceled_ = false;
  uint64_t next_ = 0;
  std::unordered_map<uint64_t, std::thread> running_;
  std::vector<std::thread> ended_;  // returned, not yet joined
};

// The connections an owner carries, so that stopping it can close them all.
class ConnSet {
 public:
  // False once the set is closed: `c` is closed at once and not kept.
  [[nodiscard]] bool Add(const net::ConnPtr& c);
  // Closes `c` and forgets it.
  void Remove(const net::ConnPtr& c);
  // Closes every connection kept, and every later one at Add.
  void CloseAll();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::unordered_set<net::ConnPtr> conns_;
};

}  // namespace relay::detail
