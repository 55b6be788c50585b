// The HTTP server: accept loop, one thread per connection, HTTP/1.1 with
// Boost.Beast's parser in synchronous mode; TLS connections that picked "h2"
// go to the HTTP/2 code.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/fdlimit.h"
#include "base/text.h"
#include "platform/http/http.h"
#include "platform/http/internal.h"

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using internal::BeastStream;

struct Server::State {
  HandlerPtr handler;
  ServerOptions opts;
  size_t cap = 0;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<net::ListenerPtr> listeners;
  std::unordered_map<net::Conn*, net::ConnPtr> conns;  // served now, not taken over
  size_t live = 0;                                     // counted against the cap: see Slot
  std::atomic<uint64_t> refused{0};
  bool closed = false;

  enum class Admit { Ok, Full, Closed };
  // Counts a new connection against the cap and tracks it.
  Admit admit(const net::ConnPtr& c) {
    std::lock_guard l(mu);
    if (closed) return Admit::Closed;
    if (live >= cap) {
      refused.fetch_add(1, std::memory_order_relaxed);
      return Admit::Full;
    }
    live++;
    conns.emplace(c.get(), c);
    return Admit::Ok;
  }
  void untrack(net::Conn* c) {
    std::lock_guard l(mu);
    if (conns.erase(c) > 0) cv.notify_all();
  }
  // The connection's thread ends: closes it unless a handler took it over.
  void finish(const net::ConnPtr& c) {
    bool mine;
    {
      std::lock_guard l(mu);
      mine = conns.count(c.get()) > 0;
    }
    if (mine) (void)c->Close();
    std::lock_guard l(mu);
    conns.erase(c.get());
    cv.notify_all();
  }
  void release() {
    std::lock_guard l(mu);
    live--;
    cv.notify_all();
  }
};

namespace {

// A connection's place under the cap. Its thread holds it, and so does the
// Conn a handler took the connection over with, until that is closed: a
// WebSocket that lives for hours stays counted though its handler may serve
// it from a thread of its own once the server's thread has ended.
struct Slot {
  explicit Slot(std::shared_ptr<Server::State> s) : st(std::move(s)) {}
  ~Slot() { st->release(); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  std::shared_ptr<Server::State> st;
};
using SlotPtr = std::shared_ptr<Slot>;

using Clock = base::Clock;

// Reads the request body through the parser.
class H1Body : public Body {
 public:
  using Parser = bhttp::request_parser<bhttp::buffer_body>;
  H1Body(Parser& p, BeastStream& s, beast::flat_buffer& buf, net::Conn& c, const ServerOptions& o,
         std::function<base::Status()> onFirstRead)
      : p_(p), s_(s), buf_(buf), c_(c), o_(o), onFirstRead_(std::move(onFirstRead)), start_(Clock::now()) {}

  // Reads and drops what is left of the body, up to `limit` bytes; true when
  // the whole body is gone, so the connection can carry another request.
  bool Discard(size_t limit) {
    // A client waiting for "100 Continue" sends nothing: don't wait for it.
    if (onFirstRead_ && !p_.is_done()) return false;
    if (p_.is_done()) return !failed_;
    // On the heap: this runs inside the connection's frame, which stays
    // under a taken-over connection (a WebSocket) for as long as it lives.
    std::vector<uint8_t> sink(16 * 1024);
    size_t discarded = 0;
    while (!p_.is_done() && discarded < limit) {
      auto n = Read(sink);
      if (!n || *n == 0) break;
      discarded += *n;
    }
    return p_.is_done() && !failed_;
  }

  base::Result<size_t> Read(std::span<uint8_t> dst) override {
    if (dst.empty()) return 0;
    if (failed_) return base::Fail(*failed_);
    if (onFirstRead_) {
      auto f = std::move(onFirstRead_);
      onFirstRead_ = nullptr;
      if (!p_.is_done())
        if (auto st = f(); !st) return std::unexpected(st.error());
    }
    for (;;) {
      if (p_.is_done()) return 0;
      p_.get().body().data = dst.data();
      p_.get().body().size = dst.size();
      c_.SetReadDeadline(deadline());
      boost::system::error_code ec;
      feed(ec);
      size_t n = dst.size() - p_.get().body().size;
      got_ += n;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        if (ec == bhttp::error::body_limit)
          failed_ = base::Error("http: request body too large");
        else if (s_.last_error())
          failed_ = base::Prefix("http: read body: ", *s_.last_error());
        else
          failed_ = base::Error("http: read body: " + ec.message());
        if (n > 0) return n;
        return base::Fail(*failed_);
      }
      if (n > 0) return n;
    }
  }

 private:
  Parser& p_;
  BeastStream& s_;
  beast::flat_buffer& buf_;
  net::Conn& c_;
  const ServerOptions& o_;
  // Hands the parser what is buffered, reading more when it needs it (what
  // read_some does, with one difference). Once Beast's chunk parser has seen
  // the last chunk's size line it takes for granted that every later call
  // hands it at least five bytes; a body arriving a byte at a time breaks
  // that (a Debug build of Beast aborts on it).
  // So a chunked body is handed over five bytes or more at a time: the
  // shortest complete rest of one ("0\r\n\r\n") is that long, so this never
  // holds back the end of a body, only delays a few bytes of one.
  void feed(boost::system::error_code& ec) {
    for (;;) {
      if (buf_.size() > 0 && (!p_.chunked() || buf_.size() >= 5)) {
        size_t used = p_.put(buf_.data(), ec);
        buf_.consume(used);
        if (ec != bhttp::error::need_more) return;
      }
      auto mb = buf_.prepare(beast::read_size(buf_, 65536));
      size_t n = s_.read_some(mb, ec);
      buf_.commit(n);
      if (ec == boost::asio::error::eof) {
        ec = {};
        if (!p_.got_some()) {
          ec = bhttp::error::end_of_stream;
          return;
        }
        p_.put_eof(ec);  // partial_message when the body was cut short
        return;
      }
      if (ec) return;
    }
  }

  // The earlier of the per-read limit and the time by which the body, at the
  // minimum rate, must have brought what it has so far.
  net::Deadline deadline() const {
    net::Deadline d;
    if (o_.read_timeout.count() > 0) d = Clock::now() + o_.read_timeout;
    if (o_.body_min_rate > 0) {
      auto byRate =
          start_ + o_.body_grace + std::chrono::milliseconds(static_cast<int64_t>(got_) * 1000 / o_.body_min_rate);
      if (!d || byRate < *d) d = byRate;
    }
    return d;
  }

  std::function<base::Status()> onFirstRead_;
  std::optional<base::Error> failed_;
  Clock::time_point start_;
  uint64_t got_ = 0;
};

bool statusHasBody(int s) { return !(s < 200 || s == 204 || s == 304); }

class H1Writer : public ResponseWriter {
 public:
  H1Writer(net::Conn& c, const ServerOptions& o, bool head, bool http11, bool keep)
      : c_(c), o_(o), head_(head), http11_(http11), keep_(keep) {}

  Headers& Header() override { return h_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    if (hijacked_) return base::Fail("http: write after the connection was taken over");
    if (status_ == 0) status_ = 200;
    if (failed_) return base::Fail(*failed_);
    written_ += data.size();
    if (head_ || !statusHasBody(status_)) return data.size();
    if (!headerSent_) {
      pending_.append(reinterpret_cast<const char*>(data.data()), data.size());
      if (pending_.size() > 4096) {
        if (auto st = Flush(); !st) return std::unexpected(st.error());
      }
      return data.size();
    }
    emitBody(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (out_.size() >= 32 * 1024) {
      if (auto st = send(); !st) return std::unexpected(st.error());
    }
    return data.size();
  }
  base::Status Flush() override {
    if (hijacked_) return base::Fail("http: connection was taken over");
    if (status_ == 0) status_ = 200;
    if (!headerSent_) {
      sendHeader(false);
      std::string p = std::move(pending_);
      pending_.clear();
      if (!p.empty()) emitBody(p);
    }
    return send();
  }
  base::Result<net::ConnPtr> Hijack() override {
    if (headerSent_) return base::Fail("http: response already started");
    if (!hijack_) return base::Fail("http: connection cannot be taken over");
    hijacked_ = true;
    return hijack_();
  }

  void Abort() override { aborted_ = true; }

  // Ends the response; false when the connection must not be reused.
  bool Finish() {
    if (hijacked_ || aborted_) {
      if (aborted_) (void)send();
      return false;
    }
    if (status_ == 0) status_ = 200;
    if (!headerSent_) {
      sendHeader(true);
      std::string p = std::move(pending_);
      if (!p.empty()) emitBody(p);
    }
    if (chunked_) out_ += "0\r\n\r\n";
    if (!send()) return false;
    if (declared_ >= 0 && !head_ && statusHasBody(status_) && static_cast<int64_t>(written_) != declared_) return false;
    return keep_;
  }
  bool hijacked() const { return hijacked_; }
  void setHijacker(std::function<base::Result<net::ConnPtr>()> f) { hijack_ = std::move(f); }
  void sendContinue() {
    if (headerSent_) return;
    out_ += "HTTP/1.1 100 Continue\r\n\r\n";
    (void)send();
  }

 private:
  void sendHeader(bool final) {
    headerSent_ = true;
    if (!h_.Has("Date")) h_.Set("Date", internal::HTTPDate());
    std::string cl = h_.Get("Content-Length");
    if (!cl.empty()) {
      declared_ = std::strtoll(cl.c_str(), nullptr, 10);
    } else if (statusHasBody(status_) && !HasToken(h_, "Transfer-Encoding", "chunked")) {
      if (final && !(head_ && written_ == 0)) {
        declared_ = static_cast<int64_t>(head_ ? written_ : pending_.size());
        h_.Set("Content-Length", std::to_string(declared_));
      } else if (!final && !head_) {
        if (http11_) {
          h_.Set("Transfer-Encoding", "chunked");
          chunked_ = true;
        } else {
          keep_ = false;
        }
      }
    }
    if (HasToken(h_, "Connection", "close")) keep_ = false;
    if (keep_ && !http11_ && !h_.Has("Connection")) h_.Set("Connection", "keep-alive");
    if (!keep_ && !HasToken(h_, "Connection", "close")) {
      std::string conn = h_.Get("Connection");
      h_.Set("Connection", conn.empty() ? std::string("close") : conn + ", close");
    }
    std::string_view reason = StatusText(status_);
    out_ += fmt::format("HTTP/1.1 {} {}\r\n", status_, reason.empty() ? "Status" : reason);
    for (const auto& [k, v] : h_.All()) {
      // Refuse header injection from handler-supplied values.
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
      out_ += k;
      out_ += ": ";
      out_ += v;
      out_ += "\r\n";
    }
    out_ += "\r\n";
  }
  void emitBody(std::string_view d) {
    if (d.empty()) return;
    if (chunked_) {
      out_ += fmt::format("{:x}\r\n", d.size());
      out_ += d;
      out_ += "\r\n";
    } else {
      out_ += d;
    }
  }
  base::Status send() {
    if (failed_) return base::Fail(*failed_);
    if (out_.empty()) return {};
    if (o_.write_timeout.count() > 0) c_.SetWriteDeadline(Clock::now() + o_.write_timeout);
    auto w = c_.Write(out_);
    out_.clear();
    if (!w) {
      failed_ = w.error();
      return std::unexpected(w.error());
    }
    return {};
  }

  net::Conn& c_;
  const ServerOptions& o_;
  bool head_, http11_, keep_;
  Headers h_;
  int status_ = 0;
  bool headerSent_ = false, chunked_ = false, hijacked_ = false, aborted_ = false;
  int64_t declared_ = -1;
  size_t written_ = 0;
  std::string pending_, out_;
  std::optional<base::Error> failed_;
  std::function<base::Result<net::ConnPtr>()> hijack_;
};

void writeSimple(net::Conn& c, int code, std::string_view text) {
  std::string body(text);
  body += '\n';
  auto s = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      code, StatusText(code), body.size(), body);
  c.SetWriteDeadline(Clock::now() + std::chrono::seconds(5));
  (void)c.Write(s);
}

// Why a parsed request head must be refused with 400, or nothing. Framing
// that two parsers could read differently (a body length that one takes from
// Content-Length and another from Transfer-Encoding, a coding we cannot
// undo) lets a request be smuggled past a proxy in front, so the connection
// is closed after the answer.
std::optional<std::string_view> badHead(const Request& req, unsigned version) {
  size_t hosts = req.header.Values("Host").size();
  if (hosts > 1) return "two Host fields";
  if (hosts == 0 && version >= 11) return "no Host field";
  auto te = req.header.Values("Transfer-Encoding");
  if (!te.empty()) {
    if (version < 11) return "Transfer-Encoding in HTTP/1.0";
    if (req.header.Has("Content-Length")) return "both Content-Length and Transfer-Encoding";
    // Exactly one coding, "chunked": other codings we would hand on undecoded.
    std::string all;
    for (const auto& v : te) all += (all.empty() ? "" : ",") + v;
    std::string_view t = base::TrimSpace(all);
    if (!EqualFold(t, "chunked")) return "unsupported Transfer-Encoding";
  }
  if (req.path.find('\0') != std::string::npos) return "NUL in path";
  return std::nullopt;
}

// Serves HTTP/1.1 requests until the connection ends; true when taken over.
bool serveH1(Server::State& st, const net::ConnPtr& cp, const std::optional<net::TLSState>& tls, const SlotPtr& slot) {
  net::Conn& c = *cp;
  const ServerOptions& o = st.opts;
  BeastStream stream(c);
  beast::flat_buffer buf;
  auto start = Clock::now();
  bool first = true;
  const std::string remote = c.RemoteAddr();
  for (;;) {
    if (buf.size() == 0) {
      // Idle until the next request starts.
      if (!first) {
        c.SetReadDeadline(Clock::now() + o.idle_timeout);
        boost::system::error_code ec;
        auto mb = buf.prepare(4096);
        size_t n = stream.read_some(mb, ec);
        if (ec || n == 0) return false;
        buf.commit(n);
        start = Clock::now();
      }
    }
    c.SetReadDeadline(start + o.read_header_timeout);
    H1Body::Parser p;
    p.header_limit(static_cast<uint32_t>(std::min<size_t>(o.max_header_bytes, UINT32_MAX)));
    if (o.max_body_bytes >= 0)
      p.body_limit(static_cast<uint64_t>(o.max_body_bytes));
    else
      p.body_limit(boost::none);
    boost::system::error_code ec;
    bhttp::read_header(stream, buf, p, ec);
    if (ec) {
      if (ec == bhttp::error::header_limit)
        writeSimple(c, 431, "431 Request Header Fields Too Large");
      else if (ec == bhttp::error::body_limit)
        writeSimple(c, 413, "413 Request Entity Too Large");
      else if (ec != boost::asio::error::eof && ec != boost::asio::error::timed_out &&
               ec != boost::asio::error::connection_reset && ec != bhttp::error::end_of_stream &&
               ec != bhttp::error::partial_message)
        writeSimple(c, 400, "400 Bad Request");
      return false;
    }
    c.SetReadDeadline(std::nullopt);
    auto& msg = p.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : msg) req.header.Add(f.name_string(), f.value());
    req.host = req.header.Get("Host");
    req.remote_addr = remote;
    req.local_addr = c.LocalAddr();
    req.tls = tls;
    if (!internal::SplitTarget(req.target, &req)) {
      writeSimple(c, 400, "400 Bad Request");
      return false;
    }
    if (auto why = badHead(req, msg.version())) {
      writeSimple(c, 400, fmt::format("400 Bad Request: {}", *why));
      return false;
    }
    if (auto cl = p.content_length())
      req.content_length = static_cast<int64_t>(*cl);
    else if (!p.chunked())
      req.content_length = 0;
    if (o.max_body_bytes >= 0 && req.content_length > o.max_body_bytes) {
      writeSimple(c, 413, "413 Request Entity Too Large");
      return false;
    }
    bool head = req.method == "HEAD";
    H1Writer w(c, o, head, msg.version() >= 11, p.keep_alive());
    bool expectContinue = EqualFold(req.header.Get("Expect"), "100-continue") && msg.version() >= 11;
    H1Body body(p, stream, buf, c, o, [&]() -> base::Status {
      if (expectContinue) w.sendContinue();
      return {};
    });
    req.body = &body;
    w.setHijacker([&]() -> base::Result<net::ConnPtr> {
      c.SetDeadline(std::nullopt);
      std::string rest(static_cast<const char*>(buf.data().data()), buf.size());
      buf.consume(buf.size());
      buf.shrink_to_fit();  // the connection may now stay open for hours
      st.untrack(cp.get());
      return internal::PrefixConn(cp, std::move(rest), slot);
    });
    try {
      st.handler->ServeHTTP(w, req);
    } catch (...) {
      internal::ReportHandlerFault(st.opts, req, std::current_exception());
      return w.hijacked();
    }
    if (w.hijacked()) return true;
    if (!w.Finish()) return false;
    // Discard a modest unread body so the connection can be reused.
    if (!p.is_done() && !body.Discard(256 * 1024)) return false;
    if (!p.keep_alive()) return false;
    first = false;
    start = Clock::now();
  }
}

void serveConn(const std::shared_ptr<Server::State>& st, const net::ConnPtr& c, const SlotPtr& slot) {
  std::optional<net::TLSState> tls;
  bool h2 = false;
  if (auto* t = dynamic_cast<net::TLSConn*>(c.get())) {
    if (!t->Handshake()) return;
    tls = t->State();
    // A TLS-ALPN-01 validation ends with the handshake: nothing is served on it.
    if (tls->protocol == "acme-tls/1") return;
    h2 = st->opts.enable_h2 && tls->protocol == "h2";
  }
  if (h2) {
    internal::ServeH2(c, tls, *st->handler, st->opts);
    return;
  }
  if (serveH1(*st, c, tls, slot)) return;
}

}  // namespace

Server::Server(HandlerPtr handler, ServerOptions opts) : st_(std::make_shared<State>()) {
  st_->handler = std::move(handler);
  st_->opts = opts;
  st_->cap = opts.max_conns > 0 ? opts.max_conns : static_cast<size_t>(base::DefaultConnCap());
}

Server::~Server() { Close(); }

base::Status Server::Serve(net::ListenerPtr ln) {
  {
    std::lock_guard l(st_->mu);
    if (st_->closed) return base::Fail("http: server closed");
    st_->listeners.push_back(ln);
  }
  for (;;) {
    auto c = ln->Accept();
    if (!c) {
      std::lock_guard l(st_->mu);
      if (st_->closed) return {};
      return std::unexpected(c.error());
    }
    net::ConnPtr conn = *c;
    auto a = st_->admit(conn);
    if (a != State::Admit::Ok) {
      // At the cap: closed before any byte is read or thread started, so a
      // flood costs nothing past the cap and the admitted keep being served.
      (void)conn->Close();
      if (a == State::Admit::Closed) return {};
      continue;
    }
    std::thread([st = st_, conn] {
      auto slot = std::make_shared<Slot>(st);
      serveConn(st, conn, slot);
      // A taken-over connection belongs to its handler now.
      st->finish(conn);
    }).detach();
  }
}

void Server::ServeConn(net::ConnPtr c) {
  if (st_->admit(c) != State::Admit::Ok) {
    (void)c->Close();
    return;
  }
  auto slot = std::make_shared<Slot>(st_);
  serveConn(st_, c, slot);
  st_->finish(c);
}

void Server::Close() {
  std::vector<net::ListenerPtr> lns;
  std::vector<net::ConnPtr> conns;
  {
    std::lock_guard l(st_->mu);
    st_->closed = true;
    lns.swap(st_->listeners);
    for (auto& [k, v] : st_->conns) conns.push_back(v);
  }
  for (auto& l : lns) (void)l->Close();
  for (auto& c : conns) (void)c->Close();
  std::unique_lock l(st_->mu);
  st_->cv.wait(l, [&] { return st_->conns.empty(); });
}

size_t Server::ActiveConns() const {
  std::lock_guard l(st_->mu);
  return st_->conns.size();
}

uint64_t Server::RefusedConns() const { return st_->refused.load(std::memory_order_relaxed); }

size_t Server::MaxConns() const { return st_->cap; }

}  // namespace http
