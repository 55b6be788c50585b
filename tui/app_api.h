// The interface's view of the core: the handful of calls an interface may
// make. The App implements it through CoreApp; tests put a fake behind it
// that records commands and plays events.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/chan.h"
#include "core/events.h"

namespace core {
class App;
}

namespace tui {

class AppApi {
 public:
  virtual ~AppApi() = default;
  // Never waits; a command that finds the core's queue full is dropped.
  virtual void Dispatch(core::Command c) = 0;
  // The primary event queue (one reader: the local interface's pump).
  virtual base::Chan<core::EventPtr> Events() const = 0;
  // A queue of its own and the function that removes and closes it.
  virtual std::pair<base::Chan<core::EventPtr>, std::function<void()>> Subscribe() = 0;
  virtual core::State State() const = 0;
  virtual std::pair<uint64_t, uint64_t> RelayStats() const = 0;
  virtual std::string DataDir() const = 0;
  // Stops the core and returns once it has stopped.
  virtual void Close() = 0;
};
using AppPtr = std::shared_ptr<AppApi>;

// CoreApp: the App behind the interface.
AppPtr CoreApp(std::shared_ptr<core::App> app);

}  // namespace tui
