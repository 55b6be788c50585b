// The router's private layers: connections that may begin with a PROXY v2
// header, the listener that hands them out and reports them, the port-80
// answers, and the splice of a route.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/taskgroup.h"
#include "platform/acme/acme.h"
#include "platform/http/http.h"
#include "platform/net/net.h"

namespace router::internal {

// The longest the first bytes of a connection are waited for to learn whether
// a header begins it, unless the reader set a shorter deadline. A connection
// still silent then is taken to have none.
inline constexpr std::chrono::seconds kHeaderWait{10};

// The most read from a connection at once while it streams.
inline constexpr size_t kReadAhead = 64 * 1024;

// Called once per connection with the client's address, as soon as it is known.
using ReportFunc = std::function<void(const std::string& client)>;

// A connection whose first bytes may be a PROXY v2 header. The header is read
// on the first Read, or on the first RemoteAddr (servers ask for it before
// they read), so the accepting loop never waits for a client's bytes; it is
// removed from the stream and the client it names becomes RemoteAddr. A
// malformed header closes the connection.
class ProxiedConn : public net::Conn {
 public:
  ProxiedConn(net::ConnPtr raw, ReportFunc report) : raw_(std::move(raw)), report_(std::move(report)) {}

  // Reads the start of the stream until it is known whether a header is
  // there; fails (the connection closed) when it is malformed. Later calls
  // return the first one's answer.
  base::Status Detect() const;

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<size_t> Write(std::span<const uint8_t> buf) override { return raw_->Write(buf); }
  base::Status Close() override { return raw_->Close(); }
  base::Status CloseWrite() override { return raw_->CloseWrite(); }
  void SetReadDeadline(net::Deadline d) override;
  void SetWriteDeadline(net::Deadline d) override { raw_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override;
  // Bytes read from the connection and not yet handed out.
  size_t Buffered();

 private:
  const net::ConnPtr raw_;
  const ReportFunc report_;
  mutable std::mutex mu_;  // the detection and what it leaves
  mutable bool detected_ = false;
  mutable std::optional<base::Error> bad_;
  mutable std::string client_;
  // Read but not yet handed out: what came after the header (written by the
  // detection, before any Read goes on), then what was read ahead.
  mutable base::Bytes rest_;
  mutable size_t restPos_ = 0;
  std::mutex readMu_;       // Read against Read; never held by RemoteAddr
  bool streaming_ = false;  // the last read filled the caller's buffer
  mutable std::mutex dlMu_;
  net::Deadline readDeadline_;
};

// Hands out ProxiedConns; with a report function, each one's client is
// reported once known (the TLS ports' ConnEvents).
class ProxiedListener : public net::Listener {
 public:
  ProxiedListener(net::ListenerPtr inner, ReportFunc report) : inner_(std::move(inner)), report_(std::move(report)) {}
  base::Result<net::ConnPtr> Accept() override;
  base::Status Close() override { return inner_->Close(); }
  std::string Addr() const override { return inner_->Addr(); }

 private:
  const net::ListenerPtr inner_;
  const ReportFunc report_;
};

// Port 80: ACME HTTP-01 challenges (the Host checked without its port), a 302
// to https with port 443 for any other GET or HEAD, and 400 "Use HTTPS" for
// every other method.
http::HandlerPtr Port80(const std::shared_ptr<acme::Manager>& m);
// The redirect's host: any port replaced by 443; a Host without a port stays.
std::string HTTPSHost(std::string_view host);

// Copies both ways; when either direction ends, closes `local` and then
// `client`, which ends the other. Returns once both copies have. `buffered`
// tells how many bytes under `client` are read already: while a whole TLS
// record of them waits, reading on cannot block, so the records at hand go
// to `local` in one write.
void Splice(const net::ConnPtr& client, const net::ConnPtr& local, std::function<size_t()> buffered);

}  // namespace router::internal

namespace router::internal {

// Runs each job on a thread of the group, reusing threads: a job goes to a
// worker waiting for one when there is one, else to a new worker. Up to
// `keepIdle` workers wait for the next job once theirs is done; the others
// end. Making and ending a thread costs far more than a TLS handshake's
// share of work, so a burst of short connections is served by the same few.
class Workers {
 public:
  Workers(base::TaskGroup& group, size_t keepIdle) : group_(group), keepIdle_(keepIdle) {}
  // Fails (the job dropped) once closed or when no thread can be made.
  base::Status Run(std::function<void()> job);
  // Idle workers end; jobs already handed over still run.
  void Close();

 private:
  void loop();

  base::TaskGroup& group_;
  const size_t keepIdle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  bool closed_ = false;
};

}  // namespace router::internal
