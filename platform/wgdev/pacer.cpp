#include "platform/wgdev/pacer.h"

#include <algorithm>

namespace wgdev {

Pacer::Pacer(Release release) : release_(std::move(release)), th_([this] { Run(); }) {}

size_t Pacer::Burst(double rate) { return std::clamp<size_t>(size_t(rate / 1000), 4 * 1024, 64 * 1024); }

void Pacer::Refill(std::chrono::steady_clock::time_point now) {
  double secs = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  tokens_ = std::min(tokens_ + secs * rate_, double(Burst(rate_)));
}

void Pacer::SetRate(double bytesPerSecond) {
  {
    std::lock_guard l(mu_);
    Refill(std::chrono::steady_clock::now());
    rate_ = std::max(0.0, bytesPerSecond);
  }
  cv_.notify_all();
}

double Pacer::Rate() const {
  std::lock_guard l(mu_);
  return rate_;
}

uint64_t Pacer::Queued() const {
  std::lock_guard l(mu_);
  return q_.empty() ? 0 : taken_;
}

std::optional<std::chrono::steady_clock::time_point> Pacer::Departed(uint64_t n) const {
  std::lock_guard l(mu_);
  if (n <= forgotten_ || n > released_) return std::nullopt;
  auto it = std::lower_bound(departures_.begin(), departures_.end(), n,
                             [](const auto& d, uint64_t v) { return d.first < v; });
  if (it == departures_.end()) return std::nullopt;
  return it->second;
}

bool Pacer::Offer(std::span<const uint8_t> packet) {
  {
    std::lock_guard l(mu_);
    if (stop_) return false;
    if (rate_ <= 0 && q_.empty()) return false;
    q_.emplace_back(packet.begin(), packet.end());
    taken_++;
    if (q_.size() > 1) return true;  // the thread is already waiting for the first
  }
  cv_.notify_all();
  return true;
}

// Takes what is due and sends it with the lock released; one releaser at a
// time, so batches leave in the order they were taken. Returns whether it
// sent anything.
bool Pacer::ReleaseDue(std::unique_lock<std::mutex>& l) {
  if (releasing_ || q_.empty()) return false;
  Refill(std::chrono::steady_clock::now());
  std::vector<std::vector<uint8_t>> out;
  // A packet leaves while the bucket holds any tokens (it may go below
  // zero by one packet), so a packet larger than a burst still leaves.
  while (!q_.empty() && (stop_ || rate_ <= 0 || tokens_ > 0)) {
    tokens_ -= double(q_.front().size());
    released_++;
    out.push_back(std::move(q_.front()));
    q_.pop_front();
  }
  if (out.empty()) return false;
  releasing_ = true;
  uint64_t last = released_;
  l.unlock();
  release_(out);
  auto now = std::chrono::steady_clock::now();
  l.lock();
  releasing_ = false;
  departures_.emplace_back(last, now);
  if (departures_.size() > kDepartures) {
    forgotten_ = departures_.front().first;
    departures_.pop_front();
  }
  cv_.notify_all();
  return true;
}

void Pacer::Poll() {
  std::unique_lock l(mu_);
  if (!stop_) (void)ReleaseDue(l);  // nothing due: the pacer's thread sends it later
}

void Pacer::Run() {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return (stop_ && q_.empty() && !releasing_) || (!q_.empty() && !releasing_); });
    if (q_.empty()) return;  // stopped, and everything has left
    if (ReleaseDue(l)) continue;
    auto wait = std::chrono::duration<double>(-tokens_ / rate_ + 1e-6);
    cv_.wait_for(l, std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
  }
}

void Pacer::Stop() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (th_.joinable() && th_.get_id() != std::this_thread::get_id()) th_.join();
}

}  // namespace wgdev
