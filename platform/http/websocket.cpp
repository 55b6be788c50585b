// WebSocket framing over any Conn, the server upgrade and the client dial.
#include "platform/http/websocket.h"

#include "base/url.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <queue>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/log.h"
#include "base/stack.h"
#include "base/taskgroup.h"
#include "platform/http/internal.h"

namespace http {

namespace {

constexpr uint8_t kOpCont = 0, kOpText = 1, kOpBinary = 2, kOpClose = 8, kOpPing = 9, kOpPong = 10;
// Not an opcode of the protocol: asks writeFrame for the pending pong alone.
constexpr uint8_t kFlushPong = 0xFF;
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

std::string closePayload(uint16_t code, std::string_view reason) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xFF));
  p.append(reason.substr(0, 123));
  return p;
}

net::Deadline earlier(net::Deadline a, net::Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

net::Deadline after(std::chrono::milliseconds d) {
  if (d.count() <= 0) return std::nullopt;
  return base::Clock::now() + d;
}

// Checks UTF-8 as it arrives, so a text message split into fragments (or a
// character split between two of them) is judged as a whole, and a byte that
// can never become valid fails at once. Refuses overlong forms, surrogates and
// code points above U+10FFFF.
class UTF8Check {
 public:
  bool Feed(std::string_view s) {
    for (char ch : s) {
      auto c = static_cast<uint8_t>(ch);
      if (need_ > 0) {
        if (c < lo_ || c > hi_) return false;
        lo_ = 0x80;
        hi_ = 0xBF;
        need_--;
        continue;
      }
      if (c < 0x80) continue;
      if (c >= 0xC2 && c <= 0xDF) {
        need_ = 1;
      } else if (c == 0xE0) {
        need_ = 2, lo_ = 0xA0;
      } else if (c == 0xED) {
        need_ = 2, hi_ = 0x9F;
      } else if (c >= 0xE1 && c <= 0xEF) {
        need_ = 2;
      } else if (c == 0xF0) {
        need_ = 3, lo_ = 0x90;
      } else if (c >= 0xF1 && c <= 0xF3) {
        need_ = 3;
      } else if (c == 0xF4) {
        need_ = 3, hi_ = 0x8F;
      } else {
        return false;
      }
    }
    return true;
  }
  // No character left cut off at the end.
  bool Complete() const { return need_ == 0; }

 private:
  int need_ = 0;
  uint8_t lo_ = 0x80, hi_ = 0xBF;
};

bool validUTF8(std::string_view s) {
  UTF8Check u;
  return u.Feed(s) && u.Complete();
}

}  // namespace

bool ValidCloseCode(uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  if (code >= 1000 && code <= 1003) return true;
  return code >= 1007 && code <= 1014;
}

// The keep-alive task every WebSocket of the process shares: a timer that
// knows when each connection's next ping is due, and writers started on
// demand that write the due pings and pending pongs. A connection is handled
// by one writer at a time, so a peer that stops reading holds up one writer
// (until write_timeout ends the connection), never the timer or the others.
// It lives while some WebSocket holds it: the last one to go ends its tasks.
class WSKeeper {
 public:
  static std::shared_ptr<WSKeeper> Get();
  WSKeeper();
  ~WSKeeper();

  void Add(const std::shared_ptr<WebSocket::Keep>& k);
  // A pong is waiting: write it soon.
  void Kick(const std::shared_ptr<WebSocket::Keep>& k);
  // No more writes for k; waits for one under way (close the connection
  // first, so that it cannot be stuck).
  void Remove(WebSocket::Keep& k);

 private:
  using Due = std::pair<base::Clock::time_point, std::weak_ptr<WebSocket::Keep>>;
  struct Later {
    bool operator()(const Due& a, const Due& b) const { return a.first > b.first; }
  };
  void enqueueLocked(const std::shared_ptr<WebSocket::Keep>& k);
  void timer();
  void writer();

  // More connections stuck at once than this wait for a writer to come free.
  static constexpr size_t kMaxWriters = 64;
  // A writer with nothing to do for this long ends.
  static constexpr auto kWriterIdle = std::chrono::seconds(5);

  std::mutex mu_;  // guards everything below and every Keep's fields
  std::condition_variable timerCv_, workCv_, doneCv_;
  std::priority_queue<Due, std::vector<Due>, Later> pings_;
  std::deque<std::shared_ptr<WebSocket::Keep>> work_;  // each connection at most once
  size_t writers_ = 0, idle_ = 0;
  bool stop_ = false;
  base::TaskGroup tasks_;
};

struct WebSocket::Keep {
  WebSocket* ws = nullptr;  // null once removed
  std::chrono::milliseconds interval{0};
  base::Clock::time_point nextPing;
  bool queued = false;   // in work_
  bool running = false;  // a writer is writing for it
  bool again = false;    // asked for while running: queue it once more after
  bool pingDue = false;
  bool failed = false;  // a write failed: the connection is closed
};

std::shared_ptr<WSKeeper> WSKeeper::Get() {
  // Never destroyed, so a WebSocket that outlives static destruction can
  // still reach them.
  static auto* mu = new std::mutex;
  static auto* current = new std::weak_ptr<WSKeeper>;
  std::lock_guard l(*mu);
  auto k = current->lock();
  if (!k) {
    k = std::make_shared<WSKeeper>();
    *current = k;
  }
  return k;
}

WSKeeper::WSKeeper() {
  if (auto st = tasks_.Go([this] { timer(); }); !st) {
    // Without the timer no ping goes out; pongs are still written.
    base::Logger().Print("websocket: no keep-alive timer: " + st.error().Text());
  }
}

WSKeeper::~WSKeeper() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  timerCv_.notify_all();
  workCv_.notify_all();
  tasks_.Close();
}

void WSKeeper::Add(const std::shared_ptr<WebSocket::Keep>& k) {
  if (k->interval.count() <= 0) return;
  {
    std::lock_guard l(mu_);
    k->nextPing = base::Clock::now() + k->interval;
    pings_.emplace(k->nextPing, k);
  }
  timerCv_.notify_all();
}

void WSKeeper::Kick(const std::shared_ptr<WebSocket::Keep>& k) {
  std::lock_guard l(mu_);
  enqueueLocked(k);
}

void WSKeeper::Remove(WebSocket::Keep& k) {
  std::unique_lock l(mu_);
  k.ws = nullptr;
  doneCv_.wait(l, [&] { return !k.running; });
}

void WSKeeper::enqueueLocked(const std::shared_ptr<WebSocket::Keep>& k) {
  if (!k->ws || k->failed || k->queued) return;
  if (k->running) {
    k->again = true;
    return;
  }
  k->queued = true;
  work_.push_back(k);
  if (idle_ >= work_.size() || writers_ >= kMaxWriters) {
    workCv_.notify_one();
    return;
  }
  writers_++;
  if (auto st = tasks_.Go([this] { writer(); }); !st) {
    writers_--;  // a writer already running takes it; with none, the next Add or Kick tries again
    workCv_.notify_one();
  }
}

void WSKeeper::timer() {
  std::unique_lock l(mu_);
  while (!stop_) {
    if (pings_.empty()) {
      timerCv_.wait(l, [&] { return stop_ || !pings_.empty(); });
      continue;
    }
    auto due = pings_.top().first;
    if (base::Clock::now() < due) {
      timerCv_.wait_until(l, due);
      continue;
    }
    auto k = pings_.top().second.lock();
    pings_.pop();
    if (!k || k->nextPing != due) continue;  // gone, or rescheduled
    k->pingDue = true;
    enqueueLocked(k);
  }
}

void WSKeeper::writer() {
  std::unique_lock l(mu_);
  for (;;) {
    if (work_.empty()) {
      if (stop_) break;
      idle_++;
      bool woke = workCv_.wait_for(l, kWriterIdle, [&] { return stop_ || !work_.empty(); });
      idle_--;
      if (!woke) break;
      continue;
    }
    auto k = std::move(work_.front());
    work_.pop_front();
    k->queued = false;
    if (!k->ws) continue;
    bool ping = std::exchange(k->pingDue, false);
    k->running = true;
    WebSocket* ws = k->ws;
    l.unlock();
    bool ok = ws->keepAlive(ping);
    l.lock();
    k->running = false;
    if (!ok) {
      k->failed = true;
    } else if (ping && k->ws) {
      k->nextPing = base::Clock::now() + k->interval;
      pings_.emplace(k->nextPing, k);
      timerCv_.notify_all();
    }
    if (std::exchange(k->again, false)) enqueueLocked(k);
    doneCv_.notify_all();
  }
  writers_--;
}

WebSocket::WebSocket(net::ConnPtr c, bool client, WSOptions o)
    : c_(std::move(c)), client_(client), o_(o), keeper_(WSKeeper::Get()), keep_(std::make_shared<Keep>()) {
  keep_->ws = this;
  keep_->interval = o_.ping_interval;
  keeper_->Add(keep_);
}

WebSocket::~WebSocket() {
  (void)c_->Close();  // also ends a keep-alive write that may be stuck
  stopControl();
}

void WebSocket::SetPingHandler(std::function<base::Status(std::string_view)> fn) { onPing_ = std::move(fn); }
void WebSocket::SetPongHandler(std::function<void(std::string_view)> fn) { onPong_ = std::move(fn); }

void WebSocket::SetReadDeadline(net::Deadline d) {
  std::lock_guard l(rdMu_);
  userRead_ = d;
  c_->SetReadDeadline(d);
}

void WebSocket::SetWriteDeadline(net::Deadline d) {
  std::lock_guard l(wmu_);
  userWrite_ = d;
}

void WebSocket::armReadDeadline() {
  std::lock_guard l(rdMu_);
  c_->SetReadDeadline(earlier(userRead_, after(o_.read_timeout)));
}

// One frame as it goes on the wire; a client masks what it sends.
static base::Result<std::string> encodeFrame(uint8_t opcode, std::string_view payload, bool client) {
  std::string f;
  f.reserve(payload.size() + 14);
  f.push_back(static_cast<char>(0x80 | opcode));
  uint8_t maskBit = client ? 0x80 : 0;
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
  if (client) {
    uint8_t key[4];
    if (RAND_bytes(key, 4) != 1) return base::Fail("websocket: no random bytes for a frame mask");
    f.append(reinterpret_cast<char*>(key), 4);
    size_t off = f.size();
    f.append(payload);
    for (size_t i = 0; i < n; i++) f[off + i] = static_cast<char>(f[off + i] ^ key[i & 3]);
  } else {
    f.append(payload);
  }
  return f;
}

void WebSocket::WriteLock::lock() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !held_; });
  held_ = true;
}

bool WebSocket::WriteLock::try_lock_for(std::chrono::milliseconds d) {
  std::unique_lock l(mu_);
  if (!cv_.wait_for(l, d, [&] { return !held_; })) return false;
  held_ = true;
  return true;
}

void WebSocket::WriteLock::unlock() {
  {
    std::lock_guard l(mu_);
    held_ = false;
  }
  cv_.notify_one();
}

base::Status WebSocket::writeFrame(uint8_t opcode, std::string_view payload,
                                   std::optional<std::chrono::milliseconds> limit) {
  std::string f;
  if (opcode != kFlushPong) {
    auto e = encodeFrame(opcode, payload, client_);
    if (!e) return base::Fail(e.error());
    f = std::move(*e);
  }
  std::unique_lock l(wmu_, std::defer_lock);
  if (!limit) {
    l.lock();
  } else if (!l.try_lock_for(*limit)) {
    // Another write is stuck on a peer that does not read: closing is all
    // that is left, and it ends that write too.
    (void)c_->Close();
    return base::Fail("websocket: write: another write is stuck");
  }
  // A pong still waiting goes first: the peer's ping came before this frame.
  // It is taken only here, under the write lock: taken any earlier, a frame
  // written in between (a close reply among them) would overtake it.
  std::optional<std::string> pong;
  {
    std::lock_guard c(ctlMu_);
    pong.swap(pendingPong_);
  }
  if (f.empty() && !pong) return {};  // a flush with no pong waiting
  if (closeSent_) return base::Fail("websocket: close sent");
  if (opcode == kOpClose) closeSent_ = true;
  if (pong) {
    auto pf = encodeFrame(kOpPong, *pong, client_);
    if (!pf) return base::Fail(pf.error());
    f.insert(0, *pf);
  }
  c_->SetWriteDeadline(earlier(userWrite_, after(limit.value_or(o_.write_timeout))));
  auto w = c_->Write(f);
  if (!w) {
    closeSent_ = true;  // nothing more can follow a torn frame
    (void)c_->Close();
    return base::Fail(base::Prefix("websocket: write: ", w.error()));
  }
  return {};
}

base::Status WebSocket::WriteMessage(WSMessageType type, std::string_view data) {
  return writeFrame(static_cast<uint8_t>(type), data);
}
base::Status WebSocket::Ping(std::string_view payload) { return writeFrame(kOpPing, payload.substr(0, 125)); }

void WebSocket::Pong(std::string_view payload) {
  {
    std::lock_guard l(ctlMu_);
    pendingPong_ = std::string(payload.substr(0, 125));
  }
  keeper_->Kick(keep_);
}

bool WebSocket::keepAlive(bool ping) {
  // A ping carries the pending pong in front of it; without one, only the
  // pong (if still waiting: another frame may have taken it along) is written.
  return static_cast<bool>(writeFrame(ping ? kOpPing : kFlushPong, {}));
}

void WebSocket::stopControl() { keeper_->Remove(*keep_); }

base::Status WebSocket::Close(uint16_t code, std::string_view reason) {
  std::string p = code == kCloseNoStatus ? std::string() : closePayload(code, reason);
  auto st = writeFrame(kOpClose, p, std::chrono::seconds(1));
  (void)c_->Close();  // any error was reported by the write; the close frame was all that was left
  stopControl();
  if (!st && st.error().Text() == "websocket: close sent") return {};
  return st;
}

// Closing on the reading side while the peer may still be sending: closing
// the socket with unread bytes would reset the connection and the peer would
// lose our close frame, so send it, stop writing, and drop what still comes
// for a moment before closing.
void WebSocket::lingerClose(uint16_t code, std::string_view reason) {
  if (writeFrame(kOpClose, closePayload(code, reason), std::chrono::seconds(1))) {
    (void)c_->CloseWrite();  // best effort: the close below ends the connection either way
    c_->SetReadDeadline(base::Clock::now() + std::chrono::seconds(1));
    uint8_t sink[16 * 1024];
    size_t dropped = 0;
    while (dropped < (16u << 20)) {
      auto n = c_->Read(sink);
      if (!n || *n == 0) break;
      dropped += *n;
    }
  }
  (void)c_->Close();  // the connection is being failed; there is nobody to tell
  stopControl();
}

// Makes sure n unread bytes are buffered. A connection spends most of its
// life waiting for its next frame, so a drained buffer is given back and the
// wait reads into a small one; a frame that needs more grows it then.
base::Status WebSocket::fill(size_t n) {
  constexpr size_t kIdleSlice = 512, kSlice = 16 * 1024;
  while (rbuf_.size() - roff_ < n) {
    if (roff_ == rbuf_.size()) {
      std::string().swap(rbuf_);
      roff_ = 0;
      if (o_.lean_wait) {
        // What the reader ran deep for (a handshake, a long message) is
        // not live while it waits: give it back.
        (void)base::ReleaseUnusedStack();  // how much it gave back does not matter
        net::ReleaseThreadState();
      }
    }
    size_t missing = n - (rbuf_.size() - roff_);
    size_t want = std::max(rbuf_.empty() ? kIdleSlice : kSlice, missing);
    size_t old = rbuf_.size();
    rbuf_.resize(old + want);
    auto r = c_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(rbuf_.data() + old), want));
    if (!r) {
      rbuf_.resize(old);
      if (net::IsTimeout(r.error())) {
        // A peer that stopped answering pings: say so briefly and end.
        (void)writeFrame(kOpClose, closePayload(kCloseGoingAway, "read timeout"), std::chrono::milliseconds(200));
      }
      (void)c_->Close();  // reading failed for good; the error below says why
      stopControl();
      return base::Fail(base::Prefix("websocket: read: ", r.error()));
    }
    rbuf_.resize(old + *r);
    if (*r == 0) {
      (void)c_->Close();  // the peer went without a close frame
      stopControl();
      return base::Fail(closeError(kCloseAbnormal, "connection closed without a close frame"));
    }
  }
  return {};
}

base::Result<std::pair<WSMessageType, std::string>> WebSocket::ReadMessage() {
  std::string msg;
  int msgOp = -1;
  UTF8Check text;
  auto fail = [&](uint16_t code, std::string why) -> std::unexpected<base::Error> {
    lingerClose(code, why);
    return std::unexpected(closeError(code, std::move(why)));
  };
  for (;;) {
    if (roff_ > 64 * 1024) {
      rbuf_.erase(0, roff_);
      roff_ = 0;
    }
    // Each frame, header to last byte, arrives within read_timeout.
    armReadDeadline();
    if (auto st = fill(2); !st) return std::unexpected(st.error());
    auto b0 = static_cast<uint8_t>(rbuf_[roff_]), b1 = static_cast<uint8_t>(rbuf_[roff_ + 1]);
    bool fin = b0 & 0x80;
    uint8_t op = b0 & 0x0F;
    bool masked = b1 & 0x80;
    uint64_t len = b1 & 0x7F;
    size_t hdr = 2;
    if (b0 & 0x70) return fail(kCloseProtocolError, "reserved bits set");
    if (masked != !client_)
      return fail(kCloseProtocolError, client_ ? "masked frame from server" : "unmasked frame from client");
    if (len == 126)
      hdr += 2;
    else if (len == 127)
      hdr += 8;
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
    if (control) {
      if (op != kOpClose && op != kOpPing && op != kOpPong) return fail(kCloseProtocolError, "reserved control opcode");
      if (len > 125 || !fin) return fail(kCloseProtocolError, "bad control frame");
    } else {
      if (op != kOpCont && op != kOpText && op != kOpBinary) return fail(kCloseProtocolError, "reserved opcode");
      if (op == kOpCont && msgOp < 0) return fail(kCloseProtocolError, "continuation without a message");
      if (op != kOpCont && msgOp >= 0) return fail(kCloseProtocolError, "new message inside a fragmented one");
      // Refuse before reading the payload: its size is known now.
      if (len > o_.max_message || msg.size() + len > o_.max_message) return fail(kCloseTooBig, "message too big");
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
          Pong(payload);
        }
        continue;
      case kOpPong:
        if (onPong_) onPong_(payload);
        continue;
      case kOpClose: {
        uint16_t code = kCloseNoStatus;
        std::string reason;
        if (payload.size() == 1) return fail(kCloseProtocolError, "close frame of one byte");
        if (payload.size() >= 2) {
          code = static_cast<uint16_t>((uint8_t(payload[0]) << 8) | uint8_t(payload[1]));
          reason = payload.substr(2);
          if (!ValidCloseCode(code)) return fail(kCloseProtocolError, fmt::format("invalid close code {}", code));
          if (!validUTF8(reason)) return fail(kCloseInvalidData, "close reason is not UTF-8");
        }
        // Answer with the same code, then end.
        (void)writeFrame(kOpClose, payload.substr(0, 2), std::chrono::seconds(1));  // the peer may be gone already
        (void)c_->Close();                                                          // the closing handshake is complete
        stopControl();
        return std::unexpected(closeError(code, std::move(reason)));
      }
      default: break;
    }
    if (op != kOpCont) msgOp = op;
    if (msgOp == kOpText && !text.Feed(payload)) return fail(kCloseInvalidData, "text message is not UTF-8");
    msg += payload;
    if (fin) {
      if (msgOp == kOpText && !text.Complete()) return fail(kCloseInvalidData, "text message is not UTF-8");
      return std::make_pair(static_cast<WSMessageType>(msgOp), std::move(msg));
    }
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
  std::string resp =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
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
    if (s.last_error())
      return finish(base::Result<WebSocketPtr>(base::Fail(base::Prefix("websocket: handshake: ", *s.last_error()))));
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
