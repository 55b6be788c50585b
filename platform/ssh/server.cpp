// One thread accepts; each session has one thread that alone touches its
// libssh session (key exchange, login, channel requests, reading and writing),
// and the program runs on a thread of its own beside it, talking to it only
// through the session's input and output buffers.
#include "platform/ssh/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"
#include "base/url.h"

namespace ssh {

namespace {
// "host:port" of a socket address (IPv6 in brackets).
std::string addrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (ss.ss_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &s6->sin6_addr, host, sizeof host);
    port = ntohs(s6->sin6_port);
  } else {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &s4->sin_addr, host, sizeof host);
    port = ntohs(s4->sin_port);
  }
  return base::JoinHostPort(host, port);
}
}  // namespace

namespace {

base::Error sshErr(std::string text) { return base::Error("ssh: " + std::move(text)); }

// A client that reads nothing while frames pile up is dropped past this.
constexpr size_t kMaxPendingOutput = 8 << 20;

// The keys listed in an authorized-keys file. Options before the key type
// (from="…", no-pty, …) are skipped; lines that do not parse are ignored.
std::vector<ssh_key> loadAuthorized(const std::string& path) {
  std::vector<ssh_key> keys;
  auto text = base::ReadFile(path);
  if (!text) return keys;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string w, prev;
    while (words >> w) {
      if (w[0] == '#') break;
      enum ssh_keytypes_e t = ssh_key_type_from_name(prev.c_str());
      if (!prev.empty() && t != SSH_KEYTYPE_UNKNOWN) {
        ssh_key k = nullptr;
        if (ssh_pki_import_pubkey_base64(w.c_str(), t, &k) == SSH_OK) keys.push_back(k);
        break;
      }
      prev = w;
    }
  }
  return keys;
}

bool listed(const std::string& path, ssh_key offered) {
  bool ok = false;
  for (ssh_key k : loadAuthorized(path)) {
    if (!ok && ssh_key_cmp(k, offered, SSH_KEY_CMP_PUBLIC) == 0) ok = true;
    ssh_key_free(k);
  }
  return ok;
}

base::Status ensureHostKey(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {};
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) return std::unexpected(sshErr("host key: generate failed"));
  char* b64 = nullptr;
  int rc = ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &b64);
  ssh_key_free(key);
  if (rc != SSH_OK || b64 == nullptr) return std::unexpected(sshErr("host key: export failed"));
  std::string text(b64);
  ssh_string_free_char(b64);
  if (auto st2 = base::AtomicWrite(path, text, 0600); !st2) return std::unexpected(sshErr("host key: " + st2.error().Text()));
  return {};
}

}  // namespace

// SessionImpl: the buffers between the session's thread and its program.
class SessionImpl : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(base::Context ctx, base::CancelFunc cancel, int wakeFd)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)), wakeFd_(wakeFd) {}

  std::shared_ptr<term::Input> Input() override { return std::make_shared<In>(shared_from_this()); }
  std::shared_ptr<term::Output> Output() override { return std::make_shared<Out>(shared_from_this()); }
  std::string Term() const override { return term_; }
  int Width() const override { return width_; }
  int Height() const override { return height_; }
  void OnResize(std::function<void(int, int)> fn) override {
    std::lock_guard l(mu_);
    resize_ = std::move(fn);
  }
  const base::Context& Ctx() const override { return ctx_; }

  // Session thread side.
  void Received(const char* p, size_t n) {
    {
      std::lock_guard l(mu_);
      in_.append(p, n);
    }
    cv_.notify_all();
  }
  void Resized(int w, int h) {
    std::function<void(int, int)> fn;
    {
      std::lock_guard l(mu_);
      width_ = w;
      height_ = h;
      fn = resize_;
    }
    if (fn) fn(w, h);
  }
  // EndInput: the client sent its last byte; output still reaches it.
  void EndInput() {
    {
      std::lock_guard l(mu_);
      inputEnded_ = true;
    }
    cv_.notify_all();
  }
  // End: the program's input ends and its writes fail from now on.
  void End() {
    {
      std::lock_guard l(mu_);
      ended_ = true;
    }
    cv_.notify_all();
    cancel_();
  }
  std::string TakeOutput(size_t max) {
    std::lock_guard l(mu_);
    std::string s = out_.substr(0, max);
    out_.erase(0, s.size());
    return s;
  }
  bool OutputPending() {
    std::lock_guard l(mu_);
    return !out_.empty();
  }

  std::string term_;
  int width_ = 80, height_ = 24;

 private:
  struct In : term::Input {
    explicit In(std::shared_ptr<SessionImpl> s) : s(std::move(s)) {}
    Status Read(std::string& out, term::Clock::duration wait) override {
      std::unique_lock l(s->mu_);
      s->cv_.wait_for(l, wait, [&] { return !s->in_.empty() || s->ended_ || s->inputEnded_; });
      if (!s->in_.empty()) {
        out += s->in_;
        s->in_.clear();
        return Status::Data;
      }
      return s->ended_ || s->inputEnded_ ? Status::End : Status::Timeout;
    }
    std::shared_ptr<SessionImpl> s;
  };
  struct Out : term::Output {
    explicit Out(std::shared_ptr<SessionImpl> s) : s(std::move(s)) {}
    base::Status Write(std::string_view bytes) override {
      {
        std::lock_guard l(s->mu_);
        if (s->ended_) return std::unexpected(sshErr("session closed"));
        if (s->out_.size() + bytes.size() > kMaxPendingOutput) return std::unexpected(sshErr("client not reading"));
        s->out_.append(bytes);
      }
      char b = 1;
      (void)!::write(s->wakeFd_, &b, 1);  // a full pipe already holds a wake-up
      return {};
    }
    std::shared_ptr<SessionImpl> s;
  };

  base::Context ctx_;
  base::CancelFunc cancel_;
  int wakeFd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string in_, out_;
  bool ended_ = false, inputEnded_ = false;
  std::function<void(int, int)> resize_;
};

struct Server::Impl {
  Config cfg;
  std::string keysFile;
  ssh_bind bind = nullptr;
  int fd = -1;
  std::string addr;

  ~Impl() {
    if (fd >= 0) ::close(fd);
    if (bind) ssh_bind_free(bind);
  }
  void log(const std::string& line) const {
    if (cfg.Log) cfg.Log(line);
  }
  void runSession(const base::Context& serverCtx, ssh_session s, std::string peer);
};

namespace {

// What the callbacks of one session see.
struct Conn {
  Server::Impl* srv = nullptr;
  ssh_session s = nullptr;
  ssh_channel ch = nullptr;
  bool authed = false;
  bool pty = false;
  bool shell = false;
  bool closed = false;
  bool eof = false;
  std::string term;
  int w = 80, h = 24;
  std::shared_ptr<SessionImpl> sess;  // set once the program runs
  std::string early;                  // input that came before it
  std::chrono::steady_clock::time_point lastInput = std::chrono::steady_clock::now();
  ssh_channel_callbacks_struct chcb{};
};

int onData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* ud) {
  auto* c = static_cast<Conn*>(ud);
  if (is_stderr) return int(len);
  c->lastInput = std::chrono::steady_clock::now();
  if (c->sess) {
    c->sess->Received(static_cast<const char*>(data), len);
  } else if (c->early.size() < 65536) {
    c->early.append(static_cast<const char*>(data), len);
  }
  return int(len);
}
void onEOF(ssh_session, ssh_channel, void* ud) {
  auto* c = static_cast<Conn*>(ud);
  c->eof = true;
  if (c->sess) c->sess->EndInput();
}
void onClose(ssh_session, ssh_channel, void* ud) { static_cast<Conn*>(ud)->closed = true; }
int onPty(ssh_session, ssh_channel, const char* term, int w, int h, int, int, void* ud) {
  auto* c = static_cast<Conn*>(ud);
  if (c->shell) return -1;
  c->pty = true;
  c->term = term ? term : "";
  c->w = w > 0 ? w : 80;
  c->h = h > 0 ? h : 24;
  return 0;
}
int onWindow(ssh_session, ssh_channel, int w, int h, int, int, void* ud) {
  auto* c = static_cast<Conn*>(ud);
  c->w = w;
  c->h = h;
  if (c->sess) c->sess->Resized(w, h);
  return 0;
}
int onShell(ssh_session, ssh_channel, void* ud) {
  auto* c = static_cast<Conn*>(ud);
  if (c->shell) return 1;
  c->shell = true;
  return 0;
}

int onPubkey(ssh_session, const char* user, ssh_key key, char state, void* ud) {
  auto* c = static_cast<Conn*>(ud);
  // An offer is answered "would do" for a listed key; only a verified
  // signature of that key logs in.
  if (state != SSH_PUBLICKEY_STATE_NONE && state != SSH_PUBLICKEY_STATE_VALID) return SSH_AUTH_DENIED;
  if (!listed(c->srv->keysFile, key)) return SSH_AUTH_DENIED;
  if (state == SSH_PUBLICKEY_STATE_VALID) {
    c->authed = true;
    c->srv->log(fmt::format("ssh: {} logged in", base::Quote(user ? user : "")));
  }
  return SSH_AUTH_SUCCESS;
}

ssh_channel onChannelOpen(ssh_session s, void* ud) {
  auto* c = static_cast<Conn*>(ud);
  if (!c->authed || c->ch != nullptr) return nullptr;  // one interface per session
  c->ch = ssh_channel_new(s);
  if (c->ch == nullptr) return nullptr;
  c->chcb.userdata = c;
  c->chcb.channel_data_function = onData;
  c->chcb.channel_eof_function = onEOF;
  c->chcb.channel_close_function = onClose;
  c->chcb.channel_pty_request_function = onPty;
  c->chcb.channel_pty_window_change_function = onWindow;
  c->chcb.channel_shell_request_function = onShell;
  // exec, subsystems, agent and X11 forwarding have no callback: refused.
  ssh_callbacks_init(&c->chcb);
  ssh_set_channel_callbacks(c->ch, &c->chcb);
  return c->ch;
}

// Everything the callbacks above do not take (global requests for remote
// forwarding, direct-tcpip channels, …) gets the refusal reply.
int refuseRest(ssh_session, ssh_message, void*) { return 1; }

}  // namespace

void Server::Impl::runSession(const base::Context& serverCtx, ssh_session s, std::string peer) {
  Conn c;
  c.srv = this;
  c.s = s;
  ssh_server_callbacks_struct scb{};
  scb.userdata = &c;
  scb.auth_pubkey_function = onPubkey;
  scb.channel_open_request_session_function = onChannelOpen;
  ssh_callbacks_init(&scb);
  ssh_set_server_callbacks(s, &scb);
  ssh_set_message_callback(s, refuseRest, nullptr);
  ssh_set_auth_methods(s, SSH_AUTH_METHOD_PUBLICKEY);
  long loginSecs = std::max<long>(1, long(std::chrono::duration_cast<std::chrono::seconds>(cfg.Login).count()));
  (void)ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &loginSecs);  // bounds the key exchange below

  auto finish = [&] {
    ssh_disconnect(s);
    ssh_free(s);
  };
  // The key exchange, a step per packet, asking for immediate ACKs before
  // each wait: the client sends its key share right behind its KEXINIT, and
  // while our ACK of the KEXINIT was delayed, its Nagle held the share back
  // about 40 ms.
  const int fd = ssh_get_fd(s);
  ssh_set_blocking(s, 0);
  const auto kexEnd = std::chrono::steady_clock::now() + cfg.Login;
  int kex = SSH_AGAIN;
  for (;;) {
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);  // only latency is lost without it
    kex = ssh_handle_key_exchange(s);
    if (kex != SSH_AGAIN || serverCtx.Done() || std::chrono::steady_clock::now() > kexEnd) break;
    pollfd p{fd, short(POLLIN | ((ssh_get_poll_flags(s) & SSH_WRITE_PENDING) ? POLLOUT : 0)), 0};
    (void)::poll(&p, 1, 100);  // a step is retried either way
  }
  if (kex != SSH_OK) {
    log(fmt::format("ssh: {}: key exchange: {}", peer, kex == SSH_AGAIN ? "not finished in time" : ssh_get_error(s)));
    return finish();
  }
  ssh_event ev = ssh_event_new();
  ssh_event_add_session(ev, s);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    ssh_event_free(ev);
    return finish();
  }
  auto drain = [](socket_t fd, int, void*) -> int {
    char buf[256];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    return 0;
  };
  ssh_event_add_fd(ev, wake[0], POLLIN, drain, nullptr);
  auto cleanup = [&] {
    ssh_event_remove_fd(ev, wake[0]);
    ssh_event_remove_session(ev, s);
    ssh_event_free(ev);
    ::close(wake[0]);
    ::close(wake[1]);
    finish();
  };

  // Login and the shell request, within the login time.
  auto loginEnd = std::chrono::steady_clock::now() + cfg.Login;
  while (!c.shell) {
    if (serverCtx.Done() || std::chrono::steady_clock::now() > loginEnd || c.closed) return cleanup();
    int rc = ssh_event_dopoll(ev, 100);
    if (rc == SSH_ERROR || !ssh_is_connected(s)) return cleanup();
  }
  ssh_set_blocking(s, 1);
  // Exit status, end of data and close, then a short wait for the client to
  // close its side, so it sees the status before the connection goes.
  auto closeChannel = [&](int status) {
    (void)ssh_channel_request_send_exit_status(c.ch, status);  // best effort: the client may be gone
    (void)ssh_channel_send_eof(c.ch);
    (void)ssh_channel_close(c.ch);
    ssh_set_blocking(s, 0);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (ssh_is_connected(s) && !c.closed && std::chrono::steady_clock::now() < until) {
      if (ssh_event_dopoll(ev, 50) == SSH_ERROR) break;
    }
  };
  if (!c.pty) {
    // No terminal to draw on: say so and close.
    (void)ssh_channel_write(c.ch, kNeedTerminal, uint32_t(std::strlen(kNeedTerminal)));
    closeChannel(1);
    log(fmt::format("ssh: {}: refused, no terminal", peer));
    return cleanup();
  }
  ssh_set_blocking(s, 0);

  auto [ctx, cancel] = base::Context::WithCancel(serverCtx);
  auto sess = std::make_shared<SessionImpl>(ctx, cancel, wake[1]);
  sess->term_ = c.term;
  sess->width_ = c.w;
  sess->height_ = c.h;
  c.sess = sess;
  if (!c.early.empty()) sess->Received(c.early.data(), c.early.size());
  if (c.eof) sess->EndInput();
  c.lastInput = std::chrono::steady_clock::now();
  std::atomic<bool> programDone{false};
  std::thread program([&] {
    if (cfg.OnSession) cfg.OnSession(*sess);
    programDone = true;
    sess->End();
    char b = 1;
    (void)!::write(wake[1], &b, 1);  // wake the loop to close
  });

  const char* why = "program ended";
  bool ending = false;
  for (;;) {
    // Write what fits in the client's window; the rest waits for the next turn.
    while (sess->OutputPending() && !c.closed) {
      uint32_t room = ssh_channel_window_size(c.ch);
      if (room == 0) break;
      std::string chunk = sess->TakeOutput(std::min<uint32_t>(room, 32768));
      if (ssh_channel_write(c.ch, chunk.data(), uint32_t(chunk.size())) == SSH_ERROR) {
        c.closed = true;
        break;
      }
    }
    if (programDone && (!sess->OutputPending() || c.closed)) break;
    if (!ending) {
      if (c.closed || !ssh_is_connected(s)) {
        why = "client left";
        ending = true;
      } else if (serverCtx.Done()) {
        why = "server closing";
        ending = true;
      } else if (std::chrono::steady_clock::now() - c.lastInput > cfg.Idle) {
        why = "idle";
        ending = true;
      }
      if (ending) sess->End();
    }
    if (ssh_event_dopoll(ev, 100) == SSH_ERROR) {
      c.closed = true;
      if (!ending) {
        why = "client left";
        ending = true;
        sess->End();
      }
    }
  }
  program.join();
  if (!c.closed && ssh_is_connected(s)) {
    if (std::string_view(why) == "idle") {
      const char* msg = "\r\nClosed after a long time without input.\r\n";
      (void)ssh_channel_write(c.ch, msg, uint32_t(std::strlen(msg)));
    }
    closeChannel(0);
  }
  log(fmt::format("ssh: {}: session ended ({})", peer, why));
  c.sess.reset();
  cleanup();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;
std::string Server::Addr() const { return impl_->addr; }

base::Result<std::unique_ptr<Server>> Server::Listen(Config cfg) {
  auto impl = std::make_unique<Impl>();
  if (auto st = base::MkdirAll(cfg.Dir, 0700); !st) return std::unexpected(sshErr(st.error().Text()));
  if (::chmod(cfg.Dir.c_str(), 0700) != 0) return std::unexpected(sshErr(fmt::format("chmod {}: {}", cfg.Dir, std::strerror(errno))));
  impl->keysFile = cfg.Dir + "/authorized_keys";
  struct stat st;
  if (::stat(impl->keysFile.c_str(), &st) != 0)
    return std::unexpected(sshErr(fmt::format("no {}: put the public keys allowed to attach there", impl->keysFile)));
  std::string hostKey = cfg.Dir + "/host_ed25519";
  if (auto hk = ensureHostKey(hostKey); !hk) return std::unexpected(hk.error());

  auto hp = base::SplitAuthority(cfg.Listen, "");
  if (!hp || hp->second.empty()) return std::unexpected(sshErr(fmt::format("listen address {} is not host:port", base::Quote(cfg.Listen))));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(hp->first.empty() ? nullptr : hp->first.c_str(), hp->second.c_str(), &hints, &res);
  if (gai != 0) return std::unexpected(sshErr(fmt::format("listen {}: {}", cfg.Listen, ::gai_strerror(gai))));
  int fd = -1;
  std::string err;
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      err = std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  if (fd < 0) return std::unexpected(sshErr(fmt::format("listen {}: {}", cfg.Listen, err)));
  impl->fd = fd;
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
  impl->addr = addrText(ss);

  impl->bind = ssh_bind_new();
  if (ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_HOSTKEY, hostKey.c_str()) != SSH_OK)
    return std::unexpected(sshErr(fmt::format("host key {}: {}", hostKey, ssh_get_error(impl->bind))));
  impl->cfg = std::move(cfg);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

base::Status Server::Serve(const base::Context& parent) {
  // Sessions follow this context, so an accept error closes them too.
  auto [ctx, stop] = base::Context::WithCancel(parent);
  struct Running {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Running> sessions;
  auto reap = [&](bool all) {
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (all || *it->done) {
        it->t.join();
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
  };
  base::Status result;
  while (!ctx.Done()) {
    pollfd p{impl_->fd, POLLIN, 0};
    int n = ::poll(&p, 1, 100);
    reap(false);
    if (n <= 0) continue;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    int cfd = ::accept4(impl_->fd, reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_CLOEXEC);
    if (cfd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      result = std::unexpected(sshErr(fmt::format("accept: {}", std::strerror(errno))));
      break;
    }
    // Every exchange here is a few small packets answered in turn: with
    // Nagle's delay against the client's delayed ACKs, the key exchange, the
    // login and the first frame each waited about 40 ms for an ACK.
    int one = 1;
    (void)::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // only latency is lost without it
    ssh_session s = ssh_new();
    if (s == nullptr || ssh_bind_accept_fd(impl_->bind, s, cfd) != SSH_OK) {
      impl_->log(fmt::format("ssh: accept: {}", s ? ssh_get_error(impl_->bind) : "out of memory"));
      if (s) ssh_free(s);
      ::close(cfd);
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::string peer = addrText(ss);
    sessions.push_back(Running{std::thread([this, ctx, s, peer, done] {
                                 impl_->runSession(ctx, s, peer);
                                 *done = true;
                               }),
                               done});
  }
  stop();
  reap(true);
  return result;
}

}  // namespace ssh
