/*
 * Edits and draws a single line of text, held in chars_ with one code point per element. Text
 * enters through SetValue or Insert, both of which pass it through CleanInput, so no control
 * characters or line breaks get in. pos_ is the cursor's index, from 0 to the number of elements,
 * and offset_ is the first element drawn. Code that changes the text or the cursor ends with fit,
 * which moves offset_ so that View can draw a window around the cursor.
 */
#include "platform/term/textinput.h"

#include <utf8proc.h>

#include "platform/term/key.h"

namespace term {

// A combining mark is an element of its own, so it counts towards CharLimit and takes a cursor
// step. "a\r\nb" gives "a", " ", "b".
std::vector<std::string> CleanInput(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      i++;
      continue;
    }
    if (cp == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      // CR LF is one line break: one blank, from the LF
    } else if (cp == '\t' || cp == '\n' || cp == '\r') {
      out.emplace_back(" ");
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
      // dropped
    } else {
      out.emplace_back(s.substr(i, static_cast<size_t>(n)));
    }
    i += static_cast<size_t>(n);
  }
  return out;
}

std::string TextInput::Value() const {
  std::string s;
  for (const auto& c : chars_) s += c;
  return s;
}

void TextInput::SetValue(std::string_view s) {
  chars_ = CleanInput(s);
  // A CharLimit of 0 or less means no limit.
  if (CharLimit > 0 && static_cast<int>(chars_.size()) > CharLimit) chars_.resize(CharLimit);
  pos_ = static_cast<int>(chars_.size());
  offset_ = 0;
  fit();
}

void TextInput::Insert(std::string_view s) {
  auto add = CleanInput(s);
  if (CharLimit > 0) {
    // Text that doesn't fit is cut at its end: with a limit of 40 and 38 characters held, pasting
    // 5 inserts the first 2.
    int room = CharLimit - static_cast<int>(chars_.size());
    if (room <= 0) return;
    if (static_cast<int>(add.size()) > room) add.resize(room);
  }
  chars_.insert(chars_.begin() + pos_, add.begin(), add.end());
  pos_ += static_cast<int>(add.size());
  fit();
}

void TextInput::SetCursor(int pos) {
  pos_ = std::clamp(pos, 0, static_cast<int>(chars_.size()));
  fit();
}

// With Width 5 and the cursor after "abcdefgh", offset_ moves to 4: "efgh" and the cursor cell
// fill the field. When the last two characters are then deleted, the final loop pulls offset_ back
// to 2, so "cdef" is shown.
void TextInput::fit() {
  if (Width <= 0) {
    offset_ = 0;
    return;
  }
  auto w = [&](int i) { return ::term::Width(chars_[i]); };
  offset_ = std::clamp(offset_, 0, pos_);
  // Columns from offset_ up to and including the cursor cell.
  auto span = [&](int from) {
    // After the last character the cursor needs a blank cell of its own; elsewhere it sits on a
    // character that the loop counts.
    int cols = pos_ < static_cast<int>(chars_.size()) ? 0 : 1;
    for (int i = from; i <= pos_ && i < static_cast<int>(chars_.size()); i++) cols += w(i);
    return cols;
  };
  while (offset_ < pos_ && span(offset_) > Width) offset_++;
  // Show as much as fits: pull the window back while the tail leaves room.
  auto tail = [&](int from) {
    int cols = 1;
    for (int i = from; i < static_cast<int>(chars_.size()); i++) cols += w(i);
    return cols;
  };
  while (offset_ > 0 && tail(offset_ - 1) <= Width) offset_--;
}

Cmd TextInput::Update(const Msg& m) {
  if (!focus_) return {};
  const KeyMsg* k = m.Get<KeyMsg>();
  if (!k) return {};
  int n = static_cast<int>(chars_.size());
  // Checked before the key type, so pasted text is inserted and never acts as an editing key.
  if (k->Paste) {
    Insert(k->Text);
    return {};
  }
  if (k->Alt) return {};
  switch (k->Type) {
    case KeyType::Runes: Insert(k->Text); break;
    case KeyType::Space: Insert(" "); break;
    case KeyType::Backspace:
    case KeyType::CtrlH:
      if (pos_ > 0) {
        chars_.erase(chars_.begin() + pos_ - 1);
        pos_--;
      }
      break;
    case KeyType::Delete:
    case KeyType::CtrlD:
      if (pos_ < n) chars_.erase(chars_.begin() + pos_);
      break;
    case KeyType::Left:
    case KeyType::CtrlB: pos_ = std::max(0, pos_ - 1); break;
    case KeyType::Right:
    case KeyType::CtrlF: pos_ = std::min(n, pos_ + 1); break;
    case KeyType::Home:
    case KeyType::CtrlA: pos_ = 0; break;
    case KeyType::End:
    case KeyType::CtrlE: pos_ = n; break;
    // Drops everything from the cursor to the end; CtrlU drops what lies before it.
    case KeyType::CtrlK: chars_.resize(pos_); break;
    case KeyType::CtrlU:
      chars_.erase(chars_.begin(), chars_.begin() + pos_);
      pos_ = 0;
      break;
    default: return {};
  }
  fit();
  return {};
}

std::string TextInput::View() const {
  std::string out = PromptStyle.Render(Prompt);
  int n = static_cast<int>(chars_.size());
  if (n == 0 && !Placeholder.empty()) {
    auto ph = CleanInput(Placeholder);
    if (Width > 0 && static_cast<int>(ph.size()) > Width) ph.resize(Width);
    std::string rest;
    // With focus the first character is left out here, as the cursor cell shows it.
    for (size_t i = focus_ ? 1 : 0; i < ph.size(); i++) rest += ph[i];
    if (focus_) out += CursorStyle.Render(ph.empty() ? " " : ph[0]);
    if (!rest.empty()) out += PlaceholderStyle.Render(rest);
    return out;
  }
  std::string before, after, cursor;
  int cols = 0;
  int end = n;
  if (Width > 0) {
    // Visible window: from offset_, as many characters as fit.
    end = offset_;
    while (end < n && cols + ::term::Width(chars_[end]) <= Width) cols += ::term::Width(chars_[end++]);
  }
  // Without focus the character at pos_ goes into after, so the whole window is drawn in
  // TextStyle.
  for (int i = offset_; i < end; i++) {
    if (focus_ && i == pos_)
      cursor = chars_[i];
    else if (i < pos_)
      before += chars_[i];
    else
      after += chars_[i];
  }
  if (!before.empty()) out += TextStyle.Render(before);
  if (focus_) {
    if (pos_ >= end) cursor.assign(1, ' ');  // the cell after the text
    out += CursorStyle.Render(cursor);
  }
  if (!after.empty()) out += TextStyle.Render(after);
  return out;
}

}  // namespace term
