#include "relay/tasks.h"

namespace relay::detail {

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
