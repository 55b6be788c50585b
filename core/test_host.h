// A running App for the hosting tests: its loop on a thread of its own, a
// subscriber queue read with a deadline, and waits for a kind of event.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/app.h"
#include "core/app_test_access.h"
#include "tests/testutil.h"
#include "wg/nodehttp.h"

namespace core::testutil {

using namespace std::chrono_literals;

// Short waits for the domain loop and the supervisor; the ratios stay.
inline Timings FastTimings() {
  Timings t;
  // Lookups that answer return at once; the limit only has to outlast a
  // resolver fixture on a machine busy with every other test.
  t.lookupLimit = 8s;
  t.recordRetry = 150ms;
  t.failRetry = 300ms;
  t.superviseTick = 100ms;
  t.retunnelGap = 900ms;
  t.staleHandshake = 1500ms;
  t.forwardDial = 2s;
  return t;
}

// Points DNS lookups and registrations at a port where nothing answers,
// unless a test names its own servers.
inline void NothingAnswers() {
  ::setenv("LANTERNWEIR_DOH_PRIMARY", "127.0.0.1:1", 1);
  ::setenv("LANTERNWEIR_DOH_SECONDARY", "127.0.0.1:1", 1);
  wg::setNodeAddrOverride("127.0.0.1:1");
  ::setenv("LANTERNWEIR_ACME_DIRECTORY", "https://127.0.0.1:1/directory", 0);
}

struct Host {
  ::testutil::TempDir dir{"core-host"};
  std::shared_ptr<App> app;
  base::Chan<EventPtr> events{1};
  Unsubscribe unsub;
  std::thread loop;

  explicit Host(std::function<void(const std::string&)> prepare = nullptr, Timings t = FastTimings()) {
    if (prepare) prepare(dir.path);
    app = App::New(dir.path, dir.path, "127.0.0.1:0");
    AppTestAccess::SetTimings(*app, t);
    std::tie(events, unsub) = app->Subscribe();
  }
  void Start() {
    loop = std::thread([a = app] { a->Run(base::Context::Background()); });
  }
  void Stop() {
    if (loop.joinable()) {
      app->Close();
      loop.join();
    }
  }
  ~Host() {
    Stop();
    unsub();
  }

  // The next event within `d`, or none.
  EventPtr Next(std::chrono::milliseconds d = 5s) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), d);
    auto ev = events.Recv(ctx);
    cancel();
    return ev ? *ev : nullptr;
  }
  // Skips events until one of kind E for which `ok` holds; null when none
  // comes within `d`. Every event passed over is appended to `seen`.
  template <class E>
  const E* WaitFor(std::function<bool(const E&)> ok = nullptr, std::chrono::milliseconds d = 10s,
                   std::vector<std::string>* seen = nullptr) {
    auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return nullptr;
      last_ = Next(left);
      if (!last_) return nullptr;
      if (seen) seen->push_back(std::string(EventName(*last_)));
      if (auto* e = std::get_if<E>(last_.get()); e && (!ok || ok(*e))) return e;
    }
  }
  // A marker through the work queue: every result sent before it has been
  // applied once its log line comes back. The events before it are returned.
  std::vector<EventPtr> UntilMarker(const std::string& text = "marker") {
    (void)AppTestAccess::SendWork(*app, connLine{text});
    std::vector<EventPtr> before;
    for (;;) {
      auto ev = Next();
      if (!ev) return before;
      if (auto* l = std::get_if<EvLogLine>(ev.get()); l && l->Text == text) return before;
      before.push_back(ev);
    }
  }

 private:
  EventPtr last_;
};

inline std::vector<std::string> Names(const std::vector<EventPtr>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.emplace_back(EventName(*e));
  return out;
}

}  // namespace core::testutil
