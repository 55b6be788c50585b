// The hub's plain endpoints served over TLS on loopback, the way the router
// serves them, and driven with curl: the file endpoint with requests signed
// by python3-nacl, the invite page with real tokens, the relay diagnostics
// against real TCP and UDP peers (relay::Probe as the probe hook), and the
// public proxy in front of a python HTTP server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/bridge.h"
#include "api/hub.h"
#include "api/pages.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "channel/invite.h"
#include "platform/http/testing.h"
#include "relay/mux.h"
#include "tests/testutil.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using http::testing::Python;
using http::testing::Shell;
using http::testing::SourceDir;

// The owner's token that Site gives its hub unless a test passes another. Tests paste it unescaped
// into URLs, cookies and shell commands, so it has to stay free of characters that any of those
// would treat specially.
const std::string kUI = "ui-secret-token";

std::string testdata(const std::string& name) { return SourceDir() + "/api/testdata/" + name; }

// Starts a fresh interpreter that only imports the module, so exit status 0 means the import
// worked. The name goes into a quoted shell command as it is and must be a plain module name.
bool havePython(const char* module) {
  return Shell(Python() + " -c 'import " + std::string(module) + "' 2>/dev/null").code == 0;
}

std::string readFile(const std::string& path) { return http::testing::ReadText(path); }

// One answer as curl saw it.
struct Reply {
  // Kept apart from the HTTP status because the two can disagree: a body that is cut off still has
  // code 200, and only a nonzero exit status here tells that the transfer failed.
  int curl = -1;  // curl's exit status
  int code = 0;
  std::string head;  // status line and header fields, as received
  std::string body;

  // The first value of a header field, or nothing.
  std::optional<std::string> Header(std::string_view name) const {
    // Walks the head line by line. The last line may lack its line feed: j then becomes the end of
    // the text, and i = j + 1 steps past it and ends the loop.
    size_t i = 0;
    while (i < head.size()) {
      size_t j = head.find('\n', i);
      if (j == std::string::npos) j = head.size();
      std::string_view line(head.data() + i, j - i);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      size_t c = line.find(':');
      // Splitting at the first colon keeps later ones in the value, as in a Location with a
      // scheme. A status line has no colon and is passed over. Case is ignored because HTTP/2
      // sends field names in lower case.
      if (c != std::string_view::npos && base::EqualFold(line.substr(0, c), name))
        return std::string(base::TrimSpace(line.substr(c + 1)));
      i = j + 1;
    }
    return std::nullopt;
  }
};

// A program on a free loopback port that prints the port as its first line.
struct Peer {
  // Declared before proc, so it is destroyed after it: the directory that holds the redirected
  // output outlives the process object.
  testutil::TempDir dir{"hubep-peer"};
  std::unique_ptr<testutil::Process> proc;
  int port = 0;
  explicit Peer(const std::string& mode) {
    proc = std::make_unique<testutil::Process>(Python() + " " + testdata("endpoints_peers.py") + " " + mode + " > " +
                                               (dir / "port"));
    testutil::Eventually(
        [&] {
          // The port counts only once its line feed has arrived. Without that check a poll that
          // catches "54" of "54321" half written would take 54 for the port.
          std::string s = readFile(dir / "port");
          if (s.find('\n') == std::string::npos) return false;
          port = std::atoi(s.c_str());
          return port > 0;
        },
        10s);
    // An EXPECT and not an ASSERT, because an ASSERT returns from the enclosing function and gtest
    // does not allow that in a constructor. The test goes on with port 0 and fails where it uses
    // the peer.
    EXPECT_GT(port, 0) << "peer " << mode << " did not start";
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};

// A loopback address where nothing listens.
std::string deadAddr() {
  // Port 0 lets the system choose a free port. Closing the listener again leaves an address that
  // refuses at once, which the tests need to tell apart from one that never answers.
  auto ln = net::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(ln);
  std::string a = (*ln)->Addr();
  (void)(*ln)->Close();  // the port is now free and refuses connections
  return a;
}

// A TCP port that takes no more connections: its listener's accept queue is
// full, so new connection attempts get no answer at all.
struct FullListener {
  int fd = -1;
  // Never accepted and kept open until the destructor: closing them earlier could make room in the
  // queue.
  std::vector<int> clients;
  std::string addr;
  FullListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and bind picks a free one. The getsockname call below writes the
    // chosen port back into sa, which then serves both addr and the connects.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd, 0), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    // More than one attempt is needed because Linux still queues one connection for a backlog of
    // 0. The first takes that place and the others find the queue full, as the hub's probe will.
    for (int i = 0; i < 3; i++) {
      // Non-blocking, because a blocking connect to a full queue would hold the constructor until
      // the system gives up.
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);  // in progress; fills the queue
      clients.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : clients) ::close(c);
    ::close(fd);
  }
};

// The hub behind TLS on a loopback port, and curl in front of it.
class Site {
 public:
  // The certificate is issued for "localhost" by this object's own test CA, and Fetch makes curl
  // trust that CA and use that name. An empty uiToken gives a hub whose owner pages are closed to
  // everyone.
  explicit Site(std::string uiToken = kUI, HubOptions o = {}) {
    auto h = Hub::New("", std::move(uiToken), std::move(o));
    EXPECT_TRUE(h) << h.error().Text();
    hub = *h;
    server = std::make_unique<http::testing::LiveServer>(hub, http::ServerOptions{},
                                                         http::testing::TLSFor(ca.Cert("localhost")));
  }
  ~Site() {
    // The server dispatches requests to the hub, so it goes first; the hub is closed only when the
    // server object is gone.
    server.reset();
    hub->Close();
  }

  // curl `args` against the path (and query), over TLS to this hub.
  Reply Fetch(const std::string& target, const std::string& args = "") {
    // Each fetch gets its own pair of files, so an answer that writes nothing cannot be mistaken
    // for the one before it.
    int n = seq_++;
    std::string head = tmp / ("head" + std::to_string(n)), body = tmp / ("body" + std::to_string(n));
    std::string port = std::to_string(server->port);
    // With --resolve the name "localhost" leads to this port, so the certificate check passes
    // without relying on name lookup. The target stands in single quotes, which protects "&" and
    // "?" from the shell but means it must not contain a quote itself. The args are left unquoted
    // so that a test can pass several options.
    auto r = Shell("curl -sS --max-time 20 --cacert " + ca.caFile() + " --resolve localhost:" + port +
                   ":127.0.0.1 -D " + head + " -o " + body + " -w '%{http_code}' " + args +
                   " 'https://localhost:" + port + target + "' 2>/dev/null");
    Reply out;
    out.curl = r.code;
    // The body and the head go to files, so standard output holds only the status code. When no
    // answer came at all, curl prints 000, which becomes 0.
    out.code = std::atoi(r.out.c_str());
    out.head = readFile(head);
    out.body = readFile(body);
    return out;
  }

  // Waits for `want` events, then takes any others already queued.
  std::vector<SignalEvent> Events(size_t want, std::chrono::milliseconds wait = 5s) {
    std::vector<SignalEvent> out;
    // One deadline covers the whole wait, not each event. When it passes, Recv returns nothing and
    // the caller gets fewer events than it asked for, so tests check the size.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), wait);
    while (out.size() < want) {
      auto ev = hub->Events().Recv(ctx);
      if (!ev) break;
      out.push_back(std::move(*ev));
    }
    // The wait is over; the loop below takes what is queued without blocking. Surplus events thus
    // show up in the caller's size check and do not leak into the next case. With want at 0 this
    // is the only step that collects anything.
    cancel();
    while (auto ev = hub->Events().TryRecv()) out.push_back(std::move(*ev));
    return out;
  }

  http::testing::TestCA ca;
  HubPtr hub;
  std::unique_ptr<http::testing::LiveServer> server;
  testutil::TempDir tmp{"hubep"};

 private:
  int seq_ = 0;
};

// ---- file endpoint ----

// Hosted files as the core's lookup would open them, with the checks it
// makes: the channel exists, the requester is a member, the manifest lists
// the hash. Counts opens and closes so a leaked stream shows.
struct Files {
  // Must be set before a request arrives: the lookup compares it with the key that signed the
  // request.
  std::vector<uint8_t> memberKey;
  std::map<std::string, std::string> paths;  // hash -> file
  // Atomic because the hub's request threads change them while the test thread compares them.
  std::atomic<int> opened{0}, closed{0};

  // The returned function holds a pointer to this object, so no request may still be using it when
  // the Files goes away. The channel is checked before the member, so even a member who asks for
  // channel 8 is told that the channel was not found.
  FileLookup Lookup() {
    return [this](const filepool::FileRequest& req) -> base::Result<OpenedFile> {
      if (req.ChannelID != 7) return base::Failf("channel {} not found", req.ChannelID);
      if (req.Pubkey != memberKey) return base::Failf("pubkey not a member of channel {}", req.ChannelID);
      if (req.Hash == kBroken) return brokenFile();
      auto it = paths.find(req.Hash);
      if (it == paths.end()) return base::Fail("file not in manifest");
      // Opened anew for each request. Only track() counts an open, so a refused request leaves
      // both counters alone.
      auto src = OpenFileSource(it->second);
      if (!src) return base::Fail(src.error());
      return track(*src, static_cast<int64_t>(std::filesystem::file_size(it->second)));
    };
  }

  // A file whose disk fails after 1000 of its 5000 bytes.
  static constexpr const char* kBroken = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";
  base::Result<OpenedFile> brokenFile() {
    // The position is shared through a pointer so that copies of the read function continue from
    // the same place and do not each start at 0.
    auto sent = std::make_shared<size_t>(0);
    FileSource s;
    s.read = [sent](std::span<uint8_t> buf) -> base::Result<size_t> {
      // The failure comes on the second read. The hub's buffer is min(5000, 65536) = 5000 bytes,
      // so the first read delivers min(5000, 1000 - 0) = 1000 and the next one finds sent at 1000.
      if (*sent >= 1000) return base::Fail("read: input/output error");
      size_t n = std::min<size_t>(buf.size(), 1000 - *sent);
      std::fill_n(buf.begin(), n, uint8_t('x'));
      *sent += n;
      return n;
    };
    // Announces 5000 bytes although only 1000 can be read, so Content-Length promises more than
    // the body will hold.
    return track(std::move(s), 5000);
  }

  OpenedFile track(FileSource s, int64_t size) {
    opened++;
    // Taken out before close is replaced, so the new function can call the old one. It may be
    // empty, as for the broken file, hence the check before the call.
    auto inner = std::move(s.close);
    s.close = [this, inner] {
      if (inner) inner();
      closed++;
    };
    return OpenedFile{std::move(s), size};
  }
};

std::string sha256Hex(const std::string& data) {
  auto d = base::SHA256(data);
  return base::HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

// The query of a file request signed by python3-nacl with `seedHex`.
std::string signedQuery(const std::string& seedHex, const std::string& hash, int ch, int64_t ts) {
  // Error output is merged in so that a Python traceback appears in the failure message. The final
  // line feed is trimmed because the result goes straight into a URL. The timestamp is a parameter
  // so that a test can sign a request for the past.
  auto r = Shell(Python() + " " + testdata("endpoints_sign.py") + " " + seedHex + " " + hash + " " +
                 std::to_string(ch) + " " + std::to_string(ts) + " 2>&1");
  EXPECT_EQ(r.code, 0) << r.out;
  return std::string(base::TrimSpace(r.out));
}

// All cases run against one hub. Each sets the busy flag and the lookup anew and collects its
// events, so no case depends on the one before it.
TEST(HubEndpointsTest, FileFetchAnswersEveryCaseWithItsStatusBodyAndEvent) {
  LW_REQUIRE_PEER(testutil::Have("curl"), "curl");
  LW_REQUIRE_PEER(havePython("nacl"), "python3-nacl");
  Site site;
  auto member = base::GenerateEd25519();
  auto stranger = base::GenerateEd25519();
  ASSERT_TRUE(member && stranger);
  // The first 32 bytes of the private key are its seed, the form from which python3-nacl builds
  // the same signing key.
  std::string memberSeed = base::HexEncode(std::span<const uint8_t>(member->priv.data(), 32));
  std::string strangerSeed = base::HexEncode(std::span<const uint8_t>(stranger->priv.data(), 32));

  // A file larger than any single read, and an empty one.
  std::string big;
  // The hub copies in pieces of 64 KiB, so 300000 bytes take four full pieces and one of 37856 if
  // the reads fill the buffer. The bytes run 0, 221, 187 and so on. The product reaches about 2.4
  // billion, too much for a signed 32-bit int but within uint32_t.
  for (uint32_t i = 0; i < 300000; i++) big.push_back(static_cast<char>((i * 7919u) >> 3));
  std::string bigHash = sha256Hex(big), emptyHash = sha256Hex("");
  http::testing::WriteText(site.tmp / "big", big);
  http::testing::WriteText(site.tmp / "empty", "");
  Files files;
  files.memberKey = member->pub;
  files.paths = {{bigHash, site.tmp / "big"}, {emptyHash, site.tmp / "empty"}};
  site.hub->SetFileLookup(files.Lookup());
  std::atomic<bool> busy = false;  // read on the hub's request threads
  site.hub->SetBusyCheck([&] { return busy.load(); });

  // The queries below are signed once and reused, so the whole table has to finish while this
  // timestamp still counts as fresh; a request signed 61 seconds ago is already refused.
  int64_t now = base::UnixSeconds(base::Now());
  std::string bigQ = signedQuery(memberSeed, bigHash, 7, now);
  std::string emptyQ = signedQuery(memberSeed, emptyHash, 7, now);
  std::string files_ = "/lanternweir/files/";
  // The same 12 characters that shortHash keeps for the event text.
  std::string sh = bigHash.substr(0, 12);

  struct Case {
    std::string name;
    std::string target;
    std::string curlArgs;
    bool busy = false;
    bool noLookup = false;
    int code;
    // Without a value the body is not checked, nor the content type of a refusal. For a 200 it
    // also gives the expected Content-Length.
    std::optional<std::string> body;  // the exact body (curl keeps none for HEAD)
    std::string event;                // the one event expected, or none
    // For a message that contains a measured value: the age of the old signature is 61 seconds or
    // a little more, depending on how long the run has taken.
    bool bodyPrefix = false;          // the body only begins with `body`
  };
  // The refusals follow the order of the checks in serveFile: method, hash, query, signature,
  // busy, lookup, membership. Nothing is reported before the signature has been verified, nor when
  // no lookup is installed, so those cases expect no event.
  std::vector<Case> cases = {
      {"HEAD is refused", files_ + bigHash + "?" + bigQ, "--head", false, false, 405, std::nullopt, ""},
      {"POST is refused", files_ + bigHash + "?" + bigQ, "-X POST -d x", false, false, 405, "method not allowed\n", ""},
      {"empty hash", files_ + "?" + bigQ, "", false, false, 400, "bad hash\n", ""},
      {"encoded slash in the hash", files_ + bigHash.substr(0, 8) + "%2F" + bigHash.substr(8) + "?" + bigQ, "", false,
       false, 400, "bad hash\n", ""},
      {"encoded question mark", files_ + "ab%3Fcd?" + bigQ, "", false, false, 400, "bad hash\n", ""},
      {"encoded hash sign", files_ + "ab%23cd?" + bigQ, "", false, false, 400, "bad hash\n", ""},
      {"no query", files_ + bigHash, "", false, false, 400, "bad request: missing ch / ts / pk / sig\n", ""},
      {"channel not a number", files_ + bigHash + "?ch=x&ts=1&pk=a&sig=b", "", false, false, 400,
       "bad request: invalid ch: parsing \"x\": invalid syntax\n", ""},
      {"signed for another hash", files_ + emptyHash + "?" + bigQ, "", false, false, 401,
       "unauthorized: signature does not verify\n", ""},
      {"signed 61 seconds ago", files_ + bigHash + "?" + signedQuery(memberSeed, bigHash, 7, now - 61), "", false,
       false, 401, "unauthorized: timestamp out of freshness window (age=1m", "", true},
      {"host busy", files_ + bigHash + "?" + bigQ, "", true, false, 503, "host_busy\n",
       "file fetch [ch:7] " + sh + " 503 host_busy"},
      {"no lookup installed", files_ + bigHash + "?" + bigQ, "", false, true, 503, "file fetch not available\n", ""},
      {"not a member", files_ + bigHash + "?" + signedQuery(strangerSeed, bigHash, 7, now), "", false, false, 403,
       "forbidden: pubkey not a member of channel 7\n",
       "file fetch [ch:7] " + sh + " DENIED: pubkey not a member of channel 7"},
      {"unknown channel", files_ + bigHash + "?" + signedQuery(memberSeed, bigHash, 8, now), "", false, false, 403,
       "forbidden: channel 8 not found\n", "file fetch [ch:8] " + sh + " DENIED: channel 8 not found"},
      {"member fetches the file", files_ + bigHash + "?" + bigQ, "", false, false, 200, big,
       "file fetch [ch:7] " + sh + " 300000 bytes"},
      {"member fetches an empty file", files_ + emptyHash + "?" + emptyQ, "", false, false, 200, "",
       "file fetch [ch:7] " + emptyHash.substr(0, 12) + " 0 bytes"},
      {"member fetches an empty file over HTTP/1.1", files_ + emptyHash + "?" + emptyQ, "--http1.1", false, false, 200,
       "", "file fetch [ch:7] " + emptyHash.substr(0, 12) + " 0 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    busy = c.busy;
    site.hub->SetFileLookup(c.noLookup ? FileLookup{} : files.Lookup());
    Reply r = site.Fetch(c.target, c.curlArgs);
    EXPECT_EQ(r.code, c.code) << r.head;
    if (c.bodyPrefix) {
      EXPECT_TRUE(r.body.starts_with(*c.body)) << r.body;
    } else if (c.body) {
      EXPECT_EQ(r.body, *c.body);
    }
    // A refusal sends its event before its answer, so when none is expected it is enough to look
    // at what is queued now. A served file is reported after its last write, when curl may already
    // be done, so that event is waited for.
    auto evs = site.Events(c.event.empty() ? 0 : 1, 5s);
    if (c.event.empty()) {
      EXPECT_TRUE(evs.empty()) << evs.front().Message;
    } else {
      ASSERT_EQ(evs.size(), 1u);
      EXPECT_EQ(evs[0].Message, c.event);
      // serveFile fills in only the address and the message, so the fields that describe a
      // signalling connection keep their defaults.
      EXPECT_EQ(evs[0].Conn, 0u);
      EXPECT_TRUE(evs[0].RemoteAddr.starts_with("127.0.0.1:")) << evs[0].RemoteAddr;
      EXPECT_FALSE(evs[0].Connected);
    }
    if (c.code == 200) {
      EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
      // A size of 0 counts as no length to announce, so the empty file must arrive without the
      // field, while the big one says 300000.
      EXPECT_EQ(r.Header("Content-Length"),
                c.body->empty() ? std::nullopt : std::optional<std::string>(std::to_string(c.body->size())));
    } else if (c.body) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    }
    // Every stream the lookup opened is closed by the time the answer is done.
    EXPECT_TRUE(testutil::Eventually([&] { return files.closed == files.opened; }));
  }
  // One for each of the three cases answered with 200. Requests refused earlier, or by the lookup
  // itself, never open a stream.
  EXPECT_EQ(files.opened, 3);
}

// The hub has already sent 200 and a length of 5000 when the read fails after 1000 bytes, so it
// can only abort the answer. This checks that the client notices, that the event is still sent and
// that the stream is closed.
TEST(HubEndpointsTest, FileWhoseReadFailsEndsShortAndIsClosed) {
  LW_REQUIRE_PEER(testutil::Have("curl"), "curl");
  LW_REQUIRE_PEER(havePython("nacl"), "python3-nacl");
  Site site;
  auto member = base::GenerateEd25519();
  ASSERT_TRUE(member);
  Files files;
  files.memberKey = member->pub;
  site.hub->SetFileLookup(files.Lookup());
  std::string seed = base::HexEncode(std::span<const uint8_t>(member->priv.data(), 32));
  std::string q = signedQuery(seed, Files::kBroken, 7, base::UnixSeconds(base::Now()));
  // The protocols end a cut-off body in different ways, so the client has to notice it in both.
  for (const std::string proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    Reply r = site.Fetch("/lanternweir/files/" + std::string(Files::kBroken) + "?" + q, proto);
    // The status was already out; the client must not take 1000 bytes for the file.
    EXPECT_EQ(r.code, 200);
    EXPECT_NE(r.curl, 0);
    // An upper bound only, because aborting the answer may discard bytes that were written but not
    // yet received.
    EXPECT_LE(r.body.size(), 1000u);
    auto evs = site.Events(1);
    ASSERT_EQ(evs.size(), 1u);
    // The event counts what was handed to the response before the failure, not the announced 5000
    // or what the client kept.
    EXPECT_EQ(evs[0].Message, "file fetch [ch:7] b0b0b0b0b0b0 1000 bytes");
    EXPECT_TRUE(testutil::Eventually([&] { return files.closed == files.opened; }));
  }
}

// ---- invite page and health ----

TEST(HubEndpointsTest, InvitePageOnlyForTokensSignedByTheHostAndCurrent) {
  LW_REQUIRE_PEER(testutil::Have("curl"), "curl");
  auto host = base::GenerateEd25519();
  auto other = base::GenerateEd25519();
  ASSERT_TRUE(host && other);
  HubOptions o;
  o.download_base = "https://downloads.test/get/";
  o.web_site = "https://site.test/";
  Site site(kUI, o);
  site.hub->SetInviteKey(host->pub);
  // Never given an invite key, so serveInvite refuses even the valid token before trying to verify
  // it.
  Site keyless;

  channel::Channel ch;
  ch.ID = 7;
  // Contains markup so that the page check below can tell whether the name was escaped.
  ch.Name = "ops <b>&</b>";
  auto valid = channel::IssueInvite(host->priv, "alice.example.test", ch);
  auto forged = channel::IssueInvite(other->priv, "alice.example.test", ch);
  // Issued as of 31 days ago, which has to be longer than an invite stays valid.
  auto expired = channel::IssueInvite(host->priv, "alice.example.test", ch, base::Now() - std::chrono::hours(24 * 31));
  ASSERT_TRUE(valid && forged && expired);

  // Built with the same renderer the hub uses. The comparison therefore proves that serveInvite
  // fills in the right values, not that the HTML itself is right.
  invitePage want;
  want.Channel = ch.Name;
  want.Domain = "alice.example.test";
  want.Open = channel::InviteDeeplink(*valid);
  want.Base = o.download_base;
  want.Site = o.web_site;
  // With an empty link on both sides the page comparison would pass without proving anything about
  // the link.
  ASSERT_FALSE(want.Open.empty());
  std::string page = RenderInvitePage(want);

  // What a page that does not exist looks like on this hub.
  Reply missing = site.Fetch("/lanternweir/j/");
  // With no token in the path the hub answers as for any missing page. The refused tokens below
  // are compared with this answer.
  ASSERT_EQ(missing.code, 404);
  ASSERT_EQ(missing.body, "404 page not found\n");

  struct Case {
    std::string name;
    Site* s;
    std::string target;
    bool found;
  };
  // Slashes around the token are dropped: "/lanternweir/j//T//" loses its prefix, leaving "/T//",
  // which is trimmed to T. The query is not part of the path and does not reach the token.
  std::vector<Case> cases = {
      {"valid token", &site, "/lanternweir/j/" + *valid, true},
      {"valid token with a trailing slash", &site, "/lanternweir/j/" + *valid + "/", true},
      {"valid token between slashes", &site, "/lanternweir/j//" + *valid + "//", true},
      {"valid token with a query", &site, "/lanternweir/j/" + *valid + "?utm=x", true},
      {"signed by another key", &site, "/lanternweir/j/" + *forged, false},
      {"expired", &site, "/lanternweir/j/" + *expired, false},
      {"malformed", &site, "/lanternweir/j/not-a-token", false},
      {"signature cut short", &site, "/lanternweir/j/" + valid->substr(0, valid->size() - 4), false},
      {"only slashes", &site, "/lanternweir/j///", false},
      {"hub without an invite key", &keyless, "/lanternweir/j/" + *valid, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = c.s->Fetch(c.target);
    if (c.found) {
      EXPECT_EQ(r.code, 200);
      EXPECT_EQ(r.body, page);
      EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.Header("Cache-Control"), "no-store");
      EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
      EXPECT_EQ(r.body.find("<b>"), std::string::npos);  // the channel's name is text, not markup
    } else {
      // Byte for byte a missing page: nothing tells a forged token apart.
      EXPECT_EQ(r.code, 404);
      EXPECT_EQ(r.body, missing.body);
      EXPECT_EQ(r.Header("Content-Type"), missing.Header("Content-Type"));
      EXPECT_EQ(r.Header("Cache-Control"), std::nullopt);
    }
  }
}

// serveHealth looks at neither the method nor the body, so a monitor may use any kind of request.
TEST(HubEndpointsTest, HealthAnswersEveryMethodWithAnEmptyBody) {
  LW_REQUIRE_PEER(testutil::Have("curl"), "curl");
  Site site;
  for (const std::string args : {"", "-X POST -d x", "-X DELETE", "--http1.1"}) {
    SCOPED_TRACE(args);
    Reply r = site.Fetch("/lanternweir/health", args);
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "");
  }
}

// ---- relay diagnostics ----

TEST(HubEndpointsTest, RelayDiagnosticsRefuseWithoutTheUIToken) {
  LW_REQUIRE_PEER(testutil::Have("curl"), "curl");
  Site site;
  Site open("");  // no UI token: nobody is the owner
  struct Case {
    std::string name;
    Site* s;
    std::string query, args;
    int code;
  };
  // The token is accepted from the query or from the cookie. The last case makes sure that an
  // empty token sent to a hub with an empty token does not pass as a match.
  std::vector<Case> cases = {
      {"no token", &site, "", "", 401},
      {"wrong token", &site, "?token=guess", "", 401},
      {"wrong cookie", &site, "", "-b lw_ui=guess", 401},
      {"token in the query", &site, "?token=" + kUI, "", 200},
      {"token in the cookie", &site, "", "-b lw_ui=" + kUI, 200},
      {"hub without a token, none sent", &open, "", "", 401},
      {"hub without a token, empty one sent", &open, "?token=", "-b lw_ui=", 401},
  };
  // Both endpoints call the same authorization check, and each has to call it by itself, so the
  // whole table runs against both. No relay info is set, so an authorized request answers without
  // probing anything.
  for (const auto& c : cases) {
    for (const std::string path : {"/lanternweir/api/relay-check", "/lanternweir/api/relay-probe-udp"}) {
      SCOPED_TRACE(c.name + " " + path);
      Reply r = c.s->Fetch(path + c.query, c.args);
      EXPECT_EQ(r.code, c.code);
      if (c.code == 401) {
        EXPECT_EQ(r.body, "unauthorized\n");
      }
      if (c.code == 200) {
        EXPECT_EQ(r.Header("Content-Type"), "application/json");
      }
    }
  }
}

// The owner's page: the token in the address bar is traded for a cookie
// (and leaves the address bar), the cookie then opens the page, and a hub
// without a UI token opens it to nobody.
TEST(HubEndpointsTest, OwnersPageTradesTheTokenForACookie) {
  LW_REQUIRE_PEER(testutil::Have("curl"), "curl");
  Site site;
  Site open("");
  // Compared as a whole, so a lost attribute fails the test. Max-Age is 30 days: 30 * 86400 =
  // 2592000 seconds.
  const std::string cookie =
      "lw_ui=" + kUI + "; Path=/lanternweir/; Max-Age=2592000; HttpOnly; Secure; SameSite=Strict";
  struct Case {
    std::string name;
    Site* s;
    std::string target, args;
    int code;
  };
  // The near misses are one character shorter and one longer than the token, so a comparison that
  // stops at the shorter length would fail. A wrong query with the right cookie still redirects,
  // since the cookie alone authorizes. The path without its slash belongs to the public proxy,
  // which has no target here and answers 404.
  std::vector<Case> cases = {
      {"nothing", &site, "/lanternweir/", "", 401},
      {"a prefix of the token", &site, "/lanternweir/?token=" + kUI.substr(0, kUI.size() - 1), "", 401},
      {"the token and more", &site, "/lanternweir/?token=" + kUI + "x", "", 401},
      {"a wrong cookie", &site, "/lanternweir/", "-b lw_ui=guess", 401},
      {"the token in the query", &site, "/lanternweir/?token=" + kUI, "", 302},
      {"any path under the prefix", &site, "/lanternweir/some/where?token=" + kUI, "-X POST", 302},
      {"a wrong query with the right cookie", &site, "/lanternweir/?token=guess", "-b lw_ui=" + kUI, 302},
      {"the cookie alone", &site, "/lanternweir/", "-b lw_ui=" + kUI, 200},
      {"the cookie on another path", &site, "/lanternweir/x", "-b lw_ui=" + kUI, 200},
      {"hub without a token, empty ones sent", &open, "/lanternweir/?token=", "-b lw_ui=", 401},
      {"hub without a token, nothing sent", &open, "/lanternweir/", "", 401},
      {"no slash after the prefix is not the page", &site, "/lanternweir?token=" + kUI, "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = c.s->Fetch(c.target, c.args);
    // curl is not told to follow redirects, so a 302 is seen itself and not the page it leads to.
    ASSERT_EQ(r.curl, 0);
    EXPECT_EQ(r.code, c.code);
    switch (c.code) {
      case 401:
        EXPECT_EQ(r.body, "unauthorized\n");
        EXPECT_FALSE(r.Header("Set-Cookie"));
        break;
      case 302:
        EXPECT_EQ(r.Header("Location"), "/lanternweir/");
        EXPECT_EQ(r.Header("Set-Cookie"), cookie);
        break;
      case 200:
        EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_NE(r.body.find("signal test"), std::string::npos);
        // Opening the page with the cookie does not issue a new one; only the trade of the token
        // does.
        EXPECT_FALSE(r.Header("Set-Cookie"));
        break;
    }
  }
}

TEST(HubEndpointsTest, RelayCheckReportsSnapshotCountersAndTCPProbe) {
  LW_REQUIRE_PEER(testutil::Have("curl"), "curl");
  Site site;
  const std::string path = "/lanternweir/api/relay-check?token=" + kUI;

  // Nothing set yet: the exact answer.
  Reply none = site.Fetch(path);
  // Pins the order of the keys, and null rather than an empty list while no channels are known.
  EXPECT_EQ(none.body,
            "{\"external_addr\":\"\",\"wg_addr\":\"\",\"channels\":null,\"tcp_probe\":\"no_info\","
            "\"tcp_probe_ms\":0,\"udp_recv\":0,\"udp_forwarded\":0}\n");

  // Nothing accepts on this listener. The system completes the handshake for a listening port by
  // itself, which is all the probe needs for "ok".
  auto up = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(up);
  FullListener full;
  struct Case {
    std::string name;
    std::string external;
    std::optional<std::vector<RelayChannel>> channels;
    bool stats;
    std::string probe;
    // The probe gives up after 3 seconds. Up to 2999 therefore means that an answer came before
    // the limit, and 2900 to 6000 that the limit was reached, with room for timer inaccuracy and a
    // slow machine.
    int64_t minMs, maxMs;
  };
  // A missing channel list must come out as null and an empty one as an empty array, so both
  // appear here.
  std::vector<Case> cases = {
      {"listening relay port", (*up)->Addr(), std::vector<RelayChannel>{{7, "web <&>", "127.0.0.1:8080"}, {9, "b", ""}},
       true, "ok", 0, 2999},
      {"refused relay port", deadAddr(), std::vector<RelayChannel>{}, false, "refused", 0, 2999},
      {"relay port that never answers", full.addr, std::nullopt, true, "timeout", 2900, 6000},
      {"no external address", "", std::nullopt, true, "no_info", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.hub->SetRelayInfo(RelayInfo{c.external, "100.64.0.2:7000", c.channels});
    // The largest 64-bit unsigned value. It would be changed by a detour through a signed integer
    // or a double, so it proves that the counter reaches the JSON intact.
    site.hub->SetRelayStats(c.stats ? RelayStatsFunc([] {
      return std::pair<uint64_t, uint64_t>{18446744073709551615u, 3};
    })
                                    : RelayStatsFunc{});
    Reply r = site.Fetch(path);
    ASSERT_EQ(r.code, 200);
    ASSERT_TRUE(r.body.ends_with("}\n"));
    EXPECT_EQ(r.body.find('\n'), r.body.size() - 1);  // compact
    auto j = base::ParseJson(r.body);
    ASSERT_TRUE(j) << r.body;
    std::vector<std::string> keys;
    for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"external_addr", "wg_addr", "channels", "tcp_probe", "tcp_probe_ms",
                                              "udp_recv", "udp_forwarded"}));
    EXPECT_EQ((*j)["external_addr"], c.external);
    EXPECT_EQ((*j)["wg_addr"], "100.64.0.2:7000");
    if (!c.channels) {
      EXPECT_TRUE((*j)["channels"].is_null());
    } else {
      ASSERT_TRUE((*j)["channels"].is_array());
      ASSERT_EQ((*j)["channels"].size(), c.channels->size());
      for (size_t i = 0; i < c.channels->size(); i++) {
        const auto& e = (*j)["channels"][i];
        // Comparing the serialized text checks the order of the keys as well as their values.
        EXPECT_EQ(e.dump(), base::Json({{"id", (*c.channels)[i].ID},
                                        {"name", (*c.channels)[i].Name},
                                        {"local_addr", (*c.channels)[i].LocalAddr}})
                                .dump());
      }
    }
    EXPECT_EQ((*j)["tcp_probe"], c.probe);
    int64_t ms = (*j)["tcp_probe_ms"].get<int64_t>();
    EXPECT_GE(ms, c.minMs);
    EXPECT_LE(ms, c.maxMs);
    EXPECT_EQ((*j)["udp_recv"].get<uint64_t>(), c.stats ? 18446744073709551615u : 0u);
    EXPECT_EQ((*j)["udp_forwarded"].get<uint64_t>(), c.stats ? 3u : 0u);
    // Text from channel names is escaped the way every JSON answer of the system is.
    EXPECT_EQ(r.body.find('<'), std::string::npos);
  }
}

TEST(HubEndpointsTest, UDPProbeThroughTheRelayProbeAgainstRealPeers) {
  LW_REQUIRE_PEER(testutil::Have("curl"), "curl");
  LW_REQUIRE_PEER(testutil::Have(Python()), "python3");
  Site site;
  const std::string path = "/lanternweir/api/relay-probe-udp?token=" + kUI;
  Peer echo("udp-echo"), silent("udp-silent"), garble("udp-garble");
  // Adapts the relay's own probe to the hook's type. A failure to send stays an error, while a
  // missing or wrong echo is a result with ok unset.
  ProbeUDPFunc relayProbe = [](const std::string& addr) -> base::Result<UDPProbe> {
    auto r = relay::Probe(addr);
    if (!r) return base::Fail(r.error());
    return UDPProbe{r->ok, r->ms};
  };
  struct Case {
    std::string name;
    std::string external;
    bool hook;
    std::string status;
    int64_t minMs, maxMs;
  };
  // Without an address or without a hook nothing is sent and the answer is "no_info" with 0 ms. An
  // error also reports 0, because serveProbeUDP takes the time only from a result. A wrong answer
  // counts as a timeout, but must not use up the full limit.
  std::vector<Case> cases = {
      {"no relay info", "", true, "no_info", 0, 0},
      {"no probe hook", echo.addr(), false, "no_info", 0, 0},
      {"port that echoes", echo.addr(), true, "ok", 0, 2999},
      {"port that answers something else", garble.addr(), true, "timeout", 0, 2999},
      {"port that never answers", silent.addr(), true, "timeout", 2900, 6000},
      {"probe that cannot be sent", "127.0.0.1:0", true, "error", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.hub->SetRelayInfo(RelayInfo{c.external, "", std::nullopt});
    site.hub->SetProbeUDP(c.hook ? relayProbe : ProbeUDPFunc{});
    Reply r = site.Fetch(path);
    ASSERT_EQ(r.code, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    auto j = base::ParseJson(r.body);
    ASSERT_TRUE(j) << r.body;
    // Status and key order are fixed text; the time is measured, so it is checked only against a
    // range.
    EXPECT_TRUE(r.body.starts_with("{\"udp_probe\":\"" + c.status + "\",\"udp_probe_ms\":")) << r.body;
    EXPECT_TRUE(r.body.ends_with("}\n")) << r.body;
    int64_t ms = (*j)["udp_probe_ms"].get<int64_t>();
    EXPECT_GE(ms, c.minMs);
    EXPECT_LE(ms, c.maxMs);
  }
}

// ---- public proxy ----

TEST(HubEndpointsTest, PublicProxyForwardsOutsideThePrefixAndFollowsItsTarget) {
  LW_REQUIRE_PEER(testutil::Have("curl"), "curl");
  LW_REQUIRE_PEER(testutil::Have(Python()), "python3");
  Site site;
  Peer target("http");
  std::string dead = deadAddr();
  // curl includes a port other than the default in the Host field, so the target should see it
  // too.
  std::string host = "localhost:" + std::to_string(site.server->port);

  struct Case {
    std::string name;
    // No value leaves the target of the earlier cases in place, while an empty string removes it.
    // The cases therefore depend on their order.
    std::optional<std::string> set;  // SetPublicHTTPS before the request
    std::string path, args;
    int code;
    bool proxied;  // the answer came from the target
  };
  // Setting the same target again returns early and keeps the proxy. A target that does not parse
  // clears the previous one first, so the answer is 404 and requests do not go on to the old site.
  std::vector<Case> cases = {
      {"no target", std::nullopt, "/index.html", "", 404, false},
      {"target set", target.addr(), "/index.html?a=1&b=%20", "-H 'X-Forwarded-For: 203.0.113.9'", 200, true},
      {"the prefix without its slash is public", std::nullopt, "/lanternweir", "", 200, true},
      {"a POST", std::nullopt, "/form", "-d x=1", 200, true},
      {"same target again", target.addr(), "/again", "--http1.1", 200, true},
      {"the hub's own paths stay the hub's", std::nullopt, "/lanternweir/health", "", 200, false},
      {"target down", dead, "/index.html", "", 502, false},
      {"target removed", "", "/index.html", "", 404, false},
      {"back again", target.addr(), "/x", "", 200, true},
      {"target that is no address", "127.0.0.1:port", "/index.html", "", 404, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.set) site.hub->SetPublicHTTPS(*c.set);
    Reply r = site.Fetch(c.path, c.args);
    EXPECT_EQ(r.code, c.code) << r.body;
    // The Python peer adds this field to its answers, which tells a proxied 200 from one of the
    // hub's own.
    EXPECT_EQ(r.Header("X-Target").has_value(), c.proxied);
    if (c.code == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
    }
    // The proxy's error handler sets only the status, so there is no text to read.
    if (c.code == 502) {
      EXPECT_EQ(r.body, "");
    }
    if (!c.proxied) continue;
    auto j = base::ParseJson(r.body);
    ASSERT_TRUE(j) << r.body;
    std::string path = c.path;
    EXPECT_EQ((*j)["target"], path);  // path and query unchanged
    EXPECT_EQ((*j)["host"], host);    // the client's Host passed on
    std::string xff = c.args.find("203.0.113.9") != std::string::npos ? "203.0.113.9, 127.0.0.1" : "127.0.0.1";
    // The peer reports the field as a list. One element means that the addresses were joined in a
    // single field and not sent as two.
    EXPECT_EQ((*j)["xff"].dump(), base::Json::array({xff}).dump());
    // curl switches to POST by itself when it is given -d.
    EXPECT_EQ((*j)["method"], c.args.find("-d ") != std::string::npos ? "POST" : "GET");
  }
  // Looks only at what is already queued. This covers the unreachable target too, whose 502 must
  // not become an event of the hub.
  EXPECT_TRUE(site.Events(0).empty());  // proxying reports nothing
}

}  // namespace
}  // namespace api
