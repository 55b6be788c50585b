// Adding one 1 GiB file to the content store: the source is read once,
// hashed while it is copied into a temporary file, flushed and renamed.
// The figure is compared with the machine's single-core SHA-256 rate
// (openssl speed) measured in the same run, and with the floor the disk sets
// (writing and flushing 1 GiB without hashing).
//
// A virtual disk's flushed write rate can move by half between two writes a
// second apart, so a single add against a single copy compared those moments
// as much as the two write paths. The add and the copy alternate over three
// rounds, each started with nothing left to flush, and their medians are
// compared.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bench/store/bench_util.h"
#include "store/store.h"

using namespace lwbench;

namespace {

constexpr size_t kSize = size_t(1) << 30;

bool writeSource(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<uint64_t> buf((1 << 20) / 8);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t done = 0; done < kSize; done += buf.size() * 8) {
    for (auto& w : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    if (::write(fd, buf.data(), buf.size() * 8) != ssize_t(buf.size() * 8)) return false;
  }
  ::fsync(fd);
  ::close(fd);
  return true;
}

// Plain copy with a flush: what the disk allows without any hashing.
double writeFloor(const std::string& src, const std::string& dst) {
  auto t0 = Clock::now();
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<char> buf(1 << 20);
  ssize_t n;
  while ((n = ::read(in, buf.data(), buf.size())) > 0) (void)!::write(out, buf.data(), size_t(n));
  ::fsync(out);
  ::close(out);
  ::close(in);
  return seconds(Clock::now() - t0);
}

}  // namespace

int main() {
  TempDir dir;
  std::string src = dir.path + "/source.bin";
  if (!writeSource(src)) {
    std::fprintf(stderr, "cannot write %s\n", src.c_str());
    return 1;
  }
  double mb = double(kSize) / 1e6;
  double sha = opensslSHA256();

  // Hash only (read once, no copy): the CPU path of an add.
  auto t0 = Clock::now();
  auto h = store::HashFile(src);
  double hashSec = seconds(Clock::now() - t0);
  if (!h) return 1;

  auto st = store::New(dir.path + "/store");
  if (!st) return 1;
  constexpr int kRounds = 3;
  std::vector<double> addSecs, floorSecs;
  double user = 0, sys = 0;
  long long read = 0;
  for (int round = 0; round < kRounds; ++round) {
    ::sync();
    long long r0 = bytesRead();
    auto c0 = CPU::Now();
    t0 = Clock::now();
    auto added = st->Add(src);
    addSecs.push_back(seconds(Clock::now() - t0));
    auto c1 = CPU::Now();
    read += bytesRead() - r0;
    user += c1.user - c0.user;
    sys += c1.sys - c0.sys;
    if (!added || *added != *h) {
      std::fprintf(stderr, "add failed\n");
      return 1;
    }
    ::unlink(st->Path(*added).c_str());

    ::sync();
    floorSecs.push_back(writeFloor(src, dir.path + "/copy.bin"));
    ::unlink((dir.path + "/copy.bin").c_str());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double addSec = median(addSecs), floorSec = median(floorSecs);

  print("store.sha256_openssl_16k", sha, "MB/s");
  print("store.hash_1gib", mb / hashSec, "MB/s");
  print("store.hash_1gib_ratio_sha256", mb / hashSec / sha, "x");
  print("store.add_1gib", mb / addSec, "MB/s");
  print("store.add_1gib_ratio_sha256", mb / addSec / sha, "x");
  print("store.add_1gib_bytes_read_per_source_byte", double(read) / double(kSize) / kRounds, "x");
  print("store.add_1gib_cpu_user", user / kRounds, "s");
  print("store.add_1gib_cpu_sys", sys / kRounds, "s");
  print("store.copy_fsync_1gib_floor", mb / floorSec, "MB/s");
  print("store.add_1gib_ratio_copy_floor", floorSec / addSec, "x");
  return 0;
}
