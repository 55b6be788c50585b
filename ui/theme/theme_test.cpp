/*
 * Checks that palette names resolve to the right colours and that styles render to exact escape
 * sequences. The first test compares palette fields; the others bind a palette to a renderer with
 * a chosen colour profile, and the last keeps the palette fixed while the profile varies.
 */
#include "ui/theme/theme.h"

#include <gtest/gtest.h>

namespace {

term::RendererPtr R(term::Profile p) { return std::make_shared<const term::Renderer>(p); }

TEST(Theme, ByNameFallsBackToTerminal) {
  auto term = theme::ByName("terminal");
  EXPECT_EQ(term.Name, "terminal");
  EXPECT_TRUE(term.Reverse);
  EXPECT_EQ(term.Text, "");
  // Matching is exact, so an empty name, a capital letter or a trailing space misses the table;
  // the whole palette is compared, not just its name.
  for (const char* other : {"", "Cyan", "purple", "terminal "}) EXPECT_EQ(theme::ByName(other), term) << other;
  struct {
    const char* name;
    const char* accent;
  } want[] = {{"cyan", "86"}, {"magenta", "205"}, {"orange", "214"}, {"green", "76"}};
  for (auto& w : want) {
    auto p = theme::ByName(w.name);
    EXPECT_EQ(p.Name, w.name);
    EXPECT_EQ(p.Accent, w.accent);
    EXPECT_FALSE(p.Reverse);
    EXPECT_EQ(p.Text, "252");
    EXPECT_EQ(p.Water, "17");
    EXPECT_EQ(p.Bright, "248");
  }
  // A copy: changing it leaves the table alone.
  auto c = theme::ByName("cyan");
  c.Accent = "1";
  EXPECT_EQ(theme::ByName("cyan").Accent, "86");
}

TEST(Theme, TerminalPaletteWritesNoColourForText) {
  auto th = theme::NewFor(R(term::Profile::ANSI256), theme::ByName("terminal"));
  EXPECT_EQ(th.Value.Render("hello"), "hello");
  EXPECT_EQ(th.TabInactive.Render("Host"), "Host");
  EXPECT_EQ(th.InputText.Render("x"), "x");
  // Badge: bold, reverse, one column of padding each side, no colours.
  EXPECT_EQ(th.AppBadge.Render("lw"), "\x1b[1;7m lw \x1b[0m");
  EXPECT_EQ(th.TabActive.Render("Join"), "\x1b[1;7mJoin\x1b[0m");
  // Colour 1 becomes code 31 (30 + 1), and 8, the first bright colour, becomes 90 (90 + 8 - 8).
  EXPECT_EQ(th.Error.Render("e"), "\x1b[31me\x1b[0m");
  EXPECT_EQ(th.Dim.Render("d"), "\x1b[90md\x1b[0m");
}

TEST(Theme, AccentBadges) {
  auto green = theme::NewFor(R(term::Profile::ANSI256), theme::ByName("green"));
  // 1 is bold, 30 black text and 48;5;76 the accent as background; the padding lies inside the
  // sequence, so it is coloured too.
  EXPECT_EQ(green.AppBadge.Render("lw"), "\x1b[1;30;48;5;76m lw \x1b[0m");
  auto orange = theme::NewFor(R(term::Profile::ANSI256), theme::ByName("orange"));
  EXPECT_EQ(orange.AppBadge.Render("lw"), "\x1b[1;30;48;5;214m lw \x1b[0m");
  EXPECT_EQ(orange.TabActive.GetPaddingLeft(), 0);
  EXPECT_EQ(orange.Value.Render("v"), "\x1b[38;5;252mv\x1b[0m");
  EXPECT_EQ(orange.Selected.Render("s"), "\x1b[7ms\x1b[0m");
  EXPECT_EQ(orange.InputPrompt.Render("> "), "\x1b[7m> \x1b[0m");
}

TEST(Theme, SameSettingsDifferentOutputs) {
  auto p = theme::ByName("cyan");
  auto a = theme::NewFor(R(term::Profile::ANSI256), p);
  auto b = theme::NewFor(R(term::Profile::ANSI), p);
  auto none = theme::NewFor(R(term::Profile::Ascii), p);
  // Equality covers the style's settings and not the renderer's profile; the difference shows only
  // in Render.
  EXPECT_EQ(a.AppBadge, b.AppBadge);
  EXPECT_EQ(a.Hint, b.Hint);
  EXPECT_NE(a.Hint.Render("h"), b.Hint.Render("h"));
  EXPECT_EQ(a.Hint.Render("h"), "\x1b[38;5;86mh\x1b[0m");
  EXPECT_EQ(b.Hint.Render("h"), "\x1b[96mh\x1b[0m");  // 86 (aquamarine) lowered to bright cyan
  EXPECT_EQ(none.Hint.Render("h"), "h");
  // Without colours, bold and padding remain.
  EXPECT_EQ(none.AppBadge.Render("lw"), "\x1b[1m lw \x1b[0m");
  EXPECT_EQ(a.R->profile(), term::Profile::ANSI256);
  EXPECT_NE(theme::NewFor(nullptr, p).R, nullptr);
}

}  // namespace
