// QR Code (Model 2, versions 1 to 40) for a short byte string, drawn as text
// lines of half blocks so that a phone can scan it off a terminal. Byte mode,
// one segment, the caller's error-correction level, the smallest version that
// holds the data, and the mask picked by the standard's penalty rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qr {

// Level: 0 = L, 1 = M, 2 = Q, 3 = H.
using Level = int;
inline constexpr Level L = 0, M = 1, Q = 2, H = 3;

struct Code {
  int Size = 0;     // modules per side, 4 * Version + 17
  int Version = 0;  // 1..40
  qr::Level Level = 0;
  int Mask = 0;               // 0..7
  std::vector<bool> modules;  // Size * Size, row by row from the top; true = dark

  // Dark: the module at column x, row y; false outside the symbol.
  bool Dark(int x, int y) const;
  // HalfBlocks: the symbol framed by `border` light modules, two module rows
  // per line ("█", "▀", "▄" or a blank per column). The lines carry no colour.
  std::vector<std::string> HalfBlocks(int border) const;
};

// Encode fails with "qr: unknown level" or "qr: data too long".
base::Result<Code> Encode(std::string_view data, Level level);

}  // namespace qr
