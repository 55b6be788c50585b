// Connections that may begin with a PROXY v2 header, their listener, and the
// splice of a route.
#include <algorithm>
#include <cstring>
#include <thread>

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
  {
    std::lock_guard l(mu_);
    if (restPos_ < rest_.size()) {
      size_t n = std::min(buf.size(), rest_.size() - restPos_);
      std::memcpy(buf.data(), rest_.data() + restPos_, n);
      restPos_ += n;
      if (restPos_ == rest_.size()) {
        rest_ = {};
        restPos_ = 0;
      }
      return n;
    }
  }
  return raw_->Read(buf);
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

void Splice(const net::ConnPtr& client, const net::ConnPtr& local) {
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
  net::Copy(*local, *client);
  end();
  back.join();
}

}  // namespace router::internal
