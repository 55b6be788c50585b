// Helpers for the serve-mode instance's tests: its log lines, a run on a
// thread of its own, a free port.
#pragma once

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "chain/server.h"
#include "tests/testutil.h"

namespace chain::testutil {

// "2026/12/17 09:30:00 " at the start of a line.
inline const std::regex kTimePrefix("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ");

// The lines a run logs.
class Lines {
 public:
  LogSink Sink() {
    return [this](std::string_view line) {
      std::string l(line);
      if (l.ends_with('\n')) l.pop_back();
      ev_.Add(std::move(l));
    };
  }
  std::vector<std::string> All() { return ev_.All(); }
  // Waits for a line whose text (after the time) begins with `start`.
  bool WaitFor(const std::string& start, std::chrono::milliseconds d = std::chrono::seconds(20)) {
    return ::testutil::Eventually(
        [&] {
          for (const auto& l : ev_.All())
            if (Text(l).starts_with(start)) return true;
          return false;
        },
        d);
  }
  // A line without its date and time.
  static std::string Text(const std::string& line) { return std::regex_replace(line, kTimePrefix, ""); }

 private:
  ::testutil::EventLog ev_;
};

// Run on a thread of its own until Stop (or the value goes).
class Running {
 public:
  explicit Running(RunConfig cfg) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    t_ = std::thread([this, c = ctx, cfg = std::move(cfg)]() mutable { st_ = Run(c, std::move(cfg)); });
  }
  ~Running() { (void)Stop(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  base::Status Stop() {
    cancel_();
    if (t_.joinable()) t_.join();
    return st_;
  }

 private:
  base::CancelFunc cancel_;
  std::thread t_;
  base::Status st_;
};

// A TCP port free a moment ago on all addresses.
inline int FreePort() {
  auto l = net::ListenTCP(":0");
  if (!l) return 0;
  std::string a = (*l)->Addr();
  (void)(*l)->Close();  // only its number is wanted
  return std::stoi(a.substr(a.rfind(':') + 1));
}

}  // namespace chain::testutil
