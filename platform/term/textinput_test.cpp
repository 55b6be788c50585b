/*
 * Drives the text input the way a screen would: set the text and cursor, send a key message, then
 * compare the value, the cursor index or the rendered string. The first test runs a table of
 * single keys, with a fresh input for each row. The second takes one input through limit and focus
 * changes, so its steps depend on what earlier ones left. The last compares exact escape
 * sequences, where 7m opens the reversed cursor cell and 2m the faint placeholder.
 */
#include "platform/term/textinput.h"

#include <gtest/gtest.h>

#include "platform/term/testing.h"

namespace {

using term::KeyType;
using term::testing::Key;
using term::testing::Paste;
using term::testing::Runes;

TEST(TextInput, EditingTable) {
  // Both cursor values count characters, not bytes. In the first long paste row CR LF becomes one
  // blank, so nine characters go in at 1 and the cursor ends at 10.
  struct Case {
    const char* start;
    int cursor;
    term::Msg key;
    const char* want;
    int wantCursor;
  } cases[] = {
      {"abc", 3, Runes("d"), "abcd", 4},
      {"abc", 0, Runes("x"), "xabc", 1},
      {"abc", 1, Key(KeyType::Space), "a bc", 2},
      {"abc", 2, Key(KeyType::Backspace), "ac", 1},
      {"abc", 2, Key(KeyType::CtrlH), "ac", 1},
      {"abc", 0, Key(KeyType::Backspace), "abc", 0},
      {"abc", 1, Key(KeyType::Delete), "ac", 1},
      {"abc", 3, Key(KeyType::Delete), "abc", 3},
      {"abc", 3, Key(KeyType::Left), "abc", 2},
      {"abc", 0, Key(KeyType::Left), "abc", 0},
      {"abc", 1, Key(KeyType::Right), "abc", 2},
      {"abc", 2, Key(KeyType::Home), "abc", 0},
      {"abc", 1, Key(KeyType::CtrlE), "abc", 3},
      {"abc", 2, Key(KeyType::CtrlA), "abc", 0},
      {"abcd", 2, Key(KeyType::CtrlK), "ab", 2},
      {"abcd", 2, Key(KeyType::CtrlU), "cd", 0},
      {"h\xc3\xa9llo", 2, Key(KeyType::Backspace), "hllo", 1},  // a character, not a byte
      {"\xe7\x95\x8c", 1, Runes("\xe7\x95\x8c"), "\xe7\x95\x8c\xe7\x95\x8c", 2},
      {"ab", 1, Paste("x\ty\r\nz\x1b[31m\x07"), "ax y z[31mb", 10},  // tabs and breaks: blanks; ESC, BEL dropped
      {"", 0,
       Paste("a\rb\nc\xc2\x9b"
             "d"),
       "a b cd", 6},  // C1 control dropped
      {"ab", 1, Paste("q"), "aqb", 2},
      // Left to the screen: no change.
      {"abc", 1, Key(KeyType::Enter), "abc", 1},
      {"abc", 1, Key(KeyType::Tab), "abc", 1},
      {"abc", 1, Key(KeyType::Esc), "abc", 1},
      {"abc", 1, Key(KeyType::Up), "abc", 1},
  };
  for (const auto& c : cases) {
    term::TextInput in;
    in.SetValue(c.start);
    in.SetCursor(c.cursor);
    // Keys act only while the input is focused; without this the rows that expect a change would
    // fail.
    in.Focus();
    in.Update(c.key);
    EXPECT_EQ(in.Value(), c.want) << c.start << " @" << c.cursor;
    EXPECT_EQ(in.Position(), c.wantCursor) << c.start << " @" << c.cursor;
  }
}

TEST(TextInput, LimitAndFocus) {
  term::TextInput in;
  in.CharLimit = 5;
  in.SetValue("abcdefgh");
  EXPECT_EQ(in.Value(), "abcde");
  EXPECT_EQ(in.Position(), 5);
  in.Update(Runes("x"));  // not focused: nothing happens
  EXPECT_EQ(in.Value(), "abcde");
  EXPECT_FALSE(in.Focus());  // steady cursor: no command
  in.Update(Runes("x"));
  EXPECT_EQ(in.Value(), "abcde");
  in.SetValue("ab");
  in.SetCursor(1);
  // Two characters under a limit of 5 leave room for three of the six pasted, so 123 goes in at 1
  // and the cursor moves to 4.
  in.Update(Paste("123456"));
  EXPECT_EQ(in.Value(), "a123b");
  EXPECT_EQ(in.Position(), 4);
  in.SetValue("\xe7\x95\x8c\xe7\x95\x8c\xe7\x95\x8c\xe7\x95\x8c\xe7\x95\x8c\xe7\x95\x8c");  // limit counts characters
  EXPECT_EQ(in.Value().size(), 15u);
  auto alt = Runes("x");
  alt.Alt = true;
  in.SetValue("");
  in.Update(alt);
  EXPECT_EQ(in.Value(), "");
  in.Blur();
  EXPECT_FALSE(in.Focused());
  // An index past the end is clamped; the text is empty here, so 99 becomes 0.
  in.SetCursor(99);
  EXPECT_EQ(in.Position(), 0);
}

TEST(TextInput, ViewScrollsToKeepTheCursor) {
  term::TextInput in;
  in.Prompt = "> ";
  in.Width = 5;
  in.Placeholder = "type";
  EXPECT_EQ(in.View(), "> \x1b[2mtype\x1b[0m");
  in.Focus();
  EXPECT_EQ(in.View(), "> \x1b[7mt\x1b[0m\x1b[2mype\x1b[0m");
  in.SetValue("abcdefgh");  // cursor at the end: the last 4 letters and the cursor cell
  EXPECT_EQ(in.View(), "> efgh\x1b[7m \x1b[0m");
  in.SetCursor(0);
  EXPECT_EQ(in.View(), "> \x1b[7ma\x1b[0mbcde");
  in.SetCursor(6);
  EXPECT_EQ(term::Width(in.View()), 2 + 5);
  EXPECT_NE(in.View().find("\x1b[7mg\x1b[0m"), std::string::npos);
  in.Blur();
  std::string blurred = in.View();
  EXPECT_EQ(blurred.find("\x1b[7m"), std::string::npos);  // no cursor without focus
  // Wide characters scroll whole.
  term::TextInput w;
  w.Width = 4;
  w.Prompt = "";
  w.Focus();
  w.SetValue("\xe7\x95\x8c\xe7\x95\x8c\xe7\x95\x8c");
  EXPECT_LE(term::Width(w.View()), 4);
  // The cursor cell takes one of the four columns and each character two, so only one character
  // fits.
  EXPECT_EQ(w.View(), "\xe7\x95\x8c\x1b[7m \x1b[0m");
}

}  // namespace
