// Real peers on loopback for the relay tests and benchmark: UDP and TCP echo
// services, and an in-memory data channel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"
#include "platform/net/net.h"
#include "relay/dctransport.h"
#include "tests/testutil.h"

namespace relay::testing {

// Every program of the system ignores SIGPIPE (a kernel splice to a closed
// socket raises it); the test programs do the same.
inline const bool kSigpipeIgnored = (net::IgnoreSIGPIPE(), true);

// Echoes every datagram to its sender, with an optional tag in front, and
// remembers the source ports it saw.
class UDPEcho {
 public:
  explicit UDPEcho(std::string tag = "") : tag_(std::move(tag)) {
    sock_ = *net::ListenUDP("127.0.0.1:0");
    th_ = std::thread([this] {
      std::vector<uint8_t> buf(70000);
      std::copy(tag_.begin(), tag_.end(), buf.begin());
      const size_t off = tag_.size();
      for (;;) {
        net::Endpoint from;
        auto n = sock_->ReadFrom(std::span<uint8_t>(buf.data() + off, buf.size() - off), &from);
        if (!n) return;
        {
          std::lock_guard l(mu_);
          ports_.insert(from.port);
          count_++;
        }
        (void)sock_->WriteTo(std::span<const uint8_t>(buf.data(), off + *n), from);
      }
    });
  }
  ~UDPEcho() {
    (void)sock_->Close();
    th_.join();
  }
  std::string Addr() const { return sock_->LocalAddr(); }
  uint16_t Port() const { return sock_->LocalEndpoint().port; }
  std::set<uint16_t> Ports() {
    std::lock_guard l(mu_);
    return ports_;
  }
  size_t Count() {
    std::lock_guard l(mu_);
    return count_;
  }

 private:
  std::string tag_;
  net::UDPConnPtr sock_;
  std::thread th_;
  std::mutex mu_;
  std::set<uint16_t> ports_;
  size_t count_ = 0;
};

// A TCP service. Echo mode copies until end of stream; count mode reads to
// end of stream and then answers "got N" (so it needs the half-close); tick
// mode sends "t" every 50 ms, twelve times, then reads to end of stream.
class TCPService {
 public:
  enum Mode { Echo, Count, Tick };
  // On `ln` when given, else on a loopback port of its own.
  explicit TCPService(Mode mode = Echo, net::ListenerPtr ln = nullptr) : mode_(mode) {
    ln_ = ln ? std::move(ln) : *net::ListenTCP("127.0.0.1:0");
    th_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) break;
        std::lock_guard l(mu_);
        conns_.push_back(*c);
        workers_.emplace_back([this, c = *c] { serve(c); });
      }
    });
  }
  ~TCPService() {
    (void)ln_->Close();
    th_.join();
    std::vector<std::thread> ws;
    {
      std::lock_guard l(mu_);
      for (auto& c : conns_) (void)c->Close();
      ws.swap(workers_);
    }
    for (auto& w : ws) w.join();
  }
  std::string Addr() const { return ln_->Addr(); }
  // The first bytes each connection brought (up to 64).
  std::vector<std::string> Heads() {
    std::lock_guard l(mu_);
    return heads_;
  }

 private:
  void serve(const net::ConnPtr& c) {
    if (mode_ == Tick) {
      for (int i = 0; i < 12 && c->Write("t"); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<uint8_t> buf(65536);
    size_t total = 0;
    std::string head;
    for (;;) {
      auto n = c->Read(buf);
      if (!n || *n == 0) break;
      if (head.size() < 64) head.append(reinterpret_cast<char*>(buf.data()), std::min<size_t>(*n, 64 - head.size()));
      total += *n;
      if (mode_ == Echo && !c->Write(std::span<const uint8_t>(buf.data(), *n))) break;
    }
    {
      std::lock_guard l(mu_);
      heads_.push_back(head);
    }
    if (mode_ == Count) (void)c->Write("got " + std::to_string(total));
    (void)c->Close();
    // A closed connection keeps its descriptor until it is dropped.
    std::lock_guard l(mu_);
    std::erase(conns_, c);
  }
  Mode mode_;
  net::ListenerPtr ln_;
  std::thread th_;
  std::mutex mu_;
  std::vector<net::ConnPtr> conns_;
  std::vector<std::thread> workers_;
  std::vector<std::string> heads_;
};

// An in-memory data channel end. Messages the code under test sends are
// handed to `onSend` (or kept); Deliver plays a message from the far end on a
// thread of its own, as a WebRTC stack would.
class MemDC : public DCTransport {
 public:
  void OnClose(std::function<void()> h) override {
    std::lock_guard l(mu_);
    closeHandlers_++;
    onClose_ = std::move(h);
  }
  void OnMessage(std::function<void(std::span<const uint8_t>)> h) override {
    std::lock_guard l(mu_);
    msgHandlers_++;
    onMsg_ = std::move(h);
  }
  base::Status Send(std::span<const uint8_t> data) override {
    std::function<void(base::Bytes)> fwd;
    {
      std::lock_guard l(mu_);
      if (closed_) return base::Fail("dc: closed");
      fwd = onSend;
      if (!fwd) sent_.emplace_back(data.begin(), data.end());
    }
    cv_.notify_all();
    if (fwd) fwd(base::Bytes(data.begin(), data.end()));
    return {};
  }
  // Hands the half-close to `onCloseWrite` (or counts it).
  base::Status CloseWrite() override {
    std::function<void()> fwd;
    {
      std::lock_guard l(mu_);
      if (closed_) return base::Fail("dc: closed");
      writeClosed_++;
      fwd = onCloseWrite;
    }
    if (fwd) fwd();
    return {};
  }
  int WriteCloses() {
    std::lock_guard l(mu_);
    return writeClosed_;
  }
  // Calls the message handler synchronously (the caller is the "stack thread").
  void Deliver(std::span<const uint8_t> m) {
    std::function<void(std::span<const uint8_t>)> h;
    {
      std::lock_guard l(mu_);
      h = onMsg_;
    }
    if (h) h(m);
  }
  void Deliver(std::string_view s) { Deliver(base::AsBytes(s)); }
  void Close() {
    std::function<void()> h;
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      closed_ = true;
      h = onClose_;
    }
    if (h) h();
  }
  // Waits for at least n kept messages.
  std::vector<base::Bytes> Sent(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(3)) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, wait, [&] { return sent_.size() >= n; });
    return sent_;
  }
  int MsgHandlers() {
    std::lock_guard l(mu_);
    return msgHandlers_;
  }
  int CloseHandlers() {
    std::lock_guard l(mu_);
    return closeHandlers_;
  }
  std::function<void(base::Bytes)> onSend;
  std::function<void()> onCloseWrite;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> onClose_;
  std::function<void(std::span<const uint8_t>)> onMsg_;
  std::vector<base::Bytes> sent_;
  bool closed_ = false;
  int msgHandlers_ = 0, closeHandlers_ = 0, writeClosed_ = 0;
};

// A UDP socket and a TCP listener on one loopback port, like a relay port.
// The port UDP got may be taken for TCP, so it tries again.
inline std::pair<net::UDPConnPtr, net::ListenerPtr> BindPair() {
  for (;;) {
    auto u = net::ListenUDP("127.0.0.1:0");
    if (!u) continue;
    auto t = net::ListenTCP(base::JoinHostPort("127.0.0.1", (*u)->LocalEndpoint().port));
    if (t) return {*u, *t};
    (void)(*u)->Close();
  }
}

using testutil::FdCount;
using testutil::ThreadCount;

using testutil::Eventually;
inline std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Reads one datagram within `wait`; nullopt on time-out.
inline std::optional<base::Bytes> RecvWithin(net::UDPConn& c, std::chrono::milliseconds wait,
                                             net::Endpoint* from = nullptr) {
  std::vector<uint8_t> buf(70000);
  c.SetReadDeadline(base::Clock::now() + wait);
  auto n = c.ReadFrom(buf, from);
  if (!n) return std::nullopt;
  return base::Bytes(buf.begin(), buf.begin() + *n);
}

}  // namespace relay::testing
