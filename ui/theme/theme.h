// The interface's palettes and the named styles every view draws with.
#pragma once

#include <string>
#include <string_view>

#include "platform/term/style.h"

namespace theme {

// Palette: colours as terminal colour numbers in decimal; "" = the
// terminal's own colour.
struct Palette {
  std::string Name;
  std::string Accent, Text, Label, Dim, Muted, Error, Pending, Water, Bright;
  bool Reverse = false;  // badge and active tab in reverse video instead of black on Accent

  bool operator==(const Palette&) const = default;
};

// ByName: the palette of that exact name ("terminal", "cyan", "magenta",
// "green", "orange"); any other name gives "terminal".
Palette ByName(std::string_view name);

struct Theme {
  Palette P;
  term::RendererPtr R;
  term::Style AppBadge, TabActive, TabInactive, IdentityDot, Label, Value, Dim, Hint, Error, Selected, StatusUp,
      StatusPending, StatusOff, Separator, Timestamp, Water, Bright, InputPrompt, InputText;
};

// NewFor binds the palette's styles to a renderer; null means the default
// renderer of standard output.
Theme NewFor(term::RendererPtr r, const Palette& p);

}  // namespace theme
