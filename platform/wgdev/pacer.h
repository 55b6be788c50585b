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
#include <optional>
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
  // Every packet the pacer takes gets the next number (from 1). Queued()
  // is the number of the last one still waiting, 0 when none waits (what was
  // offered has left); Departed(n) is when packet n left, once it has and
  // while it is among the recent departures.
  uint64_t Queued() const;
  std::optional<std::chrono::steady_clock::time_point> Departed(uint64_t n) const;

  // Returns false when the packet may leave now (no rate, nothing waiting:
  // the caller sends it), true when the pacer took a copy to send.
  bool Offer(std::span<const uint8_t> packet);

  // Sends what is due now on the caller's thread (one that just queued
  // packets saves the hand-over to the pacer's thread).
  void Poll();

  // Sends whatever waits, ends the thread; idempotent.
  void Stop();

  // The most sent back to back: 1 ms at the rate, between 4 KiB and 64 KiB.
  static size_t Burst(double rate);

 private:
  void Refill(std::chrono::steady_clock::time_point now);
  bool ReleaseDue(std::unique_lock<std::mutex>& l);
  void Run();

  Release release_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> q_;
  static constexpr size_t kDepartures = 1024;
  uint64_t taken_ = 0, released_ = 0;  // packets numbered so far, and sent
  uint64_t forgotten_ = 0;             // departures up to this one are no longer known
  // Recent releases: the last packet number of each and when it left.
  std::deque<std::pair<uint64_t, std::chrono::steady_clock::time_point>> departures_;
  double rate_ = 0;
  double tokens_ = 0;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  bool stop_ = false;
  bool releasing_ = false;
  std::thread th_;
};

}  // namespace wgdev
