// WebSocket framing over any Conn, the server upgrade and the client dial.
#include "platform/http/websocket.h"

#include "base/url.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <cstring>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "platform/http/internal.h"

namespace http {

namespace {

constexpr uint8_t kOpCont = 0, kOpText = 1, kOpBinary = 2, kOpClose = 8, kOpPing = 9, kOpPong = 10;
constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string acceptKey(std::string_view key) {
  std::string in(key);
  in += kGUID;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
  return base::Base64Encode(std::span<const uint8_t>(md, len));
}

base::Error closeError(uint16_t code, std::string reason) {
  std::string text = fmt::format("websocket: close {}", code);
  if (!reason.empty()) text += " " + base::Quote(reason);
  return base::Error(text).With(WSCloseInfo{code, std::move(reason)});
}

}  // namespace

WebSocket::WebSocket(net::ConnPtr c, bool client, WSOptions o) : c_(std::move(c)), client_(client), o_(o) {}
WebSocket::~WebSocket() { (void)c_->Close(); }

void WebSocket::SetPingHandler(std::function<base::Status(std::string_view)> fn) { onPing_ = std::move(fn); }
void WebSocket::SetPongHandler(std::function<void(std::string_view)> fn) { onPong_ = std::move(fn); }

base::Status WebSocket::writeFrame(uint8_t opcode, std::string_view payload) {
  std::string f;
  f.reserve(payload.size() + 14);
  f.push_back(static_cast<char>(0x80 | opcode));
  uint8_t maskBit = client_ ? 0x80 : 0;
  size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(maskBit | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(maskBit | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(maskBit | 127));
    for (int i = 7; i >= 0; i--) f.push_back(static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF));
  }
  if (client_) {
    uint8_t key[4];
    RAND_bytes(key, 4);
    f.append(reinterpret_cast<char*>(key), 4);
    size_t off = f.size();
    f.append(payload);
    for (size_t i = 0; i < n; i++) f[off + i] = static_cast<char>(f[off + i] ^ key[i & 3]);
  } else {
    f.append(payload);
  }
  std::lock_guard l(wmu_);
  if (closeSent_) return base::Fail("websocket: close sent");
  if (opcode == kOpClose) closeSent_ = true;
  auto w = c_->Write(f);
  if (!w) return base::Fail(base::Prefix("websocket: write: ", w.error()));
  return {};
}

base::Status WebSocket::WriteMessage(WSMessageType type, std::string_view data) {
  return writeFrame(static_cast<uint8_t>(type), data);
}
base::Status WebSocket::Ping(std::string_view payload) { return writeFrame(kOpPing, payload.substr(0, 125)); }
base::Status WebSocket::Pong(std::string_view payload) { return writeFrame(kOpPong, payload.substr(0, 125)); }

base::Status WebSocket::Close(uint16_t code, std::string_view reason) {
  std::string p;
  if (code != kCloseNoStatus) {
    p.push_back(static_cast<char>(code >> 8));
    p.push_back(static_cast<char>(code & 0xFF));
    p.append(reason.substr(0, 123));
  }
  c_->SetWriteDeadline(base::Clock::now() + std::chrono::seconds(1));
  auto st = writeFrame(kOpClose, p);
  (void)c_->Close();
  if (!st && st.error().Text() == "websocket: close sent") return {};
  return st;
}

// Closing on the reading side while the peer may still be sending: closing
// the socket with unread bytes would reset the connection and the peer would
// lose our close frame, so send it, stop writing, and drop what still comes
// for a moment before closing.
void WebSocket::lingerClose(uint16_t code, std::string_view reason) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xFF));
  p.append(reason.substr(0, 123));
  c_->SetWriteDeadline(base::Clock::now() + std::chrono::seconds(1));
  if (writeFrame(kOpClose, p)) {
    (void)c_->CloseWrite();
    auto until = base::Clock::now() + std::chrono::seconds(1);
    c_->SetReadDeadline(until);
    uint8_t sink[16 * 1024];
    size_t dropped = 0;
    while (dropped < (16u << 20)) {
      auto n = c_->Read(sink);
      if (!n || *n == 0) break;
      dropped += *n;
    }
  }
  (void)c_->Close();
}

// Makes sure n unread bytes are buffered.
base::Status WebSocket::fill(size_t n) {
  while (rbuf_.size() - roff_ < n) {
    if (roff_ > 0 && roff_ == rbuf_.size()) {
      rbuf_.clear();
      roff_ = 0;
    }
    size_t want = std::max<size_t>(16 * 1024, n - (rbuf_.size() - roff_));
    size_t old = rbuf_.size();
    rbuf_.resize(old + want);
    auto r = c_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(rbuf_.data() + old), want));
    if (!r) {
      rbuf_.resize(old);
      return base::Fail(base::Prefix("websocket: read: ", r.error()));
    }
    rbuf_.resize(old + *r);
    if (*r == 0) return base::Fail(closeError(kCloseAbnormal, "connection closed without a close frame"));
  }
  return {};
}

base::Result<std::pair<WSMessageType, std::string>> WebSocket::ReadMessage() {
  std::string msg;
  int msgOp = -1;
  for (;;) {
    if (roff_ > 64 * 1024) {
      rbuf_.erase(0, roff_);
      roff_ = 0;
    }
    if (auto st = fill(2); !st) return std::unexpected(st.error());
    auto b0 = static_cast<uint8_t>(rbuf_[roff_]), b1 = static_cast<uint8_t>(rbuf_[roff_ + 1]);
    bool fin = b0 & 0x80;
    uint8_t op = b0 & 0x0F;
    bool masked = b1 & 0x80;
    uint64_t len = b1 & 0x7F;
    size_t hdr = 2;
    auto protoErr = [&](std::string why) -> std::unexpected<base::Error> {
      lingerClose(kCloseProtocolError, why);
      return std::unexpected(closeError(kCloseProtocolError, why));
    };
    if (b0 & 0x70) return protoErr("reserved bits set");
    if (masked != !client_) return protoErr(client_ ? "masked frame from server" : "unmasked frame from client");
    if (len == 126) hdr += 2;
    else if (len == 127) hdr += 8;
    if (masked) hdr += 4;
    if (auto st = fill(hdr); !st) return std::unexpected(st.error());
    const auto* p = reinterpret_cast<const uint8_t*>(rbuf_.data() + roff_);
    size_t i = 2;
    if (len == 126) {
      len = (uint64_t(p[2]) << 8) | p[3];
      i = 4;
    } else if (len == 127) {
      len = 0;
      for (int k = 0; k < 8; k++) len = (len << 8) | p[2 + k];
      i = 10;
    }
    uint8_t key[4] = {0, 0, 0, 0};
    if (masked) std::memcpy(key, p + i, 4);
    bool control = op & 0x08;
    if (control && (len > 125 || !fin)) return protoErr("bad control frame");
    if (!control) {
      if (op == kOpCont && msgOp < 0) return protoErr("continuation without a message");
      if (op != kOpCont && msgOp >= 0) return protoErr("new message inside a fragmented one");
      if (op != kOpCont && op != kOpText && op != kOpBinary) return protoErr("unknown opcode");
      // Refuse before reading the payload: its size is known now.
      if (len > o_.max_message || msg.size() + len > o_.max_message) {
        lingerClose(kCloseTooBig, "message too big");
        return std::unexpected(closeError(kCloseTooBig, "message too big"));
      }
    }
    roff_ += hdr;
    if (auto st = fill(static_cast<size_t>(len)); !st) return std::unexpected(st.error());
    std::string payload = rbuf_.substr(roff_, static_cast<size_t>(len));
    roff_ += static_cast<size_t>(len);
    if (masked)
      for (size_t k = 0; k < payload.size(); k++) payload[k] = static_cast<char>(payload[k] ^ key[k & 3]);
    switch (op) {
      case kOpPing:
        if (onPing_) {
          if (auto st = onPing_(payload); !st) return std::unexpected(st.error());
        } else {
          (void)Pong(payload);
        }
        continue;
      case kOpPong:
        if (onPong_) onPong_(payload);
        continue;
      case kOpClose: {
        uint16_t code = kCloseNoStatus;
        std::string reason;
        if (payload.size() >= 2) {
          code = static_cast<uint16_t>((uint8_t(payload[0]) << 8) | uint8_t(payload[1]));
          reason = payload.substr(2);
        }
        // Answer with the same code, then end.
        {
          std::string echo = payload.substr(0, 2);
          c_->SetWriteDeadline(base::Clock::now() + std::chrono::seconds(1));
          (void)writeFrame(kOpClose, echo);
        }
        (void)c_->Close();
        return std::unexpected(closeError(code, std::move(reason)));
      }
      default:
        break;
    }
    if (op != kOpCont) msgOp = op;
    msg += payload;
    if (fin) return std::make_pair(static_cast<WSMessageType>(msgOp), std::move(msg));
  }
}

bool IsWebSocketUpgrade(const Request& r) {
  return HasToken(r.header, "Connection", "upgrade") && HasToken(r.header, "Upgrade", "websocket");
}

base::Result<WebSocketPtr> Upgrade(ResponseWriter& w, Request& r, WSOptions o) {
  auto refuse = [&](int code, std::string why) -> std::unexpected<base::Error> {
    if (code == 426) w.Header().Set("Sec-WebSocket-Version", "13");
    Error(w, StatusText(code), code);
    return base::Fail("websocket: " + why);
  };
  if (r.method != "GET") return refuse(405, "request method is not GET");
  if (!IsWebSocketUpgrade(r)) return refuse(400, "not a websocket upgrade request");
  if (r.header.Get("Sec-WebSocket-Version") != "13") return refuse(426, "unsupported version");
  std::string key = r.header.Get("Sec-WebSocket-Key");
  auto raw = base::Base64Decode(key);
  if (!raw || raw->size() != 16) return refuse(400, "bad Sec-WebSocket-Key");
  auto c = w.Hijack();
  if (!c) return refuse(500, c.error().Text());
  std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                     acceptKey(key) + "\r\n\r\n";
  (*c)->SetWriteDeadline(base::Clock::now() + std::chrono::seconds(10));
  auto wr = (*c)->Write(resp);
  (*c)->SetWriteDeadline(std::nullopt);
  if (!wr) {
    (void)(*c)->Close();
    return base::Fail(base::Prefix("websocket: ", wr.error()));
  }
  return std::make_shared<WebSocket>(*c, false, o);
}

base::Result<WebSocketPtr> DialWebSocket(const base::Context& parent, std::string_view url, WSDialOptions o) {
  bool secure;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    secure = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    secure = false;
    rest = url.substr(5);
  } else {
    return base::Failf("websocket: bad URL scheme in {}", base::Quote(url));
  }
  size_t slash = rest.find_first_of("/?");
  std::string hostport(rest.substr(0, slash));
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (target.starts_with("?")) target = "/" + target;
  auto hp = base::SplitAuthority(hostport, secure ? "443" : "80");
  if (!hp) return base::Failf("websocket: bad host in {}", base::Quote(url));
  auto [host, port] = *hp;
  if (host.empty()) return base::Failf("websocket: no host in {}", base::Quote(url));
  std::string addr = base::JoinHostPort(host, port);
  bool defaultPort = port == (secure ? "443" : "80");
  std::string hostHeader = defaultPort ? (host.find(':') != std::string::npos ? "[" + host + "]" : host) : addr;

  auto [ctx, cancel] = base::Context::WithTimeout(parent, o.handshake_timeout);
  auto raw = net::DialTCP(ctx, addr);
  if (!raw) {
    cancel();
    return std::unexpected(raw.error());
  }
  net::ConnPtr c = *raw;
  uint64_t hook = ctx.OnDone([c] { (void)c->Close(); });
  auto finish = [&](auto result) {
    ctx.RemoveOnDone(hook);
    cancel();
    return result;
  };
  if (auto dl = ctx.Deadline()) c->SetDeadline(*dl);
  if (secure) {
    o.tls.server_name = host;
    o.tls.protocols = {"http/1.1"};
    auto client = net::TLSClient::New(o.tls);
    if (!client) return finish(base::Result<WebSocketPtr>(std::unexpected(client.error())));
    auto t = (*client)->Client(c);
    if (auto st = t->Handshake(); !st) {
      (void)c->Close();
      return finish(base::Result<WebSocketPtr>(std::unexpected(st.error())));
    }
    c = t;
  }
  auto keyRaw = base::RandomBytes(16);
  if (!keyRaw) return finish(base::Result<WebSocketPtr>(std::unexpected(keyRaw.error())));
  std::string key = base::Base64Encode(*keyRaw);
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + hostHeader +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [k, v] : o.header.All()) {
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    req += k + ": " + v + "\r\n";
  }
  req += "\r\n";
  if (auto w = c->Write(req); !w) {
    (void)c->Close();
    return finish(base::Result<WebSocketPtr>(base::Fail(base::Prefix("websocket: ", w.error()))));
  }
  internal::BeastStream s(*c);
  boost::beast::flat_buffer buf;
  boost::beast::http::response_parser<boost::beast::http::empty_body> p;
  p.skip(true);  // a 101 has no body; don't wait for one
  boost::system::error_code ec;
  boost::beast::http::read_header(s, buf, p, ec);
  if (ec) {
    (void)c->Close();
    if (s.last_error()) return finish(base::Result<WebSocketPtr>(base::Fail(base::Prefix("websocket: handshake: ", *s.last_error()))));
    return finish(base::Result<WebSocketPtr>(base::Failf("websocket: handshake: {}", ec.message())));
  }
  auto& res = p.get();
  if (res.result_int() != 101) {
    (void)c->Close();
    return finish(base::Result<WebSocketPtr>(base::Failf("websocket: bad handshake: status {}", res.result_int())));
  }
  if (std::string(res[boost::beast::http::field::sec_websocket_accept]) != acceptKey(key)) {
    (void)c->Close();
    return finish(base::Result<WebSocketPtr>(base::Fail("websocket: bad handshake: wrong Sec-WebSocket-Accept")));
  }
  std::string leftover(static_cast<const char*>(buf.data().data()), buf.size());
  c->SetDeadline(std::nullopt);
  auto ws = std::make_shared<WebSocket>(internal::PrefixConn(c, std::move(leftover)), true, o.ws);
  return finish(base::Result<WebSocketPtr>(ws));
}

}  // namespace http
