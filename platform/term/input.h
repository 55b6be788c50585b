// Decoding of terminal input bytes into key and mouse events.
#pragma once

#include <cstddef>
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
class Decoder {
 public:
  // Feed appends bytes and returns every event they complete.
  std::vector<InputEvent> Feed(std::string_view bytes);
  // Pending: bytes are held that may still be the start of a sequence.
  bool Pending() const { return !buf_.empty() || inPaste_; }
  // Flush ends a wait for more bytes (the ESC wait). A paste in progress is
  // left alone: it ends only with its end marker.
  std::vector<InputEvent> Flush();

  // Pastes above this size keep only their first bytes.
  static constexpr size_t kMaxPaste = 1 << 20;
  // Longest escape sequence and control string held while waiting for its end.
  static constexpr size_t kMaxSequence = 256;
  static constexpr size_t kMaxString = 4096;

 private:
  void parse(std::vector<InputEvent>& out, bool final);
  std::string buf_;
  bool inPaste_ = false;
  std::string paste_;
};

// Name of a key type without modifiers ("up", "ctrl+c", "tab"), "" for Runes.
std::string KeyTypeName(KeyType t);

}  // namespace term
