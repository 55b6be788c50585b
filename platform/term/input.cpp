#include "platform/term/input.h"

#include <optional>

namespace term {
namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

// Length of the UTF-8 sequence starting with b; 0 for a byte that cannot start one.
size_t utf8Len(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

bool validUTF8(std::string_view s) {
  unsigned char b0 = s[0];
  for (size_t i = 1; i < s.size(); i++)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return false;
  if (s.size() == 3) {
    unsigned char b1 = s[1];
    if (b0 == 0xE0 && b1 < 0xA0) return false;
    if (b0 == 0xED && b1 >= 0xA0) return false;  // surrogates
  }
  if (s.size() == 4) {
    unsigned char b1 = s[1];
    if (b0 == 0xF0 && b1 < 0x90) return false;
    if (b0 == 0xF4 && b1 >= 0x90) return false;
  }
  return true;
}

KeyMsg key(KeyType t, bool alt = false) {
  KeyMsg k;
  k.Type = t;
  k.Alt = alt;
  if (t == KeyType::Space) k.Text = " ";
  return k;
}

// controlKey maps a C0 byte or DEL to its key.
KeyMsg controlKey(unsigned char c, bool alt) {
  switch (c) {
    case 0x00: return key(KeyType::CtrlAt, alt);
    case 0x09: return key(KeyType::Tab, alt);
    case 0x0D: return key(KeyType::Enter, alt);
    case 0x1B: return key(KeyType::Esc, alt);
    case 0x7F: return key(KeyType::Backspace, alt);
    case 0x1C: return key(KeyType::CtrlBackslash, alt);
    case 0x1D: return key(KeyType::CtrlCloseBracket, alt);
    case 0x1E: return key(KeyType::CtrlCaret, alt);
    case 0x1F: return key(KeyType::CtrlUnderscore, alt);
    case 0x08: return key(KeyType::CtrlH, alt);
    case 0x0A: return key(KeyType::CtrlJ, alt);
  }
  // 0x01..0x1A except the ones above: ctrl+a .. ctrl+z.
  static constexpr KeyType letters[] = {
      KeyType::CtrlA, KeyType::CtrlB, KeyType::CtrlC, KeyType::CtrlD, KeyType::CtrlE, KeyType::CtrlF, KeyType::CtrlG,
      KeyType::CtrlH, KeyType::Tab,   KeyType::CtrlJ, KeyType::CtrlK, KeyType::CtrlL, KeyType::Enter, KeyType::CtrlN,
      KeyType::CtrlO, KeyType::CtrlP, KeyType::CtrlQ, KeyType::CtrlR, KeyType::CtrlS, KeyType::CtrlT, KeyType::CtrlU,
      KeyType::CtrlV, KeyType::CtrlW, KeyType::CtrlX, KeyType::CtrlY, KeyType::CtrlZ};
  return key(letters[c - 1], alt);
}

void applyModifier(KeyMsg& k, int mod) {
  if (mod < 2) return;
  int m = mod - 1;
  k.Shift = (m & 1) != 0;
  k.Alt = k.Alt || (m & 2) != 0;
  k.Ctrl = (m & 4) != 0;
  if (k.Type == KeyType::Tab && k.Shift) {
    k.Type = KeyType::ShiftTab;
    k.Shift = false;
  }
}

std::optional<KeyType> finalKey(char f) {
  switch (f) {
    case 'A': return KeyType::Up;
    case 'B': return KeyType::Down;
    case 'C': return KeyType::Right;
    case 'D': return KeyType::Left;
    case 'H': return KeyType::Home;
    case 'F': return KeyType::End;
    case 'Z': return KeyType::ShiftTab;
    case 'P': return KeyType::F1;
    case 'Q': return KeyType::F2;
    case 'R': return KeyType::F3;
    case 'S': return KeyType::F4;
  }
  return std::nullopt;
}

std::optional<KeyType> tildeKey(int n) {
  switch (n) {
    case 1: case 7: return KeyType::Home;
    case 2: return KeyType::Insert;
    case 3: return KeyType::Delete;
    case 4: case 8: return KeyType::End;
    case 5: return KeyType::PgUp;
    case 6: return KeyType::PgDown;
    case 11: return KeyType::F1;
    case 12: return KeyType::F2;
    case 13: return KeyType::F3;
    case 14: return KeyType::F4;
    case 15: return KeyType::F5;
    case 17: return KeyType::F6;
    case 18: return KeyType::F7;
    case 19: return KeyType::F8;
    case 20: return KeyType::F9;
    case 21: return KeyType::F10;
    case 23: return KeyType::F11;
    case 24: return KeyType::F12;
  }
  return std::nullopt;
}

// mouseFromCode fills button, action and modifiers from the xterm button code.
MouseMsg mouseFromCode(int code, bool release) {
  MouseMsg m;
  m.Shift = (code & 4) != 0;
  m.Alt = (code & 8) != 0;
  m.Ctrl = (code & 16) != 0;
  bool motion = (code & 32) != 0;
  int base = code & 3;
  if (code & 64) {
    static constexpr MouseButton wheel[] = {MouseButton::WheelUp, MouseButton::WheelDown, MouseButton::WheelLeft,
                                            MouseButton::WheelRight};
    m.Button = wheel[base];
  } else if (code & 128) {
    m.Button = base == 0 ? MouseButton::Backward : (base == 1 ? MouseButton::Forward : MouseButton::Other);
  } else {
    static constexpr MouseButton plain[] = {MouseButton::Left, MouseButton::Middle, MouseButton::Right,
                                            MouseButton::None};
    m.Button = plain[base];
  }
  if (motion) m.Action = MouseAction::Motion;
  else if (release) m.Action = MouseAction::Release;
  else m.Action = MouseAction::Press;
  if (!motion && !m.IsWheel() && base == 3) m.Action = MouseAction::Release;  // X10 release has no button
  return m;
}

}  // namespace

std::string KeyTypeName(KeyType t) {
  switch (t) {
    case KeyType::Runes: return "";
    case KeyType::CtrlAt: return "ctrl+@";
    case KeyType::CtrlBackslash: return "ctrl+\\";
    case KeyType::CtrlCloseBracket: return "ctrl+]";
    case KeyType::CtrlCaret: return "ctrl+^";
    case KeyType::CtrlUnderscore: return "ctrl+_";
    case KeyType::Tab: return "tab";
    case KeyType::Enter: return "enter";
    case KeyType::Esc: return "esc";
    case KeyType::Backspace: return "backspace";
    case KeyType::Space: return " ";
    case KeyType::Up: return "up";
    case KeyType::Down: return "down";
    case KeyType::Left: return "left";
    case KeyType::Right: return "right";
    case KeyType::Home: return "home";
    case KeyType::End: return "end";
    case KeyType::PgUp: return "pgup";
    case KeyType::PgDown: return "pgdown";
    case KeyType::Insert: return "insert";
    case KeyType::Delete: return "delete";
    case KeyType::ShiftTab: return "shift+tab";
    default: break;
  }
  if (t >= KeyType::F1 && t <= KeyType::F12) return "f" + std::to_string(static_cast<int>(t) - static_cast<int>(KeyType::F1) + 1);
  // ctrl+a .. ctrl+z (no i and m: those are tab and enter).
  static constexpr char letters[] = "abcdefghjklnopqrstuvwxyz";
  int i = static_cast<int>(t) - static_cast<int>(KeyType::CtrlA);
  return std::string("ctrl+") + letters[i];
}

std::string KeyMsg::String() const {
  if (Paste) return "[" + Text + "]";
  std::string s;
  if (Alt) s += "alt+";
  if (Type == KeyType::Runes) return s + Text;
  if (Ctrl) s += "ctrl+";
  if (Shift) s += "shift+";
  return s + KeyTypeName(Type);
}

std::vector<InputEvent> Decoder::Feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<InputEvent> out;
  parse(out, false);
  return out;
}

std::vector<InputEvent> Decoder::Flush() {
  std::vector<InputEvent> out;
  parse(out, true);
  return out;
}

// parse consumes complete units from buf_. With final set, an incomplete
// unit at the end is resolved instead of kept.
void Decoder::parse(std::vector<InputEvent>& out, bool final) {
  size_t i = 0;
  bool altNext = false;  // the next key came after an extra ESC
  size_t altStart = 0;
  auto emitKey = [&](KeyMsg k) {
    if (altNext) k.Alt = true;
    altNext = false;
    out.emplace_back(std::move(k));
  };
  while (i < buf_.size()) {
    if (inPaste_) {
      size_t end = buf_.find(kPasteEnd, i);
      if (end == std::string::npos) {
        // Keep a tail that may be the start of the end marker.
        size_t keep = 0;
        for (size_t k = std::min(kPasteEnd.size() - 1, buf_.size() - i); k > 0; k--) {
          if (kPasteEnd.substr(0, k) == std::string_view(buf_).substr(buf_.size() - k)) {
            keep = k;
            break;
          }
        }
        size_t take = buf_.size() - i - keep;
        if (paste_.size() < kMaxPaste) paste_.append(buf_, i, std::min(take, kMaxPaste - paste_.size()));
        i = buf_.size() - keep;
        break;
      }
      size_t take = end - i;
      if (paste_.size() < kMaxPaste) paste_.append(buf_, i, std::min(take, kMaxPaste - paste_.size()));
      i = end + kPasteEnd.size();
      inPaste_ = false;
      KeyMsg k;
      k.Type = KeyType::Runes;
      k.Paste = true;
      k.Text = std::move(paste_);
      paste_.clear();
      emitKey(std::move(k));
      continue;
    }
    if (altNext && i != altStart + 1) altNext = false;  // the marked unit was not a key
    unsigned char c = buf_[i];
    if (c == 0x1B) {
      size_t rest = buf_.size() - i;
      if (rest == 1) {
        if (!final) break;
        emitKey(key(KeyType::Esc));
        i++;
        continue;
      }
      unsigned char n = buf_[i + 1];
      if (n == '[' || n == 'O') {
        // CSI: parameters 0x30-0x3F, intermediates 0x20-0x2F, final 0x40-0x7E.
        // SS3: one final byte (parameters allowed by some terminals).
        size_t j = i + 2;
        if (n == '[' && j < buf_.size() && buf_[j] == 'M') {
          // X10 mouse: CSI M and three bytes, each value + 32.
          if (buf_.size() - j < 4) {
            if (!final) break;
            i = buf_.size();  // cut short: dropped
            continue;
          }
          int cb = static_cast<unsigned char>(buf_[j + 1]) - 32;
          int cx = static_cast<unsigned char>(buf_[j + 2]) - 32;
          int cy = static_cast<unsigned char>(buf_[j + 3]) - 32;
          MouseMsg m = mouseFromCode(cb, false);
          m.X = cx - 1;
          m.Y = cy - 1;
          out.emplace_back(m);
          i = j + 4;
          continue;
        }
        while (j < buf_.size() && static_cast<unsigned char>(buf_[j]) >= 0x20 &&
               static_cast<unsigned char>(buf_[j]) <= 0x3F)
          j++;
        if (j >= buf_.size()) {
          if (!final && j - i <= kMaxSequence) break;
          if (!final) {  // endless parameters: not a sequence a terminal sends
            i = j;
            continue;
          }
          if (j == i + 2) emitKey([&] {  // ESC [ or ESC O alone: alt+[ / alt+O
            KeyMsg k;
            k.Text = std::string(1, static_cast<char>(n));
            k.Alt = true;
            return k;
          }());
          i = buf_.size();
          continue;
        }
        unsigned char f = buf_[j];
        if (f < 0x40 || f > 0x7E) {
          // Not a sequence after all (a control byte inside): drop the prefix.
          i = j;
          continue;
        }
        std::string_view params(buf_.data() + i + 2, j - i - 2);
        size_t next = j + 1;
        if (n == '[' && !params.empty() && params[0] == '<' && (f == 'M' || f == 'm')) {
          int v[3] = {0, 0, 0}, k = 0;
          bool ok = true;
          for (char ch : params.substr(1)) {
            if (ch == ';') {
              if (++k > 2) ok = false;
            } else if (ch >= '0' && ch <= '9') {
              if (v[k] < 100000) v[k] = v[k] * 10 + (ch - '0');
            } else {
              ok = false;
            }
          }
          if (ok && k == 2) {
            MouseMsg m = mouseFromCode(v[0], f == 'm');
            m.X = v[1] - 1;
            m.Y = v[2] - 1;
            out.emplace_back(m);
          }
          i = next;
          continue;
        }
        // Numeric parameters separated by ';' (other characters: unknown).
        int nums[4] = {0, 0, 0, 0};
        int count = params.empty() ? 0 : 1;
        bool numeric = true;
        for (char ch : params) {
          if (ch == ';') {
            if (count < 4) count++;
            else numeric = false;
          } else if (ch >= '0' && ch <= '9') {
            int& x = nums[count - 1];
            if (x < 100000) x = x * 10 + (ch - '0');
          } else {
            numeric = false;
          }
        }
        i = next;
        if (!numeric) continue;
        if (f == '~') {
          if (n != '[') continue;
          if (nums[0] == 200) {
            inPaste_ = true;
            paste_.clear();
            continue;
          }
          if (auto t = tildeKey(nums[0])) {
            KeyMsg k = key(*t);
            if (count >= 2) applyModifier(k, nums[1]);
            emitKey(std::move(k));
          }
          continue;
        }
        if (auto t = finalKey(static_cast<char>(f))) {
          KeyMsg k = key(*t);
          // CSI 1;5A, SS3 5A (some terminals put the modifier alone)
          if (count >= 2) applyModifier(k, nums[1]);
          else if (count == 1 && nums[0] > 1) applyModifier(k, nums[0]);
          emitKey(std::move(k));
        }
        continue;  // anything else (focus reports, replies) is dropped
      }
      if (n == ']' || n == 'P' || n == '_' || n == '^') {
        // OSC, DCS, APC, PM strings (terminal replies): drop up to BEL or ST.
        size_t j = i + 2;
        bool done = false;
        for (; j < buf_.size(); j++) {
          if (buf_[j] == '\x07') {
            j++;
            done = true;
            break;
          }
          if (buf_[j] == '\x1b' && j + 1 < buf_.size() && buf_[j + 1] == '\\') {
            j += 2;
            done = true;
            break;
          }
        }
        if (!done && !final && j - i <= kMaxString) break;
        i = done ? j : buf_.size();
        continue;
      }
      // ESC followed by a key: that key with alt.
      if (n == 0x1B) {
        // ESC ESC [ A and the like: alt with a sequence; ESC ESC alone: alt+esc.
        if (rest == 2 && !final) break;
        if (rest > 2 && (buf_[i + 2] == '[' || buf_[i + 2] == 'O')) {
          altNext = true;
          altStart = i;
          i++;
          continue;
        }
        emitKey(key(KeyType::Esc, true));
        i += 2;
        continue;
      }
      if (n < 0x20 || n == 0x7F) {
        emitKey(controlKey(n, true));
        i += 2;
        continue;
      }
      size_t len = utf8Len(n);
      if (len == 0) {
        i += 2;
        continue;
      }
      if (rest - 1 < len) {
        if (!final) break;
        i = buf_.size();
        continue;
      }
      std::string_view ch(buf_.data() + i + 1, len);
      if (validUTF8(ch)) {
        KeyMsg k = n == ' ' ? key(KeyType::Space) : KeyMsg{};
        if (n != ' ') k.Text = std::string(ch);
        k.Alt = true;
        emitKey(std::move(k));
      }
      i += 1 + len;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      emitKey(controlKey(c, false));
      i++;
      continue;
    }
    if (c == ' ') {
      emitKey(key(KeyType::Space));
      i++;
      continue;
    }
    size_t len = utf8Len(c);
    if (len == 0) {
      i++;  // stray continuation or invalid lead byte: dropped
      continue;
    }
    if (buf_.size() - i < len) {
      if (!final) break;
      i = buf_.size();
      continue;
    }
    std::string_view ch(buf_.data() + i, len);
    if (!validUTF8(ch)) {
      i++;
      continue;
    }
    // C1 controls (U+0080..U+009F) are not text.
    if (len == 2 && c == 0xC2 && static_cast<unsigned char>(ch[1]) < 0xA0) {
      i += len;
      continue;
    }
    KeyMsg k;
    k.Text = std::string(ch);
    emitKey(std::move(k));
    i += len;
  }
  if (altNext && i < buf_.size()) i = altStart;  // keep the extra ESC with its unfinished sequence
  buf_.erase(0, i);
}

}  // namespace term
