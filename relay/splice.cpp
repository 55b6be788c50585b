#include "relay/splice.h"

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/net/copy.h"

namespace relay::detail {

namespace {

// When either direction of a pair last moved bytes.
struct Activity {
  explicit Activity(std::chrono::nanoseconds limit) : idle(limit) { Touch(); }
  void Touch() { last.store(base::Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  int64_t Last() const { return last.load(std::memory_order_relaxed); }
  base::Clock::time_point Until(int64_t from) const {
    return base::Clock::time_point(std::chrono::duration_cast<base::Clock::duration>(std::chrono::nanoseconds(from))) +
           std::chrono::duration_cast<base::Clock::duration>(idle);
  }
  std::atomic<int64_t> last{0};
  const std::chrono::nanoseconds idle;
};

// One side of a pair under an idle limit. A read waits until the pair has
// been idle for the limit (bytes the other way move that point on); a write
// that makes no progress for the limit fails.
class IdleConn : public net::Conn {
 public:
  IdleConn(net::ConnPtr in, std::shared_ptr<Activity> a) : in_(std::move(in)), a_(std::move(a)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      int64_t seen = a_->Last();
      in_->SetReadDeadline(a_->Until(seen));
      auto r = in_->Read(buf);
      if (r) {
        a_->Touch();
        return r;
      }
      // Woken by the limit while the other direction moved: wait on.
      if (!net::IsTimeout(r.error()) || a_->Last() == seen) return r;
    }
  }
  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    in_->SetWriteDeadline(base::Clock::now() + a_->idle);
    auto r = in_->Write(buf);
    if (r) a_->Touch();
    return r;
  }
  base::Status Close() override { return in_->Close(); }
  base::Status CloseWrite() override { return in_->CloseWrite(); }
  void SetReadDeadline(net::Deadline) override {}  // the idle limit sets them
  void SetWriteDeadline(net::Deadline) override {}
  std::string LocalAddr() const override { return in_->LocalAddr(); }
  std::string RemoteAddr() const override { return in_->RemoteAddr(); }

 private:
  net::ConnPtr in_;
  std::shared_ptr<Activity> a_;
};

void splicePair(const net::ConnPtr& near, const net::ConnPtr& far) {
  std::thread up;
  try {
    up = std::thread([near, far] {
      if (net::Copy(*far, *near).clean) {
        if (!far->CloseWrite()) (void)far->Close();
      } else {
        (void)far->Close();
        (void)near->Close();
      }
    });
  } catch (const std::system_error&) {
    // Out of threads: the connection cannot be carried, so it ends here,
    // which its two ends see at once.
    (void)far->Close();
    (void)near->Close();
    return;
  }
  net::Copy(*near, *far);
  (void)far->Close();
  (void)near->Close();
  up.join();
}

}  // namespace

void Splice(const net::ConnPtr& near, const net::ConnPtr& far, std::chrono::nanoseconds idle) {
  if (idle <= std::chrono::nanoseconds::zero()) return splicePair(near, far);
  auto a = std::make_shared<Activity>(idle);
  splicePair(std::make_shared<IdleConn>(near, a), std::make_shared<IdleConn>(far, a));
}

}  // namespace relay::detail
