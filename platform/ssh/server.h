// The SSH server the interface is served on: public-key logins against an
// authorized-keys file (a key counts only once its signature has been
// verified), a host key made on the first start, an idle limit, and one
// program per session on the session's own input and output. A session must
// ask for a terminal; port forwarding, exec, subsystems and agent forwarding
// are refused.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/term/program.h"

namespace ssh {

// Session: what a program gets of one attached client. Input ends when the
// client leaves, goes idle too long, or the server closes; Output writes to
// the client's channel.
class Session {
 public:
  virtual ~Session() = default;
  virtual std::shared_ptr<term::Input> Input() = 0;
  virtual std::shared_ptr<term::Output> Output() = 0;
  // The terminal the client asked for: its TERM and size at the start.
  virtual std::string Term() const = 0;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  // Called on the session's thread with each new size the client reports.
  virtual void OnResize(std::function<void(int width, int height)> fn) = 0;
  // The session's end: done once the client is gone or the server closes.
  virtual const base::Context& Ctx() const = 0;
};

// Handler runs one program for a session and returns when it has ended; the
// session closes then.
using Handler = std::function<void(Session&)>;

struct Config {
  std::string Listen;  // host:port; an empty host listens on every address
  // The folder holding authorized_keys (read, never written) and
  // host_ed25519 (made on the first start, mode 0600); made 0700.
  std::string Dir;
  std::chrono::nanoseconds Idle = std::chrono::hours(24);  // no input from the client for this long ends a session
  std::chrono::nanoseconds Login = std::chrono::seconds(30);  // key exchange, login and the shell request
  std::function<void(const std::string&)> Log;             // one line per event worth telling; may be empty
  Handler OnSession;
};

class Server {
 public:
  // Listen makes the folder and the host key, checks the keys file is there,
  // and binds the address.
  static base::Result<std::unique_ptr<Server>> Listen(Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // The bound address (host:port), with the real port when 0 was asked.
  std::string Addr() const;
  // Serve accepts sessions until ctx ends; it returns once every session
  // has ended.
  base::Status Serve(const base::Context& ctx);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The text of the message a session without a terminal gets before it is closed.
inline constexpr const char* kNeedTerminal = "This service needs a terminal: connect with ssh -t.\r\n";

}  // namespace ssh
