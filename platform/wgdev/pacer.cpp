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

std::chrono::steady_clock::duration Pacer::Delay() const {
  std::lock_guard l(mu_);
  if (rate_ <= 0 || q_.empty()) return {};
  double secs = (double(queued_) - tokens_) / rate_;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(std::max(0.0, secs)));
}

bool Pacer::Offer(std::span<const uint8_t> packet) {
  {
    std::lock_guard l(mu_);
    if (stop_) return false;
    if (rate_ <= 0 && q_.empty()) return false;
    q_.emplace_back(packet.begin(), packet.end());
    queued_ += packet.size();
    if (q_.size() > 1) return true;  // the thread is already waiting for the first
  }
  cv_.notify_all();
  return true;
}

void Pacer::Run() {
  std::vector<std::vector<uint8_t>> out;
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return stop_ || !q_.empty(); });
    if (q_.empty() && stop_) return;
    Refill(std::chrono::steady_clock::now());
    // A packet leaves while the bucket holds any tokens (it may go below
    // zero by one packet), so a packet larger than a burst still leaves.
    while (!q_.empty() && (stop_ || rate_ <= 0 || tokens_ > 0)) {
      tokens_ -= double(q_.front().size());
      queued_ -= q_.front().size();
      out.push_back(std::move(q_.front()));
      q_.pop_front();
    }
    if (!out.empty()) {
      l.unlock();
      release_(out);
      out.clear();
      l.lock();
      continue;
    }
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
