// The line logger: "2006/01/02 15:04:05 text" per line.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/text.h"

namespace base {

class Logger {
 public:
  // Writes to `fd` (2 for standard error), prefixing the date and time in UTC
  // or in local time.
  explicit Logger(int fd = 2, bool utc = true) : fd_(fd), utc_(utc) {}

  void Print(std::string_view text);
  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }
  // The prefix for a given time, e.g. "2026/12/17 09:30:00 ".
  static std::string Prefix(SysTime t, bool utc);

 private:
  std::mutex m_;
  int fd_;
  bool utc_;
};

}  // namespace base
