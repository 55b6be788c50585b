// lanternweir-launcher: reads its configuration, hands a deep link to an app
// that already runs, or installs/updates the app and starts it, starting it
// again when it exits asking for a restart.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/osarch.h"
#include "base/text.h"
#include "identity/identity.h"
#include "launcher/src/core/config.h"
#include "launcher/src/core/deeplink.h"
#include "launcher/src/core/desktop.h"
#include "launcher/src/core/flow.h"
#include "launcher/src/core/launch.h"
#include "launcher/src/app/identities.h"
#include "launcher/src/app/picker.h"
#include "launcher/src/app/remotes.h"
#include "launcher/src/app/update_screen.h"
#include "platform/term/program.h"

namespace {

constexpr const char* kVersion = "0.3.0-beta.1";

struct Options {
  std::string config, channel, dev;
  bool version = false, uninstall = false, noLaunch = false, registerScheme = false, printPaths = false;
  std::string deeplink;
};

void Usage(FILE* f) {
  std::fprintf(f,
               "Usage of lanternweir-launcher:\n"
               "  -channel string\n\toverride update channel (stable|beta)\n"
               "  -config string\n\tpath to config.yaml (default: next to executable)\n"
               "  -dev string\n\tdev mode: copy this local binary instead of fetching a release\n"
               "  -no-launch\n\tensure installed/updated but do not start child (debug)\n"
               "  -print-paths\n\tprint resolved install/data paths as JSON and exit\n"
               "  -register-scheme\n\tregister URL scheme and exit\n"
               "  -uninstall\n\tuninstall managed app (placeholder)\n"
               "  -version\n\tprint launcher version and exit\n");
}

// One or two dashes; a text option takes "=value" or the next argument;
// parsing stops at the first argument that is not an option. Returns the
// exit status when the run must end here.
std::optional<int> Parse(int argc, char** argv, Options& o) {
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> val;
    if (auto eq = name.find('='); eq != std::string::npos) {
      val = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto text = [&](std::string& dst) -> bool {
      if (!val) {
        if (i + 1 >= argc) return false;
        val = argv[++i];
      }
      dst = *val;
      return true;
    };
    bool* sw = name == "version" ? &o.version
               : name == "uninstall" ? &o.uninstall
               : name == "no-launch" ? &o.noLaunch
               : name == "register-scheme" ? &o.registerScheme
               : name == "print-paths" ? &o.printPaths
                                       : nullptr;
    if (name == "h" || name == "help") {
      Usage(stderr);
      return 0;
    }
    if (sw) {
      *sw = !val || (*val != "false" && *val != "0");
      continue;
    }
    std::string* tx = name == "config" ? &o.config : name == "channel" ? &o.channel : name == "dev" ? &o.dev : nullptr;
    if (tx && text(*tx)) continue;
    std::fprintf(stderr, tx ? "flag needs an argument: -%s\n" : "flag provided but not defined: -%s\n", name.c_str());
    Usage(stderr);
    return 2;
  }
  if (i < argc) o.deeplink = argv[i];
  return std::nullopt;
}

[[noreturn]] void Fatal(const std::string& step, const base::Error& e) {
  std::fprintf(stderr, "error during %s: %s\n", step.c_str(), e.Text().c_str());
  std::exit(1);
}

bool IsInteractiveTTY(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return false;
  pid_t fg = -1;
  if (::ioctl(fd, TIOCGPGRP, &fg) != 0) return false;
  return fg == ::getpgrp();
}

struct Chosen {
  std::string fingerprint;
  uint16_t port = 0;
};

Chosen Of(const identity::Identity& id) {
  return Chosen{identity::Fingerprint(id.Ed25519Public), identity::IPCPort(id.Ed25519Public)};
}

// The app leaves restart-identity naming the identity it wants next; the
// file is consumed whatever it names.
std::optional<Chosen> TakeRestartIdentity(const std::string& dataDir) {
  std::string path = dataDir + "/restart-identity";
  auto data = base::ReadFile(path);
  if (!data) return std::nullopt;
  ::unlink(path.c_str());
  std::string fp(base::TrimSpace(*data));
  auto ids = launcher::ListIdentities(dataDir);
  if (!ids) return std::nullopt;
  for (const auto& id : *ids)
    if (identity::Fingerprint(id.Ed25519Public) == fp) return Of(id);
  return std::nullopt;
}

std::string IPCAddr(const launcher::Config& c, const std::optional<Chosen>& id) {
  return base::JoinHostPort(c.IPCHost, id ? id->port : uint16_t(c.IPCPort));
}

struct Choice {
  std::optional<Chosen> id;
  bool proceed = false;
};

// The restart file's identity, else (with a terminal) the picker; a remote
// chosen there is opened and, in this terminal, the picker comes back after.
Choice ChooseIdentity(const launcher::Config& cfg, const std::string& deeplink, bool hasTTY, bool marker) {
  if (auto id = TakeRestartIdentity(cfg.DataDir)) return {id, true};
  if (!hasTTY) return {std::nullopt, true};
  for (;;) {
    auto ids = launcher::ListIdentities(cfg.DataDir);
    if (!ids) Fatal("list identities", ids.error());
    auto remotes = launcher::LoadRemotes(cfg.DataDir);
    if (!remotes) std::fprintf(stderr, "warning: %s\n", remotes.error().Text().c_str());
    term::Options po;
    auto model = launcher::NewPickerModel(launcher::MakeStyles(term::Renderer::Default()), cfg.DataDir, cfg.IPCHost,
                                          std::move(*ids), remotes ? std::move(*remotes) : std::vector<launcher::Remote>{},
                                          deeplink);
    auto done = term::Run(std::move(model), po);
    if (!done) Fatal("picker", done.error());
    if (done->Quit) return {};
    if (done->Chosen) return {Of(*done->Chosen), true};
    if (!done->ChosenRemote) return {};
    const auto& r = *done->ChosenRemote;
    if (auto st = launcher::OpenRemote(r, !marker); !st)
      std::fprintf(stderr, "ssh %s: %s\n", r.Display().c_str(), st.error().Text().c_str());
    if (marker) return {};
  }
}

// Runs an install behind the update screen: the install on a task of its
// own, its progress fed to the screen, its result read after the screen ends.
base::Status InstallWithScreen(const launcher::Config& cfg, bool canRun, const std::string& version,
                               const std::function<base::Status(launcher::ProgressFn, launcher::ProgressFn)>& install) {
  launcher::UpdateModel m;
  m.st = launcher::MakeStyles(term::Renderer::Default());
  m.appName = cfg.AppName;
  m.version = version;
  m.canRun = canRun;
  term::Options po;
  po.AltScreen = true;
  term::Program prog(std::move(m), po);
  base::Status result;
  std::thread task([&] {
    result = install([&](int64_t d, int64_t t) { prog.Send(launcher::UpdDlProgressMsg{d, t}); },
                     [&](int64_t d, int64_t t) { prog.Send(launcher::UpdExProgressMsg{d, t}); });
    if (result)
      prog.Send(launcher::UpdDoneMsg{});
    else
      prog.Send(launcher::UpdErrMsg{result.error()});
  });
  auto ran = prog.Run();
  task.join();
  if (!ran) return base::Fail(base::Prefix("update tui: ", ran.error()));
  return result;
}

// Shows a failed update check on the update screen until it is left (by
// itself after a pause when the installed release can start instead).
void ShowCheckFailure(const launcher::Config& cfg, const base::Error& err, bool canRun) {
  launcher::UpdateModel m;
  m.st = launcher::MakeStyles(term::Renderer::Default());
  m.appName = cfg.AppName;
  m.phase = launcher::UpdPhase::Failed;
  m.err = err;
  m.canRun = canRun;
  term::Options po;
  po.AltScreen = true;
  term::Program prog(std::move(m), po);
  if (auto ran = prog.Run(); !ran) std::fprintf(stderr, "update tui: %s\n", ran.error().Text().c_str());
}

// Re-opens the launcher in a new terminal window when it has none; true
// when that window was started and this process is done.
bool ReopenInTerminal(int argc, char** argv) {
#if !defined(__APPLE__)
  // A terminal window needs a graphical session. Without one (a service, an
  // ssh login, a container) the emulator starts, fails at once, and nothing
  // would run at all: carry on here instead.
  const char* x11 = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  if (!(x11 && *x11) && !(wl && *wl)) return false;
#endif
  std::string self = launcher::SelfPath();
  if (self.empty()) return false;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto cmd = launcher::WrapInTerminal(self, args);
  if (!cmd) return false;
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  auto c = launcher::StartChild(cmd->program, cmd->args, {{"LANTERNWEIR_HAS_TERMINAL", "1"}}, ec ? "/" : cwd, false);
  return bool(c);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options opt;
  if (auto end = Parse(argc, argv, opt)) return *end;
  if (opt.version) {
    std::printf("%s\n", kVersion);
    return 0;
  }
  if (opt.uninstall) {
    std::fprintf(stderr, "Uninstall requested. Placeholder: not implemented yet.\n");
    return 2;
  }
  const char* h = std::getenv("HOME");
  std::string home = h ? h : "";
  auto env = launcher::ProcessEnv();
  std::string path = opt.config;
  if (path.empty()) {
    std::string self = launcher::SelfPath();
    std::string beside = std::filesystem::path(self).parent_path().string() + "/config.yaml";
    if (!self.empty() && std::filesystem::exists(beside)) path = beside;
  }
  auto cfg = path.empty() ? launcher::LoadConfigBytes(launcher::kEmbeddedConfig, base::kSystem, env, home)
                          : launcher::LoadConfigFile(path, base::kSystem, env, home);
  if (!cfg) Fatal("load config", cfg.error());
  if (!opt.channel.empty()) cfg->UpdateChannel = base::ToLower(opt.channel);
  if (opt.registerScheme) {
    if (auto st = launcher::RegisterURLScheme(cfg->URLScheme, cfg->AppName); !st) Fatal("register scheme", st.error());
    std::fprintf(stderr, "URL scheme %s registered.\n", base::Quote(cfg->URLScheme).c_str());
    return 0;
  }
  if (opt.printPaths) {
    std::printf("{\"install_dir\":%s,\"data_dir\":%s}\n", base::Quote(cfg->InstallDir).c_str(),
                base::Quote(cfg->DataDir).c_str());
    return 0;
  }
  const char* mk = std::getenv("LANTERNWEIR_HAS_TERMINAL");
  bool marker = mk && *mk;
  if (!IsInteractiveTTY(1) && !marker && ReopenInTerminal(argc, argv)) return 0;
  bool hasTTY = IsInteractiveTTY(1);
  launcher::MigrateBaseIdentity(cfg->DataDir);
  Choice choice = ChooseIdentity(*cfg, opt.deeplink, hasTTY, marker);
  if (!choice.proceed) return 0;
  std::optional<Chosen> id = choice.id;
  std::string addr = IPCAddr(*cfg, id);
  if (launcher::IsTCPListening(addr, std::chrono::milliseconds(200))) {
    if (!opt.deeplink.empty()) (void)launcher::ForwardOnce(addr, *cfg, opt.deeplink);  // undeliverable links are dropped
    return 0;
  }
  if (auto st = base::MkdirAll(cfg->InstallDir, 0755); !st) Fatal("mk install_dir", st.error());
  if (auto st = base::MkdirAll(cfg->DataDir, 0755); !st) Fatal("mk data_dir", st.error());
  if (!opt.dev.empty()) {
    if (auto st = launcher::DevInstall(*cfg, opt.dev, base::kSystem); !st) Fatal("dev install", st.error());
  } else {
    launcher::FlowOptions fo;
    fo.system = base::kSystem;
    fo.arch = base::kArch;
    // Tests reach a loopback release server in the clear; never a remote one.
    fo.fetch.allowLoopbackHTTP = env.contains("LANTERNWEIR_LAUNCHER_ALLOW_LOOPBACK_HTTP");
    fo.warn = [](const std::string& s) { std::fputs(s.c_str(), stderr); };
    fo.registerScheme = [&] { return launcher::RegisterURLScheme(cfg->URLScheme, cfg->AppName); };
    if (hasTTY) {
      // An installed release can start instead when the update fails.
      std::string exe = launcher::ChildExePath(cfg->InstallDir, cfg->ChildBinaryName, base::kSystem);
      bool canRun = ::access(exe.c_str(), X_OK) == 0;
      fo.runInstall = [&, canRun](const std::string& version,
                                  const std::function<base::Status(launcher::ProgressFn, launcher::ProgressFn)>& install) {
        return InstallWithScreen(*cfg, canRun, version, install);
      };
      fo.showCheckFailure = [&](const base::Error& e, bool canRun) { ShowCheckFailure(*cfg, e, canRun); };
    }
    if (auto st = launcher::EnsureInstalled(*cfg, addr, fo); !st) {
      const launcher::FatalStep* step = st.error().As<launcher::FatalStep>();
      Fatal(step ? step->step : "install", st.error());
    }
  }
  if (opt.noLaunch) return 0;

  launcher::LaunchOptions lo;
  lo.system = base::kSystem;
  lo.addr = addr;
  lo.deeplink = opt.deeplink;
  lo.hasTerminal = hasTTY;
  if (id) lo.identity = id->fingerprint;
  for (;;) {
    auto status = launcher::LaunchApp(*cfg, lo);
    if (!status) {
      const launcher::LaunchFailure* f = status.error().As<launcher::LaunchFailure>();
      Fatal(f ? f->step : "launch/wait", status.error());
    }
    // A restart is asked with 42; it is honoured only where a person waits
    // in this terminal and no local binary is being tried.
    if (*status != launcher::kRestartExitCode || !hasTTY || !opt.dev.empty()) return *status == -1 ? 255 : *status;
    Choice next = ChooseIdentity(*cfg, "", hasTTY, marker);
    if (!next.proceed) return 0;
    id = next.id;
    lo.addr = IPCAddr(*cfg, id);
    lo.identity = id ? std::optional(id->fingerprint) : std::nullopt;
    lo.deeplink.clear();
    if (launcher::IsTCPListening(lo.addr, std::chrono::milliseconds(200))) return 0;
  }
}
