#include "platform/term/render.h"

#include "platform/term/style.h"

namespace term {

void FrameRenderer::Resize(int width, int height) {
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  repaint_ = true;
}

std::string FrameRenderer::Frame(std::string_view view) {
  std::vector<std::string> lines, raw;
  size_t start = 0;
  for (;;) {
    if (height_ > 0 && static_cast<int>(lines.size()) >= height_) break;  // tall views keep their top rows
    size_t i = view.find('\n', start);
    std::string_view l = view.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    size_t r = lines.size();
    if (!repaint_ && r < lastRaw_.size() && lastRaw_[r] == l) {
      lines.push_back(last_[r]);  // same row as last time: cut already
    } else {
      lines.push_back(width_ > 0 ? Truncate(l, width_) : std::string(l));
    }
    raw.emplace_back(l);
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  lastRaw_ = std::move(raw);
  if (!repaint_ && lines == last_) return "";

  std::string out;
  out.reserve(view.size() + lines.size() * 12 + 16);
  // A line is ended by a reset when it carries styles, and the rest of the
  // row is erased only when the line is narrower than the screen: an erase
  // right after a full-width line would wipe its last cell on some terminals.
  auto put = [&](const std::string& l) {
    out += l;
    if (l.find('\x1b') != std::string::npos) out += "\x1b[0m";
    if (width_ <= 0 || Width(l) < width_) out += "\x1b[K";
  };
  if (alt_) {
    if (repaint_) out += "\x1b[2J";
    for (size_t r = 0; r < lines.size(); r++) {
      if (!repaint_ && r < last_.size() && last_[r] == lines[r]) continue;
      out += "\x1b[";
      out += std::to_string(r + 1);
      out += ";1H";
      put(lines[r]);
    }
    if (!repaint_ && last_.size() > lines.size()) {
      out += "\x1b[";
      out += std::to_string(lines.size() + 1);
      out += ";1H\x1b[J";
    }
  } else {
    if (last_.size() > 1) {
      out += "\x1b[";
      out += std::to_string(last_.size() - 1);
      out += 'A';
    }
    out += '\r';
    for (size_t r = 0; r < lines.size(); r++) {
      if (r) out += "\r\n";
      put(lines[r]);
    }
    out += "\x1b[J";
  }
  repaint_ = false;
  last_ = std::move(lines);
  return out;
}

std::string FrameRenderer::Finish() {
  if (alt_ || last_.empty()) return "";
  return "\r\n";
}

}  // namespace term
