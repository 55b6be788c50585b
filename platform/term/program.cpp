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
constexpr char kResetAll[] =
    "\x1b[0m\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?2004l\x1b[?25h\x1b[?1049l";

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
    sa.sa_flags = (sig == SIGTERM || sig == SIGHUP || sig == SIGINT || sig == SIGWINCH) ? SA_RESTART : SA_RESETHAND | SA_NODEFER;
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

base::Status Program::Run() {
  const bool stream = opts_.InputStream && opts_.OutputStream;
  std::shared_ptr<Input> in;
  std::shared_ptr<Output> out;
  int inFd = -1, outFd = -1;
  std::unique_lock<std::mutex> localLock(g_localMu, std::defer_lock);
  bool rawSet = false;
  if (stream) {
    in = opts_.InputStream;
    out = opts_.OutputStream;
  } else {
    if (!localLock.try_lock()) return base::Fail("term: another program holds the terminal");
    inFd = opts_.TerminalFd >= 0 ? opts_.TerminalFd : STDIN_FILENO;
    outFd = opts_.TerminalFd >= 0 ? opts_.TerminalFd : STDOUT_FILENO;
    in = FdInput(inFd);
    out = FdOutput(outFd);
    if (isatty(inFd)) {
      termios t;
      if (tcgetattr(inFd, &t) != 0) return base::Fail(std::string("term: read terminal modes: ") + strerror(errno));
      g_saved = t;
      t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
      t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
      t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
      t.c_cflag |= CS8;
      t.c_cc[VMIN] = 1;
      t.c_cc[VTIME] = 0;
      if (pipe2(g_sigPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return base::Fail(std::string("term: pipe: ") + strerror(errno));
      g_restoreFd = inFd;
      g_outFd = outFd;
      installSignals();
      if (tcsetattr(inFd, TCSANOW, &t) != 0) {
        int e = errno;
        uninstallSignals();
        g_restoreFd = -1;
        g_outFd = -1;
        close(g_sigPipe[0]);
        close(g_sigPipe[1]);
        g_sigPipe[0] = g_sigPipe[1] = -1;
        return base::Fail(std::string("term: set raw mode: ") + strerror(errno = e));
      }
      rawSet = true;
    } else if (pipe2(g_sigPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
      g_outFd = outFd;
      installSignals();
    }
  }

  // Terminal set-up.
  std::string setup;
  if (opts_.AltScreen) setup += "\x1b[?1049h\x1b[2J\x1b[H";
  setup += "\x1b[?25l";
  if (opts_.BracketedPaste) setup += "\x1b[?2004h";
  if (opts_.MouseCellMotion) setup += kMouseOn;
  base::Status result = out->Write(setup);

  std::shared_ptr<Shared> sh = sh_;
  Clock::duration escWait = opts_.EscWait;

  // Window size first, then everything else.
  int w = opts_.Width, h = opts_.Height;
  if (!stream) {
    if (!windowSize(outFd, &w, &h)) windowSize(inFd, &w, &h);
  }
  if (w > 0 && h > 0) {
    std::lock_guard lk(sh->mu);
    sh->pushFront(WindowSizeMsg{w, h});  // ahead of anything sent before Run
  }

  // Reader thread.
  std::thread reader([sh, in, escWait] {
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
        case Input::Status::Error:
          sh->send(killMsg{base::Error("term: read input failed")});
          return;
      }
    }
  });

  // Signal thread (local terminal only): resizes and SIGTERM/SIGHUP.
  std::thread signals;
  if (!stream && g_sigPipe[0] >= 0) {
    int rfd = g_sigPipe[0];
    signals = std::thread([sh, rfd, outFd, inFd] {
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
            int sig = c == 'T' ? SIGTERM : (c == 'H' ? SIGHUP : SIGINT);
            const char* name = c == 'T' ? "SIGTERM" : (c == 'H' ? "SIGHUP" : "SIGINT");
            std::unique_lock lk(sh->mu);
            sh->pushFront(killMsg{base::Error(std::string("term: killed by ") + name).With(sig)});
            // A loop stuck in Update cannot end itself: then put the terminal
            // back and die of the signal as if it had not been caught.
            if (!sh->sendCv.wait_for(lk, std::chrono::seconds(2), [&] { return sh->ended; })) {
              restoreNow();
              struct sigaction dfl {};
              dfl.sa_handler = SIG_DFL;
              sigaction(sig, &dfl, nullptr);
              raise(sig);
            }
          }
        }
      }
    });
  }

  FrameRenderer fr(opts_.AltScreen);
  fr.Resize(w, h);
  auto frameGap = std::chrono::microseconds(1000000 / std::max(1, opts_.MaxFPS));
  Clock::time_point lastFrame{};
  bool dirty = true, quitting = false;

  struct timer {
    Clock::time_point at;
    uint64_t seq;
    std::function<Msg(Clock::time_point)> fn;
    bool operator>(const timer& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  std::priority_queue<timer, std::vector<timer>, std::greater<timer>> timers;
  uint64_t timerSeq = 0;

  auto writeOut = [&](std::string_view b) {
    if (!result || b.empty()) return;
    result = out->Write(b);
  };

  std::function<void(Cmd)> exec = [&](Cmd c) {
    switch (c.kind) {
      case Cmd::Kind::None: break;
      case Cmd::Kind::Func: {
        std::thread([sh, fn = std::move(c.fn)] {
          Msg m;
          try {
            m = fn();
          } catch (...) {
            return;  // a command that throws yields nothing
          }
          if (m) sh->send(std::move(m));
        }).detach();
        break;
      }
      case Cmd::Kind::Batch:
        for (auto& ch : c.children) exec(std::move(ch));
        break;
      case Cmd::Kind::Quit: quitting = true; break;
      case Cmd::Kind::Tick: timers.push({Clock::now() + c.delay, timerSeq++, std::move(c.onTick)}); break;
      case Cmd::Kind::EnableMouseCellMotion: writeOut(kMouseOn); break;
      case Cmd::Kind::DisableMouse: writeOut(kMouseOff); break;
      case Cmd::Kind::WriteRaw: writeOut(c.raw); break;
    }
  };

  auto render = [&] {
    std::string v = model_->View();
    writeOut(fr.Frame(v));
    lastFrame = Clock::now();
    dirty = false;
  };

  try {
    exec(model_->Init());
    std::unique_lock lk(sh->mu);
    while (!quitting && result) {
      // Wait for a message, a due timer, pending raw writes, or the next frame.
      auto now = Clock::now();
      Clock::time_point until = now + std::chrono::hours(1);
      if (!timers.empty()) until = std::min(until, timers.top().at);
      if (dirty) until = std::min(until, lastFrame + frameGap);
      sh->loopCv.wait_until(lk, until, [&] {
        return !sh->queue.empty() || !sh->raw.empty() || (dirty && Clock::now() >= lastFrame + frameGap) ||
               (!timers.empty() && Clock::now() >= timers.top().at);
      });
      if (!sh->raw.empty()) {
        auto raws = std::move(sh->raw);
        sh->raw.clear();
        lk.unlock();
        for (auto& r : raws) writeOut(r);
        lk.lock();
      }
      // Due timers become messages at the front of the line.
      now = Clock::now();
      while (!timers.empty() && timers.top().at <= now) {
        auto t = timers.top();
        timers.pop();
        lk.unlock();
        Msg m = t.fn ? t.fn(now) : Msg{};
        lk.lock();
        if (m) sh->queue.push_back({std::move(m), false});
      }
      // Take everything queued, then draw once.
      while (!sh->queue.empty() && !quitting && result) {
        Msg m = std::move(sh->queue.front().msg);
        if (sh->queue.front().counted) {
          sh->taken++;
          sh->sendCv.notify_all();
        }
        sh->queue.pop_front();
        lk.unlock();
        if (m.Is<QuitMsg>() || m.Is<EndOfInputMsg>()) {
          quitting = true;
        } else if (auto* k = m.Get<killMsg>()) {
          result = std::unexpected(k->err);
        } else {
          if (auto* ws = m.Get<WindowSizeMsg>()) fr.Resize(ws->Width, ws->Height);
          exec(model_->Update(m));
          dirty = true;
        }
        lk.lock();
        if (Clock::now() >= lastFrame + frameGap) break;  // keep frames coming under a flood
      }
      if (dirty && Clock::now() >= lastFrame + frameGap && result && !quitting) {
        lk.unlock();
        render();
        lk.lock();
      }
    }
    lk.unlock();
    if (result) render();  // the last frame, always
  } catch (const std::exception& e) {
    result = base::Fail(std::string("term: program failed: ") + e.what());
  } catch (...) {
    result = base::Fail("term: program failed");
  }

  sh->end();
  if (auto* fi = dynamic_cast<fdInput*>(in.get())) fi->Interrupt();
  reader.join();

  // Tear down: leave the screen as it was found.
  std::string teardown = fr.Finish();
  teardown += kResetAll;
  if (!opts_.AltScreen) teardown.erase(teardown.find("\x1b[?1049l"), 8);
  (void)out->Write(teardown);
  if (!stream) {
    if (rawSet) tcsetattr(inFd, TCSANOW, &g_saved);
    g_restoreFd = -1;
    g_outFd = -1;
    if (g_sigPipe[1] >= 0) {
      uninstallSignals();
      (void)!write(g_sigPipe[1], "Q", 1);
      if (signals.joinable()) signals.join();
      close(g_sigPipe[0]);
      close(g_sigPipe[1]);
      g_sigPipe[0] = g_sigPipe[1] = -1;
    }
  }
  return result;
}

}  // namespace term
