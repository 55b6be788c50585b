/*
 * Writes each message as one timestamped line to a file descriptor. Print builds the line before
 * taking the mutex, so the lock covers just the writes and keeps threads sharing a Logger from
 * mixing their lines.
 */
#include "base/log.h"

#include <ctime>
#include <unistd.h>

namespace base {

std::string Logger::Prefix(SysTime t, bool utc) {
  time_t tt = static_cast<time_t>(UnixSeconds(t));
  struct tm tmv;
  if (utc) {
    gmtime_r(&tt, &tmv);
  } else {
    localtime_r(&tt, &tmv);
  }
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                     tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
}

void Logger::Print(std::string_view text) {
  std::string line = Prefix(Now(), utc_);
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> l(m_);
  size_t off = 0;
  while (off < line.size()) {
    // A short write resumes at the first unwritten byte.
    ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n <= 0) return;
    off += size_t(n);
  }
}

}  // namespace base
