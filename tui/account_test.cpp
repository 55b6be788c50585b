// The node record, pay and sign-up pages through the headless driver, with
// the node played by a loopback HTTPS fixture: what each answer draws, the
// errors the pages show, which openings ask the node, and what is copied.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/json.h"
#include "platform/http/client.h"
#include "tests/records/https_fixture.h"
#include "tui/pages_test_rig.h"
#include "ui/qr/qr.h"
#include "wg/nodehttp.h"

namespace tui {
namespace {

using base::Json;
using testing::NewIdentity;
using testing::PageRig;
using testing::PlainLines;

// The node: answers by path from a file the test rewrites; every request is
// logged so a test can tell whether the node was asked.
class NodePages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new lwtest::TempDir();
    ASSERT_TRUE(lwtest::MakeTestCA(dir_->path));
    std::ofstream(*dir_ / "answers.json") << "{}";
    srv_ = new lwtest::Fixture(lwtest::HTTPSFixtureArgs(dir_->path, *dir_ / "answers.json", *dir_ / "requests.log"));
    ASSERT_GT(srv_->Port(), 0);
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete dir_;
  }
  void SetUp() override {
    http::SetExtraCAFile(*dir_ / "ca.pem");
    wg::setNodeAddrOverride(srv_->Base());
    answers_ = Json::object();
    std::ofstream(*dir_ / "answers.json") << "{}";
    std::ofstream(*dir_ / "requests.log", std::ios::trunc).flush();
  }
  void TearDown() override {
    http::SetExtraCAFile("");
    wg::setNodeAddrOverride("");
  }
  void Put(const std::string& path, Json entry) {
    answers_[path] = std::move(entry);
    std::ofstream(*dir_ / "answers.json") << answers_.dump();
  }
  // Requests the node has seen for a path since the test began.
  int Asked(const std::string& path) {
    std::ifstream f(*dir_ / "requests.log");
    int n = 0;
    for (std::string line; std::getline(f, line);)
      if (line.find("\"" + path) != std::string::npos) n++;
    return n;
  }
  // A registered identity with its token for `domain`, on the Dashboard.
  static PageRig Registered(const std::string& domain, int w = 100, int h = 40) {
    return PageRig(
        [&](core::State& s) {
          s.Identity = NewIdentity("ada");
          auto t = std::make_shared<core::InfraToken>();
          t->Domain = domain;
          s.Token = t;
        },
        w, h);
  }
  static inline lwtest::TempDir* dir_ = nullptr;
  static inline lwtest::Fixture* srv_ = nullptr;
  Json answers_;
};

// ---- pay page ----

TEST_F(NodePages, PayAnswerShownAndKeptForTheSession) {
  const std::string link = "https://pay.example.net/checkout?d=example.com";
  Put("/api/v1/pay", {{"json",
                       {{"domain", "example.com"},
                        {"pay_url", link},
                        {"price", "4 EUR / month"},
                        {"paid_until", 0},
                        {"paid_at", 0},
                        {"status", "pending"}}}});
  PageRig rig = Registered(" Example.COM", 100, 60);
  rig.Keys({"$"});
  ASSERT_EQ(rig.M().NavTop().kind, screenPay);
  // The trimmed lower-case domain is the frame's, the title's and the key.
  EXPECT_EQ(rig.M().NavTop().domain, "example.com");
  EXPECT_EQ(rig.M().ScreenTitle(rig.M().NavTop()), "pay example.com");
  EXPECT_EQ(Asked("/api/v1/pay"), 1);
  auto lines = rig.Content();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "  domain   example.com");
  EXPECT_EQ(lines[1], "  price    4 EUR / month");
  EXPECT_EQ(lines[2], "  paid to  —");
  EXPECT_EQ(lines[3], "  status   pending");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines.back(), "  link     " + link + "   [y] copy");
  EXPECT_GT(lines.size(), 20u) << "a QR code fits a 100x60 terminal";
  EXPECT_EQ(rig.Footer(), (std::vector<std::string>{"esc|back|back", "y|copy link|", "r|refresh|"}));

  // "y" without a clipboard shows the link in the copy view.
  rig.Keys({"y"});
  EXPECT_EQ(rig.M().NavTop().kind, screenCopy);
  EXPECT_EQ(rig.M().copyViewText, link);
  rig.Keys({"x"});

  // Back and in again: the kept answer, the node not asked.
  rig.Keys({"esc"});
  EXPECT_EQ(rig.M().NavTop().kind, screenDashboard);
  rig.Keys({"$"});
  EXPECT_EQ(Asked("/api/v1/pay"), 1);
  EXPECT_EQ(rig.Content(), lines);
  // "r" asks again and keeps the page until the answer replaces it.
  term::Cmd c = rig.d.Send(testing::NamedKey("r"));
  EXPECT_EQ(rig.Content(), lines);
  Put("/api/v1/pay", {{"json", {{"domain", "example.com"}, {"pay_url", ""}, {"price", ""}, {"paid_until", 86400},
                                {"paid_at", 0}, {"status", "approved"}}}});
  rig.d.Run(std::move(c));
  EXPECT_EQ(Asked("/api/v1/pay"), 2);
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(rig.Content(), (std::vector<std::string>{"  domain   example.com", "  price    —", "  paid to  1970-01-02",
                                                      "", "  link     none yet"}));
  EXPECT_EQ(rig.Footer(), (std::vector<std::string>{"esc|back|back", "r|refresh|"}));
  rig.Keys({"y"});
  EXPECT_EQ(rig.M().NavTop().kind, screenPay) << "no link, nothing to copy";
}

TEST_F(NodePages, PayFailuresShowTheirTextAndAreAskedAgain) {
  struct Case {
    const char* name;
    Json answer;  // null: no answer at all (404)
    std::string shown;
  } cases[] = {
      {"refused", {{"status", 402}, {"body", "pay up"}}, "pay: the node answered 402"},
      {"missing", nullptr, "pay: the node answered 404"},
      {"not json", {{"status", 200}, {"body", "<html>"}}, ""},
      {"not an object", {{"json", Json::array({1, 2})}}, "pay: json: cannot unmarshal into PayInfo"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers_ = Json::object();
    std::ofstream(*dir_ / "answers.json") << "{}";
    if (!c.answer.is_null()) Put("/api/v1/pay", c.answer);
    PageRig rig = Registered("example.com");
    int before = Asked("/api/v1/pay");
    rig.Keys({"$"});
    auto lines = rig.Content();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "  domain   example.com");
    ASSERT_TRUE(lines[1].starts_with("           pay: ")) << lines[1];
    if (!c.shown.empty()) {
      EXPECT_EQ(lines[1], "           " + c.shown);
    }
    EXPECT_EQ(rig.Footer(), (std::vector<std::string>{"esc|back|back", "r|refresh|"}));
    // A failed answer is not kept: the next opening asks again.
    rig.Keys({"esc", "$"});
    EXPECT_EQ(Asked("/api/v1/pay"), before + 2);
  }
}

// A listener that takes connections and never answers.
struct Silent {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  Silent() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), n) == 0 && listen(fd, 8) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port = ntohs(a.sin_port);
  }
  ~Silent() { close(fd); }
};

TEST_F(NodePages, SilentNodeEndsAtTheTimeLimit) {
  Silent node;
  ASSERT_GT(node.port, 0);
  wg::setNodeAddrOverride("127.0.0.1:" + std::to_string(node.port));
  PageRig rig = Registered("example.com");
  rig.M().payLimit = std::chrono::milliseconds(300);
  rig.M().meLimit = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  rig.Keys({"$"});
  auto took = std::chrono::steady_clock::now() - start;
  auto lines = rig.Content();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("           pay: ")) << lines[1];
  // The page's own limit ended it, well before the client's 10 s.
  EXPECT_LT(took, std::chrono::seconds(8));
  rig.Keys({"esc", "m"});
  lines = rig.Content();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("           me: ")) << lines[1];
}

TEST(PayPage, AnswerArrivingUnderAnotherPageIsKept) {
  PageRig rig([](core::State& s) { s.Identity = NewIdentity(); });
  wg::PayInfo info{"b.example", "https://pay/b", "1 EUR", 0, 0, ""};
  rig.d.Step(PayInfoMsg{"b.example", info, std::nullopt});
  EXPECT_EQ(rig.M().NavTop().kind, screenJoin);
  term::Cmd c = rig.M().OpenPay("B.example");
  EXPECT_EQ(c.kind, term::Cmd::Kind::None) << "a kept answer asks nothing";
  EXPECT_EQ(rig.Content()[1], "  price    1 EUR");
}

// The model of a pay page showing `link`, with no status row.
PageRig payPage(const std::string& link, int w, int h) {
  PageRig rig([](core::State&) {}, w, h);
  rig.M().pay["x.example"] = PayState{wg::PayInfo{"x.example", link, "", 0, 0, ""}, std::nullopt, true};
  NavFrame f = Frame(screenPay);
  f.domain = "x.example";
  rig.M().PushFrame(f);
  return rig;
}

int qrRows(const std::vector<std::string>& lines) {
  int n = 0;
  for (const auto& l : lines)
    n += l.find("█") != std::string::npos || l.find("▀") != std::string::npos || l.find("▄") != std::string::npos;
  return n;
}

TEST(PayPage, QRDrawnOnlyWhenTheTerminalHasRoom) {
  // A 40-byte link: version 3 (29 modules) at M and at L, 17 rows of 33 cells.
  const std::string link = "https://pay.example.net/c/0123456789abcd";
  ASSERT_EQ(link.size(), 40u);
  struct Case {
    int w, h;
    bool qr;
  } cases[] = {{35, 28, true}, {100, 60, true}, {35, 27, false}, {34, 28, false}, {0, 60, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    PageRig rig = payPage(link, c.w, c.h);
    auto lines = rig.Content();
    // Domain, price, paid to, a blank line, the 17 rows and a blank line, the
    // link; the code's first and last rows are quiet border only.
    EXPECT_EQ(lines.size(), c.qr ? 4u + 17u + 2u : 5u);
    EXPECT_EQ(qrRows(lines), c.qr ? 15 : 0);
    EXPECT_EQ(lines.back(), "  link     " + link + "   [y] copy");
    if (c.qr) {
      EXPECT_EQ(lines[lines.size() - 2], "") << "an empty line between the code and the link";
    }
  }
  // A link no version holds: no code, the rest of the page as ever.
  PageRig big = payPage("https://pay/" + std::string(3000, 'a'), 200, 200);
  auto lines = big.Content();
  EXPECT_EQ(qrRows(lines), 0);
  EXPECT_EQ(lines.size(), 5u);
}

TEST(PayPage, QRReadsBackWithAScanner) {
  LW_REQUIRE_PEER(testutil::Have("zbarimg"), "zbarimg (zbar-tools) decodes the drawn code");
  const std::string link = "https://pay.example.net/checkout?domain=x.example&plan=1";
  PageRig rig = payPage(link, 120, 80);
  // The half-block rows as drawn, back to modules: two module rows per line.
  std::vector<std::string> rows;
  for (const auto& l : rig.Content())
    if (l.find("█") != std::string::npos || l.find("▀") != std::string::npos || l.find("▄") != std::string::npos)
      rows.push_back(l);
  ASSERT_FALSE(rows.empty());
  std::vector<std::vector<bool>> dark;
  for (const auto& l : rows) {
    std::vector<bool> top, bottom;
    std::string body = l.substr(2);  // the indent
    for (size_t i = 0; i < body.size();) {
      std::string cell;
      if (std::string_view(body).substr(i).starts_with("█")) cell = "█";
      else if (std::string_view(body).substr(i).starts_with("▀")) cell = "▀";
      else if (std::string_view(body).substr(i).starts_with("▄")) cell = "▄";
      else cell = " ";
      top.push_back(cell == "█" || cell == "▀");
      bottom.push_back(cell == "█" || cell == "▄");
      i += cell.size();
    }
    dark.push_back(top);
    dark.push_back(bottom);
  }
  // Light quiet zone around, 6 pixels per module, as a plain PBM image.
  const int scale = 6, pad = 4;
  int cols = int(dark[0].size()) + 2 * pad, lines = int(dark.size()) + 2 * pad;
  testutil::TempDir dir("qr");
  std::string img = dir.path + "/pay.pbm";
  {
    std::ofstream f(img);
    f << "P1\n" << cols * scale << " " << lines * scale << "\n";
    for (int y = 0; y < lines * scale; y++) {
      for (int x = 0; x < cols * scale; x++) {
        int my = y / scale - pad, mx = x / scale - pad;
        bool on = my >= 0 && my < int(dark.size()) && mx >= 0 && mx < int(dark[size_t(my)].size()) &&
                  dark[size_t(my)][size_t(mx)];
        f << (on ? '1' : '0');
      }
      f << "\n";
    }
  }
  auto out = testutil::Run("zbarimg --quiet --raw '" + img + "' 2>/dev/null");
  ASSERT_EQ(out.status, 0) << out.out;
  EXPECT_EQ(out.out, link + "\n");
}

// ---- node record page ----

// The rows of an answer as "key=value" texts.
std::vector<std::string> rowsOf(std::string_view raw) {
  std::vector<std::string> v;
  for (auto& [k, val] : MeRows(raw)) v.push_back(k + "=" + val);
  return v;
}

TEST(NodeRecord, RowsOfAnAnswer) {
  struct Case {
    const char* name;
    std::string raw;
    std::vector<std::string> rows;
  } cases[] = {
      {"fixed keys first, others sorted, nulls left out",
       R"({"zeta": 1, "alpha": null, "relay_port": 51820, "routable": true, "status": "ok"})",
       {"status=ok", "routable=yes", "relay_port=51820", "zeta=1"}},
      {"times", R"({"expires_at": 0, "paid_at": 86400, "last_registration_ts": 1700000000})",
       {"expires_at=—", "paid_at=1970-01-02 00:00 UTC", "last_registration_ts=2023-11-14 22:13 UTC"}},
      {"durations, prices and counts", R"({"grace_seconds": 3723, "price": 4.5, "paid_count": 3})",
       {"grace_seconds=1h2m3s", "price=4.5", "paid_count=3"}},
      {"numbers in %g", R"({"a": 1234567.5, "b": 0.00001, "c": 1e20, "d": -2.25})",
       {"a=1.2345675e+06", "b=1e-05", "c=1e+20", "d=-2.25"}},
      {"nested values compact with sorted keys", R"({"list": [1, {"y": 2.5, "x": "s"}, 1234567.5], "obj": {"b": false, "a": null}})",
       {R"(list=[1,{"x":"s","y":2.5},1234567.5])", R"(obj={"a":null,"b":false})"}},
      {"wireguard after all top-level keys",
       R"({"wireguard": {"endpoint": "1.2.3.4:5", "rx": 2048, "tx": 5, "handshake_age": 60}, "node": "n1"})",
       {"node=n1", "wg handshake_age=1m0s", "wg rx=2.0 KB", "wg tx=5 B", "wg endpoint=1.2.3.4:5"}},
      {"wireguard not an object, events not a list", R"({"wireguard": 5, "events": {"a": 1}})", {}},
      {"a list is one fallback line", "[1,2]", {"=[1,2]"}},
      {"not JSON is one fallback line", "<html>", {"=<html>"}},
      {"null has no keys", "null", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rowsOf(c.raw), c.rows);
  }
  // Twelve events: the count, then the last ten, oldest of those first.
  Json ev = Json::array();
  for (int i = 0; i < 12; i++) ev.push_back({{"ts", 86400 + 60 * i}, {"ev", "e" + std::to_string(i)}});
  ev.push_back("not an object");
  auto rows = rowsOf(Json{{"events", ev}}.dump());
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows[0], "events=13");
  EXPECT_EQ(rows[1], "=01-02 00:03  e3");
  EXPECT_EQ(rows[9], "=01-02 00:11  e11");
  EXPECT_EQ(rows[10], "=01-01 00:00  ");
}

TEST(NodeRecord, ShortestGAndReindent) {
  struct {
    double x;
    const char* g;
  } gs[] = {{4.5, "4.5"}, {1e6, "1e+06"}, {123456.5, "123456.5"}, {0.0001, "0.0001"}, {1.5e-7, "1.5e-07"},
            {1e21, "1e+21"}, {-0.1, "-0.1"}, {100, "100"}};
  for (auto& c : gs) EXPECT_EQ(ShortestG(c.x), c.g) << c.x;
  // Key order and number text stay as the node wrote them.
  EXPECT_EQ(*ReindentJSON(R"({"z":1e3,"a":[1, {}, []],"s":"x,{y}: \"q\""})"),
            "{\n  \"z\": 1e3,\n  \"a\": [\n    1,\n    {},\n    []\n  ],\n  \"s\": \"x,{y}: \\\"q\\\"\"\n}");
  EXPECT_FALSE(ReindentJSON("{").has_value());
}

TEST_F(NodePages, NodeRecordFetchedShownAndCopied) {
  // Sent as bytes, so key order and number text are the node's.
  const std::string raw =
      R"({"domain":"example.com","status":"approved","routable":true,"relay_port":51820,"price":1e3,)"
      R"("custom":"x","wireguard":{"rx":2048},"events":[{"ts":86400,"ev":"registered"}]})";
  Put("/api/v1/me", {{"status", 200}, {"body", raw}});
  PageRig rig = Registered("example.com", 100, 12);
  // Right after "m": the domain and "…", no copy item yet.
  term::Cmd c = rig.d.Send(testing::NamedKey("m"));
  ASSERT_EQ(rig.M().NavTop().kind, screenMe);
  EXPECT_EQ(rig.Content(), (std::vector<std::string>{"  domain   example.com   …"}));
  EXPECT_EQ(rig.Footer(), (std::vector<std::string>{"esc|back|back", "↑↓|scroll|", "r|refresh|"}));
  rig.d.Run(std::move(c));
  std::string pad(20, ' ');
  std::vector<std::string> want = {
      "  domain               example.com", "  status               approved", "  routable             yes",
      "  price                1000",        "  relay_port           51820",    "  custom               x",
      "  wg rx                2.0 KB",      "  events               1",        "  " + pad + " 01-02 00:00  registered"};
  auto lines = PlainLines(rig.M().ViewMe());
  // Viewport of 8 rows: the bar takes the last column.
  ASSERT_EQ(lines.size(), 8u);
  for (size_t i = 0; i < 8; i++) EXPECT_TRUE(lines[i].starts_with(want[i])) << lines[i];
  EXPECT_EQ(rig.Footer(), (std::vector<std::string>{"esc|back|back", "↑↓|scroll|", "y|copy json|", "r|refresh|"}));

  // Scrolling stops at both ends.
  rig.Keys({"k"});
  EXPECT_EQ(rig.M().me.scroll, 0);
  rig.Keys({"end"});
  EXPECT_EQ(rig.M().me.scroll, 1);
  rig.Keys({"j", "pgdown"});
  EXPECT_EQ(rig.M().me.scroll, 1);
  EXPECT_TRUE(PlainLines(rig.M().ViewMe()).back().starts_with(want.back()));
  rig.Keys({"home"});
  EXPECT_EQ(rig.M().me.scroll, 0);

  // "y": the exact bytes re-indented, as jq prints them.
  rig.Keys({"y"});
  ASSERT_EQ(rig.M().NavTop().kind, screenCopy);
  std::string copied = rig.M().copyViewText;
  rig.Keys({"x"});
  testutil::TempDir dir("me");
  std::ofstream(dir.path + "/me.json") << raw;
  auto jq = testutil::Run("jq . '" + dir.path + "/me.json'");
  if (testutil::Have("jq")) {
    ASSERT_EQ(jq.status, 0);
    // jq writes 1e3 as 1000; everything else matches byte for byte.
    std::string want = jq.out.substr(0, jq.out.size() - 1);
    size_t at = want.find("\"price\": 1000");
    ASSERT_NE(at, std::string::npos);
    want.replace(at, 13, "\"price\": 1e3");
    EXPECT_EQ(copied, want);
  }

  // "r" shows "…" until the new answer lands.
  Put("/api/v1/me", {{"status", 500}, {"json", {{"error", "internal"}}}});
  c = rig.d.Send(testing::NamedKey("r"));
  EXPECT_EQ(rig.Content(), (std::vector<std::string>{"  domain   example.com   …"}));
  rig.d.Run(std::move(c));
  EXPECT_EQ(rig.Content(),
            (std::vector<std::string>{"  domain   example.com", "           me: the node answered 500: internal"}));
  EXPECT_EQ(rig.Footer(), (std::vector<std::string>{"esc|back|back", "↑↓|scroll|", "r|refresh|"}));
  rig.Keys({"y"});
  EXPECT_EQ(rig.M().NavTop().kind, screenMe) << "nothing to copy after a failure";
  Put("/api/v1/me", {{"status", 200}, {"body", "<html>"}});
  rig.Keys({"r"});
  EXPECT_EQ(rig.Content()[1], "           me: the node's answer is not JSON");
  rig.Keys({"q"});
  EXPECT_EQ(rig.M().NavTop().kind, screenDashboard);
}

TEST(NodeRecord, AnswerForAnotherDomainIsDropped) {
  PageRig rig([](core::State& s) { s.Identity = NewIdentity(); });
  (void)rig.M().OpenMe("b.example");  // the fetch is not run: answers are sent by hand
  rig.d.Step(MeMsg{"a.example", R"({"node":"old"})", std::nullopt});
  EXPECT_FALSE(rig.M().me.loaded);
  rig.d.Step(MeMsg{"b.example", R"({"node":"new"})", std::nullopt});
  EXPECT_EQ(rig.Content(), (std::vector<std::string>{"  node                 new"}));
  // Without an identity the query is refused before the node is asked.
  PageRig none([](core::State&) {});
  none.d.Run(none.M().OpenMe("b.example"));
  EXPECT_EQ(none.Content()[1], "           me: no identity");
}

// ---- sign-up page ----

TEST(SignUpPage, RowsKeysAndFooterByState) {
  setenv("LANTERNWEIR_CLUSTER", "Cluster.Test", 1);
  core::DomainStatus dom;
  dom.Domain = "play.example";
  dom.RecordName = "_lanternweir.play.example";
  dom.RecordValue = "v=lw1 k=AAAA";
  struct Case {
    const char* name;
    bool id;
    core::DomainStatus st;
    std::vector<std::string> lines, footer;
  } cases[] = {
      {"no identity", false, {}, {"  identity  none   [i] create"}, {"tab/1-3|nav|nextTab", "q|restart|restart",
                                                                      "i|create identity|createIdentity"}},
      {"no domain", true, {}, {"  identity  ada   fp *", "  domain    —   [d] set"},
       {"tab/1-3|nav|nextTab", "q|restart|restart", "d|set domain|setDomain"}},
      {"waiting for the record",
       true,
       dom,
       {"  identity  ada   fp *", "  domain    play.example   waiting for DNS", "  add TXT   _lanternweir.play.example",
        "  value     v=lw1 k=AAAA   [c] copy", "  add CNAME play.example", "  target    cluster.test"},
       {"tab/1-3|nav|nextTab", "q|restart|restart", "d|set domain|setDomain", "c|copy TXT value|", "$|pay|"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageRig rig([&](core::State& s) {
      if (c.id) s.Identity = NewIdentity("ada");
      s.DomainSt = c.st;
    });
    ASSERT_EQ(rig.M().NavTop().kind, screenJoin);
    rig.Keys({"1"});
    ASSERT_EQ(rig.M().NavTop().kind, screenSignUp);
    auto lines = rig.Content();
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); i++) {
      if (c.lines[i].ends_with("*"))
        EXPECT_TRUE(lines[i].starts_with(c.lines[i].substr(0, c.lines[i].size() - 1))) << lines[i];
      else
        EXPECT_EQ(lines[i], c.lines[i]);
    }
    EXPECT_EQ(rig.Footer(), c.footer);

    // "c" copies the value only when there is one.
    rig.Keys({"c"});
    EXPECT_EQ(rig.M().NavTop().kind, c.st.RecordValue.empty() ? screenSignUp : screenCopy);
    if (rig.M().NavTop().kind == screenCopy) {
      EXPECT_EQ(rig.M().copyViewText, "v=lw1 k=AAAA");
      rig.Keys({"x"});
    }
    // "$" opens the pay page of a domain not registered yet (not run: no node).
    term::Cmd pay = rig.d.Send(testing::NamedKey("$"));
    EXPECT_EQ(rig.M().NavTop().kind, c.st.Domain.empty() ? screenSignUp : screenPay);
    EXPECT_EQ(pay.kind, c.st.Domain.empty() ? term::Cmd::Kind::None : term::Cmd::Kind::Func);
    if (rig.M().NavTop().kind == screenPay) rig.Keys({"esc"});
    // "i" creates an identity only when there is none; "d" opens the form only with one.
    rig.Keys({"i"});
    EXPECT_EQ(rig.app->Commands().size(), c.id ? 0u : 1u);
    if (!c.id) {
      EXPECT_TRUE(std::holds_alternative<core::CmdCreateIdentity>(rig.app->Commands()[0]));
    }
    rig.Keys({"d"});
    EXPECT_EQ(rig.M().modal.kind, c.id ? modalDomain : modalNone);
  }
  unsetenv("LANTERNWEIR_CLUSTER");
}

TEST(SignUpPage, RegistrationErrorsIndentedUnderTheLabels) {
  PageRig rig([](core::State& s) {
    s.Identity = NewIdentity("ada");
    s.DomainSt.Domain = "play.example";
    s.DomainSt.Published = true;
    s.DomainSt.Err = base::Error("register: server returned 403: denied");
  });
  rig.Keys({"1"});
  auto lines = rig.Content();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[1], "  domain    play.example   record found, registering…");
  EXPECT_EQ(lines[6], "            register: server returned 403: denied");
}

}  // namespace
}  // namespace tui
