// Files and launches: publishing and syncing channel files, the content
// store's collection, and launching shortcuts, commands and folders.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>

#include "base/file.h"
#include "base/text.h"
#include "core/app.h"
#include "core/files_launch.h"
#include "core/files_sync.h"
#include "filepool/pool.h"
#include "filepool/shortcuts.h"
#include "platform/desktop/desktop.h"

namespace core {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// How often a launched program's waiter looks whether it ended.
constexpr auto kReapPoll = std::chrono::milliseconds(200);

}  // namespace

// ---- publish and sync ----

void App::on(const CmdPublish& c) {
  if (!fileStore_) return;
  spawn("publish", [this, ch = c.ChannelID, st = *fileStore_, locks = folderLocks_,
                     manifests = hostedManifests_](const base::Context&) {
    const std::string dir = filepool::HostedDir(dataDir_, ch);
    auto held = locks->Lock(dir);
    auto r = files::RunPublish(dataDir_, ch, st);
    manifests->Forget(dir);  // also after a failure: the manifest may have been written
    (void)sendWork(std::move(r));  // false once the loop has ended: the result is moot
  });
}

void App::on(const CmdSync& c) {
  if (!fileStore_) return;
  files::SyncJob job;
  job.dataDir = dataDir_;
  job.domain = c.Domain;
  job.channelID = c.ChannelID;
  job.st = *fileStore_;
  job.limits = fetchLimits_;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    job.id = id_;
    if (auto it = joinedPCs_.find(fmt::format("{}/{}", c.Domain, c.ChannelID)); it != joinedPCs_.end())
      job.pc = it->second;
  }
  job.notice = [this, ch = c.ChannelID, domain = c.Domain](std::string text) { logLine(std::move(text), ch, domain); };
  spawn("sync", [this, job = std::move(job), locks = folderLocks_](const base::Context& ctx) mutable {
    auto held = locks->Lock(filepool::JoinedDir(job.dataDir, job.domain, job.channelID));
    job.ctx = ctx;
    // Read when the sync starts, so a change of the setting counts from the
    // next sync on.
    job.force = files::ForceFileTransfer();
    (void)sendWork(files::RunSync(job));  // false once the loop has ended: the result is moot
  });
}

void App::on(const publishDone& r) {
  if (r.err) {
    emit(EvPublishDone{r.channelID, 0, r.err});
    return;
  }
  emit(EvPublishDone{r.channelID, r.fileCount, std::nullopt});
  std::vector<api::ConnID> peers;
  api::HubPtr hub;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    for (const auto& [conn, p] : activePeers_) {
      if (p.channelID == r.channelID) peers.push_back(conn);
    }
    hub = apiHub_;
  }
  if (hub && !peers.empty()) {
    auto mf = base::ReadFile(filepool::HostedDir(dataDir_, r.channelID) + "/manifest.json");
    if (mf) {
      // A manifest that cannot travel embedded is not sent; the joiners keep
      // the one they have.
      if (auto msg = api::Encode(api::ManifestUpdated{r.channelID, *mf}))
        for (auto conn : peers) hub->Send(conn, *msg);
    }
    auto sc = joinerShortcuts(r.channelID);
    const std::string msg = api::Encode(api::ShortcutsUpdated{r.channelID, sc ? filepool::EncodeShortcuts(*sc) : ""});
    for (auto conn : peers) hub->Send(conn, msg);
  }
  emit(EvShortcutsUpdated{r.channelID, ""});
}

void App::on(const syncDone& r) {
  if (r.err) {
    emit(EvSyncDone{r.channelID, r.domain, 0, r.err});
    return;
  }
  emit(EvSyncDone{r.channelID, r.domain, r.fileCount, std::nullopt});
}

void App::on(const gcDone& r) {
  if (r.err || r.removed <= 0) return;
  logLine(fmt::format("* store: freed {} file(s) ({})", r.removed, files::FormatBytes(int64_t(r.freed))));
}

// ---- launching ----

std::string App::commandDir(uint16_t channelID, bool isHosted, const std::string& domain) const {
  return isHosted ? filepool::HostedDir(dataDir_, channelID) : filepool::JoinedDir(dataDir_, domain, channelID);
}

std::map<std::string, std::string> App::launchVars(uint16_t channelID, bool isHosted, const std::string& domain,
                                                   const std::string& dir) const {
  files::LaunchVars v;
  std::string proxy, name;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    if (isHosted) {
      for (const auto& ch : chStore_.All()) {
        if (ch.ID != channelID) continue;
        name = ch.Name;
        if (auto hp = base::SplitHostPort(ch.LocalAddr)) proxy = "localhost:" + hp->second;
        break;
      }
    } else {
      // The history is kept newest first.
      for (const auto& h : joinHistory_) {
        if (h.Domain != domain || h.ChannelID != channelID) continue;
        name = h.ChannelName;
        proxy = fmt::format("localhost:{}", h.LocalPort);
        break;
      }
    }
    v["nickname"] = id_ ? id_->Nickname : "";
  }
  v["proxy_addr"] = proxy;
  v["proxy_port"] = files::PortOnly(proxy);
  v["files_dir"] = filepool::FilesDir(dir);
  v["channel_name"] = name;
  return v;
}

namespace {

// Opens a url or folder entry after the checks a channel of another party's
// needs; the notice of what happened.
std::string openEntry(const std::string& type, const std::string& name, const std::string& url,
                      const std::string& path, const files::LaunchVars& vars, bool confined) {
  std::string target;
  if (type == "url") {
    target = files::SubstituteVars(url, vars);
    if (auto ok = files::CheckURL(target); !ok) return "* " + name + ": " + ok.error().Text();
  } else {
    auto p = files::LaunchPath(vars.at("files_dir"), files::SubstituteVars(path, vars), confined);
    if (!p) return "* " + name + ": " + p.error().Text();
    target = *p;
  }
  if (auto o = filepool::Open(target, desktop::DefaultOpener()); !o) return "* " + name + ": " + o.error().Text();
  return "* opening " + name;
}

}  // namespace

void App::on(const CmdRunShortcut& c) {
  if (!fileStore_) return;
  auto say = [&](std::string text) { logLine(std::move(text), c.ChannelID, c.Domain); };
  const std::string dir = commandDir(c.ChannelID, c.IsHosted, c.Domain);
  auto list = filepool::LoadShortcuts(dir);
  if (!list) return say("* shortcuts.json: " + list.error().Text());
  if (list->empty()) return say("* no shortcuts defined for this channel");
  auto overrides = filepool::LoadShortcutOverrides(dir);
  auto it = std::find_if(list->begin(), list->end(), [&](const auto& s) { return equalFold(s.Name, c.Name); });
  if (it == list->end()) return say("* shortcut not found: " + c.Name);
  const filepool::Shortcut& s = *it;
  if (s.HostOnly && !c.IsHosted) return say("* " + s.Name + " is host-only");

  files::LaunchVars vars = launchVars(c.ChannelID, c.IsHosted, c.Domain, dir);
  filepool::ShortcutOverride ov;
  if (overrides) {
    if (auto o = overrides->find(s.Name); o != overrides->end()) ov = o->second;
  }
  for (auto& [k, v] : filepool::ResolveParams(s, ov)) vars["param." + k] = v;
  // A joined channel's entries were written by its host.
  const bool confined = !c.IsHosted;

  if (s.Type == "url" || s.Type == "folder") return say(openEntry(s.Type, s.Name, s.URL, s.Path, vars, confined));
  if (s.Type != "binary") return;

  auto program = filepool::PickPlatform(s);
  if (!program) return say(fmt::format("* {} is not supported on {}", s.Name, filepool::PlatformName()));
  auto path = files::LaunchPath(vars["files_dir"], files::SubstituteVars(*program, vars), confined);
  if (!path) return say("* " + s.Name + ": " + path.error().Text());
  desktop::Program p;
  p.path = *path;
  for (const auto& a : s.Args) p.args.push_back(files::SubstituteVars(a, vars));
  p.dir = vars["files_dir"];
  p.newSession = true;
  const std::string logPath = dir + "/launch-" + files::SanitizeFilename(s.Name) + ".log";
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  p.outFd = logFd;
  auto pid = desktop::Start(p);
  if (!pid) {
    if (logFd >= 0) ::close(logFd);
    return say("* launch failed: " + pid.error().Text());
  }
  if (s.BlocksSharing && procs_) {
    if (auto a = procs_->Add(*pid, s.Name, c.ChannelID); !a)
      say("* " + s.Name + ": recorded in memory only: " + a.error().Text());
  }
  say("* launching " + s.Name + (logFd >= 0 ? " (log: " + logPath + ")" : ""));
  // The waiter collects the program and closes its log. It stops looking
  // when the app's tasks end, so a program that outlives the app never
  // holds the app's shutdown; it is then collected by the system.
  spawn("launch", [pid = *pid, logFd](const base::Context& ctx) {
    while (!desktop::TryWait(pid)) {
      if (ctx.WaitUntil(std::chrono::steady_clock::now() + kReapPoll)) break;
    }
    if (logFd >= 0) ::close(logFd);
  });
}

void App::on(const CmdRunCommand& c) {
  if (!fileStore_) return;
  auto say = [&](std::string text) { logLine(std::move(text), c.ChannelID); };
  const std::string dir = commandDir(c.ChannelID, c.IsHosted, c.Domain);
  files::LaunchVars vars = launchVars(c.ChannelID, c.IsHosted, c.Domain, dir);
  auto list = filepool::LoadCommands(dir);
  if (!list || list->empty()) return say("* no commands defined for this channel");
  auto it = std::find_if(list->begin(), list->end(), [&](const auto& s) { return equalFold(s.Name, c.CmdName); });
  if (it == list->end()) return say("* command not found: " + c.CmdName);
  const filepool::Command& cmd = *it;
  if (cmd.HostOnly && !c.IsHosted) return say("* " + cmd.Name + " is host-only");
  const bool confined = !c.IsHosted;

  if (cmd.Type == "url" || cmd.Type == "folder")
    return say(openEntry(cmd.Type, cmd.Name, cmd.URL, cmd.Path, vars, confined));
  if (cmd.Type != "binary") return;
  auto path = files::LaunchPath(vars["files_dir"], files::SubstituteVars(cmd.Path, vars), confined);
  if (!path) return say("* " + cmd.Name + ": " + path.error().Text());
  desktop::Program p;
  p.path = *path;
  for (const auto& a : cmd.Args) p.args.push_back(files::SubstituteVars(a, vars));
  p.newSession = false;
  say("* launching " + cmd.Name);
  // A command's start is not reported and never recorded: it runs beside the
  // app, and its task collects it when it ends.
  spawn("command", [p = std::move(p)](const base::Context& ctx) {
    auto pid = desktop::Start(p);
    if (!pid) return;
    while (!desktop::TryWait(*pid)) {
      if (ctx.WaitUntil(std::chrono::steady_clock::now() + kReapPoll)) break;
    }
  });
}

void App::on(const CmdOpenFolder& c) {
  const std::string dir = commandDir(c.ChannelID, c.IsHosted, c.Domain);
  (void)base::MkdirAll(filepool::FilesDir(dir), 0755);  // the folder is opened even when this fails
  logLine("* opening " + dir, c.ChannelID, c.Domain);
  if (auto o = filepool::Open(dir, desktop::DefaultOpener()); !o) logLine("* " + o.error().Text(), c.ChannelID, c.Domain);
}

}  // namespace core
