// What happens to a serve-mode instance's downstreams, as events: a ring of
// the latest ones for whoever looks now, and queues for whoever follows along
// (the dashboard). Also the short fingerprints shown with each downstream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/text.h"

namespace chain {

// The kinds of Event.
inline constexpr const char* kAdmitted = "admitted";  // a registration with a new or unchanged key
inline constexpr const char* kHandoff = "handoff";    // a registration that replaced the domain's key
inline constexpr const char* kRefused = "refused";    // a registration refused after its DNS lookup
inline constexpr const char* kRevoked = "revoked";    // the recheck took a downstream off

struct Event {
  base::SysTime At{};
  std::string Kind;
  std::string Domain;  // lower case
  std::string Detail;
  bool operator==(const Event&) const = default;
};

// A subscriber's queue and the function that ends it. Cancel removes the
// queue and closes it (a reader then sees its end); later calls do nothing,
// and so does a call after the Events are gone (which closed every queue).
struct Subscription {
  base::Chan<Event> Events{1};
  std::function<void()> Cancel;
};

// The ring of the latest events and the subscriber queues. Safe from any
// thread; nothing here blocks on a subscriber.
class Events {
 public:
  static constexpr size_t kRing = 200;      // events kept for Recent
  static constexpr size_t kQueue = 64;      // events a subscriber may have waiting

  Events();
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;
  // Closes the queues of every subscriber left.
  ~Events();

  // Records an event: appended to the ring (the oldest dropped past kRing)
  // and offered to every subscriber; a full queue does not get it.
  void emit(base::SysTime at, std::string_view kind, std::string_view domain, std::string_view detail);
  // A copy of the ring, oldest first.
  std::vector<Event> recent() const;
  // A new queue that gets every event recorded from now on, in order, while
  // it has room.
  Subscription subscribe();

 private:
  struct state {
    std::mutex mu;  // over both below; held while offering, so a queue is never written once closed
    std::deque<Event> ring;
    std::vector<base::Chan<Event>> subs;
  };
  std::shared_ptr<state> st_;  // shared with the cancel functions, which may outlive this
};

// Lower-case hex of the first 8 bytes (16 digits), or of all of them when
// there are fewer.
std::string fingerprint(std::span<const uint8_t> b);
// The fingerprint of a key given as standard Base64; text that is not such a
// key of at least 8 bytes is shown as itself, cut to 12 characters.
std::string keyFingerprint(std::string_view key);

}  // namespace chain
