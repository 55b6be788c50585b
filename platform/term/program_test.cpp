/*
 * Runs small models in stream mode, with keys fed through a pipe and output recorded in memory,
 * then compares the final model and the recorded bytes with what the loop promises. Scripted keys
 * go into the pipe before the program starts. Run blocks the test thread until the program ends,
 * so sends and kills during a run come from other threads. The last test swaps the real loop for a
 * headless driver whose time moves when the test advances it, which makes delays of many seconds
 * exact and instant.
 */
#include "platform/term/program.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/term/testing.h"

namespace {

using namespace std::chrono_literals;

// Output that keeps every write apart.
struct Recorder : term::Output {
  // Guards both the list and its strings while a write and a call to All may overlap.
  std::mutex mu;
  std::vector<std::string> writes;
  // Set before the run, so that the very first write already fails.
  bool fail = false;
  base::Status Write(std::string_view b) override {
    std::lock_guard lk(mu);
    if (fail) return base::Fail("recorder: closed");
    writes.emplace_back(b);
    return {};
  }
  std::string All() {
    std::lock_guard lk(mu);
    std::string s;
    for (auto& w : writes) s += w;
    return s;
  }
};

// Owns both descriptors. The program's input merely borrows the read end, so a Pipe has to be
// declared before the program and outlive it.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    if (r >= 0) close(r);
    CloseWrite();
  }
  // Works before anything reads, because the few bytes these tests write (1001 at most) fit in the
  // pipe's buffer. A failed assertion here returns from Put alone; the calling test goes on.
  void Put(std::string_view s) { ASSERT_EQ(write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Signals end of input to the reader. Setting w to -1 lets the destructor call this again
  // without closing a descriptor number twice.
  void CloseWrite() {
    if (w >= 0) close(w);
    w = -1;
  }
};

struct countMsg {};
struct rawMsg {};
struct tickMsg {
  int n;
};

// Scripted model: the keys q, ! and r trigger quitting, throwing and a raw write, while the fields
// log what arrived for checks after the run. A pasted q has the text "[q]", so it does not match
// "q".
struct Counter {
  std::vector<std::string> keys;
  std::vector<int> ticks;
  // With quitAt at -1 counting never quits, since counts is raised before the comparison and so
  // starts at 1.
  int counts = 0, quitAt = -1, width = 0, height = 0;
  term::Cmd init;
  // Moves the command out, so a second call would not return the same command again.
  term::Cmd Init() { return std::move(init); }
  term::Cmd Update(const term::Msg& m) {
    if (auto* k = m.Get<term::KeyMsg>()) {
      keys.push_back(k->String());
      if (k->String() == "q") return term::Quit();
      if (k->String() == "!") throw std::runtime_error("boom");
      if (k->String() == "r") return term::WriteRaw("\x1b]52;c;aGk=\x07");
    }
    if (auto* t = m.Get<tickMsg>()) {
      ticks.push_back(t->n);
      if (ticks.size() == 3) return term::Quit();
    }
    if (auto* ws = m.Get<term::WindowSizeMsg>()) {
      width = ws->Width;
      height = ws->Height;
    }
    if (m.Is<countMsg>() && ++counts == quitAt) return term::Quit();
    return {};
  }
  // The text "keys=" also serves as the marker by which tests recognise a frame among the recorded
  // writes.
  std::string View() const { return "keys=" + std::to_string(keys.size()) + " counts=" + std::to_string(counts); }
};

term::Options StreamOpts(Pipe& in, std::shared_ptr<Recorder> out) {
  term::Options o;
  o.AltScreen = true;
  o.MouseCellMotion = true;
  o.InputStream = term::FdInput(in.r);
  o.OutputStream = std::move(out);
  o.Width = 40;
  o.Height = 10;
  o.Term = "xterm-256color";
  return o;
}

TEST(Program, StreamModeRunsToQuitAndGivesTheFinalModel) {
  Pipe in;
  auto out = std::make_shared<Recorder>();
  in.Put("ab\x1b[200~q\x1b[201~c");  // a pasted q does not quit
  in.Put("q");
  auto r = term::Run(Counter{}, StreamOpts(in, out));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->keys, (std::vector<std::string>{"a", "b", "[q]", "c", "q"}));
  EXPECT_EQ(r->width, 40);
  EXPECT_EQ(r->height, 10);
  std::string all = out->All();
  EXPECT_EQ(all.find("\x1b[?1049h"), 0u);
  EXPECT_NE(all.find("\x1b[?1002h\x1b[?1006h"), std::string::npos);
  EXPECT_NE(all.find("\x1b[?2004h"), std::string::npos);
  // The last frame is drawn before the terminal is handed back.
  size_t last = all.rfind("keys=5 counts=0");
  size_t leave = all.rfind("\x1b[?1049l");
  ASSERT_NE(last, std::string::npos);
  ASSERT_NE(leave, std::string::npos);
  EXPECT_LT(last, leave);
  // Searching from the last frame onward proves that the cursor is shown again after drawing has
  // ended, not merely at some earlier point.
  EXPECT_NE(all.find("\x1b[?25h", last), std::string::npos);
}

TEST(Program, EndOfInputEndsTheProgram) {
  Pipe in;
  auto out = std::make_shared<Recorder>();
  in.Put("xyz\x1b");  // a trailing lone ESC still arrives as esc
  in.CloseWrite();
  auto r = term::Run(Counter{}, StreamOpts(in, out));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->keys, (std::vector<std::string>{"x", "y", "z", "esc"}));
}

TEST(Program, SendFromManyThreadsAndAfterTheEnd) {
  Pipe in;
  auto out = std::make_shared<Recorder>();
  Counter c;
  c.quitAt = 400;
  term::Program p(std::move(c), StreamOpts(in, out));
  std::vector<std::thread> senders;
  std::atomic<int> accepted{0}, refused{0};
  for (int t = 0; t < 8; t++) {
    senders.emplace_back([&] {
      // 8 x 100 sends; the program ends after 400, so some senders are
      // waiting in a full queue when it ends, and must be let go.
      for (int i = 0; i < 100; i++) (p.Send(countMsg{}) ? accepted : refused)++;
    });
  }
  ASSERT_TRUE(p.Run());
  for (auto& t : senders) t.join();
  // Exactly 400, although 800 are sent: once Update has returned Quit, no further message may
  // reach the model.
  EXPECT_EQ(p.FinalModel<Counter>()->counts, 400);
  EXPECT_GE(accepted.load(), 400);
  EXPECT_GT(refused.load(), 0);
  EXPECT_FALSE(p.Send(countMsg{}));
  // The held type is Counter, so asking for another type gives null instead of a bad cast.
  EXPECT_EQ(p.FinalModel<std::string>(), nullptr);
}

struct slowMsg {};
struct Slow {
  // Shared, so the test keeps a handle after the model has moved into the program; atomic, because
  // Update sets it on the loop's thread while the sender reads it.
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  term::Cmd Init() { return {}; }
  term::Cmd Update(const term::Msg& m) {
    if (m.Is<slowMsg>()) {
      std::this_thread::sleep_for(50ms);
      *done = true;
    }
    if (m.Is<countMsg>()) return term::Quit();
    return {};
  }
  std::string View() const { return ""; }
};

TEST(Program, SendReturnsWhenTheLoopTookTheMessage) {
  Pipe in;
  auto out = std::make_shared<Recorder>();
  Slow model;
  auto done = model.done;
  term::Program p(std::move(model), StreamOpts(in, out));
  bool doneWhenSecondTaken = false;
  std::thread sender([&] {
    p.Send(slowMsg{});
    // The loop takes the next message only after the slow Update finished.
    p.Send(term::KeyMsg{});
    // Must be sampled between the two sends: earlier proves nothing. The test reads the plain bool
    // after the join, so it needs no lock.
    doneWhenSecondTaken = *done;
    p.Send(countMsg{});
  });
  ASSERT_TRUE(p.Run());
  sender.join();
  EXPECT_TRUE(doneWhenSecondTaken);
}

TEST(Program, TimersAndCommands) {
  Pipe in;
  auto out = std::make_shared<Recorder>();
  // The tick numbers deliberately differ from the firing order: the 10 ms timer carries 2 and the
  // 200 ms one 0. The empty command in the batch adds no message.
  Counter c;
  // An hour-long timer must not keep the program alive; the short ones fire
  // in order of their time, and a command's message comes back.
  c.init = term::Batch(term::Tick(1h, [](auto) { return term::Msg(tickMsg{99}); }),
                       term::Tick(200ms, [](auto) { return term::Msg(tickMsg{0}); }),
                       term::Tick(10ms, [](auto) { return term::Msg(tickMsg{2}); }),
                       term::Func([] { return term::Msg(tickMsg{1}); }), term::Cmd{});
  auto start = std::chrono::steady_clock::now();
  auto r = term::Run(std::move(c), StreamOpts(in, out));
  ASSERT_TRUE(r);
  // The command's message comes whenever its thread gets to run (on a busy
  // machine, after both short timers); the timers fire in the order of their
  // times, and the hour-long one never: the program quits at its third tick.
  auto seen = r->ticks;
  // Sorts a copy, because the order check below needs r->ticks as it arrived.
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen, (std::vector<int>{0, 1, 2}));
  auto at = [&](int n) { return std::find(r->ticks.begin(), r->ticks.end(), n); };
  EXPECT_LT(at(2), at(0)) << "the 10 ms timer fires before the 200 ms one";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30min);  // i.e. it returned at all
}

TEST(Program, RawWritesGoBetweenFrames) {
  Pipe in;
  auto out = std::make_shared<Recorder>();
  in.Put("r");
  in.Put("q");
  auto r = term::Run(Counter{}, StreamOpts(in, out));
  ASSERT_TRUE(r);
  int found = 0;
  for (const auto& w : out->writes) {
    if (w.find("\x1b]52;") == std::string::npos) continue;
    // Equality, not a search: the recorder keeps writes apart, so frame bytes sharing this write
    // would fail here.
    EXPECT_EQ(w, "\x1b]52;c;aGk=\x07");  // its own write, never inside a frame
    found++;
  }
  EXPECT_EQ(found, 1);
}

TEST(Program, FramesAreCoalesced) {
  Pipe in;
  auto out = std::make_shared<Recorder>();
  in.Put(std::string(1000, 'k') + "q");
  auto opts = StreamOpts(in, out);
  auto start = std::chrono::steady_clock::now();
  auto r = term::Run(Counter{}, opts);
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->keys.size(), 1001u);
  int frames = 0;
  // A changed row is written whole, so a frame with a new key count contains "keys=" once and
  // counts as one. A run of 0.25 s at 60 frames a second may have 2 + 15 + 1 = 18.
  for (const auto& w : out->writes) frames += w.find("keys=") != std::string::npos;
  // At most MaxFPS frames a second (a first one, and the last one always),
  // however long a busy machine took over the keys.
  EXPECT_LE(frames, 2 + int(took * opts.MaxFPS) + 1) << "in " << took << " s";
  // Coalescing may skip intermediate counts, but not the final state.
  EXPECT_NE(out->All().find("keys=1001"), std::string::npos);
}

TEST(Program, FailuresComeBackAsErrors) {
  {
    Pipe in;
    auto out = std::make_shared<Recorder>();
    in.Put("!");
    auto r = term::Run(Counter{}, StreamOpts(in, out));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "term: program failed: boom");
    EXPECT_NE(out->All().rfind("\x1b[?1049l"), std::string::npos);  // still handed back
  }
  {
    Pipe in;
    auto out = std::make_shared<Recorder>();
    term::Program p(Counter{}, StreamOpts(in, out));
    std::thread killer([&] {
      // The pipe stays open and empty, so nothing but Kill can end this run.
      std::this_thread::sleep_for(20ms);
      p.Kill();
    });
    auto st = p.Run();
    // Joined before the assertions, since a failing ASSERT returns at once and the thread still
    // refers to p.
    killer.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "term: program killed");
  }
  {
    Pipe in;
    auto out = std::make_shared<Recorder>();
    out->fail = true;
    auto r = term::Run(Counter{}, StreamOpts(in, out));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "recorder: closed");
  }
}

TEST(Program, StreamModeProfileFromTheCallersTerm) {
  Pipe in;
  auto out = std::make_shared<Recorder>();
  auto o = StreamOpts(in, out);
  o.Term = "xterm";
  term::Program p(Counter{}, o);
  EXPECT_EQ(p.Renderer()->profile(), term::Profile::ANSI);
  // An explicit profile wins over Term, which is still "xterm" here.
  o.ColorProfile = term::Profile::TrueColor;
  term::Program p2(Counter{}, o);
  EXPECT_EQ(p2.Renderer()->profile(), term::Profile::TrueColor);
}

// The headless driver: commands inspected, timers on a virtual clock.
struct Retry {
  int attempts = 0, done = 0;
  term::Cmd Init() { return {}; }
  term::Cmd Update(const term::Msg& m) {
    if (auto* k = m.Get<term::KeyMsg>(); k && k->String() == "go") return schedule();
    if (m.Is<tickMsg>()) {
      // Raises attempts before scheduling, so the next delay uses the new value.
      if (++attempts < 3) return schedule();
      return term::Batch(term::Func([] { return term::Msg(countMsg{}); }), term::DisableMouse());
    }
    if (m.Is<countMsg>()) {
      done++;
      return term::Quit();
    }
    return {};
  }
  term::Cmd schedule() {
    // Doubles the wait with each attempt: 5 s at 0 attempts, 10 s at 1, 20 s at 2.
    return term::Tick(std::chrono::seconds(5 << attempts), [](auto) { return term::Msg(tickMsg{}); });
  }
  std::string View() const { return "attempts " + std::to_string(attempts); }
};

TEST(Driver, VirtualClockAndInspectableCommands) {
  term::testing::Driver<Retry> d(Retry{}, 20, 3);
  // Send hands the command back without starting it, so its kind and delay can be checked before
  // d.Run sets the timer going.
  term::Cmd c = d.Send(term::testing::Runes("go"));
  ASSERT_EQ(c.kind, term::Cmd::Kind::Tick);
  EXPECT_EQ(c.delay, 5s);
  d.Run(std::move(c));
  d.Advance(4s);
  EXPECT_EQ(d.Model().attempts, 0);
  d.Advance(1s);
  EXPECT_EQ(d.Model().attempts, 1);
  // Stops one second short of the 10 s delay, to show that the timer does not fire early.
  d.Advance(9s);
  EXPECT_EQ(d.Model().attempts, 1);
  d.Advance(1s);
  EXPECT_EQ(d.Model().attempts, 2);
  EXPECT_EQ(d.PendingTimers(), 1u);
  // The third tick returns the batch instead of a timer; its countMsg is delivered within this
  // same call, hence done is 1 and the driver has quit.
  d.Advance(20s);
  EXPECT_EQ(d.Model().attempts, 3);
  EXPECT_EQ(d.Model().done, 1);
  EXPECT_TRUE(d.Quit());
  EXPECT_EQ(d.Screen(), (std::vector<std::string>{"attempts 3"}));
  // A batch shows its children.
  Retry r;
  // One tick from the limit: Update raises attempts to 3 and returns the batch straight away.
  r.attempts = 2;
  term::Cmd b = r.Update(tickMsg{});
  ASSERT_EQ(b.kind, term::Cmd::Kind::Batch);
  ASSERT_EQ(b.children.size(), 2u);
  EXPECT_NE(term::testing::Find(b, term::Cmd::Kind::DisableMouse), nullptr);
  EXPECT_EQ(term::testing::Find(b, term::Cmd::Kind::Tick), nullptr);
}

}  // namespace
