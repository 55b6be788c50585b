// A headless driver for tests of models: feed messages, look at the commands
// they return (a timer's delay, a batch's children), run those commands on a
// virtual clock, and read the view as the screen would show it.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/term/input.h"
#include "platform/term/key.h"
#include "platform/term/msg.h"
#include "platform/term/program.h"
#include "platform/term/render.h"
#include "platform/term/style.h"

namespace term::testing {

// Key builders.
inline KeyMsg Key(KeyType t) {
  KeyMsg k;
  k.Type = t;
  if (t == KeyType::Space) k.Text = " ";
  return k;
}
inline KeyMsg Runes(std::string text) {
  KeyMsg k;
  k.Text = std::move(text);
  return k;
}
inline KeyMsg Paste(std::string text) {
  KeyMsg k = Runes(std::move(text));
  k.Paste = true;
  return k;
}
// Decode: the messages a terminal sends for these bytes (ESC waits resolved).
inline std::vector<Msg> Decode(std::string_view bytes) {
  Decoder d;
  auto evs = d.Feed(bytes);
  auto more = d.Flush();
  evs.insert(evs.end(), more.begin(), more.end());
  std::vector<Msg> out;
  for (auto& e : evs) {
    if (auto* k = std::get_if<KeyMsg>(&e))
      out.emplace_back(*k);
    else
      out.emplace_back(std::get<MouseMsg>(e));
  }
  return out;
}

// Find the first command of a kind in a command tree (null if none).
inline const Cmd* Find(const Cmd& c, Cmd::Kind kind) {
  if (c.kind == kind) return &c;
  for (const auto& ch : c.children)
    if (const Cmd* f = Find(ch, kind)) return f;
  return nullptr;
}

template <Model M>
class Driver {
 public:
  explicit Driver(M model, int width = 80, int height = 24) : model_(std::move(model)), fr_(true) {
    Resize(width, height);
  }

  M& Model() { return model_; }
  Clock::time_point Now() const { return now_; }

  // Init runs the model's Init and returns its command without running it.
  Cmd Init() { return model_.Init(); }
  // Send: one Update; the command comes back unrun.
  Cmd Send(const Msg& m) { return model_.Update(m); }
  // Step: Send, then run the returned command the way the program would.
  void Step(const Msg& m) { Run(Send(m)); }
  void Resize(int w, int h) {
    width_ = w;
    height_ = h;
    fr_.Resize(w, h);
    Step(WindowSizeMsg{w, h});
  }

  // Run: functions run now and their message is stepped in; timers wait for
  // Advance; quit, mouse switches and raw writes are recorded.
  void Run(Cmd c) {
    switch (c.kind) {
      case Cmd::Kind::None: break;
      case Cmd::Kind::Func:
        if (Msg m = c.fn(); m) Step(m);
        break;
      case Cmd::Kind::Batch:
        for (auto& ch : c.children) Run(std::move(ch));
        break;
      case Cmd::Kind::Quit: quit_ = true; break;
      case Cmd::Kind::Tick: timers_.push_back({now_ + c.delay, seq_++, std::move(c.onTick)}); break;
      case Cmd::Kind::EnableMouseCellMotion: mouse_ = true; break;
      case Cmd::Kind::DisableMouse: mouse_ = false; break;
      case Cmd::Kind::WriteRaw: raw_.push_back(c.raw); break;
    }
  }

  // Advance moves the virtual clock, firing due timers in order. Timers of a
  // program that has quit are dropped, as in a real program.
  void Advance(Clock::duration d) {
    Clock::time_point until = now_ + d;
    for (;;) {
      auto it = std::min_element(timers_.begin(), timers_.end(), [](const timer& a, const timer& b) {
        return a.at != b.at ? a.at < b.at : a.seq < b.seq;
      });
      if (it == timers_.end() || it->at > until) break;
      timer t = std::move(*it);
      timers_.erase(it);
      now_ = t.at;
      if (quit_) continue;
      if (Msg m = t.fn(now_); m) Step(m);
    }
    now_ = until;
  }

  std::string View() { return model_.View(); }
  // Screen: the view as drawn on a width x height screen, one string per row.
  std::vector<std::string> Screen() {
    FrameRenderer fr(true);
    fr.Resize(width_, height_);
    fr.Frame(model_.View());
    return fr.Last();
  }

  bool Quit() const { return quit_; }
  bool MouseOn() const { return mouse_; }
  const std::vector<std::string>& RawWrites() const { return raw_; }
  size_t PendingTimers() const { return timers_.size(); }

 private:
  struct timer {
    Clock::time_point at;
    uint64_t seq;
    std::function<Msg(Clock::time_point)> fn;
  };
  M model_;
  FrameRenderer fr_;
  int width_ = 0, height_ = 0;
  Clock::time_point now_{};
  std::vector<timer> timers_;
  uint64_t seq_ = 0;
  bool quit_ = false, mouse_ = false;
  std::vector<std::string> raw_;
};

}  // namespace term::testing
