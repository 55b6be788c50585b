#include "platform/term/input.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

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

// validUTF8Prefix: the bytes present of a sequence starting with a valid
// lead byte can still be a well-formed character (no overlong form, no
// surrogate, nothing above U+10FFFF).
bool validUTF8Prefix(std::string_view s) {
  for (size_t i = 1; i < s.size(); i++)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return false;
  if (s.size() < 2) return true;
  unsigned char b0 = s[0], b1 = s[1];
  if (b0 == 0xE0 && b1 < 0xA0) return false;
  if (b0 == 0xED && b1 >= 0xA0) return false;  // surrogates
  if (b0 == 0xF0 && b1 < 0x90) return false;
  if (b0 == 0xF4 && b1 >= 0x90) return false;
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
    case 1:
    case 7: return KeyType::Home;
    case 2: return KeyType::Insert;
    case 3: return KeyType::Delete;
    case 4:
    case 8: return KeyType::End;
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
  if (motion)
    m.Action = MouseAction::Motion;
  else if (release)
    m.Action = MouseAction::Release;
  else
    m.Action = MouseAction::Press;
  if (!motion && !m.IsWheel() && base == 3) m.Action = MouseAction::Release;  // X10 release has no button
  return m;
}

// ---- units: what the bytes at the front of the input are ----
//
// Each scan function looks only at the bytes it is given and says what the
// unit at their front is and how long it is, or that it needs more bytes.
// A decision is made only once every byte it depends on is present, so a
// longer input never changes a unit already decided: that is what keeps the
// events the same however the input is cut into reads.

struct Unit {
  enum class Kind {
    More,          // incomplete: wait for more bytes
    Key,           // `key`
    Mouse,         // `mouse`
    PasteStart,    // a bracketed paste begins
    StringStart,   // a terminal reply begins: skip up to its end
    LongSequence,  // a sequence too long to hold: skip up to its end
    Drop,          // bytes that mean nothing to us
  };
  Kind kind = Kind::Drop;
  size_t len = 0;
  KeyMsg key;
  MouseMsg mouse;
};

Unit unit(Unit::Kind kind, size_t len) {
  Unit u;
  u.kind = kind;
  u.len = len;
  return u;
}
Unit more() { return unit(Unit::Kind::More, 0); }
Unit drop(size_t len) { return unit(Unit::Kind::Drop, len); }
Unit keyUnit(KeyMsg k, size_t len) {
  Unit u = unit(Unit::Kind::Key, len);
  u.key = std::move(k);
  return u;
}
Unit mouseUnit(const MouseMsg& m, size_t len) {
  Unit u = unit(Unit::Kind::Mouse, len);
  u.mouse = m;
  return u;
}
Unit altChar(char c, size_t len) {
  KeyMsg k;
  k.Text = std::string(1, c);
  k.Alt = true;
  return keyUnit(std::move(k), len);
}

bool isParamByte(unsigned char b) { return b >= 0x20 && b <= 0x3F; }  // parameters and intermediates
bool isFinalByte(unsigned char b) { return b >= 0x40 && b <= 0x7E; }

// numericParams reads "n;n;n" (an empty field is 0) into out; false when a
// field is not digits or there are more fields than out holds. Numbers stop
// growing at 100000, far beyond any screen or key code.
bool numericParams(std::string_view params, std::span<int> out, size_t& count) {
  std::fill(out.begin(), out.end(), 0);
  count = 0;
  if (params.empty()) return true;
  count = 1;
  for (char ch : params) {
    if (ch == ';') {
      if (count == out.size()) return false;
      count++;
    } else if (ch >= '0' && ch <= '9') {
      int& x = out[count - 1];
      if (x < 100000) x = x * 10 + (ch - '0');
    } else {
      return false;
    }
  }
  return true;
}

// sgrMouse: CSI < code ; x ; y M (press) or m (release), x and y from 1.
Unit sgrMouse(std::string_view fields, bool release, size_t len) {
  std::array<int, 3> v;
  size_t count = 0;
  if (!numericParams(fields, v, count) || count != 3 || v[1] < 1 || v[2] < 1) return drop(len);
  MouseMsg m = mouseFromCode(v[0], release);
  m.X = v[1] - 1;
  m.Y = v[2] - 1;
  return mouseUnit(m, len);
}

// x10Mouse: CSI M and three bytes, each value + 32 (x and y from 1).
Unit x10Mouse(std::string_view s, bool final) {
  if (s.size() < 6) return final ? drop(s.size()) : more();
  int cb = static_cast<unsigned char>(s[3]) - 32;
  int cx = static_cast<unsigned char>(s[4]) - 32;
  int cy = static_cast<unsigned char>(s[5]) - 32;
  if (cb < 0 || cx < 1 || cy < 1) return drop(6);
  MouseMsg m = mouseFromCode(cb, false);
  m.X = cx - 1;
  m.Y = cy - 1;
  return mouseUnit(m, 6);
}

// completeSequence gives the meaning of a whole CSI or SS3 sequence: a key,
// a mouse report, the start of a paste, or nothing (focus reports, replies).
Unit completeSequence(char intro, std::string_view params, char fin, size_t len) {
  if (intro == '[' && !params.empty() && params[0] == '<' && (fin == 'M' || fin == 'm'))
    return sgrMouse(params.substr(1), fin == 'm', len);
  std::array<int, 4> nums;
  size_t count = 0;
  if (!numericParams(params, nums, count)) return drop(len);
  if (fin == '~') {
    if (intro != '[') return drop(len);
    if (nums[0] == 200) return unit(Unit::Kind::PasteStart, len);
    auto t = tildeKey(nums[0]);
    if (!t) return drop(len);
    KeyMsg k = key(*t);
    if (count >= 2) applyModifier(k, nums[1]);
    return keyUnit(std::move(k), len);
  }
  auto t = finalKey(fin);
  if (!t) return drop(len);
  KeyMsg k = key(*t);
  // CSI 1;5A, SS3 5A (some terminals put the modifier alone)
  if (count >= 2)
    applyModifier(k, nums[1]);
  else if (count == 1 && nums[0] > 1)
    applyModifier(k, nums[0]);
  return keyUnit(std::move(k), len);
}

// scanSequence: s starts with ESC [ (CSI) or ESC O (SS3): parameters
// 0x30-0x3F, intermediates 0x20-0x2F, one final byte 0x40-0x7E.
Unit scanSequence(std::string_view s, bool final) {
  const char intro = s[1];
  if (intro == '[' && s.size() > 2 && s[2] == 'M') return x10Mouse(s, final);
  size_t j = 2;
  while (j < s.size() && isParamByte(s[j])) j++;
  if (j - 2 > Decoder::kMaxSequence) return unit(Unit::Kind::LongSequence, j);
  if (j == s.size()) {
    if (!final) return more();
    if (j == 2) return altChar(intro, 2);  // ESC [ or ESC O alone: alt+[ / alt+O
    return drop(j);
  }
  // A byte that cannot end a sequence (a control byte, text): the prefix is
  // dropped and the byte read on its own.
  if (!isFinalByte(s[j])) return drop(j);
  return completeSequence(intro, s.substr(2, j - 2), s[j], j + 1);
}

Unit scanUnit(std::string_view s, bool final, bool altAllowed);

// scanEscape: s starts with ESC. It begins a sequence or a terminal reply,
// gives the next key the alt modifier, or is the esc key itself.
Unit scanEscape(std::string_view s, bool final, bool altAllowed) {
  if (s.size() == 1) return final ? keyUnit(key(KeyType::Esc), 1) : more();
  const char n = s[1];
  if (n == '[' || n == 'O') return scanSequence(s, final);
  if (n == ']' || n == 'P' || n == '_' || n == '^') {
    if (s.size() > 2) return unit(Unit::Kind::StringStart, 2);
    return final ? altChar(n, 2) : more();
  }
  if (!altAllowed) return keyUnit(key(KeyType::Esc), 1);
  // ESC then a key: that key with alt (ESC ESC [ A is alt+up, ESC ESC alone
  // alt+esc). Before anything that is not a key (a mouse report, a paste,
  // an invalid byte) the ESC is the esc key on its own.
  Unit inner = scanUnit(s.substr(1), final, false);
  if (inner.kind == Unit::Kind::More) return inner;
  if (inner.kind != Unit::Kind::Key) return keyUnit(key(KeyType::Esc), 1);
  inner.key.Alt = true;
  inner.len += 1;
  return inner;
}

// scanText: one UTF-8 character typed. Invalid bytes and C1 controls
// (U+0080..U+009F) are not text.
Unit scanText(std::string_view s, bool final) {
  const unsigned char c = s[0];
  size_t len = utf8Len(c);
  if (len == 0) return drop(1);  // stray continuation or invalid lead byte
  size_t have = std::min(len, s.size());
  if (!validUTF8Prefix(s.substr(0, have))) return drop(1);
  if (have < len) return final ? drop(have) : more();
  if (len == 2 && c == 0xC2 && static_cast<unsigned char>(s[1]) < 0xA0) return drop(len);
  KeyMsg k;
  k.Text = std::string(s.substr(0, len));
  return keyUnit(std::move(k), len);
}

Unit scanUnit(std::string_view s, bool final, bool altAllowed) {
  const unsigned char c = s[0];
  if (c == 0x1B) return scanEscape(s, final, altAllowed);
  if (c < 0x20 || c == 0x7F) return keyUnit(controlKey(c, false), 1);
  if (c == ' ') return keyUnit(key(KeyType::Space), 1);
  return scanText(s, final);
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
  if (t >= KeyType::F1 && t <= KeyType::F12)
    return "f" + std::to_string(static_cast<int>(t) - static_cast<int>(KeyType::F1) + 1);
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
  // What was cut short is given up; the bytes after it are read afresh.
  if (mode_ == Mode::SkipSequence || mode_ == Mode::SkipString) mode_ = Mode::Keys;
  return out;
}

// parse consumes what is complete in buf_, one step at a time. With final
// set, an incomplete unit at the end is resolved instead of kept.
void Decoder::parse(std::vector<InputEvent>& out, bool final) {
  size_t pos = 0;
  while (pos < buf_.size()) {
    std::optional<size_t> next;
    switch (mode_) {
      case Mode::Keys: next = readUnit(pos, final, out); break;
      case Mode::Paste: next = readPaste(pos, out); break;
      case Mode::SkipSequence: next = skipSequence(pos); break;
      case Mode::SkipString: next = skipString(pos, final); break;
    }
    if (!next) break;
    pos = *next;
  }
  buf_.erase(0, pos);
}

std::optional<size_t> Decoder::readUnit(size_t pos, bool final, std::vector<InputEvent>& out) {
  Unit u = scanUnit(std::string_view(buf_).substr(pos), final, true);
  switch (u.kind) {
    case Unit::Kind::More: return std::nullopt;
    case Unit::Kind::Key: out.emplace_back(std::move(u.key)); break;
    case Unit::Kind::Mouse: out.emplace_back(u.mouse); break;
    case Unit::Kind::PasteStart:
      mode_ = Mode::Paste;
      paste_.clear();
      break;
    case Unit::Kind::StringStart: mode_ = Mode::SkipString; break;
    case Unit::Kind::LongSequence: mode_ = Mode::SkipSequence; break;
    case Unit::Kind::Drop: break;
  }
  return pos + u.len;
}

// readPaste takes paste text up to the end marker; a tail that may be the
// start of the marker waits for the next bytes.
std::optional<size_t> Decoder::readPaste(size_t pos, std::vector<InputEvent>& out) {
  std::string_view rest = std::string_view(buf_).substr(pos);
  auto take = [&](size_t n) {
    if (paste_.size() < kMaxPaste) paste_.append(rest.substr(0, std::min(n, kMaxPaste - paste_.size())));
  };
  size_t end = rest.find(kPasteEnd);
  if (end == std::string_view::npos) {
    size_t keep = 0;
    for (size_t k = std::min(kPasteEnd.size() - 1, rest.size()); k > 0; k--) {
      if (rest.ends_with(kPasteEnd.substr(0, k))) {
        keep = k;
        break;
      }
    }
    if (rest.size() == keep) return std::nullopt;
    take(rest.size() - keep);
    return pos + rest.size() - keep;
  }
  take(end);
  KeyMsg k;
  k.Type = KeyType::Runes;
  k.Paste = true;
  k.Text = std::move(paste_);
  paste_.clear();
  out.emplace_back(std::move(k));
  mode_ = Mode::Keys;
  return pos + end + kPasteEnd.size();
}

// skipSequence passes over the parameters of a sequence that grew too long
// and its final byte. Any other byte ends it and is read on its own.
std::optional<size_t> Decoder::skipSequence(size_t pos) {
  while (pos < buf_.size() && isParamByte(buf_[pos])) pos++;
  if (pos == buf_.size()) return pos;
  if (isFinalByte(buf_[pos])) pos++;
  mode_ = Mode::Keys;
  return pos;
}

// skipString passes over a terminal reply up to BEL or ESC \ (ST). Any other
// ESC ends the reply and begins what follows, as terminals treat it.
std::optional<size_t> Decoder::skipString(size_t pos, bool final) {
  const size_t start = pos;
  for (; pos < buf_.size(); pos++) {
    char c = buf_[pos];
    if (c == '\x07') {
      mode_ = Mode::Keys;
      return pos + 1;
    }
    if (c != '\x1b') continue;
    if (pos + 1 == buf_.size()) {
      if (final) {  // most likely half an ST
        mode_ = Mode::Keys;
        return pos + 1;
      }
      break;
    }
    mode_ = Mode::Keys;
    return buf_[pos + 1] == '\\' ? pos + 2 : pos;
  }
  if (pos == start) return std::nullopt;
  return pos;
}

}  // namespace term
