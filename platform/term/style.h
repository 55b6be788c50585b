// Styles for terminal text: colours lowered to what one output can show,
// attributes, padding, width with word wrap; display width and cutting of
// styled text; the one function that makes outside text safe to draw.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace term {

// Profile: how many colours an output shows.
enum class Profile { TrueColor, ANSI256, ANSI, Ascii };

// ProfileFromEnv: from the TERM and COLORTERM values of the terminal drawn on.
Profile ProfileFromEnv(std::string_view term, std::string_view colorterm);

// Renderer stands for one output; its profile decides how colours are written.
class Renderer {
 public:
  explicit Renderer(Profile p) : profile_(p) {}
  Profile profile() const { return profile_; }
  // Default: the process's standard output (Ascii when it is not a terminal).
  static std::shared_ptr<const Renderer> Default();

 private:
  Profile profile_;
};
using RendererPtr = std::shared_ptr<const Renderer>;

// Style is a value; each setter returns a changed copy. Colours are terminal
// colour numbers as text ("0".."15" basic, "16".."255" the 256-colour table);
// "" writes no colour.
class Style {
 public:
  Style() = default;
  explicit Style(RendererPtr r) : r_(std::move(r)) {}

  Style Foreground(std::string c) const {
    Style s = *this;
    s.fg_ = std::move(c);
    return s;
  }
  Style Background(std::string c) const {
    Style s = *this;
    s.bg_ = std::move(c);
    return s;
  }
  Style Bold(bool on = true) const {
    Style s = *this;
    s.bold_ = on;
    return s;
  }
  Style Underline(bool on = true) const {
    Style s = *this;
    s.underline_ = on;
    return s;
  }
  Style Reverse(bool on = true) const {
    Style s = *this;
    s.reverse_ = on;
    return s;
  }
  Style Faint(bool on = true) const {
    Style s = *this;
    s.faint_ = on;
    return s;
  }
  // Padding in lines above/below (v) and columns left/right (h).
  Style Padding(int v, int h) const {
    Style s = *this;
    s.padTop_ = s.padBottom_ = v;
    s.padLeft_ = s.padRight_ = h;
    return s;
  }
  Style PaddingLeft(int n) const {
    Style s = *this;
    s.padLeft_ = n;
    return s;
  }
  Style PaddingRight(int n) const {
    Style s = *this;
    s.padRight_ = n;
    return s;
  }
  // Width: the text is word-wrapped to this many columns (padding included)
  // and every line is filled with blanks to it. 0 = no width.
  Style Width(int w) const {
    Style s = *this;
    s.width_ = w;
    return s;
  }
  Style WithRenderer(RendererPtr r) const {
    Style s = *this;
    s.r_ = std::move(r);
    return s;
  }

  const std::string& GetForeground() const { return fg_; }
  const std::string& GetBackground() const { return bg_; }
  bool GetBold() const { return bold_; }
  bool GetUnderline() const { return underline_; }
  bool GetReverse() const { return reverse_; }
  int GetPaddingLeft() const { return padLeft_; }
  int GetPaddingRight() const { return padRight_; }
  int GetPaddingTop() const { return padTop_; }
  int GetPaddingBottom() const { return padBottom_; }
  int GetWidth() const { return width_; }
  const RendererPtr& GetRenderer() const { return r_; }

  // Render draws every line of the text on its own: the style's sequence,
  // padding and text, then a reset. Nothing is written around a line when the
  // style sets nothing the profile can show.
  std::string Render(std::string_view text) const;
  // Sequence: the SGR sequence this style writes ("" for none).
  std::string Sequence() const;

  bool operator==(const Style& o) const;

 private:
  RendererPtr r_;
  std::string fg_, bg_;
  bool bold_ = false, underline_ = false, reverse_ = false, faint_ = false;
  int padTop_ = 0, padBottom_ = 0, padLeft_ = 0, padRight_ = 0, width_ = 0;
};

// ColorSGR: the SGR parameters for colour text c ("" when nothing is written),
// as foreground or background, lowered to the profile.
std::string ColorSGR(std::string_view c, bool background, Profile p);

// Width: display columns of the widest line. Escape sequences count 0, wide
// characters 2, combining and zero-width characters 0, each invalid UTF-8
// byte 1.
int Width(std::string_view s);
// Truncate cuts one line to at most w columns, keeping escape sequences and
// never splitting a wide character; a reset follows a cut styled line.
std::string Truncate(std::string_view s, int w);
// PadVisual fills with blanks to w display columns.
std::string PadVisual(std::string_view s, int w);
// PadChars fills with blanks to n characters (code points; escape bytes count).
std::string PadChars(std::string_view s, int n);
// WordWrap breaks text into lines of at most w columns at blanks; longer
// words are cut. Existing line breaks stay.
std::vector<std::string> WordWrap(std::string_view s, int w);
// Lines: s split at "\n".
std::vector<std::string_view> Lines(std::string_view s);

// Safe makes text another party supplied fit to draw: tabs and line breaks
// become blanks, other C0 controls (ESC among them) and DEL show as their
// visible control pictures (U+2400 + c, U+2421), C1 controls and invalid
// UTF-8 as U+FFFD. Every view calls it on outside text.
std::string Safe(std::string_view s);

}  // namespace term
