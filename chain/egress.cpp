#include "chain/egress.h"

#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "forward/forward.h"

namespace chain {
namespace {

enum Reply : uint8_t {
  kOK = 0x00,
  kGeneral = 0x01,
  kNotAllowed = 0x02,
  kRefused = 0x05,
  kCmdUnsupported = 0x07,
  kAddrUnsupported = 0x08,
};

bool reply(net::Conn& c, uint8_t code) {
  uint8_t r[10] = {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  return bool(c.Write(std::span<const uint8_t>(r, 10)));
}

bool readN(net::Conn& c, uint8_t* p, size_t n) { return bool(net::ReadFull(c, {p, n})); }

// The system resolver has no cancel: run it on a task of its own and stop
// waiting when the context ends (the task finishes and drops its answer).
base::Result<std::vector<net::Endpoint>> resolve(const base::Context& ctx, const std::string& host) {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<net::Endpoint> out;
  };
  auto st = std::make_shared<State>();
  std::thread([st, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::vector<net::Endpoint> out;
    if (rc == 0) {
      for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        auto e = net::Endpoint::FromSockaddr(ai->ai_addr);
        if (!e) continue;
        e->port = 0;
        bool dup = false;
        for (auto& o : out) dup = dup || o == *e;
        if (!dup) out.push_back(*e);
      }
      ::freeaddrinfo(res);
    }
    std::lock_guard<std::mutex> l(st->m);
    st->rc = rc;
    st->out = std::move(out);
    st->done = true;
    st->cv.notify_all();
  }).detach();
  uint64_t id = ctx.OnDone([st] {
    std::lock_guard<std::mutex> l(st->m);
    st->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(st->m);
  st->cv.wait(l, [&] { return st->done || ctx.Done(); });
  bool ok = st->done;
  l.unlock();
  ctx.RemoveOnDone(id);
  if (!ok) return base::Failf("lookup {}: {}", host, ctx.Err() ? ctx.Err()->Text() : "canceled");
  if (st->rc != 0) return base::Failf("lookup {}: {}", host, ::gai_strerror(st->rc));
  if (st->out.empty()) return base::Failf("lookup {}: no addresses", host);
  return st->out;
}

}  // namespace

bool egressDeny(const net::Endpoint& ip, const Prefix& chainNet) {
  // net::Endpoint already holds IPv4-mapped addresses as IPv4.
  if (ip.IsLoopback() || ip.IsUnspecified()) return true;
  if (!ip.v6 && ip.ip[0] == 169 && ip.ip[1] == 254) return true;
  if (ip.v6 && ip.ip[0] == 0xFE && (ip.ip[1] & 0xC0) == 0x80) return true;
  return chainNet.Contains(ip);
}

Server::Server(std::string ip, Prefix chainNet) : ip_(std::move(ip)), chainNet_(chainNet.Masked()) {
  dial = [](const base::Context& ctx, const std::string& addr) { return net::DialTCP(ctx, addr); };
}

AddrFilter Server::defaultFilter() const {
  Prefix p = chainNet_;
  return [p](const net::Endpoint& ip) { return !egressDeny(ip, p); };
}

EgressCount Server::egressInfo() const {
  EgressCount c;
  c.On = egressOn_.load();
  c.Addr = base::JoinHostPort(ip_, kEgressPort);
  c.Conns = egress_.conns.load();
  c.Refused = egress_.refused.load();
  return c;
}

void Server::ServeEgress(const base::Context& ctx, const net::ListenerPtr& ln, AddrFilter filter) {
  egressOn_ = true;
  if (!filter) filter = defaultFilter();
  for (;;) {
    auto c = ln->Accept();
    if (!c) return;
    std::thread([this, ctx, conn = *c, filter] { socks(ctx, conn, filter); }).detach();
  }
}

void Server::socks(const base::Context& ctx, const net::ConnPtr& c, const AddrFilter& filter) {
  struct Closer {
    const net::ConnPtr& c;
    bool spliced = false;
    ~Closer() {
      if (!spliced) (void)c->Close();
    }
  } closer{c};
  c->SetDeadline(base::Clock::now() + negotiateLimit);

  uint8_t hdr[2];
  if (!readN(*c, hdr, 2) || hdr[0] != 0x05 || hdr[1] == 0) return;
  uint8_t methods[255];
  if (!readN(*c, methods, hdr[1])) return;
  bool noAuth = false;
  for (int i = 0; i < hdr[1]; ++i) noAuth = noAuth || methods[i] == 0x00;
  if (!noAuth) {
    uint8_t r[2] = {0x05, 0xFF};
    (void)c->Write(std::span<const uint8_t>(r, 2));  // refused either way; the client may be gone
    return;
  }
  {
    uint8_t r[2] = {0x05, 0x00};
    if (!c->Write(std::span<const uint8_t>(r, 2))) return;
  }
  uint8_t req[4];
  if (!readN(*c, req, 4) || req[0] != 0x05) return;
  if (req[1] != 0x01) {
    reply(*c, kCmdUnsupported);
    return;
  }
  std::optional<net::Endpoint> ip;
  std::string host;
  switch (req[3]) {
    case 0x01: {
      net::Endpoint e;
      if (!readN(*c, e.ip.data(), 4)) return;
      ip = e;
      break;
    }
    case 0x03: {
      uint8_t len;
      if (!readN(*c, &len, 1) || len == 0) return;
      host.resize(len);
      if (!readN(*c, reinterpret_cast<uint8_t*>(host.data()), len)) return;
      break;
    }
    case 0x04: {
      net::Endpoint e;
      e.v6 = true;
      if (!readN(*c, e.ip.data(), 16)) return;
      // A mapped address is the IPv4 address it carries.
      auto norm = net::Endpoint::Parse(base::JoinHostPort(e.IP(), "0"));
      ip = norm ? *norm : e;
      break;
    }
    default:
      reply(*c, kAddrUnsupported);
      return;
  }
  uint8_t pb[2];
  if (!readN(*c, pb, 2)) return;
  uint16_t port = uint16_t(pb[0] << 8 | pb[1]);
  if (port == 0) {
    reply(*c, kAddrUnsupported);
    return;
  }

  auto [cctx, cancel] = base::Context::WithTimeout(ctx, connectLimit);
  std::vector<net::Endpoint> addrs;
  if (ip) {
    addrs.push_back(*ip);
  } else {
    auto r = resolve(cctx, host);
    if (!r) {
      cancel();
      egress_.refused++;
      reply(*c, kGeneral);
      return;
    }
    addrs = std::move(*r);
  }
  for (const auto& a : addrs) {
    if (!filter(a)) {
      cancel();
      egress_.refused++;
      reply(*c, kNotAllowed);
      return;
    }
  }
  net::ConnPtr up;
  std::optional<base::Error> last;
  for (const auto& a : addrs) {
    auto [actx, acancel] = base::Context::WithTimeout(cctx, connectLimit);
    auto d = dial(actx, base::JoinHostPort(a.IP(), port));
    acancel();
    if (d) {
      up = *d;
      break;
    }
    last = d.error();
  }
  cancel();
  if (!up) {
    egress_.refused++;
    reply(*c, last && net::IsTimeout(*last) ? kGeneral : kRefused);
    return;
  }
  egress_.conns++;
  c->SetDeadline(std::nullopt);
  if (!reply(*c, kOK)) {
    (void)up->Close();  // the client is gone: nothing to report a close error to
    return;
  }
  closer.spliced = true;
  forward::Splice(c, up);
}

}  // namespace chain
