// Launcher figures against the release server stand-in on loopback:
//   launcher.install_MBps             100 MB archive: download, digest, signature, extract, swap
//   launcher.install_ratio_curl_tar   that rate over `curl | tar xz` of the same archive, same run
//   launcher.manifest_fetch_ms        manifest and signature fetch and check (median of 10)
//   launcher.start_overhead_ms        launcher start to the app's exec, release current (median of 10)
//   launcher.start_overhead_minus_fetch_ms  that less the manifest fetch median of the same run
//   launcher.process_start_ms         the launcher started and ended with -version (median of 10)
// The launcher is spawned directly (no shell in between), and the app marks
// its exec with bash's own clock, so neither a shell nor `date` starting up
// is counted as the launcher's.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "base/file.h"
#include "launcher/src/core/deeplink.h"
#include "launcher/src/core/flow.h"
#include "launcher/src/core/launch.h"
#include "launcher/src/core/testdata/release_rig.h"

using launcher::testing::ReleaseRig;

namespace {

double NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::string src = LW_SOURCE_DIR;
  ReleaseRig rig(src);
  if (!rig.ok) {
    std::fprintf(stderr, "release server stand-in did not start\n");
    return 1;
  }
  std::string stage = rig.dir / "src-big";
  std::string mark = rig.dir / "mark";
  std::string app = "#!/bin/bash\nprintf '%s\\n' \"${EPOCHREALTIME//[!0-9]/}\" >> " + mark + "\nexec python3 " + src +
                    "/launcher/src/core/testdata/stub_app.py \"$@\"\n";
  (void)base::MkdirAll(stage + "/bin", 0755);  // checked through the archive below
  (void)base::AtomicWrite(stage + "/bin/lanternweir", app, 0755);
  testutil::Run("head -c 100000000 /dev/urandom > " + stage + "/bin/payload");
  std::string archive = rig.root + "/big.tar.gz";
  testutil::Run("tar -czf " + archive + " -C " + stage + " bin");
  double mb = double(std::filesystem::file_size(archive)) / 1e6;
  rig.Publish({{.version = "1.0.0", .file = "big.tar.gz"}});

  std::string install = rig.dir / "app", data = rig.dir / "data";
  int port = launcher::testing::FreePort();
  std::string yaml = rig.ConfigYAML(install, data, port);
  auto cfg = launcher::LoadConfigBytes(yaml, "linux", {}, rig.dir.path);
  if (!cfg) return 1;
  launcher::FlowOptions fo;
  fo.system = "linux";
  fo.arch = "amd64";
  fo.downloader.TempDir = rig.dir / "tmp";
  (void)base::MkdirAll(fo.downloader.TempDir, 0755);  // Fetch reports a missing folder

  // curl | tar xz, then ours, then curl again; each side keeps its best.
  auto curlTar = [&] {
    std::string out = rig.dir / "curl-out";
    std::filesystem::remove_all(out);
    (void)base::MkdirAll(out, 0755);  // tar reports a missing folder
    double t0 = NowMs();
    auto r = testutil::Run("curl -sf --cacert " + rig.ca + " " + rig.URL("big.tar.gz") + " | tar xz -C " + out);
    double ms = NowMs() - t0;
    return r.status == 0 ? mb / (ms / 1e3) : 0.0;
  };
  auto ours = [&] {
    std::filesystem::remove_all(install);
    auto m = launcher::FetchManifest(cfg->ManifestURL, cfg->PublicKeyPEM);
    if (!m) return 0.0;
    auto plan = launcher::Plan({{}, *m, "stable", "linux", "amd64", false});
    if (!plan) return 0.0;
    double t0 = NowMs();
    auto st = launcher::DoInstall(*cfg, *plan, "127.0.0.1:1", fo);
    double ms = NowMs() - t0;
    if (!st) std::fprintf(stderr, "install: %s\n", st.error().Text().c_str());
    return st ? mb / (ms / 1e3) : 0.0;
  };
  double c = curlTar();
  double o = ours();
  c = std::max(c, curlTar());
  o = std::max(o, ours());
  std::printf("bench: launcher.install_MBps %.1f MB/s\n", o);
  std::printf("bench: launcher.install_curl_tar_MBps %.1f MB/s\n", c);
  std::printf("bench: launcher.install_ratio_curl_tar %.2f x\n", c > 0 ? o / c : 0.0);

  std::vector<double> fetch;
  for (int i = 0; i < 10; ++i) {
    double t0 = NowMs();
    auto m = launcher::FetchManifest(cfg->ManifestURL, cfg->PublicKeyPEM);
    if (!m) return 1;
    fetch.push_back(NowMs() - t0);
  }
  std::printf("bench: launcher.manifest_fetch_ms %.1f ms\n", Median(fetch));

  // Installed and current: each run fetches the manifest, finds nothing new
  // and starts the app, which notes the time of its exec. The marker says the
  // launcher already runs where it was opened: without it, a launcher with no
  // terminal re-opens itself in a new terminal window and starts nothing here.
  std::string config = rig.dir / "config.yaml";
  (void)base::AtomicWrite(config, yaml, 0644);  // the launcher reports a missing file
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", rig.dir.path},
      {"XDG_DATA_HOME", rig.dir.path + "/xdg"},
      {"LANTERNWEIR_EXTRA_CA", rig.ca},
      {"STUB_RECORD", rig.dir.path + "/rec"},
      {"STUB_PORT", std::to_string(port)},
      {"STUB_LINGER", "0.2"},
      {"LANTERNWEIR_HAS_TERMINAL", "1"}};
  // The launcher with its standard streams on the null device; its status.
  auto launch = [&](const std::vector<std::string>& args) {
    auto c = launcher::StartChild(LW_LAUNCHER_BIN, args, env, rig.dir.path, false);
    return c ? c->Wait() : -1;
  };
  std::vector<double> start;
  for (int i = 0; i < 10; ++i) {
    std::filesystem::remove(mark);
    double t0 = NowMs();
    int st = launch({"-config", config});
    auto m = base::ReadFile(mark);
    if (st != 0 || !m) {
      std::fprintf(stderr, "launcher run failed: %d\n", st);
      return 1;
    }
    start.push_back(double(std::stoll(*m)) / 1e3 - t0);  // the mark is in microseconds
    // The released app ends by itself; wait until its port is free again.
    (void)testutil::Eventually([&] { return !launcher::IsTCPListening("127.0.0.1:" + std::to_string(port), std::chrono::milliseconds(50)); });
  }
  std::printf("bench: launcher.start_overhead_ms %.1f ms\n", Median(start));
  std::printf("bench: launcher.start_overhead_minus_fetch_ms %.1f ms\n", Median(start) - Median(fetch));

  // The share of that which is only the program coming up (loading its
  // libraries): the launcher asked for its version, started the same way.
  std::vector<double> bare;
  for (int i = 0; i < 10; ++i) {
    double t0 = NowMs();
    if (launch({"-version"}) != 0) return 1;
    bare.push_back(NowMs() - t0);
  }
  std::printf("bench: launcher.process_start_ms %.1f ms\n", Median(bare));
  return 0;
}
