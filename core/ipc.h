// The deep-link hand-off: a launcher writes one DeeplinkMessage per line to the
// app's local IPC port (127.0.0.1 and the identity's IPCPort); the listener logs
// the line to messages.log and the app raises EvDeeplink.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "base/text.h"
#include "platform/net/net.h"

namespace core {

struct DeeplinkMapped {
  std::string Mode;  // "args", "json" or "raw_url"
  std::string URL;
  std::vector<std::string> Args;
  std::string JSON;
};

struct DeeplinkMessage {
  std::string Type;  // "deeplink" from the launcher; not checked
  std::string URL;
  std::string From;
  std::string At;
  DeeplinkMapped Mapped;
};

// One line without its line end. Keys other than the known ones are ignored;
// a known key holding the wrong kind of value fails the whole line.
base::Result<DeeplinkMessage> DecodeDeeplinkMessage(std::string_view line);

// A line longer than this is discarded unread: the port is open to every local
// process, and one endless line must not exhaust the app's memory. A deep link
// is a URL and a few arguments, far below it.
inline constexpr size_t kIPCMaxLine = 64 << 10;

struct IPCOptions {
  // Where accepted lines are appended, one per line; "" keeps no log.
  std::string logPath;
  // Past this size the log is renamed to "<logPath>.1" (replacing the older
  // one) before the next line, so at most about twice this stays on disk.
  uint64_t logMaxBytes = 1 << 20;
  // Connections served at once; one more is closed as soon as it is accepted.
  // A launcher holds one for the moment it takes to write a line.
  size_t maxConns = 64;
  // How long a line may take to arrive, counted from the connection's start
  // and again after each line: a client that trickles bytes, or stays silent,
  // is closed and gives its place back.
  std::chrono::milliseconds lineLimit{10000};
  // Where the listener reports what went wrong on its side (a log that can't
  // be written, no thread for a connection); none drops the text.
  std::function<void(std::string_view)> log;
};

struct IPCStats {
  uint64_t accepted = 0;  // connections admitted
  uint64_t refused = 0;   // connections closed at once because the cap was reached
  uint64_t active = 0;    // connections open now
};

// The deep-link listener: reads lines from local clients, logs each message
// that decodes and hands it to `onMessage` (on the connection's task, which
// may block the client, never the other connections).
class IPCListener {
 public:
  using OnMessage = std::function<void(DeeplinkMessage msg, base::SysTime at)>;

  // Starts accepting on `ln` at once; the listener is owned from here on.
  static std::unique_ptr<IPCListener> Start(net::ListenerPtr ln, IPCOptions opt, OnMessage onMessage);
  // Close.
  ~IPCListener();

  // Closes the listener and every connection; returns once the accept task
  // and every connection's task have ended. Safe to call more than once.
  void Close();
  std::string Addr() const;
  IPCStats Stats() const;

  IPCListener(const IPCListener&) = delete;
  IPCListener& operator=(const IPCListener&) = delete;

 private:
  IPCListener(net::ListenerPtr ln, IPCOptions opt, OnMessage onMessage);
  void logf(std::string_view text) const;
  void acceptLoop();
  void serve(const net::ConnPtr& c);
  void takeLine(std::string_view line);
  void appendLog(std::string_view line);

  const net::ListenerPtr ln_;
  const IPCOptions opt_;
  const OnMessage onMessage_;

  mutable std::mutex mu_;  // guards conns_ and the counters
  std::unordered_set<net::ConnPtr> conns_;
  uint64_t accepted_ = 0, refused_ = 0;
  std::mutex logMu_;       // one writer at a time, so rotation and appends don't interleave
  base::TaskGroup tasks_;  // the accept loop and one task per connection
};

}  // namespace core
