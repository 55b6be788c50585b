// The hub's plain HTTP endpoints: health, the invite page, the file endpoint,
// the two relay diagnostics of the owner's page, and the public HTTPS reverse
// proxy that takes every path outside "/lanternweir/".
//
// Refusals are the HTTP server's standard error answer (text and a line
// feed); nothing here is retried. Hooks and the relay snapshot are copied
// under relayMu_ and called after it is released, so a slow lookup or probe
// holds only its own request.
#include <algorithm>
#include <span>
#include <chrono>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "api/hub.h"
#include "api/pages.h"
#include "base/json.h"
#include "base/url.h"
#include "channel/invite.h"
#include "platform/http/proxy.h"
#include "platform/net/net.h"

namespace api {

namespace {

constexpr std::string_view kInvitePrefix = "/lanternweir/j/";
constexpr std::string_view kFilesPrefix = "/lanternweir/files/";
// The relay diagnostics wait at most this long for the relay port.
constexpr std::chrono::seconds kProbeLimit{3};
// One piece of a file on its way to the response.
constexpr size_t kFileCopyBuffer = 64 * 1024;

// Events name a file by the start of its hash: enough to tell files apart in
// a log line.
std::string shortHash(std::string_view hash) { return std::string(hash.substr(0, 12)); }

int64_t msSince(base::Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count();
}

// The diagnostics answers: compact JSON and a line feed.
void writeJSON(http::ResponseWriter& w, const base::Json& j) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(base::JsonCompact(j) + "\n");  // a client gone before the answer has nothing left to read
}

// Reaches the relay port from outside the tunnel, the way a joiner would.
struct TCPProbe {
  std::string status;
  int64_t ms = 0;
};
TCPProbe probeTCP(const std::string& addr) {
  if (addr.empty()) return {"no_info", 0};
  auto start = base::Clock::now();
  auto c = net::DialTCP(addr, kProbeLimit);
  int64_t ms = msSince(start);
  if (!c) return {net::IsTimeout(c.error()) ? "timeout" : "refused", ms};
  (void)(*c)->Close();  // the connection was only a reachability test
  return {"ok", ms};
}

}  // namespace

// The owner's public site being down is not the hub's event.
http::HandlerPtr Hub::quietProxy(const std::string& url) {
  http::ProxyOptions o;
  o.on_error = [](http::ResponseWriter& w, http::Request&, const base::Error&) { w.WriteHeader(502); };
  auto p = http::NewReverseProxy(url, std::move(o));
  return p ? *p : nullptr;
}

void Hub::serveHealth(http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); }

// The page a shared web link opens. A token that is forged, expired, signed
// by another host or malformed gets the very answer of a missing page, so
// the link reveals nothing; the app link on the page is trusted only because
// the host's own key signed it.
void Hub::serveInvite(http::ResponseWriter& w, http::Request& r) {
  std::string_view token = r.path;
  if (token.starts_with(kInvitePrefix)) token.remove_prefix(kInvitePrefix.size());
  while (!token.empty() && token.front() == '/') token.remove_prefix(1);
  while (!token.empty() && token.back() == '/') token.remove_suffix(1);
  if (inviteKey_.empty() || token.empty()) {
    http::Error(w, "404 page not found", 404);
    return;
  }
  auto inv = channel::VerifyInvite(inviteKey_, token);
  if (!inv) {
    http::Error(w, "404 page not found", 404);
    return;
  }
  invitePage page;
  page.Channel = inv->ChannelName;
  page.Domain = inv->Domain;
  page.Open = channel::InviteDeeplink(token);
  page.Base = opts_.download_base;
  page.Site = opts_.web_site;
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Referrer-Policy", "no-referrer");
  w.WriteHeader(200);
  (void)w.Write(RenderInvitePage(page));  // a client gone mid-page has nothing left to read
}

// A joiner's fetch of one hosted file with a signed request. The signature
// proves who asks; the lookup decides whether that member may have the file.
void Hub::serveFile(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    http::Error(w, "method not allowed", 405);
    return;
  }
  // The path is already decoded: an encoded "/" in the hash shows up here
  // as "/" and is refused like a plain one.
  std::string_view hash = r.path;
  if (hash.starts_with(kFilesPrefix)) hash.remove_prefix(kFilesPrefix.size());
  if (hash.empty() || hash.find_first_of("/?#") != std::string_view::npos) {
    http::Error(w, "bad hash", 400);
    return;
  }
  base::URL query;
  query.rawQuery = r.raw_query;
  filepool::QueryValues values;
  for (auto& [k, v] : query.Query()) values[k].push_back(std::move(v));
  auto req = filepool::ParseFileRequestQuery(hash, values);
  if (!req) {
    http::Error(w, "bad request: " + req.error().Text(), 400);
    return;
  }
  if (auto ok = filepool::Verify(*req); !ok) {
    http::Error(w, "unauthorized: " + ok.error().Text(), 401);
    return;
  }

  auto event = [&](std::string msg) {
    SignalEvent ev;
    ev.RemoteAddr = r.remote_addr;
    ev.Message = std::move(msg);
    send(std::move(ev));
  };
  std::string shortH = shortHash(req->Hash);
  if (hostBusy()) {
    event(fmt::format("file fetch [ch:{}] {} 503 host_busy", req->ChannelID, shortH));
    http::Error(w, "host_busy", 503);
    return;
  }
  FileLookup lookup;
  {
    std::shared_lock l(relayMu_);
    lookup = fileLookup_;
  }
  if (!lookup) {
    http::Error(w, "file fetch not available", 503);
    return;
  }
  auto file = lookup(*req);
  if (!file) {
    event(fmt::format("file fetch [ch:{}] {} DENIED: {}", req->ChannelID, shortH, file.error().Text()));
    http::Error(w, "forbidden: " + file.error().Text(), 403);
    return;
  }
  struct Closer {
    FileSource& s;
    ~Closer() {
      if (s.close) s.close();
    }
  } closer{file->stream};

  w.Header().Set("Content-Type", "application/octet-stream");
  if (file->size > 0) w.Header().Set("Content-Length", std::to_string(file->size));
  w.WriteHeader(200);
  if (file->size <= 0) {
    // No length to announce: the head goes out now, so the server cannot
    // derive one from what the stream turns out to hold, and the end of the
    // stream ends the body.
    (void)w.Flush();  // a requester already gone shows in the first write
  }
  int64_t copied = 0;
  if (file->stream.read) {
    // Sized to the file when it is smaller: most files of a channel are,
    // and a sync asks for them one by one.
    const size_t want = file->size > 0 ? size_t(std::min<int64_t>(file->size, int64_t(kFileCopyBuffer))) : kFileCopyBuffer;
    std::vector<uint8_t> buf(want);
    for (;;) {
      auto n = file->stream.read(buf);
      if (!n) {
        // The status is out and the body ends short: send what was read,
        // then tell the client it is not the whole file.
        (void)w.Flush();  // failing or not, the answer is aborted next
        w.Abort();
        break;
      }
      if (*n == 0) break;
      if (!w.Write(std::span<const uint8_t>(buf.data(), *n))) break;  // the requester went away
      copied += static_cast<int64_t>(*n);
    }
  }
  event(fmt::format("file fetch [ch:{}] {} {} bytes", req->ChannelID, shortH, copied));
}

// What the owner's page shows about the relay: the snapshot taken when the
// relay came up, its live counters, and whether its public port answers TCP.
void Hub::serveRelayCheck(http::ResponseWriter& w, http::Request& r) {
  if (!uiAuthorized(r)) {
    http::Error(w, "unauthorized", 401);
    return;
  }
  RelayInfo info;
  RelayStatsFunc stats;
  {
    std::shared_lock l(relayMu_);
    info = relayInfo_;
    stats = relayStats_;
  }
  uint64_t recv = 0, forwarded = 0;
  if (stats) std::tie(recv, forwarded) = stats();
  TCPProbe tcp = probeTCP(info.ExternalAddr);

  base::Json j;
  j["external_addr"] = info.ExternalAddr;
  j["wg_addr"] = info.WGAddr;
  if (info.Channels) {
    j["channels"] = base::Json::array();
    for (const auto& c : *info.Channels)
      j["channels"].push_back(base::Json{{"id", c.ID}, {"name", c.Name}, {"local_addr", c.LocalAddr}});
  } else {
    j["channels"] = nullptr;
  }
  j["tcp_probe"] = tcp.status;
  j["tcp_probe_ms"] = tcp.ms;
  j["udp_recv"] = recv;
  j["udp_forwarded"] = forwarded;
  writeJSON(w, j);
}

// Whether the relay's UDP port echoes a probe from outside the tunnel.
void Hub::serveProbeUDP(http::ResponseWriter& w, http::Request& r) {
  if (!uiAuthorized(r)) {
    http::Error(w, "unauthorized", 401);
    return;
  }
  std::string addr;
  ProbeUDPFunc probe;
  {
    std::shared_lock l(relayMu_);
    addr = relayInfo_.ExternalAddr;
    probe = probeUDP_;
  }
  std::string status = "no_info";
  int64_t ms = 0;
  if (!addr.empty() && probe) {
    auto res = probe(addr);
    if (!res) {
      status = "error";
    } else {
      status = res->ok ? "ok" : "timeout";
      ms = res->ms;
    }
  }
  base::Json j;
  j["udp_probe"] = status;
  j["udp_probe_ms"] = ms;
  writeJSON(w, j);
}

// Every path outside "/lanternweir/": the owner's public site, if any. The
// proxy is taken under the lock and used after it, so changing the target
// never waits for a long request and requests under way finish where they
// started.
void Hub::servePublic(http::ResponseWriter& w, http::Request& r) {
  http::HandlerPtr p;
  {
    std::shared_lock l(publicMu_);
    p = publicHTTPS_;
  }
  if (!p) {
    http::Error(w, "404 page not found", 404);
    return;
  }
  p->ServeHTTP(w, r);
}

void Hub::SetPublicHTTPS(std::string target) {
  std::unique_lock l(publicMu_);
  if (target == publicHTTPSTarget_) return;
  publicHTTPSTarget_ = std::move(target);
  publicHTTPS_.reset();
  if (publicHTTPSTarget_.empty()) return;
  std::string url = "http://" + publicHTTPSTarget_;
  if (!base::ParseURL(url)) return;
  publicHTTPS_ = quietProxy(url);
}

}  // namespace api
