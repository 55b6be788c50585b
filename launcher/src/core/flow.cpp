/*
 * Decides whether the installed release is current and, if the plan asks for it, installs another.
 * EnsureInstalled reads the local record, fetches the manifest, has Plan compare the two and then
 * runs DoInstall, directly or through o.runInstall. DoInstall does its work in a stage directory
 * and swaps it in as the last step that can fail. If a usable release is present, a failed check
 * or install becomes a warning; without one it carries a FatalStep. DevInstall is a separate path
 * that puts a local file in place with no manifest.
 */
#include "launcher/src/core/flow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/taskgroup.h"
#include "launcher/src/core/deeplink.h"
#include "launcher/src/core/launch.h"
#include "platform/http/client.h"

namespace fs = std::filesystem;

namespace launcher {

namespace {

// Works on a copy of e, so the caller's error stays as it was while the returned one also carries
// the step's name.
base::Error Fatal(std::string step, const base::Error& e) { return base::Error(e).With(FatalStep{std::move(step)}); }

// stat follows links, so a link to an executable counts. One execute bit for owner, group or
// others is enough, and a missing path gives false.
bool IsExecutableFile(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Blocks with no upper limit until nothing listens on addr, so the files are not swapped while
// that address is in use.
void WaitForClose(const std::string& addr) {
  while (IsTCPListening(addr, std::chrono::milliseconds(200))) std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

// Looks at the error's payload, not its text. A status other than 200 leaves Fetch as a plain
// error without a ClientError, so it is not tried again.
bool Retryable(const base::Error& e) {
  const http::ClientError* ce = e.As<http::ClientError>();
  return ce && (ce->kind == http::ErrorKind::Transport || ce->kind == http::ErrorKind::Stalled ||
                ce->kind == http::ErrorKind::Timeout);
}

}  // namespace

base::Status DoInstall(const Config& cfg, const PlanOutcome& plan, const std::string& addr, const FlowOptions& o) {
  if (IsTCPListening(addr, std::chrono::milliseconds(200))) WaitForClose(addr);
  if (auto st = base::MkdirAll(cfg.InstallDir, 0755); !st) return base::Fail(base::Prefix("mk stage: ", st.error()));
  // The stage lies inside InstallDir so that the final rename to current/ stays on one file
  // system.
  std::string stage = cfg.InstallDir + "/stage-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so stage holds the real name from here on. It creates
  // the directory with mode 0700, hence the chmod that follows.
  if (!::mkdtemp(stage.data())) return base::Failf("mk stage: {}", std::strerror(errno));
  ::chmod(stage.c_str(), 0755);
  // Stays empty until a download succeeds; Fetch removes its own partial file when it fails.
  std::string archive;
  // Each failure after the stage exists has to return through here, or the stage and the
  // downloaded archive would stay on disk.
  auto fail = [&](base::Error e) -> base::Status {
    std::error_code ec;
    fs::remove_all(stage, ec);
    if (!archive.empty()) ::unlink(archive.c_str());
    return base::Fail(std::move(e));
  };
  (void)base::MkdirAll(stage + "/bin", 0755);  // the archive brings bin/ anyway

  base::Result<FetchResult> got = base::Fail("download: not tried");
  // At least one attempt is made, even with downloadTries at 0 or below. Each attempt starts a new
  // file from the first byte.
  for (int i = 0; i < std::max(1, o.downloadTries); ++i) {
    got = o.downloader.Fetch(base::Context::Background(), plan.Artifact_.URL, o.downloadProgress);
    if (got || !Retryable(got.error())) break;
  }
  if (!got) return fail(base::Prefix("download: ", got.error()));
  archive = got->Path;
  if (auto st = ValidateSHA256(plan.Artifact_.SHA256, got->SHA256Hex); !st) return fail(base::Prefix("sha256: ", st.error()));
  auto key = ParseEd25519PublicKeyPEM(cfg.PublicKeyPEM);
  if (!key) return fail(base::Prefix("parse key: ", key.error()));
  // The mapping lets the signature check read the archive while ExtractArchive opens it by path.
  // It also stays valid after the file is unlinked.
  auto bytes = MappedFile::Open(archive);
  if (!bytes) return fail(base::Prefix("read artifact: ", bytes.error()));
  // The digest just matched the one the signed manifest lists, so these
  // bytes are the publisher's: the archive's own signature is checked while
  // it is unpacked into the stage, and the stage replaces nothing until both
  // have passed. A bad signature is the failure told, before any of the
  // extraction's.
  base::Status sig;
  // The task writes only sig and the extraction only extracted; sig is not read before
  // beside.Close().
  auto verify = [&] { sig = VerifyEd25519B64(*key, bytes->Bytes(), plan.Artifact_.Signature); };
  base::Status extracted;
  {
    base::TaskGroup beside;
    if (!beside.Go(verify)) verify();  // no thread to spare: one after the other
    extracted = ExtractArchive(archive, plan.Artifact_.Format, stage, o.extractProgress);
    beside.Close();
  }
  if (!sig) return fail(base::Prefix("signature: ", sig.error()));
  if (!extracted) return fail(base::Prefix("extract: ", extracted.error()));
  // A signed archive without the app would replace a working install with
  // one that cannot start.
  std::string exe = ChildExePath(stage, cfg.ChildBinaryName, o.system);
  // ChildExePath names the file below current/, a level the stage does not have yet. Only the file
  // name is taken from it and looked up in the stage's own bin/.
  exe = stage + "/bin/" + fs::path(exe).filename().string();
  if (!IsExecutableFile(exe))
    return fail(base::Error(fmt::format("stage: bin/{} is missing or not an executable file",
                                        fs::path(exe).filename().string())));
  // The empty last value leaves the install time for SaveInstalledMeta to fill in.
  InstalledMeta meta{plan.Target.Version_, plan.Channel, plan.Target.CreatedAt, {}};
  // The record is written into the stage, so it becomes visible by the same rename as the files it
  // describes.
  if (auto st = SaveInstalledMeta(stage, meta); !st) return fail(base::Prefix("save meta: ", st.error()));
  if (auto st = AtomicInstall(cfg.InstallDir, stage); !st) return fail(base::Prefix("atomic install: ", st.error()));
  ::unlink(archive.c_str());
  return {};
}

base::Status EnsureInstalled(const Config& cfg, const std::string& addr, const FlowOptions& o) {
  auto warn = [&](const std::string& s) {
    if (o.warn) o.warn(s);
  };
  auto loaded = LoadInstalledMeta(cfg.InstallDir);
  if (!loaded) return base::Fail(Fatal("load installed meta", loaded.error()));
  // A record without its executable counts as not installed: the plan then sees an empty
  // InstalledMeta, and a failure below is fatal.
  bool installed = loaded->found && IsExecutableFile(ChildExePath(cfg.InstallDir, cfg.ChildBinaryName, o.system));
  InstalledMeta current = installed ? loaded->meta : InstalledMeta{};

  base::Result<PlanOutcome> plan = base::Fail("plan: not run");
  auto m = FetchManifest(cfg.ManifestURL, cfg.PublicKeyPEM, o.fetch);
  if (m) {
    plan = Plan(PlanInput{current, *m, cfg.UpdateChannel, o.system, o.arch, false});
  } else {
    plan = base::Fail(m.error());
  }
  if (!plan) {
    if (!installed) {
      if (o.showCheckFailure) o.showCheckFailure(plan.error(), false);
      return base::Fail(Fatal("update check", plan.error()));
    }
    warn(fmt::format("update check skipped: {}\n", plan.error().Text()));
    // An unreachable server is common (offline) and says nothing about the
    // release: only the line above. Anything else (a bad signature, a
    // broken manifest) is worth a look before the installed release starts.
    if (o.showCheckFailure && !plan.error().As<NetworkError>()) o.showCheckFailure(plan.error(), true);
    return {};
  }
  if (!plan->NeedInstall) return {};
  // Captures this function's locals by reference, so runInstall must not return before the install
  // it was given has ended.
  auto install = [&](ProgressFn dl, ProgressFn ex) {
    // o is const, so the callbacks go into a copy; a null one leaves the callback from o in place.
    FlowOptions io = o;
    if (dl) io.downloadProgress = std::move(dl);
    if (ex) io.extractProgress = std::move(ex);
    return DoInstall(cfg, *plan, addr, io);
  };
  if (auto st = o.runInstall ? o.runInstall(plan->Target.Version_, install) : install(nullptr, nullptr); !st) {
    if (!installed) return base::Fail(Fatal("install", st.error()));
    warn(fmt::format("update failed: {}\n", st.error().Text()));
    return {};
  }
  // loaded still tells the state before this install. Repairing a release whose record exists but
  // whose executable is gone therefore does not register the scheme again.
  if (!loaded->found && o.registerScheme) {
    if (auto st = o.registerScheme(); !st)
      warn(fmt::format("warning: could not register URL scheme {}: {}\n", base::Quote(cfg.URLScheme), st.error().Text()));
  }
  return {};
}

// Writes no installed.json, so EnsureInstalled goes on judging the install by whatever record was
// there before.
base::Status DevInstall(const Config& cfg, const std::string& path, std::string_view system) {
  std::string bin = cfg.InstallDir + "/current/bin";
  if (auto st = base::MkdirAll(bin, 0755); !st) return base::Fail(base::Prefix("mk bin dir: ", st.error()));
  std::string dest = ChildExePath(cfg.InstallDir, cfg.ChildBinaryName, system);
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Failf("open dev binary: open {}: {}", path, std::strerror(errno));
  // The temporary file sits next to dest, so the rename below replaces it in one step and nobody
  // sees a half-copied program.
  std::string tmp = bin + "/.lanternweir-XXXXXX";
  int out = ::mkstemp(tmp.data());
  if (out < 0) {
    ::close(in);
    return base::Failf("create temp: {}", std::strerror(errno));
  }
  // Takes finished text, because the closes and the unlink here could change errno before it is
  // formatted.
  auto fail = [&](std::string what) -> base::Status {
    ::close(in);
    if (out >= 0) ::close(out);
    ::unlink(tmp.c_str());
    return base::Fail(std::move(what));
  };
  // mkstemp creates the file with mode 0600, which could not be executed.
  if (::fchmod(out, 0755) != 0) return fail(fmt::format("chmod: {}", std::strerror(errno)));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("copy: {}", std::strerror(errno)));
    if (n == 0) break;
    // write may take less than asked: if 40000 of 65536 bytes go out, the next call starts at
    // offset 40000 with 25536 left.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(fmt::format("copy: {}", std::strerror(errno)));
      off += w;
    }
  }
  ::close(in);
  in = -1;
  // out becomes -1 before the close, so fail does not close the same descriptor twice.
  int c = std::exchange(out, -1);
  if (::close(c) != 0) return fail(fmt::format("close temp: {}", std::strerror(errno)));
  if (::rename(tmp.c_str(), dest.c_str()) != 0) return fail(fmt::format("rename: {}", std::strerror(errno)));
  return {};
}

}  // namespace launcher
