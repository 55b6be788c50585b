// The reverse proxy: one connection to the target per request, HTTP/1.1 on
// it, bodies moved in 32 KiB pieces.
#include "platform/http/proxy.h"

#include "base/url.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <optional>
#include <thread>

#include "base/text.h"
#include "platform/http/internal.h"
#include "platform/http/websocket.h"

namespace http {

namespace {

namespace bhttp = boost::beast::http;

// Turns a target URL into a handler that replays requests at that target and relays the answers.
// NewReverseProxy checks the URL and prepares the TLS client once; ServeHTTP then connects, sends
// the head built by requestHead, streams the body with sendBody and reads the response through
// Beast. A 101 answer leaves this path: the client connection is taken over and splice moves bytes
// both ways until one side ends. A failure before the response head has been read goes to on_error
// or becomes a 502; one in the response body ends in Abort, because the status is already fixed.
constexpr std::string_view kHopByHop[] = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade"};

// The `named` list comes from connectionTokens for the same message, so a field can be hop-by-hop
// in one request and pass in the next.
bool hopByHop(std::string_view name, const std::vector<std::string>& named) {
  for (auto h : kHopByHop)
    if (EqualFold(name, h)) return true;
  for (const auto& n : named)
    if (EqualFold(name, n)) return true;
  return false;
}

// Field names listed in Connection headers are hop-by-hop too.
std::vector<std::string> connectionTokens(const Headers& h) {
  std::vector<std::string> out;
  for (const auto& v : h.Values("Connection")) {
    size_t i = 0;
    // With "keep-alive, X-Drop" the first round takes bytes 0 to 10 and the second starts at 11; i
    // then becomes 19, past the size of 18, and the loop ends. Empty items, as after a trailing
    // comma, are skipped.
    while (i <= v.size()) {
      size_t j = v.find(',', i);
      if (j == std::string::npos) j = v.size();
      std::string t(base::TrimSpace(std::string_view(v).substr(i, j - i)));
      if (!t.empty()) out.push_back(t);
      i = j + 1;
    }
  }
  return out;
}

// Heads are built by joining strings, so a CR or LF inside a name or value would start a new
// header line. Fields that fail this are left out and the message goes on without them.
bool validField(std::string_view k, std::string_view v) {
  return !k.empty() && k.find_first_of("\r\n: ") == std::string_view::npos &&
         v.find_first_of("\r\n") == std::string_view::npos;
}

// The members are set in the constructor and ServeHTTP only reads them; what belongs to one
// request lives on its stack, so connection threads can share one object.
class ReverseProxy : public Handler {
 public:
  ReverseProxy(bool secure, std::string host, std::string port, std::string base, ProxyOptions o,
               std::shared_ptr<net::TLSClient> tls)
      : secure_(secure),
        host_(std::move(host)),
        port_(std::move(port)),
        base_(std::move(base)),
        o_(std::move(o)),
        tls_(std::move(tls)) {}

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    auto fail = [&](const base::Error& e) {
      if (o_.on_error)
        o_.on_error(w, r, e);
      else
        w.WriteHeader(502);
    };
    // Connect.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), o_.dial_timeout);
    auto raw = o_.dial ? o_.dial(ctx, r) : net::DialTCP(ctx, base::JoinHostPort(host_, port_));
    if (!raw) {
      cancel();
      return fail(raw.error());
    }
    net::ConnPtr up = *raw;
    if (secure_) {
      auto t = tls_->Client(up, host_);
      // The handshake gets what is left of dial_timeout, not a fresh allowance. The deadline is
      // cleared afterwards, or it would later cut off a long transfer.
      if (auto dl = ctx.Deadline()) t->SetDeadline(*dl);
      auto st = t->Handshake();
      t->SetDeadline(std::nullopt);
      if (!st) {
        (void)up->Close();
        cancel();
        return fail(st.error());
      }
      up = t;
    }
    cancel();
    // Closes the target connection on the returns below, error paths included. A failed handshake
    // returns before this exists and so closes it by hand.
    struct Closer {
      net::ConnPtr c;
      bool keep = false;
      ~Closer() {
        if (!keep) (void)c->Close();
      }
    } closer{up};

    // Any protocol switch counts, not just WebSocket. Such a request is sent without a body, and
    // the target may still refuse it with an ordinary answer, which takes the normal path below.
    bool upgrade = IsWebSocketUpgrade(r) || (HasToken(r.header, "Connection", "upgrade") && r.header.Has("Upgrade"));
    std::string reqText = requestHead(r, upgrade);
    if (o_.io_timeout.count() > 0) up->SetWriteDeadline(base::Clock::now() + o_.io_timeout);
    if (auto wr = up->Write(reqText); !wr) return fail(wr.error());
    // The body goes first, streamed; if the target stops taking it, its
    // answer (say a 413) is still read and passed on.
    bool chunked = r.content_length < 0;
    if (r.content_length != 0 && !upgrade) (void)sendBody(*up, *r.body, chunked);

    internal::BeastStream s(*up);
    boost::beast::flat_buffer buf;
    std::optional<bhttp::response_parser<bhttp::buffer_body>> p;
    boost::system::error_code ec;
    for (;;) {
      // A Beast parser handles one message, so each interim answer needs a new one; `buf` stays
      // outside the loop because it may already hold the start of the next answer.
      p.emplace();
      p->header_limit(1 << 20);
      // Beast limits body size by default, which would break long downloads.
      p->body_limit(boost::none);
      // The answer to HEAD may carry a Content-Length with no body behind it; without this the
      // parser would wait for bytes that never come.
      if (r.method == "HEAD") p->skip(true);
      if (o_.io_timeout.count() > 0) up->SetReadDeadline(base::Clock::now() + o_.io_timeout);
      bhttp::read_header(s, buf, *p, ec);
      if (ec) return fail(s.last_error() ? *s.last_error() : base::Error("proxy: read response: " + ec.message()));
      int code = p->get().result_int();
      if (code >= 100 && code < 200 && code != 101) continue;  // interim answers are not passed on
      break;
    }
    auto& res = p->get();
    int code = res.result_int();
    Headers rh;
    for (const auto& f : res) rh.Add(f.name_string(), f.value());

    if (code == 101) {
      if (!upgrade) return fail(base::Error("proxy: unexpected 101 from target"));
      auto client = w.Hijack();
      if (!client) return;
      std::string head =
          fmt::format("HTTP/1.1 101 {}\r\n", res.reason().empty() ? "Switching Protocols" : std::string(res.reason()));
      for (const auto& [k, v] : rh.All())
        if (validField(k, v)) head += k + ": " + v + "\r\n";
      head += "\r\n";
      if (!(*client)->Write(head)) {
        (void)(*client)->Close();
        return;
      }
      // The target may send its first bytes of the new protocol right behind the 101 head. The
      // parser's buffer has already taken them off the connection, so they are put back in front
      // of it.
      std::string leftover(static_cast<const char*>(buf.data().data()), buf.size());
      // An upgraded connection may stay quiet for long, so io_timeout no longer applies.
      up->SetDeadline(std::nullopt);
      splice(*client, internal::PrefixConn(up, std::move(leftover)));
      return;
    }

    auto named = connectionTokens(rh);
    for (const auto& [k, v] : rh.All())
      if (!hopByHop(k, named) && validField(k, v)) w.Header().Add(k, v);
    w.WriteHeader(code);
    if (p->is_done()) return;
    uint8_t chunk[32 * 1024];
    for (;;) {
      p->get().body().data = chunk;
      p->get().body().size = sizeof chunk;
      if (o_.io_timeout.count() > 0) up->SetReadDeadline(base::Clock::now() + o_.io_timeout);
      bhttp::read_some(s, buf, *p, ec);
      // need_buffer means that `chunk` is full while more body follows, which is the normal course
      // here and no failure.
      if (ec == bhttp::error::need_buffer) ec = {};
      // Beast leaves the unused room in size: 32000 left of 32768 means 768 bytes arrived.
      size_t n = sizeof chunk - p->get().body().size;
      if (n > 0) {
        // Flushing each piece keeps a slow or endless answer moving instead of waiting for a
        // buffer to fill.
        if (!w.Write(std::span<const uint8_t>(chunk, n)) || !w.Flush()) return w.Abort();
      }
      if (ec) return w.Abort();  // cut short: the client must see it as such
      if (p->is_done()) return;
    }
  }

 private:
  std::string requestHead(const Request& r, bool upgrade) {
    // The raw path (escapes as sent) below the target's base.
    std::string_view t = r.target;
    if (t.starts_with("http://") || t.starts_with("https://")) {
      size_t sl = t.find('/', t.find("//") + 2);
      t = sl == std::string_view::npos ? std::string_view("/") : t.substr(sl);
    }
    std::string path(t.substr(0, t.find('?')));
    if (path.empty() || path[0] != '/') path = "/" + path;
    // One trailing slash of the base is dropped, so "/base/" and "/a" give "/base/a"; a base of
    // "/" adds nothing.
    if (!base_.empty()) path = (base_.back() == '/' ? base_.substr(0, base_.size() - 1) : base_) + path;
    std::string target = path + (r.raw_query.empty() ? "" : "?" + r.raw_query);

    std::string h = fmt::format("{} {} HTTP/1.1\r\n", r.method, target);
    std::string hostHeader = r.host.empty() ? base::JoinHostPort(host_, port_) : r.host;
    h += "Host: " + hostHeader + "\r\n";
    auto named = connectionTokens(r.header);
    std::string xff;
    for (const auto& [k, v] : r.header.All()) {
      // Host and the body framing are written anew below, so that the framing matches what
      // sendBody sends.
      if (EqualFold(k, "Host") || EqualFold(k, "Content-Length") || hopByHop(k, named)) continue;
      // Several X-Forwarded-For fields are joined in order into one list, and the address of this
      // client goes last.
      if (EqualFold(k, "X-Forwarded-For")) {
        xff += (xff.empty() ? "" : ", ") + v;
        continue;
      }
      if (EqualFold(k, "X-Forwarded-Proto") || EqualFold(k, "X-Forwarded-Host")) continue;
      if (!validField(k, v)) continue;
      h += k + ": " + v + "\r\n";
    }
    std::string clientIP = r.remote_addr;
    if (auto hp = base::SplitHostPort(r.remote_addr)) clientIP = hp->first;
    xff += (xff.empty() ? "" : ", ") + clientIP;
    h += "X-Forwarded-For: " + xff + "\r\n";
    h += "X-Forwarded-Host: " + hostHeader + "\r\n";
    h += std::string("X-Forwarded-Proto: ") + (r.tls ? "https" : "http") + "\r\n";
    if (upgrade) {
      // Connection and Upgrade were dropped above as hop-by-hop, but the target needs them to
      // switch protocols.
      h += "Connection: Upgrade\r\nUpgrade: " + r.header.Get("Upgrade") + "\r\n";
    } else {
      h += "Connection: close\r\n";
      if (r.content_length > 0)
        h += fmt::format("Content-Length: {}\r\n", r.content_length);
      else if (r.content_length < 0)
        h += "Transfer-Encoding: chunked\r\n";
    }
    h += "\r\n";
    return h;
  }

  // With `chunked` each piece is framed by its size in hex, 32768 bytes as "8000". A zero size
  // ends the body, and it is written only when Read reports the end; a failed read returns without
  // it, so the target does not take the part for the whole.
  base::Status sendBody(net::Conn& up, Body& body, bool chunked) {
    uint8_t buf[32 * 1024];
    for (;;) {
      auto n = body.Read(buf);
      if (!n) return std::unexpected(n.error());
      if (o_.io_timeout.count() > 0) up.SetWriteDeadline(base::Clock::now() + o_.io_timeout);
      if (*n == 0) {
        if (chunked && !up.Write("0\r\n\r\n")) return base::Fail("proxy: write body");
        return {};
      }
      if (chunked && !up.Write(fmt::format("{:x}\r\n", *n))) return base::Fail("proxy: write body");
      if (!up.Write(std::span<const uint8_t>(buf, *n))) return base::Fail("proxy: write body");
      if (chunked && !up.Write("\r\n")) return base::Fail("proxy: write body");
    }
  }

  // Blocks until both directions are done. Whichever copy ends first closes both connections,
  // which makes the other copy end too.
  static void splice(const net::ConnPtr& a, const net::ConnPtr& b) {
    std::thread t([a, b] {
      (void)internal::Copy(*b, *a);
      (void)a->Close();
      (void)b->Close();
    });
    (void)internal::Copy(*a, *b);
    (void)a->Close();
    (void)b->Close();
    t.join();
  }

  bool secure_;
  std::string host_, port_, base_;
  ProxyOptions o_;
  std::shared_ptr<net::TLSClient> tls_;
};

}  // namespace

// Fails on a malformed target but does not connect, so an unreachable one shows up only when a
// request is served.
base::Result<HandlerPtr> NewReverseProxy(std::string_view target, ProxyOptions o) {
  bool secure;
  std::string_view rest;
  if (target.starts_with("https://")) {
    secure = true;
    rest = target.substr(8);
  } else if (target.starts_with("http://")) {
    secure = false;
    rest = target.substr(7);
  } else {
    return base::Failf("proxy: target {} is not an http:// or https:// URL", base::Quote(target));
  }
  size_t sl = rest.find('/');
  std::string hostport(rest.substr(0, sl));
  std::string basePath = sl == std::string_view::npos ? "" : std::string(rest.substr(sl));
  auto hp = base::SplitAuthority(hostport, secure ? "443" : "80");
  if (!hp) return base::Failf("proxy: bad target host {}", base::Quote(hostport));
  auto [host, port] = *hp;
  if (host.empty()) return base::Failf("proxy: no host in target {}", base::Quote(target));
  std::shared_ptr<net::TLSClient> tls;
  if (secure) {
    // Overrides the caller's ALPN list, since ServeHTTP speaks nothing else and a target that
    // picked h2 would not understand it.
    o.tls.protocols = {"http/1.1"};
    auto c = net::TLSClient::New(o.tls);
    if (!c) return std::unexpected(c.error());
    tls = *c;
  }
  return HandlerPtr(std::make_shared<ReverseProxy>(secure, host, port, basePath, std::move(o), std::move(tls)));
}

}  // namespace http
