// The system clipboard reached through its command-line tools, plus the
// terminal's OSC 52 selection sequence. macOS has pbcopy and pbpaste; Linux
// has wl-copy/wl-paste under Wayland and xclip under X. Every program is a
// parameter, so tests can put a real clipboard or a recording stub behind it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

// One tool: its program (looked up on the search path when it holds no "/")
// and its arguments.
using ToolArgv = std::vector<std::string>;

struct ClipboardTools {
  std::vector<ToolArgv> write;  // tried in order, the text on standard input
  std::vector<ToolArgv> read;   // tried in order, the text on standard output
  // A tool still running after this is stuck (an X server that does not
  // answer): it is killed and counts as failed, so the interface never hangs.
  std::chrono::milliseconds limit{5000};
};

// The failure text shown when no tool could be used.
inline constexpr std::string_view kClipboardMissing =
    "pbcopy/pbpaste not found in PATH (this should never happen on macOS)";

// The tools for a platform and environment: pbcopy/pbpaste on macOS; on
// Linux wl-copy/wl-paste when a Wayland display is named, else xclip on the
// clipboard selection when an X display is named, else pbcopy/pbpaste, which
// fail there the way a missing pbcopy fails on macOS. Null means unset.
ClipboardTools ClipboardToolsFor(bool macos, const char* waylandDisplay, const char* xDisplay);
// The tools for this process: this platform and its environment.
ClipboardTools DefaultClipboardTools();

// ClipboardWrite: writes OSC 52 for selection "c" with `text` to `ttyPath`
// when it opens (empty: skipped; failures ignored), then runs the write tools
// in turn; true at the first that exits with status 0.
bool ClipboardWrite(const ClipboardTools& tools, std::string_view text, const std::string& ttyPath = "/dev/tty");
// ClipboardRead: the standard output of the first read tool that exits with
// status 0, with the line feeds at its end removed; empty when none does.
std::string ClipboardRead(const ClipboardTools& tools);

// The OSC 52 sequence that sets the clipboard selection to `text`.
std::string Osc52(std::string_view text);

}  // namespace desktop
