/*
 * Turns typed or stored SSH targets into Remote values and runs ssh on them. ParseRemote splits
 * text into Host and Port, and LoadRemotes and SaveRemotes move whole lists between memory and
 * disk, with no state kept between calls. OpenRemote takes its command line from SSHCommand, then
 * either waits for the child or wraps the command for a terminal window and returns once that has
 * started.
 */
#include "launcher/src/app/remotes.h"

#include <algorithm>
#include <filesystem>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "launcher/src/core/launch.h"

namespace launcher {

std::string Remote::HostOnly() const {
  // The last '@' ends the user part, so "a@b@box" gives "box".
  auto at = Host.rfind('@');
  return at == std::string::npos ? Host : Host.substr(at + 1);
}

std::string Remote::Addr() const {
  std::string h = HostOnly();
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(Port);
}

std::string Remote::Display() const { return Port == 22 ? Host : Host + ":" + std::to_string(Port); }

base::Result<Remote> ParseRemote(std::string_view text) {
  std::string t(base::TrimSpace(text));
  if (t.empty()) return base::Fail("empty target");
  auto at = t.rfind('@');
  std::string hostPart = at == std::string::npos ? t : t.substr(at + 1);
  Remote r;
  r.Host = t;
  // Only a colon after the '@' counts, so one inside the user part is not taken for a port. The
  // rfind on the whole text still lands in the host part, which is its tail.
  if (hostPart.find(':') != std::string::npos && hostPart.find('[') == std::string::npos) {
    auto colon = t.rfind(':');
    // The limit and the test for 0 leave 1 to 65535. "box:" hands over empty digits and fails
    // here.
    auto port = base::ParseUint(std::string_view(t).substr(colon + 1), 65535);
    if (!port || *port < 1) return base::Failf("port in {}", base::Quote(t));
    r.Port = int(*port);
    r.Host = t.substr(0, colon);
  }
  // "alice@" and ":22" are not empty as text but leave no host.
  if (r.HostOnly().empty()) return base::Fail("no host");
  r.Name = r.Host;
  return r;
}

base::Result<std::vector<Remote>> LoadRemotes(const std::string& dataDir) {
  std::vector<Remote> out;
  std::string path = dataDir + "/remotes.json";
  std::error_code ec;
  // If the existence check itself fails, the code goes on to ReadFile, so the trouble does not
  // pass for an empty list.
  if (!std::filesystem::exists(path, ec) && !ec) return out;
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  auto j = base::ParseJson(*text);
  if (!j) return base::Fail(base::Prefix("remotes.json: ", j.error()));
  if (!j->is_array()) return base::Fail("remotes.json: not a list");
  // One bad entry fails the whole load; the caller gets no partial list that it might save back
  // over the file.
  for (const auto& e : *j) {
    auto name = base::JsonString(e, "name");
    auto host = base::JsonString(e, "host");
    auto port = base::JsonInt(e, "port", 0, 65535);
    if (!name || !host || !port)
      return base::Fail(base::Prefix("remotes.json: ", !name ? name.error() : !host ? host.error() : port.error()));
    out.push_back(Remote{*name, *host, int(*port)});
  }
  std::stable_sort(out.begin(), out.end(), [](const Remote& a, const Remote& b) { return a.Name < b.Name; });
  return out;
}

base::Status SaveRemotes(const std::string& dataDir, const std::vector<Remote>& list) {
  if (auto st = base::MkdirAll(dataDir, 0755); !st) return st;
  base::Json arr = base::Json::array();
  for (const auto& r : list) arr.push_back(base::Json{{"name", r.Name}, {"host", r.Host}, {"port", r.Port}});
  // The temp file sits beside the target, so the rename stays on one file system.
  return base::AtomicWrite(dataDir + "/remotes.json", base::JsonIndent(arr), 0600, dataDir + "/remotes.json.tmp");
}

base::Result<Command> SSHCommand(const Remote& r) {
  std::string ssh = FindOnPath("ssh");
  if (ssh.empty()) return base::Fail("no ssh client on PATH");
  return Command{ssh, {"-t", "-p", std::to_string(r.Port), r.Host}};
}

base::Status OpenRemote(const Remote& r, bool attached) {
  auto cmd = SSHCommand(r);
  if (!cmd) return base::Fail(cmd.error());
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  // The current folder may have been deleted; "/" still gives the child a place to start.
  if (ec) cwd = "/";
  if (attached) {
    auto c = StartChild(cmd->program, cmd->args, {}, cwd, true);
    if (!c) return base::Fail(c.error());
    (void)c->Wait();  // ssh reports its own failures on this terminal
    return {};
  }
  auto wrapped = WrapInTerminal(cmd->program, cmd->args);
  if (!wrapped) return base::Fail(wrapped.error());
  auto c = StartChild(wrapped->program, wrapped->args, {}, cwd, false);
  if (!c) return base::Fail(c.error());
  return {};
}

}  // namespace launcher
