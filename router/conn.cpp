// Connections that may begin with a PROXY v2 header, their listener, and the
// splice of a route.
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "forward/forward.h"
#include "platform/net/copy.h"
#include "router/internal.h"

namespace router::internal {

base::Status ProxiedConn::Detect() const {
  std::lock_guard l(mu_);
  if (!detected_) {
    detected_ = true;
    net::Deadline user;
    {
      std::lock_guard dl(dlMu_);
      user = readDeadline_;
    }
    net::Deadline wait = base::Clock::now() + kHeaderWait;
    raw_->SetReadDeadline(user && *user < *wait ? user : wait);
    auto h = forward::ReadV2(*raw_, rest_);
    {
      std::lock_guard dl(dlMu_);
      raw_->SetReadDeadline(readDeadline_);
    }
    client_ = raw_->RemoteAddr();
    if (h) {
      if (*h && (*h)->Src) client_ = (*h)->Src->String();
    } else if (forward::IsMalformedV2(h.error())) {
      bad_ = h.error();
      (void)raw_->Close();  // nothing is served on it; a failing close changes nothing
    }
    // Any other failure came before a header could be told apart: the
    // stream goes on as it is, and its next read meets the failure again.
    if (report_) report_(client_);
  }
  if (bad_) return base::Fail(*bad_);
  return {};
}

base::Result<size_t> ProxiedConn::Read(std::span<uint8_t> buf) {
  if (auto st = Detect(); !st) return std::unexpected(st.error());
  std::lock_guard l(readMu_);
  if (restPos_ == rest_.size()) {
    // A small read that the stream filled says more is waiting: take up to
    // kReadAhead at once then, so a stream costs one system call per many
    // TLS records rather than one or two each. The buffer goes again once
    // the stream slows down.
    if (!streaming_ || buf.size() >= kReadAhead) {
      auto n = raw_->Read(buf);
      if (n) streaming_ = *n == buf.size();
      return n;
    }
    rest_.resize(kReadAhead);
    restPos_ = 0;
    auto n = raw_->Read(rest_);
    if (!n || *n == 0) {
      rest_.clear();
      return n;
    }
    rest_.resize(*n);
    if (*n < buf.size()) {
      streaming_ = false;
      rest_.shrink_to_fit();
    }
  }
  size_t n = std::min(buf.size(), rest_.size() - restPos_);
  std::memcpy(buf.data(), rest_.data() + restPos_, n);
  restPos_ += n;
  return n;
}

size_t ProxiedConn::Buffered() {
  std::lock_guard l(readMu_);
  return rest_.size() - restPos_;
}

void ProxiedConn::SetReadDeadline(net::Deadline d) {
  std::lock_guard dl(dlMu_);
  readDeadline_ = d;
  raw_->SetReadDeadline(d);
}

std::string ProxiedConn::RemoteAddr() const {
  (void)Detect();  // a malformed header leaves the connection's own address
  std::lock_guard l(mu_);
  return client_;
}

base::Result<net::ConnPtr> ProxiedListener::Accept() {
  auto c = inner_->Accept();
  if (!c) return c;
  return net::ConnPtr(std::make_shared<ProxiedConn>(*c, report_));
}

namespace {

// The largest TLS record on the wire: 16 KiB of data, its header and what
// protection adds.
constexpr size_t kWholeRecord = 16384 + 5 + 256;

// Copies client to local, one write for every record already at hand.
void gather(net::Conn& local, net::Conn& client, const std::function<size_t()>& buffered) {
  std::vector<uint8_t> buf(256 << 10);
  for (;;) {
    auto n = client.Read(buf);
    if (!n || *n == 0) return;
    size_t have = *n;
    bool ended = false;
    while (buffered() >= kWholeRecord && buf.size() - have >= 16384) {
      auto m = client.Read(std::span<uint8_t>(buf).subspan(have));
      if (!m || *m == 0) {
        ended = true;
        break;
      }
      have += *m;
    }
    if (!local.Write(std::span<const uint8_t>(buf.data(), have)) || ended) return;
  }
}

}  // namespace

void Splice(const net::ConnPtr& client, const net::ConnPtr& local, std::function<size_t()> buffered) {
  std::once_flag once;
  auto end = [&] {
    std::call_once(once, [&] {
      // Both are done with; there is nothing to do about a failing close.
      (void)local->Close();
      (void)client->Close();
    });
  };
  std::thread back([&] {
    net::Copy(*client, *local);
    end();
  });
  gather(*local, *client, buffered);
  end();
  back.join();
}

}  // namespace router::internal
