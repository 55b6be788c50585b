// The launcher's styles, shared by the picker and the update screen.
#pragma once
#include <array>
#include <string>

#include "platform/term/style.h"

namespace launcher {

struct Styles {
  term::RendererPtr renderer;
  term::Style header, dim, value, cursor, running, link, sep, err;  // picker
  term::Style title, label, barFill, barEmpty, wait;                 // update screen
  // A style with this colour as foreground (palette swatches).
  term::Style Color(const std::string& c) const { return term::Style(renderer).Foreground(c); }
};

Styles MakeStyles(term::RendererPtr r);

struct PaletteChoice {
  const char* name;
  const char* color;
};
inline constexpr std::array<PaletteChoice, 5> kPalettes{{
    {"terminal", "4"}, {"cyan", "86"}, {"magenta", "205"}, {"green", "76"}, {"orange", "214"}}};

}  // namespace launcher
