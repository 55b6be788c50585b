// A script run under /usr/bin/python3 that speaks JSON lines: commands go to
// its standard input, what it sees comes back one JSON object per line. Lines
// are kept in order; Take hands each one out once, so a test can wait for the
// line it needs while others are still on their way.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace testutil {

class JsonLinesScript {
 public:
  using Json = base::Json;

  // `exitGrace`: how long the script may take to end by itself once its
  // input is closed before it is killed.
  explicit JsonLinesScript(const std::string& path, std::chrono::milliseconds exitGrace = std::chrono::seconds(5))
      : exitGrace_(exitGrace) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl("/usr/bin/python3", "python3", path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] { readLines(); });
  }
  ~JsonLinesScript() {
    CloseInput();
    bool exited = false;
    for (auto until = std::chrono::steady_clock::now() + exitGrace_; pid_ > 0;) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        exited = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (pid_ > 0 && !exited) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (from_ >= 0) close(from_);
  }
  JsonLinesScript(const JsonLinesScript&) = delete;
  JsonLinesScript& operator=(const JsonLinesScript&) = delete;

  void Cmd(const Json& j) {
    std::string line = j.dump() + "\n";
    ASSERT_EQ(write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void CloseInput() {
    if (to_ >= 0) close(to_);
    to_ = -1;
  }

  // The first line not taken yet that matches, taken; null when none comes
  // within `wait` (or the script ended).
  Json Take(const std::function<bool(const Json&)>& match, std::chrono::milliseconds wait) {
    std::unique_lock l(mu_);
    Json found;
    cv_.wait_for(l, wait, [&] {
      for (auto& [j, taken] : lines_) {
        if (!taken && match(j)) {
          taken = true;
          found = j;
          return true;
        }
      }
      return eof_;
    });
    return found;
  }
  // The first untaken event named `ev` (with these fields, when given).
  Json Ev(const std::string& ev, const Json& fields, std::chrono::milliseconds wait) {
    return Take(
        [&](const Json& j) {
          if (!j.is_object() || j.value("ev", "") != ev) return false;  // a stray line is no event
          for (auto& [k, v] : fields.items()) {
            if (!j.contains(k) || j[k] != v) return false;
          }
          return true;
        },
        wait);
  }
  // Every line so far, for failure messages.
  std::string Dump() {
    std::lock_guard l(mu_);
    std::string s;
    for (auto& [j, taken] : lines_) s += j.dump().substr(0, 300) + "\n";
    return s;
  }

 private:
  void readLines() {
    std::string buf;
    char tmp[65536];
    for (;;) {
      ssize_t n = read(from_, tmp, sizeof tmp);
      if (n <= 0) break;
      buf.append(tmp, static_cast<size_t>(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        Json j = Json::parse(buf.substr(0, nl), nullptr, false);
        buf.erase(0, nl + 1);
        std::lock_guard l(mu_);
        lines_.emplace_back(std::move(j), false);
        cv_.notify_all();
      }
    }
    std::lock_guard l(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  std::chrono::milliseconds exitGrace_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Json, bool>> lines_;
  bool eof_ = false;
};

}  // namespace testutil
