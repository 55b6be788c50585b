/*
 * Turns styles and text into the bytes a terminal draws, and measures text in columns rather than
 * bytes. Style::Render takes its opening sequence from Sequence, which asks ColorSGR for each
 * colour under the renderer's profile; unless the text is a single line with nothing to fill, it
 * is then broken up by WordWrap or Lines and filled by PadVisual. Measuring, cutting and wrapping
 * all rest on escapeLen, decode and charWidth, so they agree on what takes up a column. Apart from
 * the renderer that Renderer::Default sets up once, nothing here keeps state between calls.
 */
#include "platform/term/style.h"

#include <unistd.h>
#include <utf8proc.h>

#include <cstdlib>

#include "base/text.h"

namespace term {
namespace {

struct RGB {
  int r, g, b;
};

// xterm's default values of the 16 basic colours.
constexpr RGB kBasic[16] = {{0, 0, 0},     {205, 0, 0},     {0, 205, 0},     {205, 205, 0},  {0, 0, 238}, {205, 0, 205},
                            {0, 205, 205}, {229, 229, 229}, {127, 127, 127}, {255, 0, 0},    {0, 255, 0}, {255, 255, 0},
                            {92, 92, 255}, {255, 0, 255},   {0, 255, 255},   {255, 255, 255}};

// Needs n in 0..255. From 16 to 231, n - 16 is a three-digit number in base 6, red first: 205
// gives 189 = 5*36 + 1*6 + 3, so {255, 95, 175}.
RGB rgb256(int n) {
  if (n < 16) return kBasic[n];
  if (n < 232) {
    n -= 16;
    static constexpr int steps[6] = {0, 95, 135, 175, 215, 255};
    return {steps[n / 36], steps[(n / 6) % 6], steps[n % 6]};
  }
  // The last 24 numbers are greys in steps of 10: 232 gives 8, 255 gives 238.
  int v = 8 + (n - 232) * 10;
  return {v, v, v};
}

// Compares squared RGB distances; a tie keeps the lower number. 205 lies 12425 from colour 5 and
// 15425 from colour 13, so 5 wins.
int nearestBasic(int n) {
  RGB c = rgb256(n);
  int best = 0;
  long bestD = -1;
  for (int i = 0; i < 16; i++) {
    long dr = c.r - kBasic[i].r, dg = c.g - kBasic[i].g, db = c.b - kBasic[i].b;
    long d = dr * dr + dg * dg + db * db;
    if (bestD < 0 || d < bestD) {
      bestD = d;
      best = i;
    }
  }
  return best;
}

// decode reads one UTF-8 character at s[i]; returns its length (0 if invalid).
size_t decode(std::string_view s, size_t i, int32_t* cp) {
  utf8proc_int32_t c;
  // The length passed stops at the end of s, so a character cut off there is an error and not a
  // read past the view.
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &c);
  if (n <= 0) return 0;
  *cp = c;
  return static_cast<size_t>(n);
}

// escapeLen: length of the escape sequence at s[i] (s[i] == ESC).
size_t escapeLen(std::string_view s, size_t i) {
  // Each result is at least 1, so a caller that adds it to its index moves on.
  size_t n = s.size();
  if (i + 1 >= n) return 1;
  char c = s[i + 1];
  if (c == '[') {
    // The sequence runs up to a final byte in 0x40..0x7E: "\x1b[31m" gives 5. Without one, the
    // rest of s belongs to it.
    size_t j = i + 2;
    while (j < n && (static_cast<unsigned char>(s[j]) < 0x40 || static_cast<unsigned char>(s[j]) > 0x7E)) j++;
    return (j < n ? j + 1 : n) - i;
  }
  // These open strings that end with BEL or ESC \; the payload is skipped with them, so it doesn't
  // count as text.
  if (c == ']' || c == 'P' || c == '_' || c == '^') {
    for (size_t j = i + 2; j < n; j++) {
      if (s[j] == '\x07') return j + 1 - i;
      if (s[j] == '\x1b' && j + 1 < n && s[j + 1] == '\\') return j + 2 - i;
    }
    return n - i;
  }
  return 2;
}

int charWidth(int32_t cp) {
  int w = utf8proc_charwidth(cp);
  return w < 0 ? 0 : w;
}

int lineWidth(std::string_view s) {
  int w = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = s[i];
    if (b == 0x1B) {
      i += escapeLen(s, i);
      continue;
    }
    if (b < 0x80) {
      // Adds 1 for printable ASCII and 0 for controls, tabs among them.
      w += b >= 0x20 && b != 0x7F;
      i++;
      continue;
    }
    int32_t cp;
    size_t n = decode(s, i, &cp);
    if (n == 0) {
      w++;
      i++;
      continue;
    }
    w += charWidth(cp);
    i += n;
  }
  return w;
}

}  // namespace

// The order decides: an exact COLORTERM match wins even over an empty or "dumb" TERM, and
// "256color" is looked for before "direct".
Profile ProfileFromEnv(std::string_view termName, std::string_view colorterm) {
  if (colorterm == "truecolor" || colorterm == "24bit") return Profile::TrueColor;
  if (termName.empty() || termName == "dumb") return Profile::Ascii;
  if (termName.find("256color") != std::string_view::npos) return Profile::ANSI256;
  if (termName.find("truecolor") != std::string_view::npos || termName.find("direct") != std::string_view::npos)
    return Profile::TrueColor;
  return Profile::ANSI;
}

std::shared_ptr<const Renderer> Renderer::Default() {
  // Built on the first call and shared from then on, so later changes to the environment or to
  // standard output have no effect.
  static const RendererPtr r = [] {
    if (!isatty(STDOUT_FILENO)) return std::make_shared<const Renderer>(Profile::Ascii);
    const char* t = getenv("TERM");
    const char* ct = getenv("COLORTERM");
    return std::make_shared<const Renderer>(ProfileFromEnv(t ? t : "", ct ? ct : ""));
  }();
  return r;
}

// Colours below 16 use the short codes in every profile that shows colour: "12" as background is
// 100 + 12 - 8 = 104. Higher numbers go out as a table index under both TrueColor and ANSI256;
// ANSI first maps them to the basic 16, so "205" becomes 5 and then 35. Text that ParseUint
// rejects writes nothing.
std::string ColorSGR(std::string_view c, bool background, Profile p) {
  if (c.empty() || p == Profile::Ascii) return "";
  auto v = base::ParseUint(c, 255);
  if (!v) return "";
  int n = static_cast<int>(*v);
  if (n >= 16 && p == Profile::ANSI) n = nearestBasic(n);
  if (n < 8) return std::to_string((background ? 40 : 30) + n);
  if (n < 16) return std::to_string((background ? 100 : 90) + n - 8);
  return std::string(background ? "48;5;" : "38;5;") + std::to_string(n);
}

// Ascii drops the colours but not the attributes, so a bold style still writes a sequence there.
std::string Style::Sequence() const {
  Profile p = r_ ? r_->profile() : Renderer::Default()->profile();
  std::string params;
  auto add = [&](const std::string& x) {
    // Skipping empty parts avoids a stray ';': terminals read an empty parameter as 0, which is a
    // reset.
    if (x.empty()) return;
    if (!params.empty()) params += ';';
    params += x;
  };
  if (bold_) add("1");
  if (faint_) add("2");
  if (underline_) add("4");
  if (reverse_) add("7");
  add(ColorSGR(fg_, false, p));
  add(ColorSGR(bg_, true, p));
  return params.empty() ? "" : "\x1b[" + params + "m";
}

std::string Style::Render(std::string_view text) const {
  std::string seq = Sequence();
  if (width_ == 0 && padTop_ == 0 && padBottom_ == 0 && text.find('\n') == std::string_view::npos) {
    // One line, nothing to fill: the common case, kept cheap.
    std::string out;
    out.reserve(seq.size() + padLeft_ + text.size() + padRight_ + 4);
    out += seq;
    out.append(padLeft_, ' ');
    out += text;
    out.append(padRight_, ' ');
    if (!seq.empty()) out += "\x1b[0m";
    return out;
  }
  std::vector<std::string> lines;
  // Kept at 1 or more because 0 stands for "no width" below. Width 10 with 2 columns of padding on
  // each side leaves 6.
  int inner = width_ > 0 ? std::max(1, width_ - padLeft_ - padRight_) : 0;
  if (inner > 0) {
    lines = WordWrap(text, inner);
  } else {
    for (auto l : Lines(text)) lines.emplace_back(l);
  }
  int widest = 0;
  if (inner > 0) {
    widest = inner;
  } else {
    // Qualified because the member Style::Width hides the free function here.
    for (const auto& l : lines) widest = std::max(widest, ::term::Width(l));
  }
  // The padding rows go in empty; PadVisual in the loop below fills them to widest, so a
  // background colour covers them too.
  std::vector<std::string> blank(padTop_, "");
  lines.insert(lines.begin(), blank.begin(), blank.end());
  lines.insert(lines.end(), padBottom_, "");
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) out += '\n';
    std::string body = std::string(padLeft_, ' ') + PadVisual(lines[i], widest) + std::string(padRight_, ' ');
    if (seq.empty()) {
      out += body;
    } else {
      out += seq;
      out += body;
      out += "\x1b[0m";
    }
  }
  return out;
}

// The renderer is not compared: styles that differ only in r_ are equal.
bool Style::operator==(const Style& o) const {
  return fg_ == o.fg_ && bg_ == o.bg_ && bold_ == o.bold_ && underline_ == o.underline_ && reverse_ == o.reverse_ &&
         faint_ == o.faint_ && padTop_ == o.padTop_ && padBottom_ == o.padBottom_ && padLeft_ == o.padLeft_ &&
         padRight_ == o.padRight_ && width_ == o.width_;
}

// The views point into s, which must outlive them. There is one more entry than there are line
// breaks: "" gives one empty line, "a\n" gives "a" and "".
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find('\n', start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

int Width(std::string_view s) {
  int w = 0;
  for (auto l : Lines(s)) w = std::max(w, lineWidth(l));
  return w;
}

std::string Truncate(std::string_view s, int w) {
  std::string out;
  out.reserve(s.size());
  int col = 0;
  bool styled = false, cut = false;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = s[i];
    if (b == 0x1B) {
      size_t n = escapeLen(s, i);
      if (!cut) {
        out.append(s.substr(i, n));
        styled = true;
      }
      i += n;
      continue;
    }
    size_t n = 1;
    int cw;
    if (b < 0x80) {
      cw = b >= 0x20 && b != 0x7F;
    } else {
      int32_t cp;
      n = decode(s, i, &cp);
      if (n == 0) {
        n = 1;
        cw = 1;
      } else {
        cw = charWidth(cp);
      }
    }
    // A zero-width character still fits when col equals w, so a combining mark stays with the last
    // letter kept.
    if (cut || col + cw > w) {
      cut = true;
      break;
    }
    col += cw;
    out.append(s.substr(i, n));
    i += n;
  }
  // Sequences after the cut are lost, perhaps a reset among them, so one is added.
  if (cut && styled) out += "\x1b[0m";
  return out;
}

std::string PadVisual(std::string_view s, int w) {
  std::string out(s);
  int have = Width(s);
  if (have < w) out.append(w - have, ' ');
  return out;
}

std::string PadChars(std::string_view s, int n) {
  int count = 0;
  // Continuation bytes (10xxxxxx) are skipped, so "\xc3\xa9" counts as 1.
  for (unsigned char b : s) count += (b & 0xC0) != 0x80;
  std::string out(s);
  if (count < n) out.append(n - count, ' ');
  return out;
}

std::vector<std::string> WordWrap(std::string_view s, int w) {
  std::vector<std::string> out;
  if (w < 1) w = 1;
  for (auto line : Lines(s)) {
    std::string cur;
    int curW = 0;
    size_t i = 0;
    bool any = false;
    while (i < line.size()) {
      size_t j = line.find(' ', i);
      if (j == std::string_view::npos) j = line.size();
      std::string_view word = line.substr(i, j - i);
      i = j < line.size() ? j + 1 : j;
      int ww = Width(word);
      // With w = 10, "the quick" takes 3 + 1 + 5 = 9 columns; "brown" would make it 15 and so
      // starts a new line.
      if (curW > 0 && curW + 1 + ww <= w) {
        cur += ' ';
        cur += word;
        curW += 1 + ww;
        continue;
      }
      if (curW > 0 || (any && word.empty())) {
        out.push_back(std::move(cur));
        cur.clear();
        curW = 0;
      }
      any = true;
      // A word longer than the line is cut into pieces of w columns.
      std::string rest(word);
      while (Width(rest) > w) {
        std::string piece = Truncate(rest, w);
        // Without the break nothing would leave rest and the loop would never end; the character
        // goes out whole.
        if (piece.empty()) break;  // a single character wider than w
        out.push_back(piece);
        rest.erase(0, piece.size());
      }
      // The last piece stays open so that the next words can join it.
      cur = std::move(rest);
      curW = Width(cur);
    }
    // Pushed even when empty, which keeps the blank lines of s.
    out.push_back(std::move(cur));
  }
  return out;
}

// Looks at code points and not bytes, so a C1 control written as two bytes, such as C2 9B, is
// caught too. As line breaks turn into blanks, the result is one line.
std::string Safe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    int32_t c = 0;
    size_t n = decode(s, i, &c);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      // Only one byte is given up, so decoding can pick up again at the next.
      i++;
      continue;
    }
    if (c == '\t' || c == '\n' || c == '\r') {
      out += ' ';
    } else if (c < 0x20) {
      // The control picture (U+2400 + c, "\u241B" for ESC): a sequence shows
      // as what it is instead of acting on the terminal.
      char pic[3] = {'\xE2', '\x90', static_cast<char>(0x80 + c)};
      out.append(pic, 3);
    } else if (c == 0x7F) {
      out += "\xE2\x90\xA1";  // U+2421
    } else if (c >= 0x80 && c < 0xA0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace term
