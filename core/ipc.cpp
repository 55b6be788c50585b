#include "core/ipc.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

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

// ---- the listener ----

std::unique_ptr<IPCListener> IPCListener::Start(net::ListenerPtr ln, IPCOptions opt, OnMessage onMessage) {
  std::unique_ptr<IPCListener> l(new IPCListener(std::move(ln), std::move(opt), std::move(onMessage)));
  if (auto st = l->tasks_.Go([p = l.get()](const base::Context&) { p->acceptLoop(); }); !st) {
    l->logf(st.error().Text());
    (void)l->ln_->Close();  // nothing accepts: say so to clients at once
  }
  return l;
}

IPCListener::IPCListener(net::ListenerPtr ln, IPCOptions opt, OnMessage onMessage)
    : ln_(std::move(ln)), opt_(std::move(opt)), onMessage_(std::move(onMessage)) {}

IPCListener::~IPCListener() { Close(); }

void IPCListener::Close() {
  tasks_.Cancel();
  (void)ln_->Close();  // ends Accept
  {
    std::lock_guard l(mu_);
    for (const auto& c : conns_) (void)c->Close();  // ends every Read
  }
  tasks_.Close();
}

void IPCListener::logf(std::string_view text) const {
  if (opt_.log) opt_.log(text);
}

std::string IPCListener::Addr() const { return ln_->Addr(); }

IPCStats IPCListener::Stats() const {
  std::lock_guard l(mu_);
  return {accepted_, refused_, conns_.size()};
}

void IPCListener::acceptLoop() {
  for (;;) {
    auto c = ln_->Accept();
    if (tasks_.Ctx().Done()) {
      if (c) (void)(*c)->Close();  // closing: nothing to report
      return;
    }
    if (!c) {
      if (net::IsClosed(c.error())) return;
      // Out of descriptors or memory for a moment: give the connections
      // being served a chance to end instead of spinning on the error.
      tasks_.Ctx().WaitUntil(base::Clock::now() + std::chrono::milliseconds(50));
      continue;
    }
    net::ConnPtr conn = *c;
    {
      std::lock_guard l(mu_);
      // Close takes the lock after cancelling, so a connection admitted here
      // is either closed by Close or sees the context ended on its first read.
      if (conns_.size() >= opt_.maxConns || tasks_.Ctx().Done()) {
        refused_++;
        (void)conn->Close();  // refused at the cap: nothing to report
        continue;
      }
      conns_.insert(conn);
      accepted_++;
    }
    if (auto st = tasks_.Go([this, conn](const base::Context&) { serve(conn); }); !st) {
      logf(st.error().Text());
      std::lock_guard l(mu_);
      conns_.erase(conn);
      accepted_--;
      refused_++;
      (void)conn->Close();  // refused: nothing to report
    }
  }
}

void IPCListener::serve(const net::ConnPtr& c) {
  auto lineDeadline = [&] { c->SetReadDeadline(base::Clock::now() + opt_.lineLimit); };
  lineDeadline();
  std::string line;
  bool skipping = false;  // inside a line that outgrew kIPCMaxLine
  uint8_t buf[4096];
  bool eof = false;
  while (!tasks_.Ctx().Done()) {
    auto n = c->Read(buf);
    if (!n) break;  // the line took too long, or the listener closes
    if (*n == 0) {
      eof = true;
      break;
    }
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
      if (!skipping) takeLine(line);
      line.clear();
      skipping = false;
      lineDeadline();
    }
  }
  if (eof && !skipping && !line.empty()) takeLine(line);  // a last line without "\n"
  (void)c->Close();                                       // done with it: nothing to report
  std::lock_guard l(mu_);
  conns_.erase(c);
}

void IPCListener::takeLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  auto at = base::Now();
  auto msg = DecodeDeeplinkMessage(line);
  if (!msg) return;  // not a message: no log entry, no event
  appendLog(line);
  if (onMessage_) onMessage_(std::move(*msg), at);
}

void IPCListener::appendLog(std::string_view line) {
  if (opt_.logPath.empty()) return;
  std::lock_guard l(logMu_);
  // The log holds invite tokens: owner-only, whatever mode an older file had.
  int fd = ::open(opt_.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;  // a log that can't be written costs the record, not the link
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && uint64_t(st.st_size) + line.size() + 1 > opt_.logMaxBytes) {
    // Full: it becomes the one old file kept, and this line starts a new one.
    ::close(fd);
    std::string old = opt_.logPath + ".1";
    if (::rename(opt_.logPath.c_str(), old.c_str()) != 0) {
      logf(fmt::format("ipc: rotate {}: {}", opt_.logPath, std::strerror(errno)));
    }
    fd = ::open(opt_.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
  }
  (void)::fchmod(fd, 0600);  // best effort: the file was created 0600
  std::string rec(line);
  rec += '\n';
  if (::write(fd, rec.data(), rec.size()) < 0)
    logf(fmt::format("ipc: write {}: {}", opt_.logPath, std::strerror(errno)));
  ::close(fd);
}

// ---- the App's side ----

void App::raiseDeeplink(DeeplinkMessage msg, base::SysTime at) {
  EvDeeplink ev;
  ev.URL = std::move(msg.URL);
  if (msg.Mapped.Mode == "args") ev.Args = std::move(msg.Mapped.Args);
  ev.At = at;
  emit(std::move(ev));
}

}  // namespace core
