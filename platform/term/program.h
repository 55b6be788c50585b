// The terminal program: a model with Init, Update and View driven by one
// loop. Input arrives as messages, Update changes the model in place and
// returns at most one command, and the renderer draws View coalesced to at
// most 60 frames a second. Runs on a local terminal (raw mode, restored on
// every way out) or on caller-supplied streams that touch no terminal and no
// signal of the process (one program per SSH session).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>

#include "base/error.h"
#include "platform/term/key.h"
#include "platform/term/msg.h"
#include "platform/term/style.h"

namespace term {

// Input is a caller-supplied byte source. Read waits at most `wait` and
// appends what arrived to `out`; it must honour the wait, since the program
// checks in between whether it has ended.
class Input {
 public:
  enum class Status { Data, Timeout, End, Error };
  virtual ~Input() = default;
  virtual Status Read(std::string& out, Clock::duration wait) = 0;
};

// Output is a caller-supplied byte sink; Write writes everything or fails.
class Output {
 public:
  virtual ~Output() = default;
  virtual base::Status Write(std::string_view bytes) = 0;
};

// FdInput and FdOutput work on a file descriptor the caller keeps open.
std::shared_ptr<Input> FdInput(int fd);
std::shared_ptr<Output> FdOutput(int fd);

struct Options {
  bool AltScreen = false;        // draw on the alternate screen
  bool MouseCellMotion = false;  // report presses, releases, wheel and drags (SGR form)
  bool BracketedPaste = true;
  // Local terminal: the device to read and draw on (for example an open
  // /dev/tty); -1 means standard input and output. Raw mode is set on the
  // input when it is a terminal.
  int TerminalFd = -1;
  // Stream mode: when both are set the program reads and writes only these,
  // and the caller tells the size (Width, Height, then WindowSizeMsg by Send).
  std::shared_ptr<Input> InputStream;
  std::shared_ptr<Output> OutputStream;
  int Width = 0, Height = 0;
  // Colour profile of the output; unset: from TERM/COLORTERM (Term below in
  // stream mode, the process's environment locally).
  std::optional<Profile> ColorProfile;
  std::string Term;
  Clock::duration EscWait = std::chrono::milliseconds(50);  // wait that tells a lone ESC apart
  int MaxFPS = 60;
};

// Model is what a program runs; Program erases its type.
template <class M>
concept Model = requires(M m, const Msg& msg) {
  { m.Init() } -> std::same_as<Cmd>;
  { m.Update(msg) } -> std::same_as<Cmd>;
  { m.View() } -> std::convertible_to<std::string>;
};

// EndOfInputMsg is delivered to no model: the input ended, so the program ends.
struct EndOfInputMsg {};

class Program {
 public:
  struct AnyModel {
    virtual ~AnyModel() = default;
    virtual Cmd Init() = 0;
    virtual Cmd Update(const Msg& m) = 0;
    virtual std::string View() = 0;
    virtual void* Get(const std::type_info& t) = 0;
  };

  template <Model M>
  Program(M model, Options opts) : Program(std::make_unique<Holder<M>>(std::move(model)), std::move(opts)) {}
  Program(std::unique_ptr<AnyModel> model, Options opts);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Run drives the program until it quits, its input ends, or it is killed
  // (SIGTERM or SIGHUP locally, Kill). The terminal is restored on return.
  base::Status Run();
  // Send hands a message to the loop from any thread. It returns true once
  // the loop has taken it, false when the program has ended (also while it
  // waits).
  bool Send(Msg m);
  // Quit asks the loop to end (from another thread; Update returns term::Quit()).
  void Quit() { Send(QuitMsg{}); }
  // Kill ends the program at once; Run returns "term: program killed".
  void Kill();
  // WriteRaw writes a sequence between two frames (clipboard OSC 52).
  void WriteRaw(std::string seq);
  // The colour profile of this program's output.
  RendererPtr Renderer() const;

  // FinalModel: the model (after Run, the final one); null if not an M.
  template <class M>
  M* FinalModel() {
    return static_cast<M*>(model_->Get(typeid(M)));
  }

  struct Shared;

 private:
  template <class M>
  struct Holder : AnyModel {
    explicit Holder(M m) : model(std::move(m)) {}
    Cmd Init() override { return model.Init(); }
    Cmd Update(const Msg& msg) override { return model.Update(msg); }
    std::string View() override { return model.View(); }
    void* Get(const std::type_info& t) override { return t == typeid(M) ? &model : nullptr; }
    M model;
  };

  std::unique_ptr<AnyModel> model_;
  Options opts_;
  std::shared_ptr<Shared> sh_;
};

// Run a model and give back the final one.
template <Model M>
base::Result<M> Run(M model, Options opts) {
  Program p(std::move(model), std::move(opts));
  if (auto st = p.Run(); !st) return std::unexpected(st.error());
  return std::move(*p.FinalModel<M>());
}

}  // namespace term
