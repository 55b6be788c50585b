// Spreads the packets an interface sends over time at a given rate, so a
// window released at once (a batch of acknowledgements handled together
// opens it in one step) reaches the peer as a stream, not as a burst its
// socket buffer cannot hold. While a rate is set, every packet leaves from
// the pacer's own thread, in order (a packet sent past the queue from
// another thread would arrive out of order and look like a loss).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace wgdev {

class Pacer {
 public:
  // Takes the packets whose time has come, in order, on the pacer's thread.
  using Release = std::function<void(std::vector<std::vector<uint8_t>>& packets)>;

  explicit Pacer(Release release);
  ~Pacer() { Stop(); }
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // Bytes per second; 0 sends everything at once. Queued packets follow the
  // new rate from now on.
  void SetRate(double bytesPerSecond);
  double Rate() const;
  // How long a packet offered now would wait before it leaves.
  std::chrono::steady_clock::duration Delay() const;

  // Returns false when the packet may leave now (no rate, nothing waiting:
  // the caller sends it), true when the pacer took a copy to send.
  bool Offer(std::span<const uint8_t> packet);

  // Sends whatever waits, ends the thread; idempotent.
  void Stop();

  // The most sent back to back: 1 ms at the rate, between 4 KiB and 64 KiB.
  static size_t Burst(double rate);

 private:
  void Refill(std::chrono::steady_clock::time_point now);
  void Run();

  Release release_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> q_;
  size_t queued_ = 0;  // bytes in q_
  double rate_ = 0;
  double tokens_ = 0;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  bool stop_ = false;
  std::thread th_;
};

}  // namespace wgdev
