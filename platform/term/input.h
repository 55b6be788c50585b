// Decoding of terminal input bytes into key and mouse events.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/term/key.h"

namespace term {

using InputEvent = std::variant<KeyMsg, MouseMsg>;

// Decoder turns bytes, in pieces as they arrive, into events. A sequence or
// UTF-8 character cut between two reads is kept until the rest arrives; when
// no more bytes come for a short while the caller calls Flush, which turns a
// lone ESC into the esc key and drops what cannot be completed.
//
// The events depend only on the bytes and on where Flush is called, never on
// how the bytes were cut into reads: every decision waits until the bytes it
// needs are there. The bytes come from whoever is at the other end of the
// terminal (a remote user over SSH), so nothing they send is held without
// bound: terminal replies are skipped as they stream by, and a sequence that
// grows past kMaxSequence is skipped up to its end.
class Decoder {
 public:
  // Feed appends bytes and returns every event they complete.
  std::vector<InputEvent> Feed(std::string_view bytes);
  // Pending: bytes are held that may still be the start of a sequence, or a
  // paste, a long sequence or a terminal reply is still being read.
  bool Pending() const { return !buf_.empty() || mode_ != Mode::Keys; }
  // Flush ends a wait for more bytes (the ESC wait) and gives up on a
  // sequence or reply cut short. A paste in progress is left alone: it ends
  // only with its end marker.
  std::vector<InputEvent> Flush();
  // Held: bytes kept for a unit not yet complete (at most about kMaxSequence
  // outside a paste).
  size_t Held() const { return buf_.size(); }

  // Pastes above this size keep only their first bytes.
  static constexpr size_t kMaxPaste = 1 << 20;
  // Longest run of parameters held while waiting for a sequence's end.
  static constexpr size_t kMaxSequence = 256;

 private:
  enum class Mode {
    Keys,          // keys, mouse reports and sequences
    Paste,         // inside a bracketed paste, up to its end marker
    SkipSequence,  // the rest of a sequence that grew too long
    SkipString,    // a terminal reply (OSC, DCS, APC, PM) up to BEL or ST
  };
  void parse(std::vector<InputEvent>& out, bool final);
  // Each step reads from buf_ at pos and returns where the next one starts,
  // or nothing while it waits for more bytes.
  std::optional<size_t> readUnit(size_t pos, bool final, std::vector<InputEvent>& out);
  std::optional<size_t> readPaste(size_t pos, std::vector<InputEvent>& out);
  std::optional<size_t> skipSequence(size_t pos);
  std::optional<size_t> skipString(size_t pos, bool final);

  std::string buf_;
  Mode mode_ = Mode::Keys;
  std::string paste_;
};

// Name of a key type without modifiers ("up", "ctrl+c", "tab"), "" for Runes.
std::string KeyTypeName(KeyType t);

}  // namespace term
