// Messages and commands of a terminal program.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace term {

// Msg holds a value of any type; the empty Msg is "no message".
class Msg {
 public:
  Msg() = default;
  template <class T, class D = std::decay_t<T>, class = std::enable_if_t<!std::is_same_v<D, Msg>>>
  Msg(T&& v) : p_(std::make_shared<const D>(std::forward<T>(v))), type_(&typeid(D)) {}  // NOLINT: implicit on purpose

  explicit operator bool() const { return p_ != nullptr; }
  template <class T>
  bool Is() const {
    return type_ && *type_ == typeid(T);
  }
  // Get: the value when the message holds a T, else null.
  template <class T>
  const T* Get() const {
    return Is<T>() ? static_cast<const T*>(p_.get()) : nullptr;
  }
  const std::type_info* Type() const { return type_; }

 private:
  std::shared_ptr<const void> p_;
  const std::type_info* type_ = nullptr;
};

using Clock = std::chrono::steady_clock;

// Cmd is work the program runs on its own: a function on a thread of its own
// that yields at most one message, or one of the program's built-in
// commands. The default Cmd is "no command". Commands can be inspected, so
// tests see a timer's delay and a batch's children.
struct Cmd {
  enum class Kind { None, Func, Batch, Quit, Tick, EnableMouseCellMotion, DisableMouse, WriteRaw };
  Kind kind = Kind::None;
  std::function<Msg()> fn;                       // Func
  std::vector<Cmd> children;                     // Batch
  Clock::duration delay{};                       // Tick
  std::function<Msg(Clock::time_point)> onTick;  // Tick
  std::string raw;                               // WriteRaw

  explicit operator bool() const { return kind != Kind::None; }
};

inline Cmd Func(std::function<Msg()> fn) {
  Cmd c;
  c.kind = Cmd::Kind::Func;
  c.fn = std::move(fn);
  return c;
}
// Batch runs its commands at once; null commands are left out, and a batch
// of none is no command.
inline Cmd Batch(std::vector<Cmd> cmds) {
  Cmd c;
  for (auto& x : cmds)
    if (x) c.children.push_back(std::move(x));
  if (c.children.empty()) return Cmd{};
  if (c.children.size() == 1) return std::move(c.children[0]);
  c.kind = Cmd::Kind::Batch;
  return c;
}
template <class... C>
Cmd Batch(C... cmds) {
  std::vector<Cmd> v;
  (v.push_back(std::move(cmds)), ...);
  return Batch(std::move(v));
}
inline Cmd Quit() {
  Cmd c;
  c.kind = Cmd::Kind::Quit;
  return c;
}
// Tick: one message after the delay. A program that has ended drops it.
inline Cmd Tick(Clock::duration d, std::function<Msg(Clock::time_point)> fn) {
  Cmd c;
  c.kind = Cmd::Kind::Tick;
  c.delay = d;
  c.onTick = std::move(fn);
  return c;
}
inline Cmd EnableMouseCellMotion() {
  Cmd c;
  c.kind = Cmd::Kind::EnableMouseCellMotion;
  return c;
}
inline Cmd DisableMouse() {
  Cmd c;
  c.kind = Cmd::Kind::DisableMouse;
  return c;
}
// WriteRaw writes a sequence (for example OSC 52) to the program's output
// between two frames.
inline Cmd WriteRaw(std::string seq) {
  Cmd c;
  c.kind = Cmd::Kind::WriteRaw;
  c.raw = std::move(seq);
  return c;
}

// QuitMsg is what Quit delivers to the loop; models never see it.
struct QuitMsg {};

}  // namespace term
