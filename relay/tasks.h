// The connections one owner carries: the multiplexer and the joiner proxy
// start every thread through a base::TaskGroup and keep every connection they
// carry in a ConnSet, so that stopping them ends all of it.
#pragma once

#include <mutex>
#include <unordered_set>

#include "base/context.h"
#include "base/error.h"
#include "platform/net/net.h"

namespace relay::detail {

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
