// Syncing channel files from a host on loopback through its hub: one large
// file over HTTPS (against curl fetching the same bytes from the same
// server), many small files over HTTPS (the same), and the large file over
// a "file:" data channel of our own peer connection.
//
// Sizes: LW_BENCH_SYNC_MIB (default 1024) and LW_BENCH_SYNC_FILES (default
// 10000; 0 leaves the small files out).
//
// Our store fsyncs every object before it renames it into place, while curl
// leaves its output in the page cache: the ratios compare against plain
// curl, and a curl whose output is then fsynced (coreutils sync on the
// files) is printed as a figure of its own. So is the disk's own flushed
// write rate, measured right after our fetch: the fetch is bound by the
// slower of the network and that rate, and sync.https_MBps_ratio_bound
// compares it with that bound.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/file.h"
#include "core/app.h"
#include "core/app_test_access.h"
#include "core/files_sync.h"
#include "core/files_testing.h"
#include "filepool/pool.h"
#include "filepool/request.h"
#include "identity/identity.h"
#include "tests/testutil.h"

namespace {

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
long EnvOr(const char* name, long def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : def;
}
void Figure(const std::string& name, double v, const char* unit) { std::printf("bench: %s %.2f %s\n", name.c_str(), v, unit); std::fflush(stdout); }

constexpr uint16_t kCh = 7;

// Bytes that do not repeat with a short period, written in 1 MiB blocks.
std::string WriteBig(const std::string& path, long mib) {
  std::ofstream f(path, std::ios::binary);
  std::string buf(1 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (long i = 0; i < mib; ++i) {
    for (size_t k = 0; k + 8 <= buf.size(); k += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&buf[k], &x, 8);
    }
    f.write(buf.data(), buf.size());
  }
  return path;
}

// A curl run's seconds, or a negative number when it failed. With `then`,
// that shell command runs after curl and counts in the time.
double Curl(const std::string& args, const std::string& then = "") {
  auto t = Clock::now();
  std::string cmd = "curl -sS --fail --noproxy '*' " + args + " >/dev/null";
  if (!then.empty()) cmd += " && " + then;
  int rc = std::system(cmd.c_str());
  return rc == 0 ? Since(t) : -1;
}

// Seconds to write `mib` MiB from memory into a new file on the same disk
// and flush them: the floor the disk sets for any durable fetch, measured
// beside the fetch because this disk's flushed rate moves from run to run.
double DiskFloor(const std::string& path, long mib) {
  std::string buf(4 << 20, '\0');
  for (size_t k = 0; k < buf.size(); ++k) buf[k] = char(k * 2654435761u >> 13);
  auto t = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  bool ok = true;
  for (size_t left = size_t(mib) << 20; ok && left > 0;) {
    size_t n = std::min(left, buf.size());
    ok = ::write(fd, buf.data(), n) == ssize_t(n);
    left -= n;
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  double secs = Since(t);
  ::unlink(path.c_str());
  return ok ? secs : -1;
}

}  // namespace

int main() {
  const long mib = EnvOr("LW_BENCH_SYNC_MIB", 1024);
  const long count = EnvOr("LW_BENCH_SYNC_FILES", 10000);
  testutil::TempDir d("bench-sync");
  const std::string hostData = d.path + "/host";
  auto host = *store::New(hostData + "/store");
  const identity::Identity member = *identity::Generate();

  // The big file and the small ones in the host's store.
  auto big = host.Add(WriteBig(d.path + "/big", mib));
  if (!big) return std::fprintf(stderr, "%s\n", big.error().Text().c_str()), 1;
  std::remove((d.path + "/big").c_str());
  std::set<std::string> served{*big};
  filepool::Manifest small;
  for (long i = 0; i < count; ++i) {
    std::string p = d.path + "/small";
    std::ofstream(p, std::ios::binary) << fmt::format("small file {} {}\n", i, std::string(size_t(i % 2048), 's'));
    auto h = host.Add(p);
    if (!h) return 1;
    served.insert(*h);
    small.Entries.push_back({fmt::format("s/{}/{}", i % 100, i), *h, 0, false});
  }

  // The host: an App whose channel lists every file in its manifest and has
  // the member, answering the hub's file requests with its own lookup.
  filepool::Manifest hosted = small;
  hosted.Entries.push_back({"big", *big, int64_t(mib) << 20, false});
  const std::string hostedDir = filepool::HostedDir(hostData, kCh);
  if (!base::MkdirAll(hostedDir + "/files", 0700) ||
      !base::AtomicWrite(hostedDir + "/manifest.json", filepool::EncodeManifest(hosted), 0600))
    return std::fprintf(stderr, "cannot write the host's manifest\n"), 1;
  auto app = core::App::New(hostData, hostData, "127.0.0.1:0");
  channel::Channel hostedCh;
  hostedCh.ID = kCh;
  hostedCh.Members = {member.Ed25519Public};
  core::AppTestAccess::SetChannels(*app, {hostedCh});

  // The host's hub over HTTPS, for "localhost" under a test CA.
  http::testing::TestCA ca;
  api::HubOptions o;
  o.stun_servers = {};
  auto hub = *api::Hub::New("", "ui-token-for-bench-0000000000000", o);
  hub->SetFileLookup([&](const filepool::FileRequest& r) { return core::AppTestAccess::LookupFile(*app, r); });
  http::testing::LiveServer srv(hub, http::ServerOptions{}, http::testing::TLSFor(ca.Cert("localhost"), {"http/1.1"}));
  ::setenv("LANTERNWEIR_EXTRA_CA", ca.caFile().c_str(), 1);
  const std::string domain = "localhost:" + std::to_string(srv.port);
  auto signedURL = [&](const std::string& hash) {
    filepool::FileRequest r{hash, kCh, base::UnixSeconds(base::Now()), member.Ed25519Public, {}};
    (void)filepool::Sign(r, member.Ed25519Private);  // the key is 64 bytes
    return filepool::URL(r, domain);
  };
  const double bytes = double(mib) * 1048576.0;

  // One large file: ours into a store, curl into a file on the same disk.
  // The host's copy went in around the page cache: read it once first, or
  // whichever fetch ran first would also pay the source's cold read.
  {
    std::ifstream warm(host.Path(*big), std::ios::binary);
    std::string buf(1 << 20, '\0');
    while (warm.read(buf.data(), std::streamsize(buf.size())) || warm.gcount() > 0) {
    }
  }
  {
    auto st = *store::New(d.path + "/j1/store");
    auto t = Clock::now();
    auto s = filepool::FetchHTTPS(domain, *big, kCh, member.Ed25519Public, st, member.Ed25519Private, false);
    double ours = Since(t);
    if (!s) return std::fprintf(stderr, "fetch: %s\n", s.error().Text().c_str()), 1;
    const double floor = DiskFloor(d.path + "/floor.bin", mib);
    const std::string out = d.path + "/curl.out";
    double curl = Curl(fmt::format("--cacert {} -o {} '{}'", ca.caFile(), out, signedURL(*big)));
    std::remove(out.c_str());
    double curlSync = Curl(fmt::format("--cacert {} -o {} '{}'", ca.caFile(), out, signedURL(*big)), "sync " + out);
    std::remove(out.c_str());
    Figure("sync.https_MBps", bytes / 1e6 / ours, "MB/s");
    if (curl > 0) {
      Figure("sync.https_MBps_curl", bytes / 1e6 / curl, "MB/s");
      Figure("sync.https_MBps_ratio_curl", curl / ours, "x");
    }
    if (curlSync > 0) Figure("sync.https_MBps_curl_fsync", bytes / 1e6 / curlSync, "MB/s");
    if (floor > 0) {
      Figure("sync.disk_fsync_floor", bytes / 1e6 / floor, "MB/s");
      // A durable fetch can go no faster than the slower of the network
      // (what curl reached) and the disk's flushed writes.
      if (curl > 0) Figure("sync.https_MBps_ratio_bound", std::max(curl, floor) / ours, "x");
    }
  }

  // Many small files: a whole sync (fetch, verify, store, lay out) against
  // curl fetching the same URLs into files, one curl process for them all.
  if (count > 0) {
    std::string dataDir = d.path + "/j2";
    auto st = *store::New(d.path + "/j2/store");
    std::string dir = filepool::JoinedDir(dataDir, domain, kCh);
    std::filesystem::create_directories(dir + "/files");
    std::ofstream(dir + "/manifest.json") << filepool::EncodeManifest(small);
    core::files::SyncJob job;
    job.dataDir = dataDir;
    job.domain = domain;
    job.channelID = kCh;
    job.st = st;
    job.id = std::make_shared<identity::Identity>(member);
    auto t = Clock::now();
    auto r = core::files::RunSync(job);
    double ours = Since(t);
    if (r.err) return std::fprintf(stderr, "sync: %s\n", r.err->Text().c_str()), 1;
    Figure("sync.files_per_s", double(count) / ours, "files/s");
    // A request is valid for a minute only: curl gets the files in batches,
    // each signed just before its run; the signing is not timed.
    auto curlRun = [&](const std::string& then) {
      std::filesystem::remove_all(d.path + "/curl");
      std::filesystem::create_directories(d.path + "/curl");
      constexpr long kBatch = 1000;
      double secs = 0;
      for (long from = 0; from < count; from += kBatch) {
        std::ofstream cfg(d.path + "/curl.cfg");
        for (long i = from; i < std::min(count, from + kBatch); ++i)
          cfg << fmt::format("url = \"{}\"\noutput = \"{}/curl/{}\"\n", signedURL(small.Entries[i].Hash), d.path, i);
        cfg.close();
        double t = Curl(fmt::format("--cacert {} -K {}/curl.cfg", ca.caFile(), d.path));
        if (t < 0) return t;
        secs += t;
      }
      if (!then.empty()) {
        auto t = Clock::now();
        if (std::system(then.c_str()) != 0) return -1.0;
        secs += Since(t);
      }
      return secs;
    };
    double curl = curlRun("");
    double curlSync = curlRun(fmt::format("find {}/curl -type f -exec sync {{}} +", d.path));
    if (curl > 0) {
      Figure("sync.files_per_s_curl", double(count) / curl, "files/s");
      Figure("sync.files_per_s_ratio_curl", curl / ours, "x");
    }
    if (curlSync > 0) Figure("sync.files_per_s_curl_fsync", double(count) / curlSync, "files/s");
  }

  // The large file over a "file:" data channel of a real hub.
  {
    core::files::testing::DCJoin j;
    if (auto up = j.Connect(kCh, core::files::testing::StoreLookup(host, kCh, served)); !up)
      return std::fprintf(stderr, "join: %s\n", up.error().Text().c_str()), 1;
    auto st = *store::New(d.path + "/j3/store");
    core::files::FetchLimits lim;
    lim.dcRead = std::chrono::minutes(30);
    auto t = Clock::now();
    auto s = core::files::FetchFileViaDC(j.pc, *big, false, st, lim);
    double secs = Since(t);
    if (!s) return std::fprintf(stderr, "dc: %s\n", s.error().Text().c_str()), 1;
    Figure("sync.datachannel_MBps", bytes / 1e6 / secs, "MB/s");
  }
  return 0;
}
