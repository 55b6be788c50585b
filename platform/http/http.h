// One handler interface for every HTTP server of the system, a path mux, and
// the server itself: HTTP/1.1 over any net::Listener (one thread per
// connection, keep-alive, size limits, timeouts) and HTTP/2 on TLS connections
// whose ALPN picked "h2", both feeding the same handlers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "platform/net/net.h"
#include "platform/net/tls.h"

namespace http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  std::string Get(std::string_view name) const;  // first value, "" when absent
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);  // replaces every value
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

using base::EqualFold;
// Whether a comma-separated header (Connection, Upgrade) holds `token`.
bool HasToken(const Headers& h, std::string_view name, std::string_view token);

// A request body as a stream; Read returns 0 at its end.
class Body {
 public:
  virtual ~Body() = default;
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};
// Reads the whole body, failing when it is longer than `limit`.
base::Result<std::string> ReadAll(Body& b, size_t limit);

struct Request {
  std::string method;
  std::string target;     // as sent: path and query
  std::string path;       // percent-decoded
  std::string raw_query;  // after "?", undecoded
  std::string proto;      // "HTTP/1.1", "HTTP/1.0", "HTTP/2.0"
  std::string host;       // Host header or :authority
  Headers header;
  int64_t content_length = -1;  // -1 = unknown
  Body* body = nullptr;         // never null while the handler runs
  std::string remote_addr;      // "ip:port" of the connection
  std::string local_addr;       // "ip:port" the connection reached
  std::optional<net::TLSState> tls;

  // First value of a query key, decoded; "" when absent.
  std::string QueryValue(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  // First cookie with this name.
  std::optional<std::string> Cookie(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // The first call fixes the status; the header goes out with the first
  // flushed bytes. Later calls do nothing.
  virtual void WriteHeader(int status) = 0;
  virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;
  base::Result<size_t> Write(std::string_view s) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  // Sends what is buffered, header included.
  virtual base::Status Flush() = 0;
  // HTTP/1.1 only: hands the connection to the caller, with any bytes the
  // server has already read past the request in front of it. Nothing is
  // written for this request afterwards and the server forgets the connection,
  // but it stays counted in max_conns until the Conn returned is closed (or
  // dropped), even when the handler returns and serves it elsewhere.
  virtual base::Result<net::ConnPtr> Hijack() { return base::Fail("http: connection cannot be taken over"); }
  // Ends the response as failed: the client must not take what it got for
  // the whole body (HTTP/1.1 drops the connection, HTTP/2 resets the stream).
  virtual void Abort() = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;
using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;
HandlerPtr MakeHandler(HandlerFunc fn);

// Routes by path: a pattern ending in "/" takes its whole subtree, any other
// pattern only that exact path; the longest matching pattern wins, the method
// plays no part. No match: 404 "404 page not found".
class Mux : public Handler {
 public:
  void Handle(std::string pattern, HandlerPtr h);
  void HandleFunc(std::string pattern, HandlerFunc fn) { Handle(std::move(pattern), MakeHandler(std::move(fn))); }
  void ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  std::vector<std::pair<std::string, HandlerPtr>> routes_;
};

// The standard error answer: `text` and a line feed as text/plain.
void Error(ResponseWriter& w, std::string_view text, int code);
std::string_view StatusText(int code);
// Sends a redirect to `url` with `code` (301, 302, 303, 307, 308), with the
// short HTML note browsers show when they do not follow it (GET and HEAD).
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);
// Percent-decoding ("+" stays "+"); fails on a bad escape.
base::Result<std::string> PathUnescape(std::string_view s);
base::Result<std::string> QueryUnescape(std::string_view s);  // "+" is a space

struct ServerOptions {
  // A request head (request line and header fields) past this gets 431.
  size_t max_header_bytes = 64 * 1024;
  int64_t max_body_bytes = -1;  // -1 = no limit here; handlers bound what they read
  // Connections served at once, TLS handshakes and taken-over connections
  // included; one accepted past it is closed at once and counted
  // (RefusedConns) while the admitted ones go on. 0 = base::DefaultConnCap(),
  // derived from the open-file limit.
  size_t max_conns = 0;
  // The whole request header must arrive within this, so a client trickling
  // bytes cannot hold its thread.
  std::chrono::milliseconds read_header_timeout{30000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{120000};
  // Bounds each wait while reading a body and while writing (0 = none).
  std::chrono::milliseconds read_timeout{60000};
  std::chrono::milliseconds write_timeout{60000};
  // A body must keep up an average of body_min_rate bytes a second once
  // body_grace has passed, so a client sending a byte now and then (each
  // read within read_timeout) cannot hold a connection for ever. 0 = none.
  int64_t body_min_rate = 1024;
  std::chrono::milliseconds body_grace{10000};
  bool enable_h2 = true;
  uint32_t h2_max_concurrent_streams = 100;
  // Where a handler that threw is reported (its request gets no answer);
  // standard error when unset.
  std::function<void(std::string_view)> error_log;
};

class Server {
 public:
  explicit Server(HandlerPtr handler, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts until the listener fails or Close; one thread per connection.
  // TLS connections (net::TLSConn) are shaken hands on their own thread and
  // spoken to in HTTP/2 when ALPN picked "h2". Returns ok after Close.
  base::Status Serve(net::ListenerPtr ln);
  // Serves one connection on the calling thread until it ends.
  void ServeConn(net::ConnPtr c);
  // Closes the listeners and every open connection (not taken-over ones), and
  // waits for their threads.
  void Close();
  // Connections being served now.
  size_t ActiveConns() const;
  // Connections closed at accept because the server held max_conns.
  uint64_t RefusedConns() const;
  // The connection cap in force.
  size_t MaxConns() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace http
