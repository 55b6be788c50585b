// The single-line text input: prompt, placeholder, character limit, a width
// with sideways scrolling that keeps the cursor in view, focus, the editing
// keys, and a steady (non-blinking) cursor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/term/msg.h"
#include "platform/term/style.h"

namespace term {

class TextInput {
 public:
  std::string Prompt = "> ";
  std::string Placeholder;
  int CharLimit = 0;  // in characters; 0 = no limit
  int Width = 0;      // columns of text shown after the prompt; 0 = the whole text
  Style PromptStyle;
  Style TextStyle;
  Style PlaceholderStyle = Style().Faint();
  Style CursorStyle = Style().Reverse();

  // Value and SetValue; set text is cleaned like typed text and cut at the
  // limit; the cursor goes to the end.
  std::string Value() const;
  void SetValue(std::string_view s);
  void Reset() { SetValue(""); }
  // Insert puts text at the cursor and moves past it (typing and pasting).
  void Insert(std::string_view s);

  // Position: the cursor as a character index (0 = before the first).
  int Position() const { return pos_; }
  void SetCursor(int pos);
  void CursorStart() { SetCursor(0); }
  void CursorEnd() { SetCursor(static_cast<int>(chars_.size())); }

  // Focus returns no command: the cursor is steady.
  Cmd Focus() {
    focus_ = true;
    return Cmd{};
  }
  void Blur() { focus_ = false; }
  bool Focused() const { return focus_; }

  // Update handles a key while focused: characters and pastes are inserted;
  // backspace and ctrl+h, delete and ctrl+d, left/right, home/ctrl+a,
  // end/ctrl+e, ctrl+k and ctrl+u edit. Other keys (tab, enter, esc, up, …)
  // are left to the screen.
  Cmd Update(const Msg& m);
  std::string View() const;

 private:
  void fit();
  std::vector<std::string> chars_;  // one UTF-8 character each
  int pos_ = 0;
  int offset_ = 0;  // first character shown when the text is wider than Width
  bool focus_ = false;
};

// CleanInput: tabs and line breaks become blanks, other control characters
// (C0, DEL, C1, ESC) and invalid UTF-8 are dropped.
std::vector<std::string> CleanInput(std::string_view s);

}  // namespace term
