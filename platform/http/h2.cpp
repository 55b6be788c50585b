// HTTP/2 with libnghttp2 on one connection. The connection keeps a few
// threads of its own, never more handlers running than the concurrent streams
// it advertises: one of them reads the connection and feeds the session; when
// a request is ready, the reader hands reading to an idle thread and runs the
// request itself, so no wake-up stands between a request and its handler.
// Threads start when a burst needs them and end after an idle spell. Requests
// past the limit (their streams closed by the client while their handlers
// still run) wait in a queue; a stream reset while it waits never starts.
//
// The session is touched only under `mu_`. Whichever thread leaves bytes for
// the wire writes them, one writer at a time, draining the session until it
// has nothing more: responses finished together leave in one write, in order.
// Request bodies are acknowledged (window updates) only as handlers read them,
// and a handler writing faster than the client reads waits, so neither
// direction buffers more than a window.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/http/http.h"
#include "platform/http/internal.h"

namespace http::internal {

namespace {

using Clock = base::Clock;
constexpr size_t kStreamWindow = 1 << 20;
constexpr size_t kMaxPendingOut = 256 * 1024;
// The decoded header list one request may carry (names, values and 32 bytes a
// field, as the protocol counts it); advertised, and a request over it gets 431.
constexpr size_t kMaxHeaderList = 64 * 1024;
// A worker with nothing to do for this long ends; the next burst starts it anew.
constexpr auto kWorkerIdle = std::chrono::seconds(5);

struct Stream {
  int32_t id = 0;
  Request req;
  std::string method, path, authority, scheme;
  size_t headerBytes = 0;
  bool tooLarge = false;  // the header list went over the limit
  int64_t bodyBytes = 0;
  // request body
  std::deque<std::string> in;
  bool inEnd = false;
  // response
  std::string out;
  size_t outOff = 0;
  bool outEnd = false;
  bool sentEnd = false;  // the answer's last frame went out
  bool deferred = false;
  bool submitted = false;
  bool closed = false;       // reset or finished at the protocol level
  bool headersDone = false;  // the request's header block is complete
  bool queued = false;       // waiting for a worker
  bool abandoned = false;    // the handler is done; further body is dropped
};

class H2Conn;

class H2Body : public Body {
 public:
  H2Body(H2Conn& c, std::shared_ptr<Stream> s) : c_(c), s_(std::move(s)), start_(Clock::now()) {}
  base::Result<size_t> Read(std::span<uint8_t> dst) override;

 private:
  // The earlier of the per-read limit and the time by which the body, at the
  // minimum rate, must have brought what it has so far.
  std::optional<Clock::time_point> deadline() const;
  H2Conn& c_;
  std::shared_ptr<Stream> s_;
  Clock::time_point start_;
  uint64_t got_ = 0;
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

ssize_t readOut(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source* src,
                void*);

class H2Conn {
 public:
  H2Conn(net::ConnPtr c, const std::optional<net::TLSState>& tls, Handler& h, const ServerOptions& o)
      : o_(o), c_(std::move(c)), tls_(tls), h_(h) {
    headerLimit_ = std::min(kMaxHeaderList, o_.max_header_bytes);
    maxWorkers_ = std::max<uint32_t>(1, o_.h2_max_concurrent_streams);
  }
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
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, onFrameSend);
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
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(headerLimit_)},
    };
    {
      std::lock_guard l(mu_);
      nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, 3);
      // Room on the connection for several streams' windows.
      nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, 16 * static_cast<int32_t>(kStreamWindow));
    }
    if (!flush()) return;  // nothing was started yet
    start_ = Clock::now();
    std::unique_lock l(mu_);
    serve(l, std::nullopt);
    // The connection is over; the other threads leave as their handlers end.
    l.unlock();
    (void)c_->Close();  // already failed or finished; the close only wakes blocked handlers
    l.lock();
    cv_.wait(l, [&] { return workers_.empty(); });
    auto exited = std::move(exited_);
    l.unlock();
    for (auto& t : exited) t.join();
  }

  bool flush() {
    std::unique_lock l(mu_);
    return flushLocked(l);
  }

  // Writes what the session has to send; false when the wire failed. Called
  // and returns with `l` holding mu_. When another thread is writing already,
  // it returns at once: that writer drains the session again before it stops,
  // so what this caller queued goes out with its bytes.
  bool flushLocked(std::unique_lock<std::mutex>& l) {
    if (wireFailed_) return false;
    if (flushing_) return true;
    flushing_ = true;
    std::string out;
    for (;;) {
      out.clear();
      for (;;) {
        const uint8_t* data;
        ssize_t n = nghttp2_session_mem_send(s_, &data);
        if (n <= 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (out.empty()) break;
      cv_.notify_all();  // output drained: writers waiting for room go on
      l.unlock();
      // Each write gets at least half the write limit; re-arming only then
      // spares a deadline change per write.
      if (o_.write_timeout.count() > 0) {
        auto now = Clock::now();
        if (!armedWrite_ || *armedWrite_ < now + o_.write_timeout / 2) {
          armedWrite_ = now + o_.write_timeout;
          c_->SetWriteDeadline(armedWrite_);
        }
      }
      bool wrote = c_->Write(out).has_value();
      if (!wrote) (void)c_->Close();  // the write error is the connection's end; nothing to add
      l.lock();
      if (!wrote) {
        wireFailed_ = true;
        failLocked();
        break;
      }
    }
    flushing_ = false;
    return !wireFailed_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  nghttp2_session* s_ = nullptr;
  bool dead_ = false;
  const ServerOptions& o_;

 private:
  friend class H2Writer;
  friend class H2Body;

  // The connection is over: every stream fails, queued ones never start.
  void failLocked() {
    dead_ = true;
    for (auto& [id, s] : streams_) s->closed = true;
    queue_.clear();
    cv_.notify_all();
    workCv_.notify_all();
  }

  // One thread of the connection: it reads while nobody else does, runs
  // queued handlers while under the cap, and otherwise waits. Run's own thread
  // (no `self`) stays until the connection ends; started ones end when idle.
  // Called and returns with `l` holding mu_.
  void serve(std::unique_lock<std::mutex>& l, std::optional<std::list<std::thread>::iterator> self) {
    for (;;) {
      if (dead_) return;
      if (!reading_) {
        reading_ = true;
        auto mine = lead(l);
        if (mine) run(l, mine);
        continue;
      }
      if (!queue_.empty() && running_ < maxWorkers_) {
        run(l, takeLocked());
        continue;
      }
      idle_++;
      bool timedOut = false;
      if (self)
        timedOut = workCv_.wait_for(l, kWorkerIdle) == std::cv_status::timeout;
      else
        workCv_.wait(l);
      idle_--;
      if (timedOut && !dead_ && reading_ && (queue_.empty() || running_ >= maxWorkers_)) return;
    }
  }

  // Reads and feeds the session until this thread has a stream to run (it
  // hands reading to an idle thread first) or the connection ends. The thread
  // that read a request runs it, so no wake-up stands between the two.
  std::shared_ptr<Stream> lead(std::unique_lock<std::mutex>& l) {
    uint8_t buf[32 * 1024];
    for (;;) {
      auto now = Clock::now();
      auto limit = readLimitLocked();
      if (limit && now >= *limit) {
        reading_ = false;
        failLocked();
        return nullptr;
      }
      // The reader arms its own deadline, and only when it must come sooner:
      // one that fires early just brings it back here to look again. So
      // nobody re-arms it per request, and no other thread ever does.
      auto want = limit ? *limit : now + o_.idle_timeout;
      if (!armedRead_ || *armedRead_ > want || *armedRead_ <= now) {
        c_->SetReadDeadline(want);
        armedRead_ = want;
      }
      l.unlock();
      auto n = c_->Read(buf);
      l.lock();
      if (!n && !dead_ && net::IsTimeout(n.error())) continue;
      if (!n || *n == 0 || dead_) {
        reading_ = false;
        failLocked();
        return nullptr;
      }
      ssize_t r = nghttp2_session_mem_recv(s_, buf, *n);
      std::shared_ptr<Stream> mine;
      // With no thread to spare and none running, reading pauses for the
      // handler rather than leaving the stream queued for ever.
      if (r >= 0 && !queue_.empty() && running_ < maxWorkers_ && (spareLocked() || running_ == 0)) {
        mine = takeLocked();
        reading_ = false;
      }
      if (r >= 0) dispatchLocked();
      // A fatal error still leaves a GOAWAY to send.
      bool ok = flushLocked(l) && r >= 0 && (nghttp2_session_want_read(s_) || nghttp2_session_want_write(s_));
      if (!ok) {
        if (mine) running_--;
        reading_ = false;
        failLocked();
        return nullptr;
      }
      if (mine) return mine;
    }
  }

  // Whether a thread other than the caller is free to take over reading:
  // one waits already, or one more may start.
  bool spareLocked() {
    if (idle_ > 0) return true;
    return workers_.size() < maxWorkers_ && startWorkerLocked();
  }

  // Takes the first queued stream to run; counts it as running. mu_ held.
  std::shared_ptr<Stream> takeLocked() {
    auto s = std::move(queue_.front());
    queue_.pop_front();
    s->queued = false;
    running_++;
    return s;
  }

  // Runs one stream's handler without the lock, unless the stream was reset
  // since it was taken (the reader may have read on while this thread wrote).
  // mu_ held on entry and exit.
  void run(std::unique_lock<std::mutex>& l, const std::shared_ptr<Stream>& s) {
    if (!s->closed) {
      l.unlock();
      runHandler(s);
      l.lock();
    }
    running_--;
    if (running_ == 0 && streams_.empty()) idleSince_ = Clock::now();
  }

  // Work waiting for a thread: reading when nobody reads, and queued streams
  // while under the cap. Wakes idle threads for it and starts more when they
  // are too few. Called with mu_ held.
  void dispatchLocked() {
    size_t runnable = running_ < maxWorkers_ ? std::min(queue_.size(), maxWorkers_ - running_) : 0;
    size_t jobs = runnable + (reading_ ? 0 : 1);
    for (size_t i = 0; i < std::min(jobs, idle_); i++) workCv_.notify_one();
    for (size_t i = idle_; i < jobs && workers_.size() < maxWorkers_; i++)
      if (!startWorkerLocked()) break;
  }

  // Starts one more thread, counted idle until it looks for work. mu_ held.
  // False when the system has no thread to give: the caller keeps the work
  // for the threads the connection has.
  bool startWorkerLocked() {
    auto it = workers_.emplace(workers_.end());
    try {
      *it = std::thread([this, it] {
        std::unique_lock l(mu_);
        idle_--;
        serve(l, it);
        // Join the thread that ended before this one, so at most one ended
        // thread waits to be joined while the connection lives.
        auto before = std::move(exited_);
        exited_.clear();
        exited_.push_back(std::move(*it));
        workers_.erase(it);
        cv_.notify_all();
        l.unlock();
        for (auto& t : before) t.join();
      });
    } catch (const std::system_error&) {
      workers_.erase(it);
      return false;
    }
    idle_++;
    return true;
  }

  // When reading should give up: the first request must arrive within the
  // header limit, and a connection with no stream open or running ends after
  // the idle limit. None while busy. mu_ held.
  std::optional<Clock::time_point> readLimitLocked() const {
    if (!started_) return start_ + o_.read_header_timeout;
    if (streams_.empty() && running_ == 0) return idleSince_ + o_.idle_timeout;
    return std::nullopt;
  }

  void runHandler(const std::shared_ptr<Stream>& s) {
    Request& r = s->req;
    r.method = s->method;
    r.target = s->path;
    r.proto = "HTTP/2.0";
    r.host = !s->authority.empty() ? s->authority : r.header.Get("Host");
    r.remote_addr = c_->RemoteAddr();
    r.local_addr = c_->LocalAddr();
    r.tls = tls_;
    if (std::string cl = r.header.Get("Content-Length"); !cl.empty())
      r.content_length = std::strtoll(cl.c_str(), nullptr, 10);
    H2Body body(*this, s);
    r.body = &body;
    H2Writer w(*this, s, r.method == "HEAD");
    bool ok = true;
    if (!SplitTarget(s->path, &r) || s->method.empty() || s->path.empty()) {
      Error(w, "400 Bad Request", 400);
    } else {
      try {
        h_.ServeHTTP(w, r);
      } catch (...) {
        // A handler that throws has no complete answer: the client sees the stream reset.
        internal::ReportHandlerFault(o_, r, std::current_exception());
        ok = false;
      }
    }
    if (ok)
      w.Finish();
    else
      w.Abort();
    std::unique_lock l(mu_);

    // A body the handler left unread is drained and dropped from now on,
    // with its window given back, so the client is never left stalled.
    s->abandoned = true;
    stopUploadLocked(s);
    size_t unread = 0;
    for (auto& p : s->in) unread += p.size();
    s->in.clear();
    if (unread > 0 && !s->closed)
      nghttp2_session_consume(s_, s->id, unread);
    else if (unread > 0)
      nghttp2_session_consume_connection(s_, unread);
    (void)flushLocked(l);  // a failed wire ends the connection's loop by itself
  }

  // Once the whole answer has gone out and the handler is done, a client
  // still sending a body is asked to stop (a reset without error), rather
  // than keep the stream open, which would hold off the idle limit. mu_ held.
  void stopUploadLocked(const std::shared_ptr<Stream>& s) {
    if (s->abandoned && s->sentEnd && !s->inEnd && !s->closed) {
      s->inEnd = true;  // nothing more is taken from it
      nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    }
  }

  // Answers a request whose header list went over the limit with 431 from the
  // reading thread; its handler never runs. Called with mu_ held.
  void refuseHeadersLocked(const std::shared_ptr<Stream>& s) {
    s->abandoned = true;
    s->submitted = true;
    s->out = "431 Request Header Fields Too Large\n";
    s->outEnd = true;
    std::string status = "431", type = "text/plain; charset=utf-8", length = std::to_string(s->out.size());
    std::string date = HTTPDate();
    auto nv = [](const char* k, std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(k)), reinterpret_cast<uint8_t*>(v.data()),
                        std::strlen(k), v.size(), NGHTTP2_NV_FLAG_NONE};
    };
    nghttp2_nv nva[] = {nv(":status", status), nv("content-type", type), nv("content-length", length),
                        nv("date", date)};
    nghttp2_data_provider prd;
    prd.source.ptr = s.get();
    prd.read_callback = readOut;
    if (nghttp2_submit_response(s_, s->id, nva, 4, &prd) != 0)
      nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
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
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* u) {
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    auto s = self(u)->find(f->hd.stream_id);
    if (!s || s->headersDone || s->tooLarge) return 0;  // trailers are dropped
    s->headerBytes += namelen + valuelen + 32;
    if (s->headerBytes > self(u)->headerLimit_) {
      // Keep decoding (the compression state depends on it) but store nothing more.
      s->tooLarge = true;
      s->req.header = Headers();
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method")
      s->method = v;
    else if (n == ":path")
      s->path = v;
    else if (n == ":authority")
      s->authority = v;
    else if (n == ":scheme")
      s->scheme = v;
    else if (!n.starts_with(":"))
      s->req.header.Add(n, v);
    return 0;
  }
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u) {
    auto* c = self(u);
    auto s = c->find(f->hd.stream_id);
    if (!s) return 0;
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST && !s->headersDone) {
      s->headersDone = true;
      c->started_ = true;
      if (s->tooLarge) {
        c->refuseHeadersLocked(s);
      } else {
        s->queued = true;
        c->queue_.push_back(s);
      }
    }
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      s->inEnd = true;
      c->cv_.notify_all();
    }
    return 0;
  }
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* f, void* u) {
    if ((f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM))
      return 0;
    auto* c = self(u);
    if (auto s = c->find(f->hd.stream_id)) {
      s->sentEnd = true;
      c->stopUploadLocked(s);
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
    auto s = it->second;
    s->closed = true;
    // Reset before a worker took it: it leaves the queue and never starts.
    if (s->queued) {
      s->queued = false;
      std::erase(c->queue_, s);
    }
    c->streams_.erase(it);
    if (c->streams_.empty() && c->running_ == 0) c->idleSince_ = Clock::now();
    c->cv_.notify_all();
    return 0;
  }

  net::ConnPtr c_;
  std::optional<net::TLSState> tls_;
  Handler& h_;
  size_t headerLimit_;
  size_t maxWorkers_;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> queue_;  // streams whose handler has not started
  std::condition_variable workCv_;             // workers wait here for queue_
  std::list<std::thread> workers_;
  std::vector<std::thread> exited_;  // workers that ended, not joined yet
  size_t idle_ = 0;                  // workers not running a handler
  size_t running_ = 0;               // handlers running now
  bool reading_ = false;             // a thread is reading the connection
  Clock::time_point start_, idleSince_;
  std::optional<Clock::time_point> armedRead_;   // the reader's deadline as set
  std::optional<Clock::time_point> armedWrite_;  // the writer's, likewise
  bool started_ = false;                         // a request has arrived
  bool flushing_ = false;
  bool wireFailed_ = false;
};

base::Result<size_t> H2Body::Read(std::span<uint8_t> dst) {
  if (dst.empty()) return 0;
  size_t n = 0;
  {
    std::unique_lock l(c_.mu_);
    auto ready = [&] { return !s_->in.empty() || s_->inEnd || s_->closed || c_.dead_; };
    if (auto until = deadline()) {
      if (!c_.cv_.wait_until(l, *until, ready)) return base::Fail(net::TimeoutError("http2: read body"));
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
      if (k == front.size())
        s_->in.pop_front();
      else
        front.erase(0, k);
    }
    got_ += n;
    nghttp2_session_consume(c_.s_, s_->id, n);
    (void)c_.flushLocked(l);  // a failed wire shows on the next read
  }
  return n;
}

std::optional<Clock::time_point> H2Body::deadline() const {
  std::optional<Clock::time_point> d;
  const ServerOptions& o = c_.o_;
  if (o.read_timeout.count() > 0) d = Clock::now() + o.read_timeout;
  if (o.body_min_rate > 0) {
    auto byRate =
        start_ + o.body_grace + std::chrono::milliseconds(static_cast<int64_t>(got_) * 1000 / o.body_min_rate);
    if (!d || byRate < *d) d = byRate;
  }
  return d;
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
  if (final && head_ && headWritten_ > 0 && !h_.Has("Content-Length"))
    h_.Set("Content-Length", std::to_string(headWritten_));
  std::vector<std::pair<std::string, std::string>> lowered;
  lowered.emplace_back(":status", std::to_string(status_));
  for (const auto& [k, v] : h_.All()) {
    if (connectionSpecific(k)) continue;
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    lowered.emplace_back(base::ToLower(k), v);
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
  // Only this writer submits, so `submitted` is read here without the lock:
  // a small answer is gathered without touching the connection.
  if (!s_->submitted) {
    pending_.append(reinterpret_cast<const char*>(data.data()), data.size());
    if (pending_.size() <= 4096) return data.size();
  }
  {
    std::unique_lock l(c_.mu_);
    if (s_->closed) return base::Fail("http2: stream closed");
    if (!s_->submitted) {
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
    if (!c_.flushLocked(l)) return base::Fail("http2: connection failed");
  }
  return data.size();
}

base::Status H2Writer::Flush() {
  std::unique_lock l(c_.mu_);
  if (s_->closed) return base::Fail("http2: stream closed");
  if (!s_->submitted) {
    if (auto st = submit(false); !st) return st;
  }
  if (!c_.flushLocked(l)) return base::Fail("http2: connection failed");
  return {};
}

void H2Writer::Abort() {
  std::unique_lock l(c_.mu_);
  if (s_->closed) return;
  nghttp2_submit_rst_stream(c_.s_, NGHTTP2_FLAG_NONE, s_->id, NGHTTP2_INTERNAL_ERROR);
  (void)c_.flushLocked(l);  // nothing more to do for a connection that failed
}

void H2Writer::Finish() {
  std::unique_lock l(c_.mu_);
  if (s_->closed) return;
  if (!s_->submitted) {
    if (!submit(true)) nghttp2_submit_rst_stream(c_.s_, NGHTTP2_FLAG_NONE, s_->id, NGHTTP2_INTERNAL_ERROR);
  } else {
    s_->outEnd = true;
    if (s_->deferred) {
      s_->deferred = false;
      nghttp2_session_resume_data(c_.s_, s_->id);
    }
  }
  if (!c_.flushLocked(l)) return;
  // Stay until the body has gone to the session: the worker is the stream's
  // pace, and a client that stops taking data must not hold it for ever.
  auto sent = [&] { return s_->closed || c_.dead_ || (s_->out.size() == s_->outOff); };
  if (c_.o_.write_timeout.count() <= 0) {
    c_.cv_.wait(l, sent);
  } else if (!c_.cv_.wait_for(l, c_.o_.write_timeout, sent)) {
    // The client stopped taking this stream's data: give up on it.
    nghttp2_submit_rst_stream(c_.s_, NGHTTP2_FLAG_NONE, s_->id, NGHTTP2_CANCEL);
    (void)c_.flushLocked(l);  // the reset is all there is left to say
  }
}

}  // namespace

void ServeH2(const net::ConnPtr& c, const std::optional<net::TLSState>& tls, Handler& h, const ServerOptions& o) {
  H2Conn conn(c, tls, h, o);
  conn.Run();
}

}  // namespace http::internal
