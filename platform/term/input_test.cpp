#include "platform/term/input.h"

#include <gtest/gtest.h>

#include "platform/term/testing.h"

namespace {

using term::KeyMsg;
using term::KeyType;
using term::MouseAction;
using term::MouseButton;
using term::MouseMsg;

// Names of everything the bytes decode to, joined by spaces; mouse events as
// "mouse(x,y,button,action,mods)".
std::string Describe(const std::vector<term::InputEvent>& evs) {
  std::string s;
  for (const auto& e : evs) {
    if (!s.empty()) s += ' ';
    if (auto* k = std::get_if<KeyMsg>(&e)) {
      s += k->String();
    } else {
      const auto& m = std::get<MouseMsg>(e);
      s += "mouse(" + std::to_string(m.X) + "," + std::to_string(m.Y) + "," +
           std::to_string(static_cast<int>(m.Button)) + "," + std::to_string(static_cast<int>(m.Action)) + "," +
           (m.Shift ? "s" : "") + (m.Alt ? "a" : "") + (m.Ctrl ? "c" : "") + ")";
    }
  }
  return s;
}

std::string DecodeAll(std::string_view bytes) {
  term::Decoder d;
  auto evs = d.Feed(bytes);
  auto more = d.Flush();
  evs.insert(evs.end(), more.begin(), more.end());
  return Describe(evs);
}

TEST(Decoder, KeyTable) {
  struct Case {
    const char* bytes;
    const char* want;
  } cases[] = {
      {"a", "a"},
      {"q1$", "q 1 $"},
      {" ", " "},
      {"\r", "enter"},
      {"\t", "tab"},
      {"\x7f", "backspace"},
      {"\x08", "ctrl+h"},
      {"\x03\x11\x16", "ctrl+c ctrl+q ctrl+v"},
      {"\x01\x05\x1a", "ctrl+a ctrl+e ctrl+z"},
      {"\x1b", "esc"},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", "up down right left"},
      {"\x1bOA\x1bOD", "up left"},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[7~\x1b[8~\x1bOH\x1bOF", "home end home end home end home end"},
      {"\x1b[5~\x1b[6~\x1b[3~\x1b[2~", "pgup pgdown delete insert"},
      {"\x1b[Z", "shift+tab"},
      {"\x1b[1;5A\x1b[1;2C\x1b[1;3D\x1b[1;6B", "ctrl+up shift+right alt+left ctrl+shift+down"},
      {"\x1b[3;5~\x1b[5;2~", "ctrl+delete shift+pgup"},
      {"\x1bOP\x1b[15~\x1b[24~", "f1 f5 f12"},
      {"\x1bx", "alt+x"},
      {"\x1bq", "alt+q"},
      {"\x1b\x7f", "alt+backspace"},
      {"\x1b\r", "alt+enter"},
      {"\x1b\x1b", "alt+esc"},
      {"\x1b\x1b[A", "alt+up"},
      {"\xc3\xa9\xe7\x95\x8c\xf0\x9f\x98\x80", "\xc3\xa9 \xe7\x95\x8c \xf0\x9f\x98\x80"},
      {"\x1b\xc3\xa9", "alt+\xc3\xa9"},
      // Unknown or unwanted sequences and invalid bytes are dropped, never typed.
      {"\x1b[99x\x1b[?1;2c\x1b[I\x1b[Oa", "a"},
      {"\x1b]11;rgb:0000/0000/0000\x07z", "z"},
      {"\xff\x80x\xc2\x85y", "x y"},
      // ESC [ or ESC O with nothing after: the alt key of that character.
      {"\x1b[", "alt+["},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeAll(c.bytes), c.want) << testing::PrintToString(std::string(c.bytes));
}

TEST(Decoder, MouseTable) {
  struct Case {
    const char* bytes;
    const char* want;
  } cases[] = {
      {"\x1b[<0;1;1M", "mouse(0,0,1,0,)"},
      {"\x1b[<0;10;5m", "mouse(9,4,1,1,)"},
      {"\x1b[<2;3;4M", "mouse(2,3,3,0,)"},
      {"\x1b[<1;3;4M", "mouse(2,3,2,0,)"},
      {"\x1b[<32;7;8M", "mouse(6,7,1,2,)"},  // drag with left held
      {"\x1b[<35;7;8M", "mouse(6,7,0,2,)"},  // motion, no button
      {"\x1b[<64;2;2M\x1b[<65;2;2M", "mouse(1,1,4,0,) mouse(1,1,5,0,)"},
      {"\x1b[<20;1;1M", "mouse(0,0,1,0,sc)"},        // shift + ctrl
      {"\x1b[<8;300;200M", "mouse(299,199,1,0,a)"},  // beyond X10's reach
      // X10: CSI M then button+32, x+32, y+32.
      {"\x1b[M !!", "mouse(0,0,1,0,)"},
      {"\x1b[M#*+", "mouse(9,10,0,1,)"},  // button 3 = release
      {"\x1b[M`!!", "mouse(0,0,4,0,)"},   // wheel up
      {"\x1b[<0;1M", ""},                 // malformed SGR: dropped
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeAll(c.bytes), c.want) << testing::PrintToString(std::string(c.bytes));
}

TEST(Decoder, SplitAcrossReads) {
  // Every split point of a mixed stream gives the same events as one read.
  std::string stream = "a\x1b[1;5A\xe7\x95\x8c\x1b[<0;12;3M\x1b[200~hi \x1b there\x1b[201~\x1bx\x1b[6~z";
  std::string whole = DecodeAll(stream);
  EXPECT_EQ(whole, "a ctrl+up \xe7\x95\x8c mouse(11,2,1,0,) [hi \x1b there] alt+x pgdown z");
  for (size_t cut = 1; cut < stream.size(); cut++) {
    term::Decoder d;
    auto evs = d.Feed(stream.substr(0, cut));
    auto more = d.Feed(stream.substr(cut));
    evs.insert(evs.end(), more.begin(), more.end());
    EXPECT_FALSE(d.Pending()) << cut;
    EXPECT_EQ(Describe(evs), whole) << "cut at " << cut;
  }
}

TEST(Decoder, LoneEscWaitsForFlush) {
  term::Decoder d;
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_TRUE(d.Pending());
  EXPECT_EQ(Describe(d.Flush()), "esc");
  EXPECT_FALSE(d.Pending());
  // Half a sequence: held, then completed by the next read.
  EXPECT_TRUE(d.Feed("\x1b[1;").empty());
  EXPECT_EQ(Describe(d.Feed("5C")), "ctrl+right");
  // A half sequence that never completes is dropped, not typed.
  EXPECT_TRUE(d.Feed("\x1b[12;").empty());
  EXPECT_EQ(Describe(d.Flush()), "");
  // Half a character: held until the rest arrives.
  EXPECT_TRUE(d.Feed("\xe7\x95").empty());
  EXPECT_EQ(Describe(d.Feed("\x8c")), "\xe7\x95\x8c");
}

TEST(Decoder, PasteIsOneKeyThatMatchesNoName) {
  auto msgs = term::testing::Decode("\x1b[200~q\x1b[201~");
  ASSERT_EQ(msgs.size(), 1u);
  const KeyMsg* k = msgs[0].Get<KeyMsg>();
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(k->Paste);
  EXPECT_EQ(k->Type, KeyType::Runes);
  EXPECT_EQ(k->Text, "q");
  EXPECT_NE(k->String(), "q");
  // Control bytes inside a paste stay in the text (the input cleans them);
  // a paste never turns into keys.
  auto p = term::testing::Decode("\x1b[200~line1\r\nline2\x03\x1b[A\x1b[201~");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].Get<KeyMsg>()->Text, "line1\r\nline2\x03\x1b[A");
  // A paste waits for its end, across reads and flushes.
  term::Decoder d;
  EXPECT_TRUE(d.Feed("\x1b[200~abc").empty());
  EXPECT_TRUE(d.Flush().empty());
  EXPECT_TRUE(d.Feed("def\x1b[20").empty());
  EXPECT_EQ(Describe(d.Feed("1~x")), "[abcdef] x");
}

TEST(Decoder, EndlessSequencesAreNotHeld) {
  // A sequence or terminal reply that never ends is skipped as it streams
  // by: nothing of it is held beyond a bound, and none of it comes out as
  // typed text, however long it runs; the first key after its end is read.
  struct Case {
    std::string start, chunk, end;
  } cases[] = {
      {"\x1b[", "1;1;1;1;1;", "M"},
      {"\x1b[<", std::string(100, ';'), "1M"},
      {"\x1b]52;c;", std::string(100, 'A'), "\x07"},
      {"\x1bP", "1$r0m", "\x1b\\"},
  };
  for (const auto& c : cases) {
    term::Decoder d;
    std::string typed = Describe(d.Feed(c.start));
    for (int i = 0; i < 200; i++) {
      typed += Describe(d.Feed(c.chunk));
      ASSERT_LE(d.Held(), term::Decoder::kMaxSequence + 8) << c.start;
    }
    typed += Describe(d.Feed(c.end));
    EXPECT_EQ(typed, "") << testing::PrintToString(c.start);
    EXPECT_EQ(Describe(d.Feed("\x1b[Aq")), "up q") << testing::PrintToString(c.start);
    EXPECT_FALSE(d.Pending());
  }
  // A flush gives up on a reply cut short: what follows is read afresh.
  term::Decoder o;
  EXPECT_EQ(Describe(o.Feed("\x1b]11;rgb:00")), "");
  EXPECT_TRUE(o.Pending());
  EXPECT_EQ(Describe(o.Flush()), "");
  EXPECT_EQ(Describe(o.Feed("x")), "x");
}

// Input a remote user can send that once wrote past a stack array, gave
// different keys for different reads, or leaked a marker into a paste. Each
// case is the reads in order (then a flush).
TEST(Decoder, HostileInput) {
  struct Case {
    std::vector<std::string> reads;
    const char* want;
  } cases[] = {
      // SGR mouse reports with more than three parameters.
      {{"\x1b[<0;1;1;1M", "a"}, "a"},
      {{"\x1b[<" + std::string(39, ';') + "7M", "b"}, "b"},
      {{"\x1b[<" + std::string(100000, ';') + "7M", "b"}, "b"},
      {{"\x1b[<1;2;3;4;5;6;7;8;9;10M\x1b[<0;2;3M"}, "mouse(1,2,1,0,)"},
      // Many parameters on a key sequence.
      {{"\x1b[1;2;3;4;5;6;7A", "c"}, "c"},
      // Positions before the first cell are not a place on screen.
      {{"\x1b[<0;0;5M\x1b[<0;5;0m\x1b[M\x20\x20\x21"}, ""},
      // ESC before a paste: the esc key, then the paste, whole or cut anywhere.
      {{"\x1b\x1b[200~hi\x1b[201~"}, "esc [hi]"},
      {{"\x1b", "\x1b[200~hi\x1b[201~"}, "esc [hi]"},
      {{"\x1b\x1b[200~hel\x1b", "[201~"}, "esc [hel]"},
      {{"\x1b\x1b[20", "0~hel\x1b[2", "01~x"}, "esc [hel] x"},
      // ESC before a mouse report: the esc key, then the report.
      {{"\x1b\x1b[<0;1;1M"}, "esc mouse(0,0,1,0,)"},
      // ESC before a C1 control: the control is not typed, not even with alt.
      {{"\x1b\xc2\x85z"}, "esc z"},
      // A reply longer than any held sequence, cut into reads.
      {{"\x1b]11;" + std::string(5000, 'A'), std::string(5000, 'A') + "\x1b\\z"}, "z"},
      // A sequence cut by a control byte: the control is still a key.
      {{"\x1b[1;\x03"}, "ctrl+c"},
  };
  for (const auto& c : cases) {
    term::Decoder d;
    std::vector<term::InputEvent> evs;
    for (const auto& r : c.reads) {
      auto e = d.Feed(r);
      evs.insert(evs.end(), e.begin(), e.end());
    }
    auto e = d.Flush();
    evs.insert(evs.end(), e.begin(), e.end());
    EXPECT_EQ(Describe(evs), c.want) << testing::PrintToString(c.reads[0].substr(0, 40));
  }
}

// Feeds `bytes` in pieces whose lengths `cut` chooses, then flushes.
template <class Cut>
std::string DecodeInPieces(std::string_view bytes, Cut cut) {
  term::Decoder d;
  std::vector<term::InputEvent> evs;
  while (!bytes.empty()) {
    size_t n = std::min(bytes.size(), std::max<size_t>(1, cut()));
    auto e = d.Feed(bytes.substr(0, n));
    evs.insert(evs.end(), e.begin(), e.end());
    bytes.remove_prefix(n);
  }
  auto e = d.Flush();
  evs.insert(evs.end(), e.begin(), e.end());
  return Describe(evs);
}

// The events never depend on how the input is cut into reads: all at once,
// byte by byte and cut at random give the same, for known sequences, their
// concatenation and random streams of the bytes sequences are made of.
TEST(Decoder, SameEventsHoweverInputIsCut) {
  std::vector<std::string> inputs = {
      "a\x1b[1;5A\xe7\x95\x8c\x1b[<0;12;3M\x1b[200~hi \x1b there\x1b[201~\x1bx\x1b[6~z",
      "\x1b\x1b[200~paste\x1b[201~\x1b",
      "\x1b\x1b[A\x1b\x1b\x1b\x1bx\x1b\x1b]0;t\x07q",
      "\x1b[<0;1;1;1M\x1b[<" + std::string(39, ';') + "1M\x1b[M !!",
      "\x1b[" + std::string(300, '1') + "A\x1b[Bx",
      "\x1b]52;c;" + std::string(300, 'A') + "\x1b\x1b[A",
      "\x1bP\x1b\\\x1b_x\x07\x1b^y\x1b[Cw",
      "\xe7\x95\x1b[A\xf0\x9f\x98\x80\xe0\x80\xed\xa0\x80\xc2\x85\x1b\xc3\xa9",
      "\x1b[200~\x1b[200~\x1b[20\x1b[201\x1b[201~\x1b[201~",
      "\x1bO\x1bO5A\x1b[\x03\x1b[1;\xc3\xa9",
  };
  std::string all;
  for (const auto& in : inputs) all += in;
  inputs.push_back(all);
  // Random streams, biased towards the bytes sequences are made of.
  const char alphabet[] =
      "\x1b\x1b\x1b[[]<;;~0123456789MmABCDHFOPZ\\\x07\xc3\xa9\xe7\x95\x8c\xc2\x85\xff\x80\x03\x7f aq";
  uint32_t x = 2024;
  auto next = [&] { return (x = x * 1103515245u + 12345u) >> 8; };
  for (int i = 0; i < 300; i++) {
    std::string s;
    for (int k = next() % 64; k > 0; k--) s += alphabet[next() % (sizeof alphabet - 1)];
    if (next() % 3 == 0) s.insert(next() % (s.size() + 1), "\x1b[200~");
    if (next() % 3 == 0) s.insert(next() % (s.size() + 1), "\x1b[201~");
    inputs.push_back(s);
  }
  for (const auto& in : inputs) {
    std::string whole = DecodeAll(in);
    EXPECT_EQ(DecodeInPieces(in, [] { return 1; }), whole) << testing::PrintToString(in);
    for (int round = 0; round < 4; round++)
      EXPECT_EQ(DecodeInPieces(in, [&] { return next() % 9; }), whole) << testing::PrintToString(in);
  }
}

TEST(Decoder, RandomBytesAreSafe) {
  // Random input in random pieces, biased towards the bytes sequences are
  // made of: no crash (run under the sanitizers), and no control character
  // ever comes out as typed text.
  const char alphabet[] = "\x1b[]<;~0123456789MmABCDHFOPZ\x07\xc3\xa9\xe7\x95\x8c\xff\x80\x03\x7f aq";
  uint32_t x = 12345;
  auto next = [&] { return (x = x * 1103515245u + 12345u) >> 8; };
  for (int round = 0; round < 2000; round++) {
    term::Decoder d;
    std::vector<term::InputEvent> evs;
    for (int piece = 0; piece < 8; piece++) {
      std::string b;
      for (int k = next() % 12; k > 0; k--) b += alphabet[next() % (sizeof alphabet - 1)];
      auto e = (next() % 4 == 0) ? d.Flush() : d.Feed(b);
      evs.insert(evs.end(), e.begin(), e.end());
    }
    auto e = d.Flush();
    evs.insert(evs.end(), e.begin(), e.end());
    for (const auto& ev : evs) {
      auto* k = std::get_if<KeyMsg>(&ev);
      if (!k || k->Type != KeyType::Runes || k->Paste) continue;
      for (unsigned char c : k->Text) ASSERT_TRUE(c >= 0x20 && c != 0x7f) << "round " << round;
    }
  }
}

TEST(Decoder, HugePasteIsCapped) {
  term::Decoder d;
  d.Feed("\x1b[200~");
  std::string chunk(64 * 1024, 'a');
  for (int i = 0; i < 40; i++) EXPECT_TRUE(d.Feed(chunk).empty());
  auto evs = d.Feed("\x1b[201~");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<KeyMsg>(evs[0]).Text.size(), term::Decoder::kMaxPaste);
}

}  // namespace
