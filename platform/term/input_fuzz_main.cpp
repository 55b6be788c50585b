// libFuzzer target for the key decoder (built only on request, with clang:
// `cmake --build build --target lw_fuzz_term_input`, then run the program it
// names with a corpus folder). Every input is decoded whole and cut into reads
// at points its first bytes choose; the two must give the same events, and no
// control byte may come out as typed text.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/term/input.h"

namespace {

// One line per event: enough to tell any two different events apart.
std::string Events(const std::vector<term::InputEvent>& evs) {
  std::string s;
  for (const auto& e : evs) {
    if (const auto* k = std::get_if<term::KeyMsg>(&e)) {
      s += "k" + std::to_string(static_cast<int>(k->Type)) + (k->Alt ? "a" : "") + (k->Ctrl ? "c" : "") +
           (k->Shift ? "s" : "") + (k->Paste ? "p" : "") + ":" + k->Text + "\n";
      if (k->Type == term::KeyType::Runes && !k->Paste) {
        for (unsigned char c : k->Text)
          if (c < 0x20 || c == 0x7F) {
            std::fprintf(stderr, "control byte typed as text\n");
            std::abort();
          }
      }
    } else {
      const auto& m = std::get<term::MouseMsg>(e);
      s += "m" + std::to_string(m.X) + "," + std::to_string(m.Y) + "," + std::to_string(static_cast<int>(m.Button)) +
           "," + std::to_string(static_cast<int>(m.Action)) + (m.Shift ? "s" : "") + (m.Alt ? "a" : "") +
           (m.Ctrl ? "c" : "") + "\n";
      if (m.X < 0 || m.Y < 0) {
        std::fprintf(stderr, "mouse report before the first cell\n");
        std::abort();
      }
    }
  }
  return s;
}

std::string Decode(std::string_view in, uint32_t seed) {
  term::Decoder d;
  std::vector<term::InputEvent> evs;
  while (!in.empty()) {
    size_t n = seed == 0 ? in.size() : 1 + (seed >> 8) % 7;
    seed = seed * 1103515245u + 12345u;
    n = std::min(n, in.size());
    auto e = d.Feed(in.substr(0, n));
    evs.insert(evs.end(), e.begin(), e.end());
    in.remove_prefix(n);
  }
  auto e = d.Flush();
  evs.insert(evs.end(), e.begin(), e.end());
  return Events(evs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint32_t seed = data[0] | (data[1] << 8) | 1u;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (Decode(in, 0) != Decode(in, seed)) {
    std::fprintf(stderr, "events depend on how the input is cut\n");
    std::abort();
  }
  return 0;
}
