// Small Conn helpers: a Conn with bytes already read put back in front, and copy.
#include <cstring>
#include <mutex>

#include "platform/http/internal.h"

namespace http::internal {

namespace {

// Serves the bytes of `prefix_` first and then reads from `inner_`; everything else passes
// straight through. `hold_` keeps an object alive until Close or destruction.
class Prefixed : public net::Conn {
 public:
  Prefixed(net::ConnPtr inner, std::string prefix, std::shared_ptr<void> hold)
      : inner_(std::move(inner)), prefix_(std::move(prefix)), hold_(std::move(hold)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    {
      std::lock_guard l(mu_);
      if (off_ < prefix_.size()) {
        // A read never mixes the two sources: with a prefix of 10 bytes and a buffer of 4, reads
        // give 4, 4 and 2 bytes, and only the next one goes to `inner_`.
        size_t n = std::min(buf.size(), prefix_.size() - off_);
        std::memcpy(buf.data(), prefix_.data() + off_, n);
        off_ += n;
        if (off_ == prefix_.size()) {
          // The prefix's memory is released once used, since the connection may live much longer.
          // With both size and offset at 0, later reads skip this branch.
          prefix_.clear();
          prefix_.shrink_to_fit();
          off_ = 0;
        }
        return n;
      }
    }
    // Called without the lock, so a read that blocks here does not keep Close from taking it.
    return inner_->Read(buf);
  }
  base::Result<size_t> Write(std::span<const uint8_t> buf) override { return inner_->Write(buf); }
  base::Status Close() override {
    auto st = inner_->Close();
    // The inner connection is closed before the held object is let go. A second Close finds
    // `hold_` empty and releases nothing.
    std::shared_ptr<void> hold;
    {
      std::lock_guard l(mu_);
      hold.swap(hold_);
    }
    return st;  // `hold` goes now, outside the lock
  }
  base::Status CloseWrite() override { return inner_->CloseWrite(); }
  void SetReadDeadline(net::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { inner_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  net::ConnPtr inner_;
  std::mutex mu_;
  std::string prefix_;
  size_t off_ = 0;
  std::shared_ptr<void> hold_;
};

}  // namespace

net::ConnPtr PrefixConn(net::ConnPtr inner, std::string prefix, std::shared_ptr<void> hold) {
  // With nothing to replay or keep alive, the connection is returned unwrapped.
  if (prefix.empty() && !hold) return inner;
  return std::make_shared<Prefixed>(std::move(inner), std::move(prefix), std::move(hold));
}

// Copies until `src` reports its end with a read of 0, and closes neither side. On an error the
// count so far is not reported.
base::Result<uint64_t> Copy(net::Conn& dst, net::Conn& src) {
  uint8_t buf[32 * 1024];
  uint64_t total = 0;
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return total;
    auto w = dst.Write(std::span<const uint8_t>(buf, *n));
    if (!w) return std::unexpected(w.error());
    total += *n;
  }
}

}  // namespace http::internal
