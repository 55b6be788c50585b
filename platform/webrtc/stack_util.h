// What every file that sees the WebRTC stack's types shares: the bounds we
// put on it, its error texts, and how an observer lets go of our objects.
//
// The stack calls its observers on its own signalling thread. Those callbacks
// only record state and post work to threads of ours (Serial); every call
// into the stack is made from our threads. The files that include the
// stack's headers compile slowly: keep them stable and put everything that
// does not need the stack elsewhere.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "api/rtc_error.h"

#include "base/error.h"
#include "platform/webrtc/serial.h"
#include "platform/webrtc/webrtc.h"

namespace webrtc::impl {

// Bound on one step of the stack's own machinery (create, set description,
// add candidate); these normally finish in milliseconds.
constexpr auto kStepTimeout = std::chrono::seconds(10);
// Received messages wait here for their handler; the stack hands them over
// without flow control, so a handler that falls this far behind closes the
// channel instead of growing memory without end.
constexpr uint64_t kMaxPendingReceive = 64ull << 20;
// Send waits while this much is buffered: the stack closes a channel whose
// send queue overflows (16 MiB), which would lose data.
constexpr uint64_t kSendBlockAbove = 4ull << 20;
// How long Close waits for handlers that are still running.
constexpr auto kCloseWait = std::chrono::milliseconds(10000);

inline std::string ErrText(const RTCError& e) {
  std::string m = e.message();
  return m.empty() ? std::string(ToString(e.type())) : m;
}

// An observer holds our objects weakly; when its temporary strong reference
// turns out to be the last one, the object is torn down on a thread of ours,
// since tearing down calls into the stack and joins our threads.
template <class T>
void ReleaseOffStack(std::shared_ptr<T>&& p) {
  if (p.use_count() == 1) {
    std::thread([p = std::move(p)]() mutable { p.reset(); }).detach();
  }
  p.reset();
}

}  // namespace webrtc::impl
