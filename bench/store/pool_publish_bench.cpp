// Publishing a channel folder of 10,000 small files into a fresh content
// store, syncing the manifest into a second channel folder, and publishing
// the unchanged folder again. Each phase reports files per second and how its
// wall time splits into user CPU, system CPU and waiting (mostly for the
// disk to flush each new object).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/file.h"
#include "bench/store/bench_util.h"
#include "filepool/pool.h"

using namespace lwbench;

namespace {

constexpr int kFiles = 10000;

struct Phase {
  double wall, user, sys;
};

template <class F>
Phase measure(F&& f) {
  auto c0 = CPU::Now();
  auto t0 = Clock::now();
  f();
  double wall = seconds(Clock::now() - t0);
  auto c1 = CPU::Now();
  return {wall, c1.user - c0.user, c1.sys - c0.sys};
}

void report(const char* name, const Phase& p) {
  std::string n(name);
  print((n + "_files_per_s").c_str(), kFiles / p.wall, "files/s");
  print((n + "_wall").c_str(), p.wall, "s");
  print((n + "_user_share").c_str(), p.user / p.wall, "x");
  print((n + "_sys_share").c_str(), p.sys / p.wall, "x");
  double wait = p.wall - p.user - p.sys;
  print((n + "_wait_share").c_str(), wait > 0 ? wait / p.wall : 0, "x");
}

}  // namespace

int main() {
  TempDir dir;
  std::string data = dir.path + "/data";
  auto host = filepool::InitHosted(data, 1);
  auto st = store::New(dir.path + "/store");
  if (!host || !st) return 1;
  uint64_t x = 88172645463325252ull;
  std::string files = filepool::FilesDir(*host);
  for (int i = 0; i < kFiles; ++i) {
    std::string folder = files + "/d" + std::to_string(i % 100);
    if (i < 100) (void)base::MkdirAll(folder, 0755);
    size_t size = 200 + size_t(i * 37 % 3900);
    std::string content(size, ' ');
    for (auto& c : content) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = char(x);
    }
    std::string p = folder + "/f" + std::to_string(i) + ".dat";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != ssize_t(content.size())) return 1;
    ::close(fd);
  }
  ::sync();

  filepool::Manifest m;
  bool ok = true;
  Phase publish = measure([&] {
    auto r = filepool::Publish(*host, *st);
    ok = r.has_value() && r->Entries.size() == size_t(kFiles);
    if (r) m = *r;
  });
  if (!ok) return 1;
  auto joined = filepool::InitJoined(data, "host.example", 1);
  if (!joined) return 1;
  Phase sync = measure([&] { ok = filepool::Sync(*joined, m, *st).has_value(); });
  if (!ok) return 1;
  Phase again = measure([&] { ok = filepool::Publish(*host, *st).has_value(); });
  if (!ok) return 1;

  // The cost of the flush alone: one small file written and flushed per file.
  Phase flushes = measure([&] {
    std::vector<char> buf(2000, 'x');
    for (int i = 0; i < 500; ++i) {
      std::string p = dir.path + "/flush-probe";
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      (void)!::write(fd, buf.data(), buf.size());
      ::fsync(fd);
      ::close(fd);
    }
  });

  report("pool.publish_10k", publish);
  report("pool.sync_10k", sync);
  report("pool.republish_10k", again);
  // One flushed small file at a time, for scale: publishing flushes every
  // new object before it is renamed into place.
  print("pool.flush_one_small_file", flushes.wall / 500 * 1000, "ms");
  print("pool.publish_10k_serial_flush_time_ratio", (flushes.wall / 500 * kFiles) / publish.wall, "x");
  return 0;
}
