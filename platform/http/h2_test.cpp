// HTTP/2 against outside peers: python3-h2 writing frames as each case says
// (resets before a handler starts, streams past the concurrency limit, header
// lists over the limit, the idle limit), h2load with many streams at once, and
// curl. The handlers record what ran and how many ran at once on each
// connection.
#include <dirent.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/http/testing.h"
#include "tests/testutil.h"

namespace http {
namespace {

using testing::Shell;

// What the server's handlers saw during one case.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> running;  // handlers running now, per connection
  int runningAll = 0;
  int maxPerConn = 0;
  int counted = 0;  // times /count ran
  bool released = false;

  void enter(const std::string& conn) {
    std::lock_guard l(mu);
    maxPerConn = std::max(maxPerConn, ++running[conn]);
    runningAll++;
  }
  void leave(const std::string& conn) {
    std::lock_guard l(mu);
    running[conn]--;
    runningAll--;
  }
};

HandlerPtr probeHandler(Probe& p) {
  auto mux = std::make_shared<Mux>();
  mux->HandleFunc("/count", [&p](ResponseWriter& w, Request&) {
    {
      std::lock_guard l(p.mu);
      p.counted++;
    }
    (void)w.Write("counted\n");
  });
  mux->HandleFunc("/ok", [](ResponseWriter& w, Request&) { (void)w.Write("ok\n"); });
  mux->HandleFunc("/drain", [](ResponseWriter& w, Request& r) {
    auto body = ReadAll(*r.body, 1 << 20);
    if (!body)
      Error(w, "408 " + body.error().Text(), 408);
    else
      (void)w.Write(fmt::format("read {}\n", body->size()));
  });
  mux->HandleFunc("/work", [&p](ResponseWriter& w, Request& r) {
    p.enter(r.remote_addr);
    (void)w.Write("work\n");
    p.leave(r.remote_addr);
  });
  // Holds its thread until the test releases every blocked handler. It does
  // not look at its stream, so a reset leaves it running.
  mux->HandleFunc("/block", [&p](ResponseWriter& w, Request& r) {
    p.enter(r.remote_addr);
    {
      std::unique_lock l(p.mu);
      p.cv.wait_for(l, std::chrono::seconds(20), [&] { return p.released; });
    }
    p.leave(r.remote_addr);
    (void)w.Write("released\n");
  });
  mux->HandleFunc("/ctl", [&p](ResponseWriter& w, Request& r) {
    std::lock_guard l(p.mu);
    if (r.HasQuery("release")) {
      p.released = true;
      p.cv.notify_all();
    }
    (void)w.Write(fmt::format("{{\"running\": {}}}\n", p.runningAll));
  });
  return mux;
}

class Http2Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new testing::TestCA();
    cert_ = ca_->Cert("127.0.0.1");
  }
  static void TearDownTestSuite() { delete ca_; }
  static testing::TestCA* ca_;
  static net::TLSCertificatePtr cert_;
};
testing::TestCA* Http2Test::ca_;
net::TLSCertificatePtr Http2Test::cert_;

TEST_F(Http2Test, CasesAgainstOutsidePeers) {
  LW_REQUIRE_PEER(testutil::Run(testing::Python() + " -c 'import h2' 2>&1").status == 0, "python3-h2");
  LW_REQUIRE_PEER(testutil::Have("h2load"), "h2load (nghttp2-client)");
  LW_REQUIRE_PEER(testutil::Have("curl"), "curl");
  const std::string peer =
      "timeout 60 " + testing::Python() + " " + testing::SourceDir() + "/platform/http/testdata/h2_peer.py {addr} ";
  // 1900 small fields: 74,100 bytes as the limit counts them (32 a field on
  // top of name and value), while curl's own bound on what it sends, which
  // counts raw bytes, lets them through.
  const std::string manyFields = ca_->dir() + "/many-fields.txt";
  std::string fields;
  for (int i = 1000; i < 2900; i++) fields += fmt::format("x-{}: v\n", i);
  testing::WriteText(manyFields, fields);

  struct Case {
    std::string name;
    ServerOptions o;
    std::string cmd;                // {addr} is the server's address
    std::vector<std::string> want;  // lines the peer prints, in this order
    int counted;                    // times /count must have run
  };
  // Concurrent streams advertised, the idle limit, and the body's minimum rate.
  auto opts = [](uint32_t cap, std::chrono::milliseconds idle = std::chrono::seconds(120), int64_t minRate = 1024) {
    ServerOptions o;
    o.h2_max_concurrent_streams = cap;
    o.idle_timeout = idle;
    o.body_min_rate = minRate;
    o.body_grace = std::chrono::milliseconds(300);
    return o;
  };
  const std::vector<Case> cases = {
      {"a stream reset in the write that opens it never starts its handler",
       opts(100),
       peer + "reset-before-start",
       {"status /ok 200", "end"},
       0},
      {"handlers of reset streams still count against the limit; a queued stream reset never starts",
       opts(4),
       peer + "concurrency-cap",
       {"running 4", "status /block 200", "status /block 200", "status /block 200", "end"},
       0},
      {"the header list limit is advertised and a request over it gets 431 without its handler",
       opts(100),
       peer + "header-list",
       {"settings max_concurrent=100 max_header_list=65536", "status /count 431", "status /ok 200", "end"},
       0},
      {"a handler running past the idle limit keeps the connection, an idle one closes",
       opts(100, std::chrono::milliseconds(300)),
       peer + "idle-limit",
       {"status /block 200", "closed", "end"},
       0},
      {"an answer sent before the body ends stops the upload; the connection then idles out",
       opts(100, std::chrono::milliseconds(300)),
       peer + "answer-before-body",
       {"status /ok 200", "stopped /ok 0", "closed", "end"},
       0},
      {"a body trickled below the minimum rate fails the handler's read after the grace time",
       opts(100, std::chrono::seconds(120), 1000),
       peer + "trickle",
       {"status /drain 408", "end"},
       0},
      {"many streams on several connections from h2load",
       opts(8),
       "h2load -n 4000 -c 4 -m 8 https://{addr}/work 2>&1",
       {"requests: 4000 total, 4000 started, 4000 done, 4000 succeeded, 0 failed, 0 errored, 0 timeout",
        "status codes: 4000 2xx"},
       0},
      {"curl with a header list over the limit",
       opts(100),
       "curl -sS --max-time 20 --http2 -k -H @" + manyFields +
           " -w '%{http_code} %{http_version}\\n' https://{addr}/count",
       {"431 Request Header Fields Too Large", "431 2"},
       0},
  };

  // Threads at rest, counted once a first server has come and gone (a
  // sanitizer's runtime starts a thread of its own on first use).
  int threadsAtRest = -1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    {
      testing::LiveServer s(probeHandler(probe), c.o, testing::TLSFor(cert_));
      std::string cmd = c.cmd;
      for (size_t at; (at = cmd.find("{addr}")) != std::string::npos;) cmd.replace(at, 6, s.addr);
      auto r = Shell(cmd);
      size_t from = 0;
      for (const auto& line : c.want) {
        size_t at = r.out.find(line, from);
        EXPECT_NE(at, std::string::npos) << "missing \"" << line << "\" in:\n" << r.out;
        if (at != std::string::npos) from = at + line.size();
      }
      std::lock_guard l(probe.mu);
      EXPECT_LE(probe.maxPerConn, static_cast<int>(c.o.h2_max_concurrent_streams));
      EXPECT_EQ(probe.counted, c.counted);
      probe.released = true;  // nothing stays blocked when the server closes
      probe.cv.notify_all();
    }
    EXPECT_EQ(probe.runningAll, 0);
    if (threadsAtRest < 0) threadsAtRest = int(testutil::ThreadCount());
  }
  // Every thread a connection started has ended with it.
  auto deadline = base::Clock::now() + std::chrono::seconds(30);
  while (int(testutil::ThreadCount()) > threadsAtRest && base::Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(int(testutil::ThreadCount()), threadsAtRest);
}

}  // namespace
}  // namespace http
