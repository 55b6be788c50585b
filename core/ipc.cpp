#include "core/ipc.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.h"
#include "base/text.h"
#include "core/app.h"

namespace core {

base::Result<DeeplinkMessage> DecodeDeeplinkMessage(std::string_view line) {
  auto j = base::ParseJson(line);
  if (!j) return base::Fail(j.error());
  DeeplinkMessage m;
  if (j->is_null()) return m;  // JSON null decodes to an empty message
  if (!j->is_object()) return base::Fail("ipc: not a JSON object");
  auto str = [&](const base::Json& o, const char* key, std::string& out) -> base::Status {
    auto v = base::JsonString(o, key);
    if (!v) return base::Fail(v.error());
    out = *v;
    return {};
  };
  for (auto [k, f] : {std::pair{"type", &m.Type}, {"url", &m.URL}, {"from", &m.From}, {"at", &m.At}}) {
    if (auto s = str(*j, k, *f); !s) return base::Fail(s.error());
  }
  auto it = j->find("mapped");
  if (it != j->end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("ipc: \"mapped\" is not an object");
    for (auto [k, f] : {std::pair{"mode", &m.Mapped.Mode}, {"url", &m.Mapped.URL}, {"json", &m.Mapped.JSON}}) {
      if (auto s = str(*it, k, *f); !s) return base::Fail(s.error());
    }
    auto args = it->find("args");
    if (args != it->end() && !args->is_null()) {
      if (!args->is_array()) return base::Fail("ipc: \"args\" is not a list");
      for (const auto& a : *args) {
        if (a.is_null()) {
          m.Mapped.Args.emplace_back();
        } else if (a.is_string()) {
          m.Mapped.Args.push_back(a.get<std::string>());
        } else {
          return base::Fail("ipc: \"args\" holds a value that is not text");
        }
      }
    }
  }
  return m;
}

void App::acceptIPC(net::ListenerPtr ln) {
  for (;;) {
    auto c = ln->Accept();
    if (!c) return;  // closed at shutdown
    // One task per connection, owned by the App: when the App's tasks end,
    // the connection is closed under its reader, so an idle client can't hold
    // Close up.
    spawn("deep-link connection", [this, conn = *c](const base::Context& ctx) {
      uint64_t onEnd = ctx.OnDone([conn] { (void)conn->Close(); });  // also closed by the reader itself
      handleIPCConn(conn);
      ctx.RemoveOnDone(onEnd);
    });
  }
}

void App::handleIPCConn(net::ConnPtr c) {
  std::string line;
  bool skipping = false;  // inside a line that outgrew kIPCMaxLine
  uint8_t buf[4096];
  for (;;) {
    auto n = c->Read(buf);
    if (!n || *n == 0) break;
    std::string_view chunk(reinterpret_cast<const char*>(buf), *n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!skipping) {
        if (line.size() + part.size() > kIPCMaxLine) {
          skipping = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!skipping) acceptIPCLine(line);
      line.clear();
      skipping = false;
    }
  }
  if (!skipping && !line.empty()) acceptIPCLine(line);  // a last line without "\n"
  (void)c->Close();
}

void App::acceptIPCLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  auto at = base::Now();
  auto msg = DecodeDeeplinkMessage(line);
  if (!msg) return;  // not a message: no log entry, no event

  // The log holds invite tokens: owner-only, whatever mode an older file had.
  std::string path = dataDir_ + "/messages.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)::fchmod(fd, 0600);
    std::string rec(line);
    rec += '\n';
    (void)!::write(fd, rec.data(), rec.size());  // one write per line; failures ignored
    ::close(fd);
  }

  EvDeeplink ev;
  ev.URL = msg->URL;
  if (msg->Mapped.Mode == "args") ev.Args = msg->Mapped.Args;
  ev.At = at;
  emit(std::move(ev));
}

}  // namespace core
