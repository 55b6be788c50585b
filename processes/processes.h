// Tracker of launched programs that keep the host busy while they run.
//
// The list is kept in a JSON file (two-space indentation, mode 0600). Several
// app processes (one per identity) share that file; each write replaces the
// whole file through a temporary file and a rename, so a reader never sees a
// torn or interleaved file; the last writer's list wins.
//
// A recorded process ID that the system has since given to another process
// (after a reboot, say) counts as alive, as does an ended child that its
// parent has not collected yet: launchers must wait for their children.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace processes {

struct Entry {
  int PID = 0;
  std::string Shortcut;
  uint16_t ChannelID = 0;
  int64_t StartedAt = 0;  // Unix seconds
  bool operator==(const Entry&) const = default;
};

constexpr std::chrono::seconds kReapInterval{5};

class Tracker {
 public:
  // Loads the file (missing or empty: no entries), then reaps. With an empty
  // path the list lives in memory only.
  static base::Result<std::unique_ptr<Tracker>> New(const std::string& path);

  // Records a started process stamped with the current time and saves; the
  // entry stays in memory when the save fails.
  base::Status Add(int pid, const std::string& shortcut, uint16_t channelID);
  // True while any recorded process is alive.
  bool IsBusy();
  std::vector<Entry> Entries();
  // Drops the entries of ended processes, saves when any was dropped (a save
  // failure is ignored) and returns how many were dropped.
  int Reap();
  // Reaps every `every` until the context ends.
  void Run(const base::Context& ctx, std::chrono::milliseconds every = kReapInterval);

 private:
  explicit Tracker(std::string path) : path_(std::move(path)) {}
  base::Status saveLocked();

  std::string path_;
  std::mutex mu_;
  std::vector<Entry> entries_;
};

// The file's text for a list, and the list of a file's text.
std::string Encode(const std::vector<Entry>& entries);
base::Result<std::vector<Entry>> Decode(std::string_view text);

}  // namespace processes
