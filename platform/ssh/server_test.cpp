// The server against OpenSSH's own client: logins with listed and unlisted
// keys, the refusals, the idle limit and the server's end, with a small
// program per session that greets, echoes and ends on "q".
#include "platform/ssh/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/file.h"
#include "tests/testutil.h"

namespace {

using namespace std::chrono_literals;

struct SshServer : ::testing::Test {
  testutil::TempDir dir{"ssh"};
  testutil::EventLog events;
  std::unique_ptr<ssh::Server> srv;
  std::thread serving;
  base::CancelFunc stop;

  void SetUp() override {
    LW_REQUIRE_PEER(testutil::Have("ssh") && testutil::Have("ssh-keygen"), "openssh-client");
    for (const char* k : {"ok", "other"}) {
      ASSERT_EQ(testutil::Run("ssh-keygen -q -t ed25519 -N '' -f " + dir / k).status, 0);
    }
    ASSERT_TRUE(base::MkdirAll(dir / "data/ssh", 0755));
    auto pub = base::ReadFile(dir / "ok.pub");
    ASSERT_TRUE(pub);
    ASSERT_TRUE(base::AtomicWrite(dir / "data/ssh/authorized_keys", "# who may attach\nno-pty,from=\"x\" " + *pub, 0600));
  }
  void TearDown() override {
    if (stop) stop();
    if (serving.joinable()) serving.join();
  }

  ssh::Config config() {
    ssh::Config c;
    c.Listen = "127.0.0.1:0";
    c.Dir = dir / "data/ssh";
    c.Log = [this](const std::string& l) { events.Add("log " + l); };
    // Greets with the terminal it got, echoes input, ends on "q".
    c.OnSession = [this](ssh::Session& s) {
      auto in = s.Input();
      auto out = s.Output();
      (void)out->Write("hello " + s.Term() + " " + std::to_string(s.Width()) + "x" + std::to_string(s.Height()) + "\r\n");
      events.Add("running");
      std::string got;
      for (;;) {
        std::string chunk;
        auto st = in->Read(chunk, 50ms);
        if (st == term::Input::Status::End) {
          events.Add("input ended");
          return;
        }
        if (chunk.empty()) continue;
        got += chunk;
        (void)out->Write("got:" + chunk + "\r\n");
        if (got.find('q') != std::string::npos) return;
      }
    };
    return c;
  }
  void start(ssh::Config c) {
    auto s = ssh::Server::Listen(std::move(c));
    ASSERT_TRUE(s) << s.error().Text();
    srv = std::move(*s);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    stop = cancel;
    serving = std::thread([this, ctx = ctx] {
      auto st = srv->Serve(ctx);
      events.Add(st ? "served" : "serve error " + st.error().Text());
    });
  }
  std::string ssh(const std::string& key, const std::string& opts) {
    auto port = srv->Addr().substr(srv->Addr().rfind(':') + 1);
    return "ssh -F /dev/null -i " + dir / key +
           " -o IdentitiesOnly=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
           " -o BatchMode=yes -o LogLevel=ERROR -o ConnectTimeout=10 -p " +
           port + " " + opts + " someone@127.0.0.1";
  }
};

TEST_F(SshServer, ListedKeyRunsOneProgramOnTheSessionsOwnStreams) {
  start(config());
  auto o = testutil::Run("printf 'abq' | TERM=vt220 " + ssh("ok", "-tt") + " 2>&1");
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("hello vt220 80x24"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("got:"), std::string::npos) << o.out;
  EXPECT_TRUE(events.WaitFor("log ssh: \"someone\" logged in"));
}

// Each case is refused; the program never runs for any of them.
TEST_F(SshServer, Refusals) {
  start(config());
  struct Case {
    const char* name;
    std::string cmd;
    int status;
    const char* says;
  } cases[] = {
      {"key not listed", "echo | " + ssh("other", "-tt") + " 2>&1", 255, "Permission denied"},
      {"no terminal", "echo | " + ssh("ok", "-T") + " 2>&1", 1, "This service needs a terminal"},
      {"exec", "echo | " + ssh("ok", "-tt") + " ls / 2>&1", 255, "exec request failed"},
      {"subsystem", "echo | " + ssh("ok", "-s") + " sftp 2>&1", 255, "subsystem request failed"},
      {"remote forward", "echo | " + ssh("ok", "-tt -o ExitOnForwardFailure=yes -R 0:127.0.0.1:9") + " 2>&1", 255,
       "remote port forwarding failed"},
      {"local forward (stdio)", "echo | " + ssh("ok", "-W 127.0.0.1:9") + " 2>&1", 255, "forwarding failed"},
  };
  for (auto& c : cases) {
    auto o = testutil::Run(c.cmd);
    EXPECT_EQ(o.status, c.status) << c.name << ": " << o.out;
    EXPECT_NE(o.out.find(c.says), std::string::npos) << c.name << ": " << o.out;
  }
  EXPECT_EQ(events.Count("running"), 0u);
}

// A listed key logs in only with a signature that verifies; offering it, or
// signing something else, is not enough.
TEST_F(SshServer, ListedKeyNeedsAVerifiedSignature) {
  LW_REQUIRE_PEER(testutil::Run("/usr/bin/python3 -c 'import paramiko' 2>/dev/null").status == 0, "python3-paramiko");
  // A bad signature gets no answer from the library; the login time ends it.
  // The genuine login needs its key exchange within the same limit, on a
  // busy machine too.
  auto c = config();
  c.Login = 10s;
  start(std::move(c));
  auto port = srv->Addr().substr(srv->Addr().rfind(':') + 1);
  auto o = testutil::Run("/usr/bin/python3 " + std::string(LW_SOURCE_DIR) + "/platform/ssh/testdata/signature_login.py 127.0.0.1 " +
                         port + " " + dir / "ok" + " 2>&1");
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("forged: refused"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("genuine: accepted"), std::string::npos) << o.out;
}

TEST_F(SshServer, AgentForwardingIsRefusedButTheSessionRuns) {
  start(config());
  // -A asks for the agent channel; the refusal shows only at -v, and the
  // session must run without it.
  auto o = testutil::Run("printf q | SSH_AUTH_SOCK=/nonexistent " + ssh("ok", "-tt -A -v") + " 2>&1");
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("hello"), std::string::npos) << o.out;
}

TEST_F(SshServer, IdleMeansNoInputFromTheClient) {
  auto c = config();
  c.Idle = 1s;
  start(std::move(c));
  // Input kept open but silent: a FIFO opened for reading and writing.
  ASSERT_EQ(testutil::Run("mkfifo " + dir / "in").status, 0);
  // Without the limit the client would wait for ever; timeout's 124 says so.
  auto o = testutil::Run("timeout 30 " + ssh("ok", "-tt") + " 0<>" + dir / "in" + " 2>&1");
  EXPECT_NE(o.status, 124) << o.out;
  EXPECT_NE(o.out.find("Closed after a long time without input"), std::string::npos) << o.out;
  EXPECT_TRUE(events.WaitFor("input ended"));
}

TEST_F(SshServer, InputKeepsASessionAlivePastTheIdleLimit) {
  auto c = config();
  c.Idle = 3s;  // six times the gap between keystrokes: a busy machine may delay some
  start(std::move(c));
  // A keystroke every 0.5 s for 5 s, then q: the session outlives the limit.
  auto o = testutil::Run("(for i in 1 2 3 4 5 6 7 8 9 10; do printf a; sleep 0.5; done; printf q) | " +
                         ssh("ok", "-tt") + " 2>&1");
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out.find("Closed after"), std::string::npos) << o.out;
}

TEST_F(SshServer, ServerEndEndsLiveSessions) {
  start(config());
  ASSERT_EQ(testutil::Run("mkfifo " + dir / "in").status, 0);
  testutil::Process client("exec " + ssh("ok", "-tt") + " 0<>" + dir / "in" + " >/dev/null 2>&1");
  ASSERT_TRUE(events.WaitFor("running"));
  stop();
  EXPECT_TRUE(events.WaitFor("input ended"));
  EXPECT_TRUE(events.WaitFor("served"));
  int st = 0;
  EXPECT_TRUE(testutil::Eventually([&] { return ::waitpid(client.pid, &st, WNOHANG) == client.pid; }));
  client.pid = -1;
}

// A client that stops in the middle of the key exchange: sends its banner,
// reads the server's, then nothing more. Such a connection is closed at the
// login limit, and the server's end does not wait for it.
struct Stalled {
  int fd = -1;
  explicit Stalled(const std::string& addr) {
    auto port = std::stoi(addr.substr(addr.rfind(':') + 1));
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const char banner[] = "SSH-2.0-stalled\r\n";
    (void)!::write(fd, banner, sizeof banner - 1);
  }
  ~Stalled() { ::close(fd); }
  // Reads until the server closes; false when it is still open after `d`.
  bool ClosedWithin(std::chrono::milliseconds d) {
    timeval tv{long(d.count() / 1000), long(d.count() % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }
};

TEST_F(SshServer, StalledKeyExchangeEndsAtTheLoginLimit) {
  auto c = config();
  c.Login = 1s;
  start(std::move(c));
  Stalled client(srv->Addr());
  ASSERT_GE(client.fd, 0);
  EXPECT_TRUE(client.ClosedWithin(30s));
  // The server's thread may log it just after the close reached the client.
  auto logged = [&] {
    auto logs = events.With("log ssh: ");
    return std::any_of(logs.begin(), logs.end(),
                       [](const std::string& l) { return l.ends_with(": key exchange: not finished in time"); });
  };
  EXPECT_TRUE(testutil::Eventually(logged)) << testing::PrintToString(events.With("log ssh: "));
}

TEST_F(SshServer, ServerEndDoesNotWaitForAStalledKeyExchange) {
  auto c = config();
  c.Login = std::chrono::minutes(10);  // far past the waits below: only the server's end can close it
  start(std::move(c));
  Stalled client(srv->Addr());
  ASSERT_GE(client.fd, 0);
  // The server has begun the exchange: its banner comes first.
  char banner[8] = {};
  ASSERT_EQ(::read(client.fd, banner, 7), 7);
  EXPECT_STREQ(banner, "SSH-2.0");
  stop();
  EXPECT_TRUE(events.WaitFor("served"));
  EXPECT_TRUE(client.ClosedWithin(30s));
}

TEST_F(SshServer, HostKeyMadeOnceWithPrivateModes) {
  start(config());
  stop();
  serving.join();
  struct stat st;
  ASSERT_EQ(::stat((dir / "data/ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "data/ssh/host_ed25519").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto first = base::ReadFile(dir / "data/ssh/host_ed25519");
  ASSERT_TRUE(first);
  auto again = ssh::Server::Listen(config());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*base::ReadFile(dir / "data/ssh/host_ed25519"), *first);
}

TEST_F(SshServer, ListenErrors) {
  ASSERT_EQ(::unlink((dir / "data/ssh/authorized_keys").c_str()), 0);
  auto s = ssh::Server::Listen(config());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "ssh: no " + dir / "data/ssh/authorized_keys" + ": put the public keys allowed to attach there");
  auto c = config();
  c.Listen = "nonsense";
  ASSERT_TRUE(base::AtomicWrite(dir / "data/ssh/authorized_keys", "", 0600));
  auto bad = ssh::Server::Listen(std::move(c));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("ssh: listen address"), std::string::npos) << bad.error().Text();
}

}  // namespace
