// TLS over any Conn. OpenSSL talks to memory buffers only, and this file moves
// bytes between them and the wrapped Conn. That keeps one reader and any
// number of writers safe at once: the SSL object is touched under `ssl_mu_`
// only for short, non-blocking calls; bytes leaving it are drained and written
// to the wire under `wr_mu_`, so records reach the wire in the order OpenSSL
// made them; the blocking wire read runs with no lock but the reader's own.
#include "platform/net/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "base/file.h"
#include "base/text.h"
#include "base/trust.h"

namespace net {

// Loads certificates, builds the server and client contexts, and wraps a Conn in a TLS Conn of
// either role. A server or client object holds one shared config and SSL_CTX, which its
// connections also hold, so they may outlive it. The first Read, Write, CloseWrite or explicit
// Handshake runs the handshake; on a server that calls back into clientHelloCB, which asks the
// config for a certificate. After that Read feeds wire bytes to OpenSSL until it yields plain
// text, while Write encrypts into memory and sends the result. This struct owns the parsed leaf,
// the rest of the chain and the key.
struct TLSCertificate::Impl {
  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;
  EVP_PKEY* key = nullptr;
  ~Impl() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

TLSCertificate::TLSCertificate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the header only declares Impl, and unique_ptr needs the full type to delete
// it.
TLSCertificate::~TLSCertificate() = default;

namespace {

// The OpenSSL error queue of this thread as text, emptied.
std::string sslErrors() {
  // The queue belongs to the calling thread, so this must run on the thread whose OpenSSL call
  // failed, before another call clears or adds to it.
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown error") : out;
}

bool isIP(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise. The 16 bytes hold
  // the larger of the two results, an IPv6 address.
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// ALPN wire form: each name preceded by its length.
std::string alpnWire(const std::vector<std::string>& protos) {
  std::string w;
  for (const auto& p : protos) {
    // A length must fit in one byte and may not be zero, so such names are left out. {"h2",
    // "http/1.1"} becomes 2, "h2", 8, "http/1.1": 12 bytes in all.
    if (p.empty() || p.size() > 255) continue;
    w.push_back(static_cast<char>(p.size()));
    w += p;
  }
  return w;
}

std::vector<std::string> parseALPNList(const unsigned char* in, size_t len) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < len) {
    size_t n = in[i++];
    // A zero or overlong length ends the parse but keeps the names before it. For the bytes 2 'h'
    // '2' 5 'a', "h2" is taken, then 4 + 5 exceeds the length 5 and the loop stops.
    if (n == 0 || i + n > len) break;
    out.emplace_back(reinterpret_cast<const char*>(in + i), n);
    i += n;
  }
  return out;
}

int connIndex() {
  // A static local is initialised once even with several threads, so the constructor that stores
  // the connection and the callback that fetches it share one slot.
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

class TLSConnImpl;

}  // namespace

base::Result<TLSCertificatePtr> TLSCertificate::FromPEM(std::string_view chain_pem, std::string_view key_pem) {
  // Owns each piece as it is parsed, so an early return frees what was read so far.
  auto impl = std::make_unique<Impl>();
  // The BIO reads the caller's memory without copying it, so it must be freed before that text
  // goes away.
  BIO* b = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
  impl->leaf = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  if (!impl->leaf) {
    BIO_free(b);
    ERR_clear_error();
    return base::Fail("tls: certificate: no PEM certificate found");
  }
  // Holds only the certificates after the leaf: a file of three gives a leaf and a chain of two.
  impl->chain = sk_X509_new_null();
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) sk_X509_push(impl->chain, x);
  // The loop ends by failing to find another certificate, which leaves an error on the queue; left
  // there, it could be taken for the failure of a later call.
  ERR_clear_error();
  BIO_free(b);
  b = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  impl->key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!impl->key) {
    ERR_clear_error();
    return base::Fail("tls: certificate: no PEM private key found");
  }
  if (X509_check_private_key(impl->leaf, impl->key) != 1) {
    ERR_clear_error();
    return base::Fail("tls: certificate: private key does not match certificate");
  }
  // The constructor is private, so make_shared cannot reach it.
  return TLSCertificatePtr(new TLSCertificate(std::move(impl)));
}

base::Result<TLSCertificatePtr> TLSCertificate::Load(const std::string& chain_file, const std::string& key_file) {
  auto c = base::ReadFile(chain_file);
  if (!c) return base::Fail(base::Prefix("tls: certificate: ", c.error()));
  auto k = base::ReadFile(key_file);
  if (!k) return base::Fail(base::Prefix("tls: certificate: ", k.error()));
  return FromPEM(*c, *k);
}

namespace {

// Held by the server and by each of its connections; the context is freed with the last of them.
// The ALPN callback gets a bare pointer to this object, which is valid because a connection in its
// handshake holds a reference.
struct ServerShared {
  TLSServerConfig cfg;
  SSL_CTX* ctx = nullptr;
  ~ServerShared() { SSL_CTX_free(ctx); }
};

struct ClientShared {
  TLSClientConfig cfg;
  SSL_CTX* ctx = nullptr;
  // The wire form of cfg.protocols, built once in New and handed to each connection.
  std::string alpn;
  ~ClientShared() { SSL_CTX_free(ctx); }
};

class TLSConnImpl : public TLSConn, public std::enable_shared_from_this<TLSConnImpl> {
 public:
  TLSConnImpl(ConnPtr raw, SSL_CTX* ctx, std::shared_ptr<const ServerShared> srv,
              std::shared_ptr<const ClientShared> cli, std::string server_name)
      : raw_(std::move(raw)), srv_(std::move(srv)), cli_(std::move(cli)) {
    ssl_ = SSL_new(ctx);
    BIO* rb = BIO_new(BIO_s_mem());
    BIO* wb = BIO_new(BIO_s_mem());
    // An empty input buffer must mean "try again", not end of stream; this is what makes OpenSSL
    // report SSL_ERROR_WANT_READ, on which the read and handshake loops depend.
    BIO_set_mem_eof_return(rb, -1);
    // Ownership of both BIOs passes to `ssl_`; the members set below are borrowed pointers.
    SSL_set_bio(ssl_, rb, wb);
    rbio_ = rb;
    wbio_ = wb;
    // Lets clientHelloCB find this object from the bare SSL pointer.
    SSL_set_ex_data(ssl_, connIndex(), this);
    if (cli_) {
      SSL_set_connect_state(ssl_);
      // SNI carries host names only, so an IP address is not sent.
      if (!server_name.empty() && !isIP(server_name)) SSL_set_tlsext_host_name(ssl_, server_name.c_str());
      if (!cli_->cfg.insecure_skip_verify) {
        SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
        // An IP address is matched against the certificate's IP entries and a name against its
        // host names, so each needs its own setting.
        if (isIP(server_name)) {
          X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), server_name.c_str());
        } else {
          SSL_set1_host(ssl_, server_name.c_str());
        }
      }
      if (!cli_->alpn.empty())
        SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(cli_->alpn.data()),
                            static_cast<unsigned>(cli_->alpn.size()));
      verify_name_ = server_name;
    } else {
      SSL_set_accept_state(ssl_);
    }
  }
  // Frees the two BIOs as well. The shared config is a member, so it is released only after this.
  ~TLSConnImpl() override { SSL_free(ssl_); }

  const ServerShared* server() const { return srv_.get(); }
  std::string remoteAddr() const { return raw_->RemoteAddr(); }

  base::Status Handshake() override {
    // Held for the whole handshake: callers that arrive meanwhile wait here, then take the stored
    // result instead of starting another.
    std::lock_guard hl(hs_mu_);
    if (hs_done_.load(std::memory_order_acquire)) {
      if (hs_err_) return base::Fail(*hs_err_);
      return {};
    }
    auto timeout = cli_ ? cli_->cfg.handshake_timeout : srv_->cfg.handshake_timeout;
    // With a timeout of 10 s and a caller's deadline 3 s away, 3 s applies; with no caller's
    // deadline, 10 s. A timeout of 0 leaves the caller's deadlines as they are.
    if (timeout.count() > 0) {
      Deadline d = base::Clock::now() + timeout;
      std::lock_guard dl(dl_mu_);
      raw_->SetReadDeadline(minDeadline(d, user_rd_));
      raw_->SetWriteDeadline(minDeadline(d, user_wd_));
    }
    auto st = runHandshake();
    {
      // Puts the caller's deadlines back, or none if none were set, so that the handshake limit
      // does not cut off later reads and writes.
      std::lock_guard dl(dl_mu_);
      raw_->SetReadDeadline(user_rd_);
      raw_->SetWriteDeadline(user_wd_);
    }
    // The error is stored before the flag. Close reads the flag without `hs_mu_`, and the
    // release/acquire pair is what lets it then look at `hs_err_`.
    if (!st) hs_err_ = st.error();
    hs_done_.store(true, std::memory_order_release);
    return st;
  }

  TLSState State() const override {
    TLSState s;
    std::lock_guard l(ssl_mu_);
    // A client that dialled an IP address sent no SNI, so the name it was given is reported
    // instead.
    if (const char* sn = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name))
      s.server_name = sn;
    else if (cli_)
      s.server_name = verify_name_;
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    // The selected name is not zero-terminated and must be copied by length.
    if (p) s.protocol.assign(reinterpret_cast<const char*>(p), n);
    s.version = SSL_get_version(ssl_);
    s.peer_verified = cli_ && !cli_->cfg.insecure_skip_verify && SSL_get_verify_result(ssl_) == X509_V_OK;
    return s;
  }

  ConnPtr Underlying() const override { return raw_; }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (auto st = Handshake(); !st) return std::unexpected(st.error());
    // This 0 does not mean end of stream, unlike a 0 for a buffer with room.
    if (buf.empty()) return 0;
    std::lock_guard rl(rd_mu_);
    for (;;) {
      // After a read that went well, with nothing buffered, SSL_read could
      // only ask for more bytes: wait for them first. Waiting so touches
      // none of OpenSSL's per-thread state (its error queue is made on first
      // use), so a thread that gave that state back keeps none while idle.
      if (readOk_ && !buffered()) {
        auto m = readMoreInto(buf);
        if (!m) return std::unexpected(m.error());
        if (*m == 0) return 0;  // the wire ended without close_notify
      }
      size_t n = 0;
      int r, err;
      bool pending;
      {
        std::lock_guard l(ssl_mu_);
        // SSL_get_error also looks at this thread's error queue, so an old entry would turn a
        // plain "want read" into a failure.
        ERR_clear_error();
        r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
        err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        // Reading can make OpenSSL produce output of its own, such as the answer to a key update.
        // It is only noted here, because flush takes `wr_mu_` before `ssl_mu_` and must not be
        // called with the latter held.
        pending = BIO_ctrl_pending(wbio_) > 0;
        if (err == SSL_ERROR_SSL) last_err_ = sslErrors();
      }
      // After close_notify or an error this turns false, so the next Read asks OpenSSL first and
      // gets the outcome again rather than waiting on a wire that may stay silent.
      readOk_ = err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ;
      if (pending) {
        if (auto st = flush(); !st && r == 1) return n;  // the reply fails later on write
      }
      if (r == 1) return n;
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      // The record is not complete yet. One of 16 KiB read into a 4 KiB buffer takes several
      // rounds before any plain text appears.
      if (err == SSL_ERROR_WANT_READ) {
        auto m = readMoreInto(buf);
        if (!m) return std::unexpected(m.error());
        if (*m == 0) return 0;  // the wire ended without close_notify
        continue;
      }
      if (err == SSL_ERROR_SSL) return base::Failf("tls: read: {}", last_err_);
      return base::Failf("tls: read: error {}", err);
    }
  }

  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (auto st = Handshake(); !st) return std::unexpected(st.error());
    size_t done = 0;
    // Held across all chunks, so two concurrent writes do not mix their data. An empty buffer
    // skips the loop and returns 0.
    std::lock_guard wl(wr_mu_);
    while (done < buf.size()) {
      // Bounds how long `ssl_mu_` is held and how much ciphertext is in memory at a time: 150,000
      // bytes go as 65,536, 65,536 and 18,928.
      size_t chunk = std::min<size_t>(buf.size() - done, 64 * 1024);
      std::string out;
      {
        std::lock_guard l(ssl_mu_);
        // Checked for each chunk under the lock that guards the flag; nothing may follow a
        // close_notify.
        if (write_closed_) return base::Fail(ClosedError("tls: write"));
        ERR_clear_error();
        size_t n = 0;
        int r = SSL_write_ex(ssl_, buf.data() + done, chunk, &n);
        if (r != 1) return base::Failf("tls: write: {}", sslErrors());
        drainLocked(&out);
      }
      if (!out.empty()) {
        // Sent without `ssl_mu_`, so a slow peer does not keep a reader from decrypting. A failure
        // returns the error alone, even if earlier chunks went out.
        auto w = raw_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
        if (!w) return std::unexpected(w.error());
      }
      // The output BIO grows as needed and partial writes are not enabled, so success means the
      // whole chunk was taken.
      done += chunk;
    }
    return done;
  }

  base::Status Close() override {
    // The first call does the work; later or concurrent ones return success at once.
    if (closed_.exchange(true)) return {};
    // A polite close_notify, but never wait behind a writer stuck on a peer
    // that stopped reading.
    if (hs_done_.load(std::memory_order_acquire) && !hs_err_) {
      std::unique_lock wl(wr_mu_, std::try_to_lock);
      if (wl.owns_lock()) {
        std::string out;
        {
          std::lock_guard l(ssl_mu_);
          if (!write_closed_) {
            write_closed_ = true;
            ERR_clear_error();
            SSL_shutdown(ssl_);
            ERR_clear_error();
            drainLocked(&out);
          }
        }
        if (!out.empty()) {
          // Limits the wait for a peer that does not read. It goes straight to the wrapped Conn,
          // as the caller's own deadline no longer matters.
          raw_->SetWriteDeadline(base::Clock::now() + std::chrono::milliseconds(500));
          (void)raw_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
        }
      }
    }
    // Runs whether or not the close_notify went out; a thread blocked in a wire read or write
    // depends on it to be released.
    return raw_->Close();
  }

  base::Status CloseWrite() override {
    if (auto st = Handshake(); !st) return st;
    std::lock_guard wl(wr_mu_);
    std::string out;
    {
      std::lock_guard l(ssl_mu_);
      // A second CloseWrite, or one after Close has sent its close_notify, succeeds without
      // sending another.
      if (write_closed_) return {};
      write_closed_ = true;
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
      drainLocked(&out);
    }
    if (!out.empty()) {
      auto w = raw_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
      if (!w) return std::unexpected(w.error());
    }
    // Only after the close_notify has been written, or the peer would see the stream end without
    // it. Reading stays possible.
    return raw_->CloseWrite();
  }

  void SetReadDeadline(Deadline d) override {
    std::lock_guard dl(dl_mu_);
    user_rd_ = d;
    raw_->SetReadDeadline(d);
  }
  void SetWriteDeadline(Deadline d) override {
    std::lock_guard dl(dl_mu_);
    user_wd_ = d;
    raw_->SetWriteDeadline(d);
  }
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }

  // Set by the certificate callback for error texts.
  std::string hello_err_;

 private:
  // An unset deadline means no limit, so the other one wins; two unset ones give unset.
  static Deadline minDeadline(Deadline a, Deadline b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
  }

  base::Status runHandshake() {
    for (;;) {
      int r, err;
      {
        std::lock_guard l(ssl_mu_);
        ERR_clear_error();
        r = SSL_do_handshake(ssl_);
        err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_SSL) last_err_ = sslErrors();
      }
      // Alerts and handshake messages go out whether or not it worked.
      auto fl = flush();
      // Success on this side may still leave a last message to send, so a failed flush fails the
      // handshake: the peer could not finish.
      if (r == 1) {
        if (!fl) return base::Fail(base::Prefix("tls: handshake: ", fl.error()));
        return {};
      }
      // The flush above has to come before this wait. A client's first message, for example, sits
      // in memory until then, and both sides would wait for each other.
      if (err == SSL_ERROR_WANT_READ) {
        if (!fl) return base::Fail(base::Prefix("tls: handshake: ", fl.error()));
        auto m = readMore();
        if (!m) return base::Fail(base::Prefix("tls: handshake: ", m.error()));
        if (*m == 0) return base::Fail("tls: handshake: connection closed by peer");
        continue;
      }
      std::string why = last_err_;
      // The most telling cause wins: OpenSSL's text first, replaced by the certificate callback's
      // error, and on a client by the certificate check's own reason.
      if (!hello_err_.empty()) why = hello_err_;
      if (cli_) {
        long v = SSL_get_verify_result(ssl_);
        if (v != X509_V_OK)
          why = fmt::format("certificate verify failed for {}: {}", verify_name_, X509_verify_cert_error_string(v));
      }
      return base::Failf("tls: handshake: {}", why);
    }
  }

  // Whether OpenSSL holds bytes that a read could use (decrypted or not).
  bool buffered() const {
    std::lock_guard l(ssl_mu_);
    // One wire read can bring two records. SSL_read hands out the first while the second stays in
    // the input BIO, and without this check Read would wait for bytes it already has.
    return SSL_has_pending(ssl_) || BIO_ctrl_pending(rbio_) > 0;
  }

  // Reads from the wire into OpenSSL through `scratch`; 0 = end of stream.
  base::Result<size_t> readMore(std::span<uint8_t> scratch) {
    // No `ssl_mu_` here: this can block for long, and writers need that lock to encrypt.
    auto n = raw_->Read(scratch);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return 0;
    std::lock_guard l(ssl_mu_);
    BIO_write(rbio_, scratch.data(), static_cast<int>(*n));
    return *n;
  }
  // For the handshake.
  base::Result<size_t> readMore() {
    uint8_t tmp[kRecordRead];
    return readMore(tmp);
  }
  // For Read: the wire's bytes pass through the caller's buffer, which the
  // decrypted ones overwrite next, when it is not small. So a reader that
  // waits for its next record (for hours, on a thread of its own) has no
  // large buffer on its stack.
  base::Result<size_t> readMoreInto(std::span<uint8_t> buf) {
    // A buffer of 64 KiB lends its first 16 KiB, one of 4 KiB all of itself, and one of 100 bytes
    // goes through the 2 KiB array instead.
    if (buf.size() >= kSmallRead) return readMore(buf.first(std::min(buf.size(), kRecordRead)));
    return readMoreSmall();
  }
  // Kept out of line so that its array takes stack only while a small read waits, not in each
  // caller's frame.
  __attribute__((noinline)) base::Result<size_t> readMoreSmall() {
    uint8_t tmp[kSmallRead];
    return readMore(tmp);
  }
  // Read from the wire at once: at most 16 KiB (so the memory buffer that
  // OpenSSL reads from grows no larger than that), or 2 KiB for a reader
  // that asked for less.
  static constexpr size_t kRecordRead = 16 * 1024, kSmallRead = 2048;

  // Appends all pending ciphertext to `out`. The caller holds `ssl_mu_`, and also `wr_mu_` until
  // the bytes are written; releasing the latter earlier would let another thread's later records
  // overtake these.
  void drainLocked(std::string* out) {
    size_t p = BIO_ctrl_pending(wbio_);
    if (p == 0) return;
    size_t old = out->size();
    out->resize(old + p);
    int got = BIO_read(wbio_, out->data() + old, static_cast<int>(p));
    // Trims the string to what was really read; a negative result adds nothing.
    out->resize(old + std::max(got, 0));
  }

  base::Status flush() {
    // Taken before draining, so output made by a read or the handshake queues behind a write in
    // progress.
    std::lock_guard wl(wr_mu_);
    std::string out;
    {
      std::lock_guard l(ssl_mu_);
      drainLocked(&out);
    }
    if (out.empty()) return {};
    auto w = raw_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
    if (!w) return std::unexpected(w.error());
    return {};
  }

  ConnPtr raw_;
  std::shared_ptr<const ServerShared> srv_;
  std::shared_ptr<const ClientShared> cli_;
  SSL* ssl_ = nullptr;
  // Borrowed from `ssl_`, and used under `ssl_mu_` like it.
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::string verify_name_;
  // Written under `ssl_mu_`, then read by the same thread after unlocking, while it still holds
  // `hs_mu_` or `rd_mu_`.
  std::string last_err_;

  // Lock order: `hs_mu_` or `rd_mu_` first, then `wr_mu_`, then `ssl_mu_`. `dl_mu_` is taken alone
  // or under `hs_mu_`, and no other lock of this class is taken while it is held.
  std::mutex hs_mu_;
  std::atomic<bool> hs_done_{false};
  std::optional<base::Error> hs_err_;
  mutable std::mutex ssl_mu_;
  std::mutex wr_mu_;
  std::mutex rd_mu_;
  // Guarded by rd_mu_: the last SSL_read gave data or asked for more.
  bool readOk_ = false;
  std::mutex dl_mu_;
  // What the caller last asked for, kept so that Handshake can tighten the deadlines for a while
  // and then restore them.
  Deadline user_rd_, user_wd_;
  // Guarded by `ssl_mu_`; set once close_notify has been queued and not reset.
  bool write_closed_ = false;
  std::atomic<bool> closed_{false};
};

// Runs inside SSL_do_handshake while runHandshake holds `ssl_mu_`, so it must not call a method of
// the connection that takes that lock, such as State. remoteAddr only asks the wrapped Conn.
int clientHelloCB(SSL* ssl, int* al, void*) {
  auto* c = static_cast<TLSConnImpl*>(SSL_get_ex_data(ssl, connIndex()));
  if (!c || !c->server()) {
    *al = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  ClientHello hello;
  hello.remote_addr = c->remoteAddr();
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) == 1 && len > 2) {
    // server_name_list: u16 length, then (u8 type, u16 length, name)...
    size_t listLen = (size_t(p[0]) << 8) | p[1];
    // The end is the smaller of the extension's real length and the length it claims. For "a.io"
    // the entry takes 3 + 4 = 7 bytes, so listLen is 7, len is 9 and `end` is 9.
    size_t i = 2, end = std::min(len, listLen + 2);
    while (i + 3 <= end) {
      uint8_t type = p[i];
      size_t n = (size_t(p[i + 1]) << 8) | p[i + 2];
      i += 3;
      if (i + n > end) break;
      // Type 0 is a host name; entries of other types are stepped over.
      if (type == 0) {
        hello.server_name = base::ToLower(std::string_view(reinterpret_cast<const char*>(p + i), n));
        break;
      }
      i += n;
    }
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &len) == 1 && len > 2) {
    size_t listLen = (size_t(p[0]) << 8) | p[1];
    // Skips the two-byte list length in front and does not read past the extension, whatever that
    // length says.
    hello.protocols = parseALPNList(p + 2, std::min(len - 2, listLen));
  }
  const auto& cfg = c->server()->cfg;
  if (!cfg.get_certificate) {
    c->hello_err_ = "no certificate callback";
    *al = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  auto cert = cfg.get_certificate(hello);
  // Both an error and a null certificate abort the handshake; the text kept in `hello_err_`
  // becomes the reason runHandshake reports.
  if (!cert || !*cert) {
    c->hello_err_ = cert ? std::string("no certificate") : cert.error().Text();
    *al = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  const auto& ci = (*cert)->impl();
  // The SSL object takes its own references, so the shared certificate can serve many handshakes
  // at once. The last argument lets it replace a certificate already set.
  if (SSL_use_cert_and_key(ssl, ci.leaf, ci.key, ci.chain, 1) != 1) {
    c->hello_err_ = "cannot use certificate: " + sslErrors();
    *al = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Server preference: the first of our protocols the client also offers.
int alpnSelectCB(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                 void* arg) {
  auto* s = static_cast<ServerShared*>(arg);
  // The outer loop is over the server's list, which is what gives its order priority: with {"h2",
  // "http/1.1"} here, a client offering "http/1.1" then "h2" gets "h2".
  for (const auto& want : s->cfg.protocols) {
    size_t i = 0;
    while (i < inlen) {
      size_t n = in[i];
      if (i + 1 + n > inlen) break;
      if (n == want.size() && std::memcmp(in + i + 1, want.data(), n) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  // The handshake goes on without ALPN rather than failing.
  return SSL_TLSEXT_ERR_NOACK;
}

class TLSListener : public Listener {
 public:
  TLSListener(ListenerPtr inner, std::shared_ptr<TLSServer> srv) : inner_(std::move(inner)), srv_(std::move(srv)) {}
  base::Result<ConnPtr> Accept() override {
    auto c = inner_->Accept();
    if (!c) return c;
    // Only builds the wrapper and reads nothing from the new connection. An error from the inner
    // Accept is passed on unchanged.
    return ConnPtr(srv_->Server(*c));
  }
  base::Status Close() override { return inner_->Close(); }
  std::string Addr() const override { return inner_->Addr(); }

 private:
  ListenerPtr inner_;
  std::shared_ptr<TLSServer> srv_;
};

class TLSServerImpl : public TLSServer, public std::enable_shared_from_this<TLSServerImpl> {
 public:
  explicit TLSServerImpl(std::shared_ptr<ServerShared> s) : s_(std::move(s)) {}
  TLSConnPtr Server(ConnPtr raw) override {
    return std::make_shared<TLSConnImpl>(std::move(raw), s_->ctx, s_, nullptr, std::string());
  }
  ListenerPtr Listen(ListenerPtr inner) override {
    // The listener shares ownership of the server, so the caller may drop its own pointer. This
    // needs the object to be owned by a shared_ptr, as New makes it.
    return std::make_shared<TLSListener>(std::move(inner), shared_from_this());
  }

 private:
  std::shared_ptr<ServerShared> s_;
};

class TLSClientImpl : public TLSClient {
 public:
  explicit TLSClientImpl(std::shared_ptr<ClientShared> s) : s_(std::move(s)) {}
  TLSConnPtr Client(ConnPtr raw, std::string server_name) override {
    // An explicit name wins; the config's is the fallback.
    if (server_name.empty()) server_name = s_->cfg.server_name;
    return std::make_shared<TLSConnImpl>(std::move(raw), s_->ctx, nullptr, s_, server_name);
  }

 private:
  std::shared_ptr<ClientShared> s_;
};

}  // namespace

base::Result<std::shared_ptr<TLSServer>> TLSServer::New(TLSServerConfig cfg) {
  auto s = std::make_shared<ServerShared>();
  s->cfg = std::move(cfg);
  s->ctx = SSL_CTX_new(TLS_server_method());
  if (!s->ctx) return base::Failf("tls: server: {}", sslErrors());
  SSL_CTX_set_min_proto_version(s->ctx, TLS1_2_VERSION);
  // Renegotiation is refused, so a TLS 1.2 connection keeps the certificate and name settled by
  // its one handshake.
  SSL_CTX_set_options(s->ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Lets OpenSSL give back a connection's record buffers when they are empty, which saves memory
  // with many idle connections.
  SSL_CTX_set_mode(s->ctx, SSL_MODE_RELEASE_BUFFERS);
  // This hook runs before OpenSSL has processed the extensions, which is why the callback parses
  // the server name and ALPN list itself.
  SSL_CTX_set_client_hello_cb(s->ctx, clientHelloCB, nullptr);
  // The bare pointer stays valid when `s` is moved below: the move passes on ownership, and the
  // object stays where it is.
  if (!s->cfg.protocols.empty()) SSL_CTX_set_alpn_select_cb(s->ctx, alpnSelectCB, s.get());
  return std::shared_ptr<TLSServer>(std::make_shared<TLSServerImpl>(std::move(s)));
}

base::Result<std::shared_ptr<TLSClient>> TLSClient::New(TLSClientConfig cfg) {
  auto s = std::make_shared<ClientShared>();
  s->cfg = std::move(cfg);
  s->ctx = SSL_CTX_new(TLS_client_method());
  if (!s->ctx) return base::Failf("tls: client: {}", sslErrors());
  SSL_CTX_set_min_proto_version(s->ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(s->ctx, SSL_MODE_RELEASE_BUFFERS);
  if (!s->cfg.insecure_skip_verify) {
    SSL_CTX_set_default_verify_paths(s->ctx);
    // Drops anything the default paths left on the queue, so the error text below speaks of the
    // bundle alone.
    ERR_clear_error();
    // Each bundle adds to the same store, so both apply together with the defaults. An empty path
    // is skipped, but one that cannot be loaded fails the whole call.
    for (const std::string& f : {base::ExtraCAFile(), s->cfg.ca_file}) {
      if (f.empty()) continue;
      if (SSL_CTX_load_verify_locations(s->ctx, f.c_str(), nullptr) != 1)
        return base::Failf("tls: client: load CA bundle {}: {}", f, sslErrors());
    }
  }
  s->alpn = alpnWire(s->cfg.protocols);
  return std::shared_ptr<TLSClient>(std::make_shared<TLSClientImpl>(std::move(s)));
}

base::Result<TLSConnPtr> DialTLS(const base::Context& ctx, std::string_view addr, TLSClientConfig cfg) {
  // For "example.com:443" the name to send and verify becomes "example.com".
  if (cfg.server_name.empty()) {
    auto hp = base::SplitHostPort(addr);
    if (!hp) return std::unexpected(hp.error());
    cfg.server_name = hp->first;
  }
  auto client = TLSClient::New(std::move(cfg));
  if (!client) return std::unexpected(client.error());
  auto raw = DialTCP(ctx, addr);
  if (!raw) return std::unexpected(raw.error());
  // The connection keeps the shared config alive, so the client object may go when this function
  // returns.
  auto c = (*client)->Client(*raw);
  // If the context ends during the handshake, closing the socket releases the blocked read or
  // write. The callback holds its own reference to the socket.
  uint64_t id = ctx.OnDone([raw = *raw] { (void)raw->Close(); });
  if (auto dl = ctx.Deadline()) c->SetDeadline(*dl);
  auto st = c->Handshake();
  // Must happen before the connection is handed out, or a later cancel of the dial's context would
  // close it under its new owner.
  ctx.RemoveOnDone(id);
  // The context's deadline was for dialling only and must not limit the caller's later reads and
  // writes.
  c->SetDeadline(std::nullopt);
  if (!st) {
    (void)(*raw)->Close();
    return std::unexpected(st.error());
  }
  return c;
}

// Works together with Read, which after a good read waits on the wire before it calls OpenSSL
// again, so the freed state is not recreated while the thread is idle.
void ReleaseThreadState() { OPENSSL_thread_stop(); }

}  // namespace net
