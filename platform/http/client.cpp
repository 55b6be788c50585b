#include "platform/http/client.h"

#include "base/trust.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/file.h"
#include "base/text.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The URL as shown in errors: without query and fragment, which may carry
// tokens.
std::string ShownURL(std::string_view url) {
  size_t cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

base::Error MakeError(ErrorKind kind, std::string text) { return base::Error(std::move(text)).With(ClientError{kind}); }

// --- extra CA -------------------------------------------------------------

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

base::Result<std::vector<X509Ptr>> LoadCAFile(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(base::Wrapf(data.error(), "http: extra CA bundle: {}", data.error().Text()));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(data->data(), static_cast<int>(data->size())),
                                                BIO_free);
  if (!bio) return base::Fail("http: extra CA bundle: out of memory");
  std::vector<X509Ptr> certs;
  for (;;) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    certs.emplace_back(x);
  }
  ERR_clear_error();
  if (certs.empty()) return base::Failf("http: extra CA bundle {}: no certificate found", base::Quote(path));
  return certs;
}

base::Status AddCerts(X509_STORE* store, const std::vector<X509Ptr>& certs) {
  for (const auto& c : certs) {
    // A certificate already in the store is not an error.
    if (X509_STORE_add_cert(store, c.get()) != 1) {
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        ERR_clear_error();
        return base::Fail("http: extra CA bundle: cannot add certificate");
      }
      ERR_clear_error();
    }
  }
  return {};
}

// --- the trust store ---------------------------------------------------------

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// Parsing the system roots costs far more than a small transfer, so one store
// (system roots plus the extra CA bundle) is built per bundle version and
// shared by every transfer's SSL_CTX. A built store is never changed again:
// a changed or replaced bundle file builds a new one, and transfers still
// holding the old one keep their reference.
struct TrustKey {
  std::string path;  // empty: system roots only
  int64_t mtimeNs = 0;
  int64_t size = 0;
  uint64_t inode = 0;
  bool operator==(const TrustKey&) const = default;
};

base::Result<TrustKey> KeyOf(const std::string& path) {
  TrustKey k{path};
  if (path.empty()) return k;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::Failf("http: extra CA bundle: cannot read {}: {}", base::Quote(path), std::strerror(errno));
  }
  k.mtimeNs = base::TimespecNs(st.st_mtim);
  k.size = st.st_size;
  k.inode = st.st_ino;
  return k;
}

// A certificate's name in a hashed directory: 8 hex digits, ".", a number.
bool IsHashedName(std::string_view n) {
  size_t dot = n.find('.');
  if (dot != 8 || dot + 1 == n.size()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = i < 8 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                    : i == 8 || std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (!ok) return false;
  }
  return true;
}

// Whether `dirs` (colon-separated) names the system's own certificate
// directory and that directory is hashed.
bool SystemDirHashed(std::string_view dirs) {
  const std::string sys = X509_get_default_cert_dir();
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string d(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    std::error_code ec;
    if (!std::filesystem::equivalent(d, sys, ec)) continue;
    for (std::filesystem::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      if (IsHashedName(it->path().filename().string())) return true;
    }
  }
  return false;
}

// The system roots. Where update-ca-certificates keeps the system's
// certificate directory hashed (it writes the system bundle from the same
// roots), OpenSSL looks an issuer up by its subject's hash when a chain
// needs it: a process that makes one request reads one or two roots instead
// of parsing the whole bundle (a few hundred certificates, tens of
// milliseconds). Any other bundle (SSL_CERT_FILE) is read whole as before,
// and so is the system bundle when that directory is not hashed. Every
// chain is verified the same way either way.
void AddSystemRoots(X509_STORE* store) {
  const char* envDir = std::getenv(X509_get_default_cert_dir_env());
  const char* envFile = std::getenv(X509_get_default_cert_file_env());
  std::string dirs = envDir != nullptr ? envDir : X509_get_default_cert_dir();
  std::string file = envFile != nullptr ? envFile : X509_get_default_cert_file();
  if (X509_LOOKUP* byDir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
    (void)X509_LOOKUP_add_dir(byDir, dirs.c_str(), X509_FILETYPE_PEM);  // a missing folder only finds nothing
  }
  std::error_code ec;
  bool systemBundle = std::filesystem::equivalent(file, X509_get_default_cert_file(), ec);
  if (!systemBundle || !SystemDirHashed(dirs)) {
    if (X509_LOOKUP* byFile = X509_STORE_add_lookup(store, X509_LOOKUP_file())) {
      (void)X509_LOOKUP_load_file(byFile, file.c_str(), X509_FILETYPE_PEM);  // likewise for a missing file
    }
  }
  ERR_clear_error();
}

base::Result<StorePtr> BuildStore(const std::string& extraCA) {
  StorePtr store(X509_STORE_new());
  if (!store) return base::Fail("http: trust store: out of memory");
  // Missing system roots leave the store with the extra bundle only, as a
  // fresh SSL_CTX would have had.
  AddSystemRoots(store.get());
  if (!extraCA.empty()) {
    auto certs = LoadCAFile(extraCA);
    if (!certs) return std::unexpected(certs.error());
    if (auto st = AddCerts(store.get(), *certs); !st) return std::unexpected(st.error());
  }
  return store;
}

// SharedStore: the store for the extra CA bundle in force, with a reference
// the caller owns.
base::Result<StorePtr> SharedStore() {
  static std::mutex mu;
  static std::optional<TrustKey> cachedKey;
  static StorePtr cached;
  auto key = KeyOf(ExtraCAFile());
  if (!key) return std::unexpected(key.error());
  std::lock_guard<std::mutex> l(mu);
  if (!cachedKey || !(*cachedKey == *key)) {
    auto built = BuildStore(key->path);
    if (!built) return std::unexpected(built.error());
    cached = std::move(*built);
    cachedKey = std::move(*key);
  }
  if (X509_STORE_up_ref(cached.get()) != 1) return base::Fail("http: trust store: cannot share");
  return StorePtr(cached.get());
}

CURLcode SSLCtxFunc(CURL*, void* sslctx, void* userp) {
  auto* store = static_cast<X509_STORE*>(userp);
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), store);
  return CURLE_OK;
}

// Verification that records its outcome instead of refusing the handshake.
int TransferIndex() {
  static int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// --- one transfer ---------------------------------------------------------

struct Limits {
  std::chrono::milliseconds total{0};  // whole request, 0 none
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds stall{0};  // no byte moved, 0 none
  std::chrono::milliseconds head{0};   // the answer's head complete, 0 none
  uint64_t maxBody = 0;                // 0 none
  int maxRedirects = 0;
  bool verify = true;
  bool direct = false;  // no proxy, whatever the environment says
  bool recordVerify = false;
};

struct Transfer {
  ClientResponse resp;
  bool buffered = true;  // keep the body in resp.body
  const HeadFunc* onHead = nullptr;
  const ChunkFunc* onChunk = nullptr;
  bool headSent = false;
  uint64_t received = 0;
  uint64_t maxBody = 0;
  bool tooLarge = false;
  std::optional<base::Error> callbackErr;
  Clock::time_point lastActivity = Clock::now();
  int lineStatus = 0;     // status of the last status line read
  bool headDone = false;  // a final (non-1xx) answer's head has ended
  curl_off_t lastDl = 0, lastUl = 0;
  CURL* easy = nullptr;
  // Recorded verification (ClientOptions::recordTLSVerification).
  bool recordVerify = false;
  std::string verifyHost;
  X509_STORE* store = nullptr;
  bool verifyRan = false;
  bool verifyFailed = false;

  // The status line and headers of the answer being read; a new status line
  // (a redirect followed, a 100 Continue) starts over.
  void OnHeaderLine(std::string_view line) {
    lastActivity = Clock::now();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      resp.headers.clear();
      size_t sp = line.find(' ');
      lineStatus = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      return;
    }
    if (line.empty()) {
      if (lineStatus >= 200) headDone = true;
      return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(base::TrimSpace(line.substr(colon + 1))));
  }

  bool StartBody() {
    if (headSent) return true;
    headSent = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    resp.status = static_cast<int>(code);
    if (onHead != nullptr && *onHead) {
      auto st = (*onHead)(resp);
      if (!st) {
        callbackErr = st.error();
        return false;
      }
    }
    return true;
  }

  bool OnBody(const char* data, size_t n) {
    lastActivity = Clock::now();
    if (!StartBody()) return false;
    if (maxBody != 0 && (received + n > maxBody)) {
      tooLarge = true;
      return false;
    }
    received += n;
    if (buffered) {
      resp.body.append(data, n);
      return true;
    }
    if (onChunk != nullptr && *onChunk) {
      auto st = (*onChunk)(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), n));
      if (!st) {
        callbackErr = st.error();
        return false;
      }
    }
    return true;
  }
};

size_t WriteCB(char* ptr, size_t size, size_t nmemb, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * nmemb;
  if (n == 0) return 0;
  return t->OnBody(ptr, n) ? n : 0;  // 0 makes curl fail with a write error
}

size_t HeaderCB(char* ptr, size_t size, size_t nmemb, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * nmemb;
  t->OnHeaderLine(std::string_view(ptr, n));
  return n;
}

int XferInfoCB(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(userp);
  if (dlnow != t->lastDl || ulnow != t->lastUl) {
    t->lastDl = dlnow;
    t->lastUl = ulnow;
    t->lastActivity = Clock::now();
  }
  return 0;
}

// Wakes a transfer's poll when the caller's context ends. The callback may
// run on another thread at any time, so it reaches the multi handle only
// while the transfer is still alive.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard<std::mutex> l(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard<std::mutex> l(mu);
    multi = nullptr;
  }
};

bool MethodHasBody(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

int RecordVerifyCB(int ok, X509_STORE_CTX* x) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* t = ssl ? static_cast<Transfer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), TransferIndex())) : nullptr;
  if (t) {
    t->verifyRan = true;
    if (!ok) t->verifyFailed = true;
  }
  return 1;  // the caller decides what an unverified answer is worth
}

CURLcode SSLCtxRecordFunc(CURL*, void* sslctx, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  // curl loads no roots when it does not verify: the shared store has them.
  SSL_CTX_set1_cert_store(ctx, t->store);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  unsigned char ipbuf[16];
  if (inet_pton(AF_INET, t->verifyHost.c_str(), ipbuf) == 1 || inet_pton(AF_INET6, t->verifyHost.c_str(), ipbuf) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(param, t->verifyHost.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, t->verifyHost.c_str(), 0);
  }
  SSL_CTX_set_ex_data(ctx, TransferIndex(), t);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, RecordVerifyCB);
  return CURLE_OK;
}

// The host of an "https://" address, without brackets or port.
std::string URLHost(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return "";
  url.remove_prefix(p + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (!url.empty() && url[0] == '[') return std::string(url.substr(1, url.find(']') - 1));
  return std::string(url.substr(0, url.find(':')));
}

// --- Perform, step by step -------------------------------------------------

// Errors of one request name it by method and shown address.
struct RequestErrors {
  std::string shown;
  base::Error Fail(ErrorKind kind, std::string_view why) const {
    return MakeError(kind, fmt::format("http: {}: {}", shown, why));
  }
  base::Error Canceled(const base::Error& cause) const {
    return base::Error::Wrap(fmt::format("http: {}: {}", shown, cause.Text()), cause)
        .With(ClientError{ErrorKind::Canceled});
  }
};

base::Error CallbackError(const base::Error& cause) {
  return base::Error::Wrap(cause.Text(), cause).With(ClientError{ErrorKind::Callback});
}

// CheckRequest refuses what is never sent: a malformed method, a scheme
// other than http and https, a context already ended.
base::Status CheckRequest(const base::Context& ctx, const ClientRequest& req, const RequestErrors& errs) {
  if (req.method.empty() || !std::all_of(req.method.begin(), req.method.end(),
                                         [](char c) { return std::isupper(static_cast<unsigned char>(c)); })) {
    return std::unexpected(errs.Fail(ErrorKind::Refused, "invalid method"));
  }
  if (!req.url.starts_with("http://") && !req.url.starts_with("https://")) {
    return std::unexpected(errs.Fail(ErrorKind::Refused, "only http and https addresses are supported"));
  }
  if (auto err = ctx.Err()) return std::unexpected(errs.Canceled(*err));
  return {};
}

// TrustStore: the shared trust store for an https request, none for http.
base::Result<StorePtr> TrustStore(const ClientRequest& req) {
  if (!req.url.starts_with("https://")) return StorePtr();
  auto store = SharedStore();
  if (!store) return std::unexpected(base::Error(store.error()).With(ClientError{ErrorKind::Refused}));
  return store;
}

using HeaderSlist = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// HeaderLines: the request's header fields in curl's list, refusing a field
// that would split or forge header lines.
base::Result<HeaderSlist> HeaderLines(const ClientRequest& req, const RequestErrors& errs) {
  HeaderSlist list(nullptr, curl_slist_free_all);
  auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown != nullptr) {
      (void)list.release();  // now owned by `grown`
      list.reset(grown);
    }
  };
  for (const auto& [name, value] : req.headers) {
    bool bad = name.empty() || name.find_first_of(":\r\n \t") != std::string::npos ||
               value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos;
    if (bad) return std::unexpected(errs.Fail(ErrorKind::Refused, fmt::format("invalid header {}", base::Quote(name))));
    // "Name;" is curl's form for a header with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  append("Expect:");
  return list;
}

// SetCallbacks routes the answer's head, body and progress into `t`;
// `dialled`, when set, counts the sockets opened.
void SetCallbacks(CURL* e, Transfer& t, char* errbuf, std::atomic<uint64_t>* dialled) {
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteCB);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, HeaderCB);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, XferInfoCB);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  // Close-on-exec for every socket curl opens.
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, dialled);
  curl_easy_setopt(
      e, CURLOPT_OPENSOCKETFUNCTION, +[](void* count, curlsocktype, struct curl_sockaddr* a) -> curl_socket_t {
        if (count != nullptr) static_cast<std::atomic<uint64_t>*>(count)->fetch_add(1);
        return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
      });
}

// SetLimits: protocols, time limits, answer size, redirects and proxy.
void SetLimits(CURL* e, const Limits& lim) {
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
  if (lim.total.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(lim.total.count()));
  if (lim.connect.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(lim.connect.count()));
  }
  if (lim.maxBody > 0) curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(lim.maxBody));
  if (lim.maxRedirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(lim.maxRedirects));
  } else {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (lim.direct) curl_easy_setopt(e, CURLOPT_PROXY, "");
}

// SetTLS: verification as asked, recorded instead of enforced when asked,
// and the shared trust store (which must outlive the transfer) instead of
// curl's own bundle.
void SetTLS(CURL* e, const ClientRequest& req, const Limits& lim, Transfer& t, X509_STORE* store) {
  // curl keeps the trust store of a connection cache for later handshakes;
  // the store in force comes from SharedStore on every transfer instead, so
  // a pooled transfer never verifies against the roots of an earlier one.
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, lim.verify ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, lim.verify ? 2L : 0L);
  if (lim.recordVerify && !lim.verify && req.url.starts_with("https://")) {
    t.recordVerify = true;
    t.verifyHost = URLHost(req.url);
    t.store = store;
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, SSLCtxRecordFunc);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
  } else if (lim.verify && store != nullptr) {
    // Without a bundle or directory curl loads no roots of its own: the
    // callback installs the shared store before the handshake.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, SSLCtxFunc);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, store);
  }
}

// SetMethodAndBody: the method, and the body (which must outlive the transfer).
void SetMethodAndBody(CURL* e, const ClientRequest& req) {
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || MethodHasBody(req.method)) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

// How the transfer loop ended.
struct LoopEnd {
  std::optional<CURLcode> result;  // curl's outcome, when it finished
  bool canceled = false;           // the caller's context ended first
  bool stalled = false;            // nothing moved for the stall limit
  bool headLate = false;           // the answer's head was not complete in time
};

// RunTransfer drives the transfer on `multi` until curl finishes it, the
// context ends, it stalls or its head is late. The context's end wakes the
// wait at once; the limits are checked on the loop's own wakeups, so no
// thread watches a transfer.
LoopEnd RunTransfer(const base::Context& ctx, CURLM* multi, CURL* e, const Limits& lim, Transfer& t) {
  curl_multi_add_handle(multi, e);

  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  uint64_t doneID = ctx.OnDone([waker] { waker->Wake(); });

  const auto start = Clock::now();
  t.lastActivity = start;
  LoopEnd end;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      end.result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) end.result = msg->data.result;
    }
    if (end.result || running == 0) break;
    if (ctx.Done()) {
      end.canceled = true;
      break;
    }
    int waitMs = 200;
    if (lim.head.count() > 0 && !t.headDone) {
      auto spent = Clock::now() - start;
      if (spent >= lim.head) {
        end.headLate = true;
        break;
      }
      auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(lim.head - spent).count() + 1;
      waitMs = static_cast<int>(std::min<int64_t>(waitMs, rest));
    }
    if (lim.stall.count() > 0) {
      auto idle = Clock::now() - t.lastActivity;
      if (idle >= lim.stall) {
        end.stalled = true;
        break;
      }
      auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(lim.stall - idle).count() + 1;
      waitMs = static_cast<int>(std::min<int64_t>(waitMs, rest));
    }
    curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
  }

  waker->Detach();
  ctx.RemoveOnDone(doneID);
  curl_multi_remove_handle(multi, e);
  return end;
}

// Answer turns the loop's end into the answer or the request's error.
base::Result<ClientResponse> Answer(const base::Context& ctx, CURL* e, const Limits& lim, Transfer& t,
                                    const LoopEnd& end, const char* errbuf, const RequestErrors& errs) {
  if (end.canceled) return std::unexpected(errs.Canceled(ctx.Err().value_or(base::Error(base::kCanceled))));
  if (end.headLate) {
    return std::unexpected(errs.Fail(
        ErrorKind::HeadLate,
        fmt::format("no answer within {}", base::FormatDuration(std::chrono::nanoseconds(lim.head)))));
  }
  if (end.stalled) {
    return std::unexpected(errs.Fail(
        ErrorKind::Stalled, fmt::format("no data for {}", base::FormatDuration(std::chrono::nanoseconds(lim.stall)))));
  }
  if (t.callbackErr) return std::unexpected(CallbackError(*t.callbackErr));
  CURLcode rc = end.result.value_or(CURLE_OK);
  if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(errs.Fail(ErrorKind::TooLarge, fmt::format("answer larger than {} bytes", lim.maxBody)));
  }
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Transport;
    return std::unexpected(errs.Fail(kind, why));
  }
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  t.resp.status = static_cast<int>(code);
  char* eff = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff != nullptr) t.resp.url = eff;
  t.resp.tlsVerified = t.recordVerify && t.verifyRan && !t.verifyFailed;
  // An answer without a body still reports its head to a streaming caller.
  if (!t.headSent && !t.StartBody()) return std::unexpected(CallbackError(*t.callbackErr));
  return std::move(t.resp);
}

}  // namespace

// --- the connection pool ------------------------------------------------------

// One transfer's curl handles: the multi handle holds the connection cache,
// so keeping the pair keeps its connections open.
struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  void Free() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
  }
  bool Make() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (multi == nullptr || easy == nullptr) {
      Free();
      return false;
    }
    return true;
  }
};

struct ConnectionPool::Impl {
  std::mutex mu;
  std::vector<Handles> idle;  // the most recently used last
  size_t maxIdle = 4;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::atomic<uint64_t> dialled{0};

  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<Impl*>(p)->locks[static_cast<size_t>(d)].lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* p) { static_cast<Impl*>(p)->locks[static_cast<size_t>(d)].unlock(); }

  // An idle pair, reset to no options but with its connections; or a new one.
  bool Take(Handles& h) {
    {
      std::lock_guard l(mu);
      if (!idle.empty()) {
        h = idle.back();
        idle.pop_back();
      }
    }
    if (h.easy == nullptr && !h.Make()) return false;
    curl_easy_reset(h.easy);
    if (share != nullptr) curl_easy_setopt(h.easy, CURLOPT_SHARE, share);
    return true;
  }
  void Give(Handles h) {
    // Nothing of the ended transfer (buffers, callbacks) stays reachable.
    curl_easy_reset(h.easy);
    std::unique_lock l(mu);
    if (idle.size() >= maxIdle) {
      l.unlock();
      h.Free();
      return;
    }
    idle.push_back(h);
  }
};

ConnectionPool::ConnectionPool(size_t maxIdle) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->maxIdle = maxIdle;
  impl_->share = curl_share_init();
  if (impl_->share != nullptr) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

ConnectionPool::~ConnectionPool() {
  for (auto& h : impl_->idle) h.Free();
  if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

uint64_t ConnectionPool::Dialled() const { return impl_->dialled.load(); }

struct PoolAccess {
  static ConnectionPool::Impl* Of(ConnectionPool* p) { return p != nullptr ? p->impl_.get() : nullptr; }
};

namespace {

// A transfer's handles for as long as it runs: from the pool and back, or
// made for it alone.
class TransferHandles {
 public:
  explicit TransferHandles(ConnectionPool::Impl* pool) : pool_(pool) {
    ok_ = pool_ != nullptr ? pool_->Take(h_) : h_.Make();
  }
  ~TransferHandles() {
    if (!ok_) return;
    if (pool_ != nullptr) {
      pool_->Give(h_);
    } else {
      h_.Free();
    }
  }
  TransferHandles(const TransferHandles&) = delete;
  TransferHandles& operator=(const TransferHandles&) = delete;
  bool ok() const { return ok_; }
  CURLM* multi() const { return h_.multi; }
  CURL* easy() const { return h_.easy; }

 private:
  ConnectionPool::Impl* pool_;
  Handles h_;
  bool ok_ = false;
};

// Perform sends one request with its limits and reads the answer into `t`.
base::Result<ClientResponse> Perform(const base::Context& ctx, const ClientRequest& req, const Limits& lim,
                                     Transfer& t, ConnectionPool* pool = nullptr) {
  GlobalInit();
  const RequestErrors errs{req.method + " " + ShownURL(req.url)};
  if (auto st = CheckRequest(ctx, req, errs); !st) return std::unexpected(st.error());
  auto store = TrustStore(req);
  if (!store) return std::unexpected(store.error());

  ConnectionPool::Impl* impl = PoolAccess::Of(pool);
  TransferHandles handles(impl);
  if (!handles.ok()) return std::unexpected(errs.Fail(ErrorKind::Transport, "cannot create a transfer"));
  CURL* e = handles.easy();
  t.easy = e;
  t.maxBody = lim.maxBody;
  auto headers = HeaderLines(req, errs);
  if (!headers) return std::unexpected(headers.error());

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers->get());
  SetCallbacks(e, t, errbuf, impl != nullptr ? &impl->dialled : nullptr);
  SetLimits(e, lim);
  SetTLS(e, req, lim, t, store->get());
  SetMethodAndBody(e, req);

  auto end = RunTransfer(ctx, handles.multi(), e, lim, t);
  return Answer(ctx, e, lim, t, end, errbuf, errs);
}

}  // namespace

std::string ClientResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

base::Result<ClientResponse> Client::Do(const base::Context& ctx, const ClientRequest& req) const {
  Limits lim;
  lim.total = opts_.timeout;
  lim.connect = opts_.connectTimeout;
  lim.maxBody = opts_.maxBodyBytes;
  lim.maxRedirects = opts_.maxRedirects;
  lim.verify = opts_.verifyTLS;
  lim.recordVerify = opts_.recordTLSVerification;
  Transfer t;
  return Perform(ctx, req, lim, t);
}

base::Result<ClientResponse> Client::Get(const base::Context& ctx, std::string url, HeaderList headers) const {
  ClientRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return Do(ctx, r);
}

base::Result<ClientResponse> Client::Post(const base::Context& ctx, std::string url, std::string body,
                                          HeaderList headers) const {
  ClientRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return Do(ctx, r);
}

base::Result<ClientResponse> Stream(const base::Context& ctx, const ClientRequest& req, const StreamOptions& opts,
                                    const HeadFunc& onHead, const ChunkFunc& onChunk) {
  Limits lim;
  lim.connect = opts.connectTimeout;
  lim.stall = opts.stallTimeout;
  lim.maxBody = opts.maxBodyBytes;
  lim.maxRedirects = opts.maxRedirects;
  lim.verify = opts.verifyTLS;
  lim.recordVerify = opts.recordTLSVerification;
  lim.direct = opts.direct;
  lim.head = opts.headTimeout;
  Transfer t;
  t.buffered = false;
  t.onHead = &onHead;
  t.onChunk = &onChunk;
  return Perform(ctx, req, lim, t, opts.pool);
}

// One setting for every TLS client of the system: kept in base/trust.
std::string ExtraCAFile() { return base::ExtraCAFile(); }

void SetExtraCAFile(std::string path) {
  if (path.empty()) {
    base::SetExtraCAFile(std::nullopt);
  } else {
    base::SetExtraCAFile(std::move(path));
  }
}

base::Status AddExtraCA(X509_STORE* store) {
  std::string path = ExtraCAFile();
  if (path.empty()) return {};
  auto certs = LoadCAFile(path);
  if (!certs) return std::unexpected(certs.error());
  return AddCerts(store, *certs);
}

}  // namespace http
