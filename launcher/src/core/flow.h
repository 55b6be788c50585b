// The install and update flow: what is installed, what the manifest offers,
// and at most one verified install, so that a failed update leaves the
// installed release able to start.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "launcher/src/core/config.h"
#include "launcher/src/core/install.h"
#include "launcher/src/core/manifest.h"

namespace launcher {

struct FlowOptions {
  std::string system;  // asked of the manifest and used for the executable's name
  std::string arch;
  FetchOptions fetch;
  Downloader downloader;
  int downloadTries = 3;  // a transfer that breaks is tried again
  // Where warnings go ("update check skipped: ...", "update failed: ...").
  std::function<void(const std::string&)> warn;
  // Called after the first successful install (registers the link scheme).
  std::function<base::Status()> registerScheme;
  ProgressFn downloadProgress, extractProgress;
  // When set (a person watches a terminal), a failed update check is shown
  // on it: `canRun` says whether the installed release starts afterwards.
  std::function<void(const base::Error&, bool canRun)> showCheckFailure;
  // When set, an install runs through it: it gets the version being
  // installed and the install itself, which it runs (on a task of its own
  // while it shows progress) with its own progress callbacks.
  std::function<base::Status(const std::string& version,
                             const std::function<base::Status(ProgressFn download, ProgressFn extract)>& install)>
      runInstall;
};

// The payload of a failure that must end the launcher, naming its step.
struct FatalStep {
  std::string step;  // "load installed meta", "update check", "install"
};

// Returns when the app may start; a failure carries FatalStep.
base::Status EnsureInstalled(const Config& cfg, const std::string& addr, const FlowOptions& o);

// Stage, download, check digest and signature, extract, check the stage
// holds bin/<child_binary_name> as an executable, record, swap. Any failure
// removes the stage and leaves current/ as it was.
base::Status DoInstall(const Config& cfg, const PlanOutcome& plan, const std::string& addr, const FlowOptions& o);

// Copies a local executable to current/bin/<name> (for development).
base::Status DevInstall(const Config& cfg, const std::string& path, std::string_view system);

}  // namespace launcher
