// HTTP/2 with libnghttp2 on one connection. The connection's thread reads
// frames and feeds the session; each request runs its handler on a thread of
// its own. The session is touched only under `mu`; bytes it produces are
// collected and written under `wmu`, so frames reach the wire in order. Request
// bodies are acknowledged (window updates) only as handlers read them, and a
// handler writing faster than the client reads waits, so neither direction
// buffers more than a window.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/http/http.h"
#include "platform/http/internal.h"

namespace http::internal {

namespace {

using Clock = base::Clock;
constexpr size_t kStreamWindow = 1 << 20;
constexpr size_t kMaxPendingOut = 256 * 1024;

struct Stream {
  int32_t id = 0;
  Request req;
  std::string method, path, authority, scheme;
  size_t headerBytes = 0;
  int64_t bodyBytes = 0;
  // request body
  std::deque<std::string> in;
  bool inEnd = false;
  // response
  std::string out;
  size_t outOff = 0;
  bool outEnd = false;
  bool deferred = false;
  bool submitted = false;
  bool closed = false;  // reset or finished at the protocol level
  bool started = false;
  bool abandoned = false;  // the handler is done; further body is dropped
};

class H2Conn;

class H2Body : public Body {
 public:
  H2Body(H2Conn& c, std::shared_ptr<Stream> s) : c_(c), s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<uint8_t> dst) override;

 private:
  H2Conn& c_;
  std::shared_ptr<Stream> s_;
};

class H2Writer : public ResponseWriter {
 public:
  H2Writer(H2Conn& c, std::shared_ptr<Stream> s, bool head) : c_(c), s_(std::move(s)), head_(head) {}
  Headers& Header() override { return h_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  base::Result<size_t> Write(std::span<const uint8_t> data) override;
  base::Status Flush() override;
  void Abort() override;
  void Finish();

 private:
  base::Status submit(bool final);
  H2Conn& c_;
  std::shared_ptr<Stream> s_;
  bool head_;
  Headers h_;
  int status_ = 0;
  std::string pending_;
  size_t headWritten_ = 0;
};

class H2Conn {
 public:
  H2Conn(net::ConnPtr c, const std::optional<net::TLSState>& tls, Handler& h, const ServerOptions& o)
      : o_(o), c_(std::move(c)), tls_(tls), h_(h) {}
  ~H2Conn() {
    if (s_) nghttp2_session_del(s_);
  }

  void Run() {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_server_new2(&s_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);

    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o_.h2_max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(std::min<size_t>(o_.max_header_bytes, UINT32_MAX))},
    };
    {
      std::lock_guard l(mu_);
      nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, 3);
      // Room on the connection for several streams' windows.
      nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, 16 * static_cast<int32_t>(kStreamWindow));
    }
    flush();

    uint8_t buf[32 * 1024];
    auto start = Clock::now();
    for (;;) {
      bool idle;
      {
        std::lock_guard l(mu_);
        idle = streams_.empty() && running_ == 0;
      }
      // The first request must arrive within the header limit, later ones within the idle limit.
      if (idle) c_->SetReadDeadline((started_ ? Clock::now() : start) + (started_ ? o_.idle_timeout : o_.read_header_timeout));
      else c_->SetReadDeadline(std::nullopt);
      auto n = c_->Read(buf);
      if (!n || *n == 0) break;
      ssize_t r;
      {
        std::lock_guard l(mu_);
        r = nghttp2_session_mem_recv(s_, buf, *n);
      }
      if (r < 0) break;
      startPending();
      if (!flush()) break;
      std::lock_guard l(mu_);
      if (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_)) break;
    }
    {
      std::lock_guard l(mu_);
      dead_ = true;
      for (auto& [id, s] : streams_) s->closed = true;
      cv_.notify_all();
    }
    (void)c_->Close();
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return running_ == 0; });
  }

  // Writes what the session has to send. False when the wire failed.
  bool flush() {
    std::lock_guard wl(wmu_);
    std::string out;
    {
      std::lock_guard l(mu_);
      if (dead_ && wireFailed_) return false;
      for (;;) {
        const uint8_t* data;
        ssize_t n = nghttp2_session_mem_send(s_, &data);
        if (n <= 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      cv_.notify_all();  // output drained: writers waiting for room go on
    }
    if (out.empty()) return true;
    if (o_.write_timeout.count() > 0) c_->SetWriteDeadline(Clock::now() + o_.write_timeout);
    if (!c_->Write(out)) {
      std::lock_guard l(mu_);
      wireFailed_ = true;
      dead_ = true;
      for (auto& [id, s] : streams_) s->closed = true;
      cv_.notify_all();
      (void)c_->Close();
      return false;
    }
    return true;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  nghttp2_session* s_ = nullptr;
  bool dead_ = false;
  const ServerOptions& o_;

 private:
  friend class H2Writer;
  friend class H2Body;

  void startPending() {
    std::vector<std::shared_ptr<Stream>> ready;
    {
      std::lock_guard l(mu_);
      ready.swap(ready_);
      running_ += ready.size();
    }
    for (auto& s : ready) {
      started_ = true;
      std::thread([this, s] {
        runHandler(s);
        std::lock_guard l(mu_);
        running_--;
        cv_.notify_all();
      }).detach();
    }
  }

  void runHandler(const std::shared_ptr<Stream>& s) {
    Request& r = s->req;
    r.method = s->method;
    r.target = s->path;
    r.proto = "HTTP/2.0";
    r.host = !s->authority.empty() ? s->authority : r.header.Get("Host");
    r.remote_addr = c_->RemoteAddr();
    r.tls = tls_;
    if (std::string cl = r.header.Get("Content-Length"); !cl.empty()) r.content_length = std::strtoll(cl.c_str(), nullptr, 10);
    H2Body body(*this, s);
    r.body = &body;
    H2Writer w(*this, s, r.method == "HEAD");
    if (!SplitTarget(s->path, &r) || s->method.empty() || s->path.empty()) {
      Error(w, "400 Bad Request", 400);
    } else {
      try {
        h_.ServeHTTP(w, r);
      } catch (...) {
      }
    }
    w.Finish();
    {
      std::lock_guard l(mu_);
      // A body the handler left unread is drained and dropped from now on,
      // with its window given back, so the client is never left stalled.
      s->abandoned = true;
      size_t unread = 0;
      for (auto& p : s->in) unread += p.size();
      s->in.clear();
      if (unread > 0 && !s->closed) nghttp2_session_consume(s_, s->id, unread);
      else if (unread > 0) nghttp2_session_consume_connection(s_, unread);
    }
    flush();
  }

  static H2Conn* self(void* u) { return static_cast<H2Conn*>(u); }
  std::shared_ptr<Stream> find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<Stream>();
    s->id = f->hd.stream_id;
    self(u)->streams_[s->id] = s;
    return 0;
  }
  static int onHeader(nghttp2_session* sess, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* u) {
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    auto s = self(u)->find(f->hd.stream_id);
    if (!s || s->started) return 0;  // trailers are dropped
    s->headerBytes += namelen + valuelen + 32;
    if (s->headerBytes > self(u)->o_.max_header_bytes) {
      nghttp2_submit_rst_stream(sess, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") s->method = v;
    else if (n == ":path") s->path = v;
    else if (n == ":authority") s->authority = v;
    else if (n == ":scheme") s->scheme = v;
    else if (!n.starts_with(":")) s->req.header.Add(n, v);
    return 0;
  }
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u) {
    auto* c = self(u);
    auto s = c->find(f->hd.stream_id);
    if (!s) return 0;
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST && !s->started) {
      s->started = true;
      c->ready_.push_back(s);
    }
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      s->inEnd = true;
      c->cv_.notify_all();
    }
    return 0;
  }
  static int onDataChunk(nghttp2_session* sess, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
    auto* c = self(u);
    auto s = c->find(id);
    if (!s || s->closed) {
      nghttp2_session_consume_connection(sess, len);
      return 0;
    }
    if (s->abandoned) {
      nghttp2_session_consume(sess, id, len);
      return 0;
    }
    s->bodyBytes += static_cast<int64_t>(len);
    if (c->o_.max_body_bytes >= 0 && s->bodyBytes > c->o_.max_body_bytes) {
      nghttp2_session_consume_connection(sess, len);
      nghttp2_submit_rst_stream(sess, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    s->in.emplace_back(reinterpret_cast<const char*>(data), len);
    c->cv_.notify_all();
    return 0;
  }
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* u) {
    auto* c = self(u);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    it->second->closed = true;
    c->streams_.erase(it);
    c->cv_.notify_all();
    return 0;
  }

  net::ConnPtr c_;
  std::optional<net::TLSState> tls_;
  Handler& h_;
  std::mutex wmu_;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<Stream>> ready_;
  size_t running_ = 0;
  bool started_ = false;
  bool wireFailed_ = false;
};

base::Result<size_t> H2Body::Read(std::span<uint8_t> dst) {
  if (dst.empty()) return 0;
  size_t n = 0;
  {
    std::unique_lock l(c_.mu_);
    auto ready = [&] { return !s_->in.empty() || s_->inEnd || s_->closed || c_.dead_; };
    if (c_.o_.read_timeout.count() > 0) {
      if (!c_.cv_.wait_for(l, c_.o_.read_timeout, ready)) return base::Fail(net::TimeoutError("http2: read body"));
    } else {
      c_.cv_.wait(l, ready);
    }
    if (s_->in.empty()) {
      if (s_->inEnd) return 0;
      return base::Fail("http2: stream closed");
    }
    while (n < dst.size() && !s_->in.empty()) {
      std::string& front = s_->in.front();
      size_t k = std::min(front.size(), dst.size() - n);
      std::memcpy(dst.data() + n, front.data(), k);
      n += k;
      if (k == front.size()) s_->in.pop_front();
      else front.erase(0, k);
    }
    nghttp2_session_consume(c_.s_, s_->id, n);
  }
  c_.flush();
  return n;
}

ssize_t readOut(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source* src,
                void*) {
  auto* s = static_cast<Stream*>(src->ptr);
  size_t avail = s->out.size() - s->outOff;
  if (avail == 0) {
    if (s->outEnd) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t n = std::min(avail, length);
  std::memcpy(buf, s->out.data() + s->outOff, n);
  s->outOff += n;
  if (s->outOff == s->out.size()) {
    s->out.clear();
    s->outOff = 0;
    if (s->outEnd) *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(n);
}

bool connectionSpecific(std::string_view n) {
  return EqualFold(n, "Connection") || EqualFold(n, "Keep-Alive") || EqualFold(n, "Transfer-Encoding") ||
         EqualFold(n, "Upgrade") || EqualFold(n, "Proxy-Connection");
}

// Called with mu held.
base::Status H2Writer::submit(bool final) {
  if (s_->closed) return base::Fail("http2: stream closed");
  if (status_ == 0) status_ = 200;
  bool body = !head_ && status_ >= 200 && status_ != 204 && status_ != 304;
  if (!h_.Has("Date")) h_.Set("Date", HTTPDate());
  if (final && body && !h_.Has("Content-Length")) h_.Set("Content-Length", std::to_string(pending_.size()));
  if (final && head_ && headWritten_ > 0 && !h_.Has("Content-Length")) h_.Set("Content-Length", std::to_string(headWritten_));
  std::vector<std::pair<std::string, std::string>> lowered;
  lowered.emplace_back(":status", std::to_string(status_));
  for (const auto& [k, v] : h_.All()) {
    if (connectionSpecific(k)) continue;
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    std::string lk = k;
    for (auto& ch : lk) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    lowered.emplace_back(std::move(lk), v);
  }
  std::vector<nghttp2_nv> nva;
  for (auto& [k, v] : lowered)
    nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  s_->out = std::move(pending_);
  pending_.clear();
  if (!body) s_->out.clear();
  s_->outEnd = final;
  s_->submitted = true;
  int rv;
  if (final && s_->out.empty()) {
    rv = nghttp2_submit_response(c_.s_, s_->id, nva.data(), nva.size(), nullptr);
  } else {
    nghttp2_data_provider prd;
    prd.source.ptr = s_.get();
    prd.read_callback = readOut;
    rv = nghttp2_submit_response(c_.s_, s_->id, nva.data(), nva.size(), &prd);
  }
  if (rv != 0) return base::Failf("http2: submit response: {}", nghttp2_strerror(rv));
  return {};
}

base::Result<size_t> H2Writer::Write(std::span<const uint8_t> data) {
  if (status_ == 0) status_ = 200;
  if (head_ || status_ < 200 || status_ == 204 || status_ == 304) {
    headWritten_ += data.size();
    return data.size();
  }
  {
    std::unique_lock l(c_.mu_);
    if (s_->closed) return base::Fail("http2: stream closed");
    if (!s_->submitted) {
      pending_.append(reinterpret_cast<const char*>(data.data()), data.size());
      if (pending_.size() <= 4096) return data.size();
      if (auto st = submit(false); !st) return std::unexpected(st.error());
    } else {
      // Wait for room: the client reads at its own pace.
      auto room = [&] { return s_->closed || c_.dead_ || s_->out.size() - s_->outOff < kMaxPendingOut; };
      if (c_.o_.write_timeout.count() > 0) {
        if (!c_.cv_.wait_for(l, c_.o_.write_timeout, room)) return base::Fail(net::TimeoutError("http2: write"));
      } else {
        c_.cv_.wait(l, room);
      }
      if (s_->closed) return base::Fail("http2: stream closed");
      s_->out.append(reinterpret_cast<const char*>(data.data()), data.size());
    }
    if (s_->deferred) {
      s_->deferred = false;
      nghttp2_session_resume_data(c_.s_, s_->id);
    }
  }
  if (!c_.flush()) return base::Fail("http2: connection failed");
  return data.size();
}

base::Status H2Writer::Flush() {
  {
    std::lock_guard l(c_.mu_);
    if (s_->closed) return base::Fail("http2: stream closed");
    if (!s_->submitted) {
      if (auto st = submit(false); !st) return st;
    }
  }
  if (!c_.flush()) return base::Fail("http2: connection failed");
  return {};
}

void H2Writer::Abort() {
  {
    std::lock_guard l(c_.mu_);
    if (s_->closed) return;
    nghttp2_submit_rst_stream(c_.s_, NGHTTP2_FLAG_NONE, s_->id, NGHTTP2_INTERNAL_ERROR);
  }
  c_.flush();
}

void H2Writer::Finish() {
  {
    std::lock_guard l(c_.mu_);
    if (s_->closed) return;
    if (!s_->submitted) {
      (void)submit(true);
    } else {
      s_->outEnd = true;
      if (s_->deferred) {
        s_->deferred = false;
        nghttp2_session_resume_data(c_.s_, s_->id);
      }
    }
  }
  c_.flush();
  // Stay until the body is on the wire: Stream memory is owned by this thread's
  // shared_ptr and the data callback reads from it.
  std::unique_lock l(c_.mu_);
  auto sent = [&] { return s_->closed || c_.dead_ || (s_->out.size() == s_->outOff); };
  if (c_.o_.write_timeout.count() <= 0) {
    c_.cv_.wait(l, sent);
  } else if (!c_.cv_.wait_for(l, c_.o_.write_timeout, sent)) {
    // The client stopped taking this stream's data: give up on it.
    nghttp2_submit_rst_stream(c_.s_, NGHTTP2_FLAG_NONE, s_->id, NGHTTP2_CANCEL);
    l.unlock();
    c_.flush();
  }
}

}  // namespace

void ServeH2(const net::ConnPtr& c, const std::optional<net::TLSState>& tls, Handler& h, const ServerOptions& o) {
  H2Conn conn(c, tls, h, o);
  conn.Run();
}

}  // namespace http::internal
