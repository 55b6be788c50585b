// The serve-mode dashboard: a small full-screen program showing one
// serve-mode instance (who it is, what it passes, the downstreams it has
// admitted and its recent events). Each SSH session runs its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/text.h"
#include "chain/events.h"
#include "chain/server.h"
#include "platform/term/program.h"
#include "ui/theme/theme.h"

namespace tui {

// What the dashboard reads of the instance. The source guards its own
// state: Info and Peers are called on the program's loop, RecheckOnce on a
// task of its own.
class ChainSource {
 public:
  virtual ~ChainSource() = default;
  virtual chain::Info Info() = 0;
  virtual std::vector<chain::PeerView> Peers() = 0;  // sorted by domain
  virtual std::vector<chain::Event> Recent() = 0;     // oldest first
  virtual void RecheckOnce(const base::Context& ctx) = 0;
  virtual chain::Subscription Subscribe() = 0;
};
using ChainSourcePtr = std::shared_ptr<ChainSource>;

// The periodic refresh, every kServeTick.
struct ServeTick {
  term::Clock::time_point at;
};
// Asks for a refresh at once (after a recheck returned); starts no tick.
struct ServeRefresh {};
// The subscription's queue has closed: the dashboard stops listening.
struct ServeEventsEnded {};

inline constexpr auto kServeTick = std::chrono::seconds(2);
inline constexpr auto kRecheckLimit = std::chrono::seconds(15);
inline constexpr size_t kServeEvents = 200;

struct ServeModel {
  ChainSourcePtr src;
  theme::Theme th;
  chain::Info info;
  std::vector<chain::PeerView> peers;
  std::vector<chain::Event> events;  // oldest first, at most kServeEvents
  int cursor = 0;                    // -1 without peers
  int width = 100, height = 30;
  base::Chan<chain::Event> evch{1};
  // Ends the recheck task early when the session goes away.
  base::Context life = base::Context::Background();
  // The clock of ages; the wall clock unless a test sets one.
  std::function<base::SysTime()> now = [] { return base::Now(); };

  term::Cmd Init();
  term::Cmd Update(const term::Msg& m);
  std::string View();
  // Takes Info and Peers again and keeps the cursor on a peer.
  void refresh();
  // Waits for the next event on evch.
  term::Cmd listen() const;
};

// newServeModel: cursor 0, 100x30, refreshed, with the recent events.
ServeModel NewServeModel(ChainSourcePtr src, theme::Theme th, base::Chan<chain::Event> evch);

// Since: a short age of `t` at `now`: "?" for a zero time, "3d" above 48
// hours, "1h30m" above one hour, else a duration such as "45s" or "1h0m0s".
std::string Since(base::SysTime t, base::SysTime now);

}  // namespace tui
