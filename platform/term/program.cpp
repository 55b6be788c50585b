#include "platform/term/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "platform/term/input.h"
#include "platform/term/render.h"

namespace term {
namespace {

constexpr std::string_view kMouseOn = "\x1b[?1002h\x1b[?1006h";
constexpr std::string_view kMouseOff = "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l";
// Everything a program may have switched on, switched off again. Written from
// signal handlers too, so it is one constant.
constexpr char kResetAll[] = "\x1b[0m\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?2004l\x1b[?25h\x1b[?1049l";

struct killMsg {
  base::Error err;
};

// ---- file descriptor streams ----

class fdInput : public Input {
 public:
  explicit fdInput(int fd) : fd_(fd) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~fdInput() override {
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
  }
  Status Read(std::string& out, Clock::duration wait) override {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    int r = poll(p, wake_[0] >= 0 ? 2 : 1, ms);
    if (r < 0) return errno == EINTR ? Status::Timeout : Status::Error;
    if (r == 0) return Status::Timeout;
    if (wake_[0] >= 0 && (p[1].revents & POLLIN)) {
      char b[16];
      while (read(wake_[0], b, sizeof b) > 0) {
      }
      return Status::Timeout;
    }
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      return Status::Data;
    }
    if (n == 0) return Status::End;
    if (errno == EINTR || errno == EAGAIN) return Status::Timeout;
    if (errno == EIO) return Status::End;  // the terminal went away
    return Status::Error;
  }
  void Interrupt() {
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  }

 private:
  int fd_;
  int wake_[2] = {-1, -1};
};

class fdOutput : public Output {
 public:
  explicit fdOutput(int fd) : fd_(fd) {}
  base::Status Write(std::string_view b) override {
    while (!b.empty()) {
      ssize_t n = write(fd_, b.data(), b.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd p{fd_, POLLOUT, 0};
          poll(&p, 1, 1000);
          continue;
        }
        return base::Fail(std::string("term: write output: ") + strerror(errno));
      }
      b.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

// ---- the process's terminal: raw mode and signals ----

std::mutex g_localMu;  // one program at a time owns the process's terminal
volatile sig_atomic_t g_restoreFd = -1;
volatile sig_atomic_t g_outFd = -1;
termios g_saved;
int g_sigPipe[2] = {-1, -1};
constexpr int kHandled[] = {SIGTERM, SIGHUP, SIGINT, SIGWINCH, SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_old[sizeof kHandled / sizeof kHandled[0]];

// restoreNow puts the terminal back; async-signal-safe.
void restoreNow() {
  int fd = g_restoreFd;
  if (fd >= 0) tcsetattr(fd, TCSANOW, &g_saved);
  int out = g_outFd;
  if (out >= 0) (void)!write(out, kResetAll, sizeof kResetAll - 1);
}

void onSignal(int sig) {
  int saved = errno;
  if (sig == SIGWINCH) {
    if (g_sigPipe[1] >= 0) (void)!write(g_sigPipe[1], "W", 1);
    errno = saved;
    return;
  }
  if (sig == SIGTERM || sig == SIGHUP || sig == SIGINT) {
    // Ended by the loop, which hands the terminal back (or by the watchdog).
    char c = sig == SIGTERM ? 'T' : (sig == SIGHUP ? 'H' : 'I');
    if (g_sigPipe[1] >= 0) (void)!write(g_sigPipe[1], &c, 1);
    errno = saved;
    return;
  }
  // A crash: put the terminal back; the handler was reset to the default, so
  // raising again dies as before.
  restoreNow();
  raise(sig);
}

void installSignals() {
  for (size_t i = 0; i < sizeof kHandled / sizeof kHandled[0]; i++) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    int sig = kHandled[i];
    sa.sa_flags =
        (sig == SIGTERM || sig == SIGHUP || sig == SIGINT || sig == SIGWINCH) ? SA_RESTART : SA_RESETHAND | SA_NODEFER;
    sigaction(sig, &sa, &g_old[i]);
  }
}

void uninstallSignals() {
  for (size_t i = 0; i < sizeof kHandled / sizeof kHandled[0]; i++) sigaction(kHandled[i], &g_old[i], nullptr);
}

bool windowSize(int fd, int* w, int* h) {
  winsize ws{};
  if (fd < 0 || ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return false;
  *w = ws.ws_col;
  *h = ws.ws_row;
  return true;
}

}  // namespace

std::shared_ptr<Input> FdInput(int fd) { return std::make_shared<fdInput>(fd); }
std::shared_ptr<Output> FdOutput(int fd) { return std::make_shared<fdOutput>(fd); }

struct Program::Shared {
  std::mutex mu;
  std::condition_variable loopCv, sendCv;
  // Entries from send are counted, so each sender can wait until the loop
  // has taken its own message; the loop's own entries are not.
  struct entry {
    Msg msg;
    bool counted;
  };
  std::deque<entry> queue;
  static constexpr size_t kCap = 64;
  uint64_t sent = 0, taken = 0;
  bool ended = false;
  std::vector<std::string> raw;
  RendererPtr renderer;

  bool send(Msg m) {
    std::unique_lock lk(mu);
    sendCv.wait(lk, [&] { return ended || queue.size() < kCap; });
    if (ended) return false;
    queue.push_back({std::move(m), true});
    uint64_t mine = ++sent;
    loopCv.notify_one();
    sendCv.wait(lk, [&] { return ended || taken >= mine; });
    return taken >= mine;
  }
  void pushFront(Msg m) {  // under mu
    queue.push_front({std::move(m), false});
    loopCv.notify_one();
  }
  void end() {
    std::lock_guard lk(mu);
    ended = true;
    queue.clear();
    sendCv.notify_all();
    loopCv.notify_all();
  }
};

Program::Program(std::unique_ptr<AnyModel> model, Options opts)
    : model_(std::move(model)), opts_(std::move(opts)), sh_(std::make_shared<Shared>()) {
  Profile p;
  if (opts_.ColorProfile) {
    p = *opts_.ColorProfile;
  } else if (opts_.InputStream && opts_.OutputStream) {
    p = ProfileFromEnv(opts_.Term, "");
  } else {
    const char* t = getenv("TERM");
    const char* ct = getenv("COLORTERM");
    p = ProfileFromEnv(t ? t : "", ct ? ct : "");
  }
  sh_->renderer = std::make_shared<const term::Renderer>(p);
}

Program::~Program() { sh_->end(); }

bool Program::Send(Msg m) { return sh_->send(std::move(m)); }

void Program::Kill() {
  // Jump the queue: a killed program must not wait behind its input.
  std::lock_guard lk(sh_->mu);
  if (sh_->ended) return;
  sh_->pushFront(killMsg{base::Error("term: program killed")});
}

void Program::WriteRaw(std::string seq) {
  std::lock_guard lk(sh_->mu);
  if (sh_->ended) return;
  sh_->raw.push_back(std::move(seq));
  sh_->loopCv.notify_one();
}

RendererPtr Program::Renderer() const { return sh_->renderer; }

namespace {

// ---- the local terminal: raw mode, signals, the process's terminal ----

// localTerminal: what a program holds of the process's terminal while it runs.
struct localTerminal {
  int inFd = -1, outFd = -1;
  bool rawSet = false;
  std::unique_lock<std::mutex> lock{g_localMu, std::defer_lock};
};

// rawModes: the terminal's modes with input unprocessed, one byte at a time.
termios rawModes(termios t) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

// enterRawMode saves the terminal's modes, installs the handlers that put
// them back, and switches to raw mode; on failure nothing is left changed.
base::Status enterRawMode(localTerminal& lt) {
  termios t;
  if (tcgetattr(lt.inFd, &t) != 0) return base::Fail(std::string("term: read terminal modes: ") + strerror(errno));
  g_saved = t;
  if (pipe2(g_sigPipe, O_CLOEXEC | O_NONBLOCK) != 0) return base::Fail(std::string("term: pipe: ") + strerror(errno));
  g_restoreFd = lt.inFd;
  g_outFd = lt.outFd;
  installSignals();
  t = rawModes(t);
  if (tcsetattr(lt.inFd, TCSANOW, &t) != 0) {
    int e = errno;
    uninstallSignals();
    g_restoreFd = -1;
    g_outFd = -1;
    close(g_sigPipe[0]);
    close(g_sigPipe[1]);
    g_sigPipe[0] = g_sigPipe[1] = -1;
    return base::Fail(std::string("term: set raw mode: ") + strerror(errno = e));
  }
  lt.rawSet = true;
  return {};
}

// openLocal takes the process's terminal: one program at a time, raw mode
// when the input is a terminal, the signal pipe either way.
base::Status openLocal(const Options& opts, localTerminal& lt) {
  if (!lt.lock.try_lock()) return base::Fail("term: another program holds the terminal");
  lt.inFd = opts.TerminalFd >= 0 ? opts.TerminalFd : STDIN_FILENO;
  lt.outFd = opts.TerminalFd >= 0 ? opts.TerminalFd : STDOUT_FILENO;
  if (isatty(lt.inFd)) return enterRawMode(lt);
  if (pipe2(g_sigPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_outFd = lt.outFd;
    installSignals();
  }
  return {};
}

// closeLocal puts the terminal's modes and the signal handlers back and ends
// the signal watcher.
void closeLocal(localTerminal& lt, std::thread& signals) {
  if (lt.rawSet) tcsetattr(lt.inFd, TCSANOW, &g_saved);
  g_restoreFd = -1;
  g_outFd = -1;
  if (g_sigPipe[1] < 0) return;
  uninstallSignals();
  (void)!write(g_sigPipe[1], "Q", 1);
  if (signals.joinable()) signals.join();
  close(g_sigPipe[0]);
  close(g_sigPipe[1]);
  g_sigPipe[0] = g_sigPipe[1] = -1;
}

// onKillSignal ends the loop for SIGTERM, SIGHUP or SIGINT. A loop stuck in
// Update cannot end itself: then the terminal is put back and the process
// dies of the signal as if it had not been caught.
void onKillSignal(Program::Shared& sh, char c) {
  int sig = c == 'T' ? SIGTERM : (c == 'H' ? SIGHUP : SIGINT);
  const char* name = c == 'T' ? "SIGTERM" : (c == 'H' ? "SIGHUP" : "SIGINT");
  std::unique_lock lk(sh.mu);
  sh.pushFront(killMsg{base::Error(std::string("term: killed by ") + name).With(sig)});
  if (!sh.sendCv.wait_for(lk, std::chrono::seconds(2), [&] { return sh.ended; })) {
    restoreNow();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    raise(sig);
  }
}

// startSignalWatcher turns what the handlers write to the signal pipe into
// messages: resizes and kills. It ends on 'Q'.
std::thread startSignalWatcher(std::shared_ptr<Program::Shared> sh, int inFd, int outFd) {
  int rfd = g_sigPipe[0];
  return std::thread([sh, rfd, outFd, inFd] {
    for (;;) {
      pollfd p{rfd, POLLIN, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
      char c;
      while (read(rfd, &c, 1) == 1) {
        if (c == 'Q') return;
        if (c == 'W') {
          int w, h;
          if (windowSize(outFd, &w, &h) || windowSize(inFd, &w, &h)) sh->send(WindowSizeMsg{w, h});
        } else if (c == 'T' || c == 'H' || c == 'I') {
          onKillSignal(*sh, c);
        }
      }
    }
  });
}

// ---- input ----

// startReader decodes the input into messages until the program ends or the
// input does. A lone ESC waits escWait for what may follow it.
std::thread startReader(std::shared_ptr<Program::Shared> sh, std::shared_ptr<Input> in, Clock::duration escWait) {
  return std::thread([sh, in, escWait] {
    Decoder dec;
    std::string buf;
    auto deliver = [&](std::vector<InputEvent> evs) {
      for (auto& e : evs) {
        bool ok = std::holds_alternative<KeyMsg>(e) ? sh->send(std::move(std::get<KeyMsg>(e)))
                                                    : sh->send(std::get<MouseMsg>(e));
        if (!ok) return false;
      }
      return true;
    };
    for (;;) {
      {
        std::lock_guard lk(sh->mu);
        if (sh->ended) return;
      }
      buf.clear();
      auto st = in->Read(buf, dec.Pending() ? escWait : Clock::duration(std::chrono::milliseconds(250)));
      switch (st) {
        case Input::Status::Data:
          if (!deliver(dec.Feed(buf))) return;
          break;
        case Input::Status::Timeout:
          if (dec.Pending() && !deliver(dec.Flush())) return;
          break;
        case Input::Status::End:
          deliver(dec.Flush());
          sh->send(EndOfInputMsg{});
          return;
        case Input::Status::Error: sh->send(killMsg{base::Error("term: read input failed")}); return;
      }
    }
  });
}

// ---- the loop ----

// eventLoop runs Init, then takes messages, timers and raw writes in turn,
// updates the model and draws at most MaxFPS frames a second, until the
// program quits, is killed, or its output fails.
class eventLoop {
 public:
  eventLoop(Program::AnyModel& model, const Options& opts, std::shared_ptr<Program::Shared> sh, Output& out, int w,
            int h)
      : model_(model),
        sh_(std::move(sh)),
        out_(out),
        fr_(opts.AltScreen),
        frameGap_(std::chrono::microseconds(1000000 / std::max(1, opts.MaxFPS))) {
    fr_.Resize(w, h);
  }

  // Run returns the program's result, starting from the set-up write's.
  base::Status Run(base::Status result) {
    result_ = std::move(result);
    try {
      exec(model_.Init());
      std::unique_lock lk(sh_->mu);
      while (!quitting_ && result_) {
        waitForWork(lk);
        writeQueuedRaw(lk);
        fireDueTimers(lk);
        takeMessages(lk);
        drawIfDue(lk);
      }
      lk.unlock();
      if (result_) render();  // the last frame, always
    } catch (const std::exception& e) {
      result_ = base::Fail(std::string("term: program failed: ") + e.what());
    } catch (...) {
      result_ = base::Fail("term: program failed");
    }
    return result_;
  }

  // Finish: what leaves the screen as the program found it.
  std::string Finish() { return fr_.Finish(); }

 private:
  struct timer {
    Clock::time_point at;
    uint64_t seq;
    std::function<Msg(Clock::time_point)> fn;
    bool operator>(const timer& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };

  bool frameDue() const { return Clock::now() >= lastFrame_ + frameGap_; }

  // waitForWork: a message, a due timer, pending raw writes, or the next frame.
  void waitForWork(std::unique_lock<std::mutex>& lk) {
    Clock::time_point until = Clock::now() + std::chrono::hours(1);
    if (!timers_.empty()) until = std::min(until, timers_.top().at);
    if (dirty_) until = std::min(until, lastFrame_ + frameGap_);
    sh_->loopCv.wait_until(lk, until, [&] {
      return !sh_->queue.empty() || !sh_->raw.empty() || (dirty_ && frameDue()) ||
             (!timers_.empty() && Clock::now() >= timers_.top().at);
    });
  }

  void writeQueuedRaw(std::unique_lock<std::mutex>& lk) {
    if (sh_->raw.empty()) return;
    auto raws = std::move(sh_->raw);
    sh_->raw.clear();
    lk.unlock();
    for (auto& r : raws) writeOut(r);
    lk.lock();
  }

  // fireDueTimers: due timers become messages at the end of the line.
  void fireDueTimers(std::unique_lock<std::mutex>& lk) {
    auto now = Clock::now();
    while (!timers_.empty() && timers_.top().at <= now) {
      auto t = timers_.top();
      timers_.pop();
      lk.unlock();
      Msg m = t.fn ? t.fn(now) : Msg{};
      lk.lock();
      if (m) sh_->queue.push_back({std::move(m), false});
    }
  }

  // takeMessages hands everything queued to the model, but stops when a
  // frame is due, so frames keep coming under a flood.
  void takeMessages(std::unique_lock<std::mutex>& lk) {
    while (!sh_->queue.empty() && !quitting_ && result_) {
      Msg m = std::move(sh_->queue.front().msg);
      if (sh_->queue.front().counted) {
        sh_->taken++;
        sh_->sendCv.notify_all();
      }
      sh_->queue.pop_front();
      lk.unlock();
      handle(m);
      lk.lock();
      if (frameDue()) break;
    }
  }

  void handle(const Msg& m) {
    if (m.Is<QuitMsg>() || m.Is<EndOfInputMsg>()) {
      quitting_ = true;
    } else if (auto* k = m.Get<killMsg>()) {
      result_ = std::unexpected(k->err);
    } else {
      if (auto* ws = m.Get<WindowSizeMsg>()) fr_.Resize(ws->Width, ws->Height);
      exec(model_.Update(m));
      dirty_ = true;
    }
  }

  void drawIfDue(std::unique_lock<std::mutex>& lk) {
    if (!dirty_ || !frameDue() || !result_ || quitting_) return;
    lk.unlock();
    render();
    lk.lock();
  }

  void exec(Cmd c) {
    switch (c.kind) {
      case Cmd::Kind::None: break;
      case Cmd::Kind::Func: {
        std::thread([sh = sh_, fn = std::move(c.fn)] {
          Msg m;
          // Commands are ours and do not throw; one that does is a fault
          // that ends the program with its reason instead of vanishing.
          try {
            m = fn();
          } catch (const std::exception& e) {
            sh->pushFront(killMsg{base::Error(std::string("term: a command failed: ") + e.what())});
            return;
          } catch (...) {
            sh->pushFront(killMsg{base::Error("term: a command failed")});
            return;
          }
          if (m) sh->send(std::move(m));
        }).detach();
        break;
      }
      case Cmd::Kind::Batch:
        for (auto& ch : c.children) exec(std::move(ch));
        break;
      case Cmd::Kind::Quit: quitting_ = true; break;
      case Cmd::Kind::Tick: timers_.push({Clock::now() + c.delay, timerSeq_++, std::move(c.onTick)}); break;
      case Cmd::Kind::EnableMouseCellMotion: writeOut(kMouseOn); break;
      case Cmd::Kind::DisableMouse: writeOut(kMouseOff); break;
      case Cmd::Kind::WriteRaw: writeOut(c.raw); break;
    }
  }

  void writeOut(std::string_view b) {
    if (!result_ || b.empty()) return;
    result_ = out_.Write(b);
  }

  void render() {
    std::string v = model_.View();
    writeOut(fr_.Frame(v));
    lastFrame_ = Clock::now();
    dirty_ = false;
  }

  Program::AnyModel& model_;
  std::shared_ptr<Program::Shared> sh_;
  Output& out_;
  FrameRenderer fr_;
  const Clock::duration frameGap_;
  Clock::time_point lastFrame_{};
  bool dirty_ = true, quitting_ = false;
  base::Status result_;
  std::priority_queue<timer, std::vector<timer>, std::greater<timer>> timers_;
  uint64_t timerSeq_ = 0;
};

// setupSequence: what switches the screen, cursor, paste and mouse modes on.
std::string setupSequence(const Options& opts) {
  std::string setup;
  if (opts.AltScreen) setup += "\x1b[?1049h\x1b[2J\x1b[H";
  setup += "\x1b[?25l";
  if (opts.BracketedPaste) setup += "\x1b[?2004h";
  if (opts.MouseCellMotion) setup += kMouseOn;
  return setup;
}

// teardownSequence: everything the program may have switched on, off again.
std::string teardownSequence(eventLoop& loop, bool altScreen) {
  std::string teardown = loop.Finish();
  teardown += kResetAll;
  if (!altScreen) teardown.erase(teardown.find("\x1b[?1049l"), 8);
  return teardown;
}

}  // namespace

base::Status Program::Run() {
  const bool stream = opts_.InputStream && opts_.OutputStream;
  std::shared_ptr<Input> in;
  std::shared_ptr<Output> out;
  localTerminal local;
  if (stream) {
    in = opts_.InputStream;
    out = opts_.OutputStream;
  } else {
    if (auto st = openLocal(opts_, local); !st) return st;
    in = FdInput(local.inFd);
    out = FdOutput(local.outFd);
  }
  base::Status setup = out->Write(setupSequence(opts_));

  // Window size first, then everything else.
  int w = opts_.Width, h = opts_.Height;
  if (!stream && !windowSize(local.outFd, &w, &h)) windowSize(local.inFd, &w, &h);
  if (w > 0 && h > 0) {
    std::lock_guard lk(sh_->mu);
    sh_->pushFront(WindowSizeMsg{w, h});  // ahead of anything sent before Run
  }

  std::thread reader = startReader(sh_, in, opts_.EscWait);
  std::thread signals;
  if (!stream && g_sigPipe[0] >= 0) signals = startSignalWatcher(sh_, local.inFd, local.outFd);

  eventLoop loop(*model_, opts_, sh_, *out, w, h);
  base::Status result = loop.Run(std::move(setup));

  sh_->end();
  if (auto* fi = dynamic_cast<fdInput*>(in.get())) fi->Interrupt();
  reader.join();
  (void)out->Write(teardownSequence(loop, opts_.AltScreen));  // best effort: the output may be what failed
  if (!stream) closeLocal(local, signals);
  return result;
}

}  // namespace term
