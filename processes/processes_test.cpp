/*
 * Exercises the tracker against real child processes and real files in a temporary folder. The
 * tests spawn sleep commands, record their PIDs, then kill or collect them to move them from alive
 * to ended. Results are checked both through the tracker's methods and through the exact text and
 * mode of the saved file. Children must be collected with waitpid, since an ended but uncollected
 * child still answers a signal 0 probe.
 */
#include "processes/processes.h"

#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/text.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {

struct TempDir : testutil::TempDir {
  TempDir() : testutil::TempDir("proc") {}
};

// Starts sleep through the PATH and returns without waiting. The caller owns the child and has to
// collect it.
int spawnSleep(const char* secs) {
  pid_t pid;
  const char* argv[] = {"sleep", secs, nullptr};
  EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  return pid;
}

// A process ID that is certainly not in use: a child already collected.
int deadPID() {
  // Collecting the child frees its PID; as a zombie it would still look alive.
  int pid = spawnSleep("0");
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// The fallback text makes a failed read show up as a mismatch in the comparison instead of ending
// the test.
std::string readFile(const std::string& p) { return base::ReadFile(p).value_or("<unreadable>"); }

TEST(Tracker, StartsEmptyFromMissingOrEmptyFileAndForgetsTheDeadAtOnce) {
  TempDir d;
  std::string path = d.path + "/processes.json";
  auto t = processes::Tracker::New(path);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_TRUE((*t)->Entries().empty());
  EXPECT_FALSE(fs::exists(path));

  // Zero bytes are not valid JSON, so this covers Decode's early return for blank text.
  ASSERT_TRUE(base::AtomicWrite(path, "", 0600));
  ASSERT_TRUE(processes::Tracker::New(path));

  int dead = deadPID();
  // Three entries that must all be dropped: a collected child, and the PIDs 0 and -5, which are
  // refused before any probe. Dropping them makes New rewrite the file, hence the "[]" below.
  ASSERT_TRUE(
      base::AtomicWrite(path, processes::Encode({{dead, "game", 3, 100}, {0, "zero", 1, 1}, {-5, "neg", 1, 1}}), 0644));
  auto t2 = processes::Tracker::New(path);
  ASSERT_TRUE(t2);
  EXPECT_TRUE((*t2)->Entries().empty());
  EXPECT_EQ(readFile(path), "[]");

  // JSON cut off in the middle must make New fail rather than start with an empty list, which a
  // later save would write over the file.
  ASSERT_TRUE(base::AtomicWrite(path, "[{\"pid\": 12, \"shortcut\": ", 0600));
  EXPECT_FALSE(processes::Tracker::New(path));
}

TEST(Tracker, AddRecordsAndSavesWholeSeconds) {
  TempDir d;
  std::string path = d.path + "/processes.json";
  auto t = processes::Tracker::New(path);
  ASSERT_TRUE(t);
  int pid = spawnSleep("30");
  int64_t before = base::UnixSeconds(base::Now());
  // The quotes in the name test JSON escaping, and 65535 is the largest channel ID that fits the
  // field.
  ASSERT_TRUE((*t)->Add(pid, "Play \"x\"", 65535));
  auto entries = (*t)->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_GE(entries[0].StartedAt, before);
  // Two seconds of slack cover a clock that ticks over between the two readings.
  EXPECT_LE(entries[0].StartedAt, before + 2);
  // Pins key order, indentation and the missing final newline. The doubled braces are fmt's
  // escapes for single ones.
  EXPECT_EQ(readFile(path), fmt::format("[\n  {{\n    \"pid\": {},\n    \"shortcut\": \"Play \\\"x\\\"\",\n"
                                        "    \"channel_id\": 65535,\n    \"started_at\": {}\n  }}\n]",
                                        pid, entries[0].StartedAt));
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE((*t)->IsBusy());

  // A second tracker on the same file (a restart) still counts the process.
  auto again = processes::Tracker::New(path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Entries(), entries);
  EXPECT_TRUE((*again)->IsBusy());

  // Nothing to drop: the file is not written.
  ASSERT_TRUE(base::AtomicWrite(path, "[ ]", 0600));
  // The first tracker still holds the live PID in memory, so nothing is dropped. The odd spacing
  // of "[ ]" would be lost in any save, so finding it again proves that none happened.
  EXPECT_EQ((*t)->Reap(), 0);
  EXPECT_EQ(readFile(path), "[ ]");

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(Tracker, SaveFailureKeepsEntryInMemory) {
  TempDir d;
  // The missing folder reads as a missing file, so New succeeds; only the write in Add fails.
  auto t = processes::Tracker::New(d.path + "/no/such/dir/processes.json");
  ASSERT_TRUE(t);
  int pid = spawnSleep("30");
  EXPECT_FALSE((*t)->Add(pid, "s", 1));
  EXPECT_EQ((*t)->Entries().size(), 1u);
  EXPECT_TRUE((*t)->IsBusy());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Reaping needs two steps: the waiter thread collects the child after about 0.3 seconds, then the
// next tick of Run finds the PID gone.
TEST(Tracker, ChildThatEndedIsReapedWithinOneTick) {
  TempDir d;
  std::string path = d.path + "/processes.json";
  auto t = processes::Tracker::New(path);
  ASSERT_TRUE(t);
  int pid = spawnSleep("0.3");
  ASSERT_TRUE((*t)->Add(pid, "short", 2));
  // The launcher waits for its child, as the app does.
  std::thread waiter([pid] { ::waitpid(pid, nullptr, 0); });

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread run([&, ctx = ctx] { (*t)->Run(ctx); });
  auto start = base::Clock::now();
  waiter.join();
  // The child is already collected, but the first tick is due only after 5 seconds, so the entry
  // is still listed.
  EXPECT_TRUE(std::ranges::any_of((*t)->Entries(), [&](auto& e) { return e.PID == pid; }));
  // The 30 second limit turns a reaper that never drops the entry into a failed check instead of a
  // hang.
  while ((!(*t)->Entries().empty()) && base::Clock::now() - start < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto took = base::Clock::now() - start;
  // Run returns only once the context is cancelled, so this has to come before the join.
  cancel();
  run.join();  // Run ends with its context
  EXPECT_TRUE((*t)->Entries().empty());
  // The first tick, not a later one: the second comes a whole interval after
  // the first, so anything short of it leaves a busy machine seconds of room.
  EXPECT_LT(took, 2 * processes::kReapInterval - std::chrono::milliseconds(500));
  EXPECT_FALSE((*t)->IsBusy());
  EXPECT_EQ(readFile(path), "[]");
}

TEST(Tracker, ProcessOfAnotherUserCountsAsAlive) {
  // Probe a process owned by root (init) from an unprivileged user.
  if (::geteuid() != 0) {
    auto t = processes::Tracker::New("");
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->Add(1, "init", 1));
    EXPECT_TRUE((*t)->IsBusy());
    return;
  }
  // Root may signal any process and would never see EPERM, so a child gives up its privileges and
  // makes the probe instead.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it. Exit codes
    // tell the failures apart: 3 for this step, 4 for New, 1 for a wrong answer.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto t = processes::Tracker::New("");
    if (!t) ::_exit(4);
    (void)(*t)->Add(1, "init", 1);
    ::_exit((*t)->IsBusy() && (*t)->Reap() == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
