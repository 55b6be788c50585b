/*
 * Plays a regional node for tests: it registers hosts over HTTPS, gives each a tunnel address and
 * a relay port, and carries public traffic to them. Start loads the identity, opens the tunnel,
 * then starts the API and public listeners. A registration runs from handleRegister through the
 * record check to admit, which fills hosts_, adds the tunnel peer and, for a new domain, starts
 * the relay. forwardPublic finds the target in hosts_ by the name the client asks for. hosts_,
 * relays_ and the counters are shared under mu_, which is released before network work. Stop
 * cancels the tasks and closes what they block on.
 */
#include "tests/world/node.h"

#include <atomic>
#include <chrono>
#include <unordered_map>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "dnsid/record.h"
#include "dnsid/registration.h"
#include "forward/forward.h"
#include "wg/account.h"

namespace world {

using base::Json;
using namespace std::chrono_literals;

namespace {

void Answer(http::ResponseWriter& w, int status, const Json& j) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(base::JsonCompact(j));  // a client gone away is its own loss
}

// When a domain is given, the body also carries the DNS record name and the value to publish
// there, so a refused client can see what was expected. handleRegister passes both after a failed
// verification; other refusals carry the error alone.
void Refuse(http::ResponseWriter& w, int status, std::string reason, const std::string& domain = "",
            const std::string& idKey = "") {
  Json j = {{"error", std::move(reason)}};
  if (!domain.empty()) {
    j["record"] = dnsid::RecordName(domain);
    j["value"] = "v=lw1 k=" + idKey;
  }
  Answer(w, status, j);
}

}  // namespace

// ---- server name and Host header ----

base::Result<SNIResult> ParseSNI(std::string_view b) {
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  // Big-endian, as TLS writes its lengths: bytes 01 02 give 258. There is no bounds check here, so
  // the size of `b` has to be tested before each use.
  auto u16 = [&](size_t i) { return size_t(u8(i)) << 8 | u8(i + 1); };
  if (b.empty()) return SNIResult{};
  // Checked on the first byte alone, so a client that does not speak TLS is turned away without
  // waiting for a full record header. 22 is the handshake record type.
  if (u8(0) != 22) return base::Fail("not a TLS handshake");
  if (b.size() < 5) return SNIResult{};
  size_t recLen = u16(3);
  // Incomplete is not an error: the caller reads more and parses again from the start. The length
  // has two bytes, so the wait ends at 5 + 65535 bytes at the latest.
  if (b.size() < 5 + recLen) return SNIResult{};
  std::string_view h = b.substr(5, recLen);
  // Handshake type 1 (ClientHello), 3-byte length, version, random.
  if (h.size() < 4 || static_cast<uint8_t>(h[0]) != 1) return base::Fail("not a ClientHello");
  // Offset 38 is the session id's length byte, after the 4-byte handshake header, the 2-byte
  // version and the 32-byte random.
  size_t p = 4 + 2 + 32;
  // Bounds-checked reads. The lengths added to `p` come from the client and may carry it past the
  // end of `h`; the next read through these helpers then fails instead of running over.
  auto hu8 = [&](size_t i) -> base::Result<size_t> {
    if (i >= h.size()) return base::Fail("ClientHello cut short");
    return size_t(static_cast<uint8_t>(h[i]));
  };
  auto hu16 = [&](size_t i) -> base::Result<size_t> {
    auto a = hu8(i), c = hu8(i + 1);
    if (!a || !c) return base::Fail("ClientHello cut short");
    return *a << 8 | *c;
  };
  auto sid = hu8(p);
  if (!sid) return std::unexpected(sid.error());
  // Skips the length byte and the id itself: a 32-byte session id moves `p` from 38 to 71. Cipher
  // suites (2-byte length) and compression methods (1-byte length) are skipped the same way.
  p += 1 + *sid;
  auto suites = hu16(p);
  if (!suites) return std::unexpected(suites.error());
  p += 2 + *suites;
  auto comp = hu8(p);
  if (!comp) return std::unexpected(comp.error());
  p += 1 + *comp;
  if (p == h.size()) return SNIResult{true, ""};  // no extensions
  auto extLen = hu16(p);
  if (!extLen) return std::unexpected(extLen.error());
  p += 2;
  size_t end = p + *extLen;
  // From here on `end` lies within `h`, which is why the loop below may dereference hu16 and hu8
  // without testing them.
  if (end > h.size()) return base::Fail("ClientHello cut short");
  while (p + 4 <= end) {
    size_t type = *hu16(p), len = *hu16(p + 2);
    p += 4;
    if (p + len > end) return base::Fail("ClientHello cut short");
    if (type == 0) {
      // server_name_list: length, then (type 0, length, name) entries.
      size_t q = p + 2;
      // `q` starts past the 2-byte list length. The loop is bounded by the extension's own length,
      // so an extension too short for an entry is passed over without a read.
      while (q + 3 <= p + len) {
        size_t nt = *hu8(q), nl = *hu16(q + 1);
        q += 3;
        if (q + nl > p + len) return base::Fail("ClientHello cut short");
        // Lower case because the name is looked up in hosts_ by exact match.
        if (nt == 0) return SNIResult{true, base::ToLower(h.substr(q, nl))};
        q += nl;
      }
    }
    p += len;
  }
  return SNIResult{true, ""};
}

base::Result<SNIResult> ParseHostHeader(std::string_view b) {
  size_t end = b.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // The limit applies only while the end of the head has not been seen; it bounds what
    // forwardPublic collects from a client that never sends the blank line.
    if (b.size() > 64 * 1024) return base::Fail("request head too long");
    return SNIResult{};
  }
  // Keeps the line break of the last header, so every line ends in one and `q` below is always
  // found. For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" `end` is 23 and the head has 25 bytes; `p`
  // starts at 14, which skips the request line, and the first line tested is "Host: a".
  std::string_view head = b.substr(0, end + 2);
  size_t p = head.find("\r\n");
  while (p != std::string_view::npos && p + 2 < head.size()) {
    size_t q = head.find("\r\n", p + 2);
    std::string_view line = head.substr(p + 2, q - p - 2);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && base::EqualFold(line.substr(0, colon), "host"))
      return SNIResult{true, dnsid::HostName(line.substr(colon + 1))};
    p = q;
  }
  return SNIResult{true, ""};
}

// ---- the relay port of one host ----

// Public UDP and TCP on the node's address, carried to the host's relay port
// inside the tunnel. Each UDP source gets a tunnel socket of its own, so the
// host's replies find their way back to it.
struct Node::Relay {
  net::UDPConnPtr udp;
  net::ListenerPtr tcp;
  // Guards `flows` only; reads and writes on the sockets happen outside it.
  std::mutex mu;
  struct Flow {
    net::PacketConnPtr tun;
    // Atomic because the port's read loop and the flow's own reader both touch it without holding
    // `mu`.
    std::atomic<int64_t> last{0};  // steady-clock nanoseconds of the latest datagram either way
    void Touch() { last = std::chrono::steady_clock::now().time_since_epoch().count(); }
    bool IdleFor(std::chrono::nanoseconds d) const {
      return std::chrono::steady_clock::now().time_since_epoch().count() - last >= d.count();
    }
  };
  // Keyed by the client's public address and port. The read loop and the flow's reader share
  // ownership, so a flow erased here stays alive until both have let go of it.
  std::unordered_map<net::Endpoint, std::shared_ptr<Flow>, net::EndpointHash> flows;
  void Close() {
    (void)udp->Close();  // ends the read loop
    (void)tcp->Close();  // ends the accept loop
    std::lock_guard l(mu);
    for (auto& [_, f] : flows) (void)f->tun->Close();  // ends each flow's reader
    flows.clear();
  }
};

// Binds UDP and TCP on the same port number, then starts one task for each. It takes mu_ itself,
// so it must be called without it.
base::Status Node::startRelay(const HostEntry& h) {
  auto addr = base::JoinHostPort(o_.publicIP, h.RelayPort);
  auto udp = net::ListenUDP(addr);
  if (!udp) return base::Fail(base::Wrapf(udp.error(), "relay udp {}: {}", addr, udp.error().Text()));
  auto tcp = net::ListenTCP(addr);
  if (!tcp) {
    (void)(*udp)->Close();  // nothing was started on it
    return base::Fail(base::Wrapf(tcp.error(), "relay tcp {}: {}", addr, tcp.error().Text()));
  }
  auto r = std::make_shared<Relay>();
  r->udp = *udp;
  r->tcp = *tcp;
  {
    std::lock_guard l(mu_);
    relays_[h.Domain] = r;
  }
  const std::string target = base::JoinHostPort(h.AssignedIP, h.RelayPort);
  auto targetEp = *net::Endpoint::Parse(target);
  auto wgm = wg_;
  auto& tasks = tasks_;
  // Port 0 leaves the choice of a free port to the tunnel's stack, so that every flow can have a
  // socket on the same tunnel address.
  std::string local = base::JoinHostPort(tunnelIP(), 0);
  (void)tasks_.Go([r, wgm, targetEp, local, &tasks](const base::Context& ctx) {
    // Larger than any UDP payload, so a datagram is not cut short.
    std::vector<uint8_t> buf(65536);
    while (!ctx.Done()) {
      net::Endpoint from;
      auto n = r->udp->ReadFrom(buf, &from);
      if (!n) return;  // closed
      std::shared_ptr<Relay::Flow> f;
      {
        // This loop is the only place that inserts flows, so no second flow for the same source
        // can appear between this lookup and the insert below. A flow's reader can only remove its
        // entry.
        std::lock_guard l(r->mu);
        auto it = r->flows.find(from);
        if (it != r->flows.end()) f = it->second;
      }
      if (!f) {
        auto tun = wgm->ListenPacket(local);
        // Without a tunnel socket this datagram is dropped; the source's next one tries again.
        if (!tun) continue;
        f = std::make_shared<Relay::Flow>();
        f->tun = *tun;
        f->Touch();
        {
          std::lock_guard l(r->mu);
          r->flows[from] = f;
        }
        auto st = tasks.Go([r, f, from](const base::Context& c) {
          std::vector<uint8_t> b(65536);
          while (!c.Done()) {
            // The short deadline only wakes the reader to look at the idle time. Traffic either
            // way resets that time, so a quiet flow ends between 120 and about 150 seconds after
            // its last datagram.
            f->tun->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
            net::Endpoint src;
            auto m = f->tun->ReadFrom(b, &src);
            if (!m) {
              if (net::IsTimeout(m.error()) && !f->IdleFor(120s)) continue;
              break;
            }
            f->Touch();
            (void)r->udp->WriteTo(std::span(b.data(), *m), from);  // a lost datagram is UDP's way
          }
          (void)f->tun->Close();  // idle or closed: the next datagram opens a new flow
          std::lock_guard l(r->mu);
          // Erases the entry only if it is still this flow. After Close has cleared the map there
          // is nothing to find.
          if (auto it = r->flows.find(from); it != r->flows.end() && it->second == f) r->flows.erase(it);
        });
        if (!st) {
          (void)f->tun->Close();  // stopping
          return;
        }
      }
      // Counts the client's direction too, so a flow on which the host never answers stays open as
      // long as the client keeps sending.
      f->Touch();
      (void)f->tun->WriteTo(std::span(buf.data(), *n), targetEp);  // a lost datagram is UDP's way
    }
  });
  (void)tasks_.Go([r, wgm, target, &tasks](const base::Context& ctx) {
    while (!ctx.Done()) {
      auto c = r->tcp->Accept();
      if (!c) return;
      net::ConnPtr conn = *c;
      // Each connection gets a task of its own, so a slow dial to one host does not hold up the
      // accept loop.
      auto st = tasks.Go([conn, wgm, target](const base::Context& cc) {
        // The 10 seconds limit the dial alone; the spliced connection afterwards has no time limit
        // from here.
        auto [dctx, cancel] = base::Context::WithTimeout(cc, 10s);
        auto up = wgm->Dial(dctx, "tcp", target);
        cancel();
        if (!up) {
          (void)conn->Close();  // the host is away
          return;
        }
        // Splice does not watch the context, so stopping closes both ends to make it return. The
        // callback is removed afterwards, or it would keep both connections referenced until the
        // node stops.
        auto id = cc.OnDone([conn, u = *up] {
          (void)conn->Close();  // stopping
          (void)u->Close();
        });
        forward::Splice(conn, *up);
        cc.RemoveOnDone(id);
      });
      if (!st) (void)conn->Close();  // stopping
    }
  });
  return {};
}

// ---- public ports 80 and 443 ----

void Node::servePublic(net::ListenerPtr ln, bool tls) {
  for (;;) {
    auto c = ln->Accept();
    if (!c) return;
    net::ConnPtr conn = *c;
    if (!tasks_.Go([this, conn, tls] { forwardPublic(conn, tls); })) (void)conn->Close();  // stopping
  }
}

// Routes a connection by name without ending TLS: the bytes read to find the name are kept in
// `head` and replayed to the host, which sees the stream from its first byte.
void Node::forwardPublic(net::ConnPtr c, bool tls) {
  std::string head;
  SNIResult name;
  // Set once for the whole head, not per read, so a client sending a byte at a time still has only
  // 10 seconds in total.
  c->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  std::vector<uint8_t> buf(4096);
  while (!name.complete) {
    auto n = c->Read(buf);
    if (!n || *n == 0) {
      (void)c->Close();  // gave up before saying where it goes
      return;
    }
    head.append(reinterpret_cast<const char*>(buf.data()), *n);
    auto r = tls ? ParseSNI(head) : ParseHostHeader(head);
    if (!r) {
      (void)c->Close();  // not the protocol of this port
      return;
    }
    name = *r;
  }
  // The deadline must go before Splice, or a long-lived connection would be cut 10 seconds after
  // it began.
  c->SetReadDeadline(std::nullopt);
  std::string ip;
  {
    // Only the address is copied out under the lock; the dial that may take seconds runs without
    // it.
    std::lock_guard l(mu_);
    if (auto it = hosts_.find(name.name); it != hosts_.end()) ip = it->second.AssignedIP;
  }
  if (ip.empty()) {
    // Only a plain HTTP client can read this answer; one that began a TLS handshake is just
    // closed.
    if (!tls) (void)c->Write("HTTP/1.1 421 Misdirected Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    (void)c->Close();  // no host for this name
    return;
  }
  auto [ctx, cancel] = base::Context::WithTimeout(tasks_.Ctx(), 10s);
  auto up = wg_->Dial(ctx, "tcp", base::JoinHostPort(ip, tls ? 443 : 80));
  cancel();
  if (!up || !(*up)->Write(head)) {
    (void)c->Close();  // the host is away
    if (up) (void)(*up)->Close();
    return;
  }
  auto id = tasks_.Ctx().OnDone([c, u = *up] {
    (void)c->Close();  // stopping
    (void)u->Close();
  });
  forward::Splice(c, *up);
  tasks_.Ctx().RemoveOnDone(id);
}

// ---- registration and account queries ----

std::string Node::tunnelIP() const { return wg::Prefix::Parse(o_.tunnel)->Addr(); }

// A missing file, invalid JSON or an absent list all give false, so answers are signed unless the
// domain is listed. `domain` has to be lower case already, since only the listed names are
// lowered.
bool Node::unsignedFor(const std::string& domain) const {
  auto text = base::ReadFile(o_.dir + "/settings.json");
  if (!text) return false;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object() || !j->contains("unsigned")) return false;
  for (const auto& d : (*j)["unsigned"])
    if (d.is_string() && base::ToLower(d.get<std::string>()) == domain) return true;
  return false;
}

// Registers a domain or renews it. A known domain keeps its tunnel address and relay port while
// its keys and registration time are replaced, so a host that changes its key stays reachable at
// the same place.
base::Result<HostEntry> Node::admit(const std::string& domain, const std::string& wgKey, const std::string& idKey) {
  std::vector<uint8_t> key;
  if (!dnsid::base64Bytes(wgKey, 32, &key)) return base::Fail("invalid wg_pubkey");
  HostEntry h;
  bool fresh = false;
  std::string oldKey;
  {
    std::lock_guard l(mu_);
    if (stopped_) return base::Fail("stopping");
    auto it = hosts_.find(domain);
    if (it != hosts_.end()) {
      h = it->second;
      oldKey = h.WGPubkey;
    } else {
      auto net = *wg::Prefix::Parse(o_.tunnel);
      auto m = net.Masked();
      uint32_t n = nextHost_++;
      if (!m.v6) {
        uint32_t a = uint32_t(m.addr[0]) << 24 | uint32_t(m.addr[1]) << 16 | uint32_t(m.addr[2]) << 8 | m.addr[3];
        a += n;
        h.AssignedIP = fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
      } else {
        // For IPv6 the host number replaces the last two bytes of the masked address: 258 is
        // written as 01 02.
        m.addr[14] = uint8_t(n >> 8);
        m.addr[15] = uint8_t(n);
        h.AssignedIP = m.Addr();
      }
      h.Domain = domain;
      // With the default base the first domain gets 40000 and the second 40001.
      h.RelayPort = uint16_t(o_.relayBase + nextRelay_++);
      fresh = true;
    }
    h.WGPubkey = wgKey;
    h.IDPubkey = idKey;
    h.RegisteredAt = base::UnixSeconds(base::Now());
    h.Registrations++;
    hosts_[domain] = h;
  }
  // A changed key means a new peer. The old one is removed first, so it no longer holds the
  // address that the new one is about to take.
  if (!oldKey.empty() && oldKey != wgKey) {
    std::vector<uint8_t> old;
    if (dnsid::base64Bytes(oldKey, 32, &old)) (void)wg_->RemovePeer(old);  // a peer already gone is fine
  }
  // The peer is given exactly its own address, /32 or /128, not the whole tunnel network.
  auto pfx = *wg::Prefix::Parse(h.AssignedIP + (h.AssignedIP.find(':') != std::string::npos ? "/128" : "/32"));
  if (auto s = wg_->AddPeer(key, pfx); !s) return std::unexpected(s.error());
  // A renewed domain already has its relay on the port. A failure to open one is only printed; the
  // registration itself still succeeds.
  if (fresh) {
    if (auto s = startRelay(h); !s) fmt::print(stderr, "node: {}\n", s.error().Text());
  }
  return h;
}

void Node::handleRegister(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return Refuse(w, 405, "method_not_allowed");
  auto body = http::ReadAll(*r.body, 64 * 1024);
  if (!body) return Refuse(w, 400, "body too large");
  auto reg = dnsid::ParseRegistration(*body);
  if (!reg) {
    auto* ve = reg.error().As<dnsid::VerifyError>();
    return Refuse(w, ve ? ve->Status() : 400, ve ? ve->Reason : reg.error().Text());
  }
  std::string host = dnsid::HostName(r.host);
  // Bounds the DNS lookup, and through the task group's context also ends it when the node stops.
  auto [ctx, cancel] = base::Context::WithTimeout(tasks_.Ctx(), 15s);
  auto lookup = dnsid::LookupRecord(ctx, reg->Domain);
  cancel();
  // The lookup result is passed on even when it failed, so VerifyAgainst decides which refusal
  // that becomes. The host name the client addressed is part of the check.
  if (auto s = dnsid::VerifyAgainst(*reg, host, base::Now(), lookup); !s) {
    auto* ve = s.error().As<dnsid::VerifyError>();
    return Refuse(w, ve ? ve->Status() : 403, ve ? ve->Reason : s.error().Text(), reg->Domain, reg->IDPubkey);
  }
  auto h = admit(reg->Domain, reg->WGPubkey, reg->IDPubkey);
  if (!h) return Refuse(w, 500, h.error().Text());
  std::string endpoint = base::JoinHostPort(o_.publicIP, uint16_t(o_.wgPort));
  std::string serverKey = base::Base64Encode(id_.WGPublic);
  std::string assigned = h->AssignedIP + "/" + std::to_string(bits_);
  int64_t now = base::UnixSeconds(base::Now());
  Json a = {{"node_endpoint", endpoint},
            {"node_wg_ip", tunnelIP()},
            {"server_wg_pub", serverKey},
            {"assigned_ip", assigned},
            {"relay_port", h->RelayPort},
            {"expires_at", now + 30 * 86400},
            {"status", "trial"},
            {"min_version", ""},
            {"latest_version", ""},
            {"pay_url", fmt::format("https://{}:{}/pay/{}", o_.name, o_.apiPort, reg->Domain)},
            {"price", "0.00"},
            {"paid_at", 0}};
  if (!unsignedFor(reg->Domain)) {
    // Signs the very strings and the time that go into the answer. Changing one of them in only
    // one place would make the client's check of the signature fail.
    auto sig = dnsid::Sign(id_.Ed25519Private, dnsid::AnswerCanonical(reg->Domain, reg->WGPubkey, endpoint, serverKey,
                                                                      now, assigned, o_.name));
    if (!sig) return Refuse(w, 500, sig.error().Text());
    a["node"] = o_.name;
    a["signer"] = base::Base64Encode(id_.Ed25519Public);
    a["ts"] = now;
    a["sig"] = *sig;
  }
  Answer(w, 200, a);
}

// Answers only the holder of the domain's identity key. The checks run from the form of the query
// to its age, the signature, the domain and last the owner, each with its own status.
void Node::handleMe(http::ResponseWriter& w, http::Request& r) {
  std::string domain = base::ToLower(base::TrimSpace(r.QueryValue("domain")));
  std::string key = r.QueryValue("id_pubkey"), sigText = r.QueryValue("sig");
  auto ts = base::ParseInt(r.QueryValue("ts"));
  std::vector<uint8_t> pub, sig;
  if (!ts || !dnsid::base64Bytes(key, 32, &pub) || !dnsid::base64Bytes(sigText, 64, &sig))
    return Refuse(w, 400, "bad_request");
  int64_t d = base::UnixSeconds(base::Now()) - *ts;
  // Two minutes are allowed either way for clocks that differ: 120 seconds off passes, 121 is
  // stale.
  if (d > 120 || d < -120) return Refuse(w, 401, "stale");
  if (!base::Ed25519Verify(pub, wg::MeCanonical(domain, key, dnsid::HostName(r.host), *ts), sig))
    return Refuse(w, 401, "bad_signature");
  HostEntry h;
  {
    std::lock_guard l(mu_);
    auto it = hosts_.find(domain);
    if (it == hosts_.end()) return Refuse(w, 404, "unknown_domain");
    h = it->second;
  }
  // The signature only proves that the caller holds the key it sent; this ties that key to the
  // domain. The comparison is on the text, so the key must be written as it was at registration.
  if (h.IDPubkey != key) return Refuse(w, 403, "not_owner");
  Answer(w, 200,
         {{"domain", h.Domain},
          {"id_pubkey", h.IDPubkey},
          {"wg_pubkey", h.WGPubkey},
          {"assigned_ip", h.AssignedIP + "/" + std::to_string(bits_)},
          {"relay_port", h.RelayPort},
          {"status", "trial"},
          {"registered_at", h.RegisteredAt}});
}

void Node::handlePay(http::ResponseWriter& w, http::Request& r) {
  std::string domain = base::ToLower(base::TrimSpace(r.QueryValue("domain")));
  HostEntry h;
  {
    std::lock_guard l(mu_);
    auto it = hosts_.find(domain);
    if (it == hosts_.end()) return Refuse(w, 404, "unknown_domain");
    h = it->second;
  }
  Answer(w, 200,
         {{"domain", h.Domain},
          {"pay_url", fmt::format("https://{}:{}/pay/{}", o_.name, o_.apiPort, h.Domain)},
          {"price", "0.00"},
          {"paid_until", h.RegisteredAt + 30 * 86400},
          {"paid_at", 0},
          {"status", "trial"}});
}

void Node::handleHosts(http::ResponseWriter& w, http::Request&) {
  Json list = Json::array();
  for (const auto& h : Hosts())
    list.push_back(
        {{"domain", h.Domain}, {"wg_pubkey", h.WGPubkey}, {"assigned_ip", h.AssignedIP}, {"relay_port", h.RelayPort},
         {"registrations", h.Registrations}});
  Answer(w, 200, list);
}

// The handlers capture `this`, so the node must outlive the handler it returns.
http::HandlerPtr Node::Handler() {
  auto mux = std::make_shared<http::Mux>();
  mux->HandleFunc("/api/v1/register", [this](auto& w, auto& r) { handleRegister(w, r); });
  mux->HandleFunc("/api/v1/me", [this](auto& w, auto& r) { handleMe(w, r); });
  mux->HandleFunc("/api/v1/pay", [this](auto& w, auto& r) { handlePay(w, r); });
  mux->HandleFunc("/world/hosts", [this](auto& w, auto& r) { handleHosts(w, r); });
  return mux;
}

// Returns copies made under the lock, in order of domain, so the caller can go through them while
// registrations continue.
std::vector<HostEntry> Node::Hosts() const {
  std::lock_guard l(mu_);
  std::vector<HostEntry> out;
  for (const auto& [_, h] : hosts_) out.push_back(h);
  return out;
}

// ---- start and stop ----

base::Result<std::unique_ptr<Node>> Node::Start(NodeOptions opts) {
  // Owned from the first step, so that an early return below runs Stop on the half-built node;
  // that is why Stop tests api_ and wg_ before closing them.
  std::unique_ptr<Node> n(new Node(std::move(opts)));
  auto& o = n->o_;
  auto pfx = wg::Prefix::Parse(o.tunnel);
  if (!pfx) return base::Fail(base::Wrapf(pfx.error(), "node: tunnel {}: {}", o.tunnel, pfx.error().Text()));
  n->bits_ = pfx->bits;
  auto id = identity::Load(o.dir);
  if (!id) return std::unexpected(id.error());
  // Load tells a failure from an identity that does not exist yet. Only the latter makes a new
  // one, which is saved so that the next start on the same folder keeps the node's keys.
  if (*id) {
    n->id_ = **id;
  } else {
    auto g = identity::Generate();
    if (!g) return std::unexpected(g.error());
    n->id_ = *g;
    if (auto s = n->id_.Save(o.dir); !s) return std::unexpected(s.error());
  }
  // Takes a pointer to the node's id_, which therefore has to be filled in before; the node lives
  // on the heap, so the address holds when `n` is returned.
  auto m = wg::Serve(&n->id_, o.tunnel, o.wgPort);
  if (!m) return std::unexpected(m.error());
  n->wg_ = *m;

  auto cert = net::TLSCertificate::Load(o.certFile, o.keyFile);
  if (!cert) return std::unexpected(cert.error());
  net::TLSServerConfig tc;
  // The same certificate is served whatever server name the client sends.
  tc.get_certificate = [c = *cert](const net::ClientHello&) -> base::Result<net::TLSCertificatePtr> { return c; };
  tc.protocols = {"h2", "http/1.1"};
  auto tls = net::TLSServer::New(tc);
  if (!tls) return std::unexpected(tls.error());
  auto apiLn = net::ListenTCP(base::JoinHostPort(o.publicIP, uint16_t(o.apiPort)));
  if (!apiLn) return std::unexpected(apiLn.error());
  // Recorded before its task starts, so that Stop can close it even if a later step fails.
  n->listeners_.push_back(*apiLn);
  n->api_ = std::make_unique<http::Server>(n->Handler());
  Node* self = n.get();
  if (auto s = n->tasks_.Go([self, ln = (*tls)->Listen(*apiLn)] { (void)self->api_->Serve(ln); }); !s)
    return std::unexpected(s.error());  // Serve ends at Close; its error is the closed listener
  for (auto [port, isTLS] : {std::pair{o.httpPort, false}, std::pair{o.httpsPort, true}}) {
    // Port 0 turns a public port off here, instead of asking for a random one.
    if (port == 0) continue;
    auto ln = net::ListenTCP(base::JoinHostPort(o.publicIP, uint16_t(port)));
    if (!ln) return std::unexpected(ln.error());
    n->listeners_.push_back(*ln);
    if (auto s = n->tasks_.Go([self, l = *ln, t = isTLS] { self->servePublic(l, t); }); !s)
      return std::unexpected(s.error());
  }
  return n;
}

// May be called more than once; later calls return at once. stopped_ is set under mu_, so admit
// refuses new hosts from then on.
void Node::Stop() {
  std::map<std::string, std::shared_ptr<Relay>> relays;
  {
    std::lock_guard l(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Moved out so that the relays are closed without holding mu_.
    relays.swap(relays_);
  }
  // Cancel comes before the closes, so loops that test their context see the stop; tasks_.Close
  // comes last, once the listeners, relays and tunnel that tasks could block on are closed.
  tasks_.Cancel();
  for (auto& ln : listeners_) (void)ln->Close();  // ends the accept loops
  if (api_) api_->Close();
  for (auto& [_, r] : relays) r->Close();
  if (wg_) wg_->Close();  // ends every tunnel read and dial
  tasks_.Close();
}

Node::~Node() { Stop(); }

}  // namespace world
