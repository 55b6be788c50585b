#include "platform/term/style.h"

#include <gtest/gtest.h>

#include "platform/term/render.h"

namespace {

term::RendererPtr R(term::Profile p) { return std::make_shared<const term::Renderer>(p); }

TEST(Width, Table) {
  struct Case {
    const char* s;
    int want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xe7\x95\x8c", 2},  // CJK: wide
      {"e\xcc\x81", 1},     // e + combining acute
      {"\xe2\x96\xb8\xe2\x97\x8f\xe2\x97\x8b\xe2\x97\x8c\xe2\x94\x80\xe2\x94\x82\xe2\x96\x88\xe2\x96\x91\xe2\x80\xa6"
       "\xc2\xb7",
       10},                             // ▸●○◌─│█░…·
      {"\x1b[1;38;5;86mhi\x1b[0m", 2},  // CSI counts nothing
      {"\x1b]52;c;aGk=\x07ok", 2},      // OSC too
      {"ab\xff\xfe", 4},                // invalid bytes: one column each
      {"\xe7\x95", 2},                  // a cut character: its bytes
      {"short\nlonger line\nx", 11},    // widest line
      {"\xf0\x9f\x98\x80", 2},          // emoji
      {"a\xe2\x80\x8b"
       "b",
       2},  // zero-width space
  };
  for (const auto& c : cases) EXPECT_EQ(term::Width(c.s), c.want) << testing::PrintToString(std::string(c.s));
}

TEST(Truncate, CutsByColumnsKeepingSequences) {
  struct Case {
    const char* s;
    int w;
    const char* want;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"abc", 5, "abc"},
      {"\xe7\x95\x8c\xe7\x95\x8c", 3, "\xe7\x95\x8c"},  // never half a wide character
      {"\xe7\x95\x8c\xe7\x95\x8c", 4, "\xe7\x95\x8c\xe7\x95\x8c"},
      {"ae\xcc\x81z", 2, "ae\xcc\x81"},                     // combining mark stays with its letter
      {"\x1b[31mred\x1b[0m tail", 2, "\x1b[31mre\x1b[0m"},  // a reset closes a cut styled line
      {"\x1b[31mred\x1b[0m", 3, "\x1b[31mred\x1b[0m"},
      {"ab\xff"
       "cd",
       3, "ab\xff"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(term::Truncate(c.s, c.w), c.want) << c.s << " @" << c.w;
}

TEST(Style, ProfilesWriteDifferentSequences) {
  auto st = term::Style().Foreground("205").Background("17").Bold();
  EXPECT_EQ(st.WithRenderer(R(term::Profile::TrueColor)).Render("x"), "\x1b[1;38;5;205;48;5;17mx\x1b[0m");
  EXPECT_EQ(st.WithRenderer(R(term::Profile::ANSI256)).Render("x"), "\x1b[1;38;5;205;48;5;17mx\x1b[0m");
  EXPECT_EQ(st.WithRenderer(R(term::Profile::ANSI)).Render("x"), "\x1b[1;35;40mx\x1b[0m");
  EXPECT_EQ(st.WithRenderer(R(term::Profile::Ascii)).Render("x"), "\x1b[1mx\x1b[0m");
  auto basic = term::Style(R(term::Profile::ANSI)).Foreground("1").Background("12");
  EXPECT_EQ(basic.Render("y"), "\x1b[31;104my\x1b[0m");
  // Nothing set, or only an empty colour: the text alone.
  EXPECT_EQ(term::Style(R(term::Profile::TrueColor)).Foreground("").Render("plain"), "plain");
  EXPECT_EQ(term::Style(R(term::Profile::ANSI256)).Foreground("nonsense").Render("p"), "p");
}

TEST(Style, LinesPaddingAndWidth) {
  auto s = term::Style(R(term::Profile::ANSI256)).Reverse().Padding(0, 1);
  // Every line styled and reset on its own, so cutting a line keeps the rest right.
  EXPECT_EQ(s.Render("ab\nc"), "\x1b[7m ab \x1b[0m\n\x1b[7m c  \x1b[0m");
  auto wrap = term::Style(R(term::Profile::Ascii)).Width(10);
  EXPECT_EQ(wrap.Render("the quick brown fox jumps"), "the quick \nbrown fox \njumps     ");
  EXPECT_EQ(wrap.Render("abcdefghijklmnop"), "abcdefghij\nklmnop    ");
  auto vpad = term::Style(R(term::Profile::Ascii)).Padding(1, 0);
  EXPECT_EQ(vpad.Render("x"), " \nx\n ");
}

TEST(Style, Helpers) {
  EXPECT_EQ(term::PadVisual("\xe7\x95\x8c", 4), "\xe7\x95\x8c  ");
  EXPECT_EQ(term::PadVisual("\x1b[1mab\x1b[0m", 3), "\x1b[1mab\x1b[0m ");
  EXPECT_EQ(term::PadChars("\xc3\xa9", 3), "\xc3\xa9  ");
  EXPECT_EQ(term::Safe("hi\x1b]52;c;eA==\x07 \xc2\x9b"
                       "2J\x7f!\tx\n"),
            "hi\u241b]52;c;eA==\u2407 \ufffd2J\u2421! x ");
  EXPECT_EQ(term::Width(term::Safe("\x1b[31m")), 5);
  EXPECT_EQ(term::Safe("bad\xff"), "bad\xef\xbf\xbd");
  EXPECT_EQ(term::ProfileFromEnv("xterm-256color", ""), term::Profile::ANSI256);
  EXPECT_EQ(term::ProfileFromEnv("xterm", "truecolor"), term::Profile::TrueColor);
  EXPECT_EQ(term::ProfileFromEnv("screen", ""), term::Profile::ANSI);
  EXPECT_EQ(term::ProfileFromEnv("dumb", ""), term::Profile::Ascii);
  EXPECT_EQ(term::ProfileFromEnv("", ""), term::Profile::Ascii);
}

TEST(FrameRenderer, CutsWideLinesAndKeepsTopRows) {
  term::FrameRenderer fr(true);
  fr.Resize(10, 3);
  std::string wide;
  for (int i = 0; i < 8; i++) wide += "\xe7\x95\x8c";
  std::string comb;
  for (int i = 0; i < 12; i++) comb += "e\xcc\x81";
  fr.Frame("x" + wide + "\n" + comb + "\nrow2\nrow3\nrow4");
  const auto& l = fr.Last();
  ASSERT_EQ(l.size(), 3u);          // tall view: the top rows stay, row 0 is the header
  EXPECT_EQ(term::Width(l[0]), 9);  // "x" and four wide characters; the fifth would cross
  EXPECT_EQ(l[0], "x" + wide.substr(0, 12));
  EXPECT_EQ(l[1], comb.substr(0, 30));  // ten letters, each with its mark
  EXPECT_EQ(l[2], "row2");
}

TEST(FrameRenderer, WritesOnlyChangedLines) {
  term::FrameRenderer fr(true);
  fr.Resize(20, 5);
  std::string first = fr.Frame("aaa\nbbb\nccc");
  EXPECT_EQ(first, "\x1b[2J\x1b[1;1Haaa\x1b[K\x1b[2;1Hbbb\x1b[K\x1b[3;1Hccc\x1b[K");
  EXPECT_EQ(fr.Frame("aaa\nbbb\nccc"), "");
  EXPECT_EQ(fr.Frame("aaa\nBBB\nccc"), "\x1b[2;1HBBB\x1b[K");
  EXPECT_EQ(fr.Frame("aaa"), "\x1b[2;1H\x1b[J");
  // A full-width line gets no erase (it would wipe the last cell on some terminals).
  EXPECT_EQ(fr.Frame(std::string(25, 'z')), "\x1b[1;1H" + std::string(20, 'z'));
  fr.Resize(30, 5);  // a resize repaints everything
  EXPECT_EQ(fr.Frame(std::string(25, 'z')), "\x1b[2J\x1b[1;1H" + std::string(25, 'z') + "\x1b[K");
  // Inline: redrawn in place.
  term::FrameRenderer in(false);
  in.Resize(20, 5);
  EXPECT_EQ(in.Frame("a\nb"), "\ra\x1b[K\r\nb\x1b[K\x1b[J");
  EXPECT_EQ(in.Frame("c"), "\x1b[1A\rc\x1b[K\x1b[J");
  EXPECT_EQ(in.Finish(), "\r\n");
}

}  // namespace
