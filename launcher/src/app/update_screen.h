// The update screen: the app's name and target version, a waiting line,
// download and extraction bars, and a failure with a way to go on.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/term/msg.h"
#include "launcher/src/app/styles.h"

namespace launcher {

enum class UpdPhase { Waiting, Downloading, Extracting, Done, Failed };
inline constexpr std::chrono::seconds kErrPause{5};

struct UpdWaitingMsg {};
struct UpdDlProgressMsg {
  int64_t done, total;
};
struct UpdExProgressMsg {
  int64_t done, total;
};
struct UpdDoneMsg {};
struct UpdErrMsg {
  base::Error err;
};
struct UpdContinueMsg {};

struct UpdateModel {
  Styles st;
  std::string appName, version;
  UpdPhase phase = UpdPhase::Waiting;
  int64_t dlDone = 0, dlTotal = 0, exDone = 0, exTotal = 0;
  int width = 60;
  std::optional<base::Error> err;
  bool canRun = false;

  term::Cmd Init();
  term::Cmd Update(const term::Msg& m);
  std::string View() const;
  term::Cmd AfterFailure() const;
};

std::string RenderBar(const Styles& st, const std::string& label, int64_t done, int64_t total, int width);

}  // namespace launcher
