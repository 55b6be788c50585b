// What the terminal reports: keys, mouse events and the window size.
#pragma once

#include <string>

namespace term {

// clang-format off
enum class KeyType {
  Runes,  // printable characters in `Text` (one per key, or a whole paste)
  // Control keys, by their C0 byte.
  CtrlAt, CtrlA, CtrlB, CtrlC, CtrlD, CtrlE, CtrlF, CtrlG, CtrlH, CtrlJ, CtrlK, CtrlL, CtrlN, CtrlO,
  CtrlP, CtrlQ, CtrlR, CtrlS, CtrlT, CtrlU, CtrlV, CtrlW, CtrlX, CtrlY, CtrlZ, CtrlBackslash,
  CtrlCloseBracket, CtrlCaret, CtrlUnderscore,
  Tab, Enter, Esc, Backspace, Space,
  Up, Down, Left, Right, Home, End, PgUp, PgDown, Insert, Delete, ShiftTab,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
};
// clang-format on

struct KeyMsg {
  KeyType Type = KeyType::Runes;
  std::string Text;    // the characters typed (UTF-8); for Space " "
  bool Alt = false;    // ESC prefix or alt modifier
  bool Ctrl = false;   // ctrl modifier on a named key (ctrl+up); control bytes have their own types
  bool Shift = false;  // shift modifier on a named key (shift+up)
  bool Paste = false;  // came inside a bracketed paste

  // Name: "up", "shift+tab", "ctrl+c", "alt+x", "q", " ", "pgdown", "ctrl+shift+left".
  // A paste is named "[" + text + "]", so it never equals a single key's name.
  std::string String() const;
};

enum class MouseButton {
  None,
  Left,
  Middle,
  Right,
  WheelUp,
  WheelDown,
  WheelLeft,
  WheelRight,
  Backward,
  Forward,
  Other
};
enum class MouseAction { Press, Release, Motion };

struct MouseMsg {
  int X = 0, Y = 0;  // 0-based column and row
  MouseButton Button = MouseButton::None;
  MouseAction Action = MouseAction::Press;
  bool Shift = false, Alt = false, Ctrl = false;
  bool IsWheel() const {
    return Button == MouseButton::WheelUp || Button == MouseButton::WheelDown || Button == MouseButton::WheelLeft ||
           Button == MouseButton::WheelRight;
  }
};

struct WindowSizeMsg {
  int Width = 0, Height = 0;
};

}  // namespace term
