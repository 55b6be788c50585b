// Turns views into the bytes of one frame: lines cut at the width by display
// columns, views taller than the screen keep their top rows, and only the
// lines that changed since the last frame are written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace term {

class FrameRenderer {
 public:
  // altScreen: absolute positions on the alternate screen; otherwise the
  // frame is redrawn in place below the cursor (inline).
  explicit FrameRenderer(bool altScreen) : alt_(altScreen) {}
  // Resize: a new terminal size (0 = unknown: nothing is cut); the next
  // frame repaints everything.
  void Resize(int width, int height);
  // Frame: the bytes that bring the screen from the last frame to `view`
  // ("" when nothing changed).
  std::string Frame(std::string_view view);
  // Finish: bytes that leave an inline frame on screen with the cursor below it.
  std::string Finish();
  // Lines of the last frame as drawn (after cutting).
  const std::vector<std::string>& Last() const { return last_; }

 private:
  bool alt_;
  int width_ = 0, height_ = 0;
  bool repaint_ = true;
  std::vector<std::string> last_;
  std::vector<std::string> lastRaw_;  // the same rows before cutting, to skip unchanged ones
};

}  // namespace term
