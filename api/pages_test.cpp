#include "api/pages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "api/hub.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "platform/http/html.h"
#include "platform/http/testing.h"
#include "platform/http/websocket.h"
#include "tests/testutil.h"

namespace api {
namespace {

using namespace std::chrono_literals;

size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t i = hay.find(needle); i != std::string_view::npos; i = hay.find(needle, i + needle.size())) n++;
  return n;
}

// ---- the template: where a hole may stand, and how it is escaped there ----

const std::map<std::string, FieldKind> kFields = {
    {"T", FieldKind::Text}, {"U", FieldKind::TrustedURL}, {"C", FieldKind::TrustedCSS}, {"J", FieldKind::JSON}};

TEST(PageTemplate, RefusesHolesWhereNoEscapingIsSafe) {
  struct Case {
    const char* src;
    const char* why;  // part of the error
  };
  const Case cases[] = {
      {"<p>{{.Nope}}</p>", "unknown field Nope"},
      {"<p>{{T}}</p>", "names no field"},
      {"<p>{{.T</p>", "not closed"},
      {"<!-- {{.T}} -->", "in a comment"},
      {"<a href={{.T}}>x</a>", "unquoted attribute href"},
      {"<div class=x {{.T}}>", "inside a tag"},
      {"<{{.T}}>", "inside a tag"},
      {"<p>a</{{.T}}>", "inside a tag"},
      {"<button onclick=\"go('{{.T}}')\">x</button>", "whose value is code"},
      {"<p style=\"color: {{.T}}\">x</p>", "whose value is code"},
      {"<a href=\"/x?q={{.T}}\">x</a>", "inside the link of the attribute href"},
      {"<a href=\"{{.U}}{{.T}}\">x</a>", "inside the link of the attribute href"},
      {"<style>{{.T}}</style>", "cannot stand in a stylesheet"},
      {"<p>{{.C}}</p>", "cannot stand in text"},
      {"<p title=\"{{.J}}\">x</p>", "cannot stand in an attribute"},
      {"<a href=\"{{.J}}\">x</a>", "cannot stand in a link"},
      {"<p>x</p><a href=\"", "ends inside"},
      {"<script>var a = 1;", "ends inside"},
  };
  for (const auto& c : cases) {
    auto t = PageTemplate::Parse("t", c.src, kFields);
    ASSERT_FALSE(t.has_value()) << c.src;
    EXPECT_NE(t.error().Text().find(c.why), std::string::npos) << c.src << " -> " << t.error().Text();
  }
}

TEST(PageTemplate, EscapesEachValueForItsPlace) {
  struct Case {
    const char* src;
    const char* field;
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"<p>{{.T}}</p>", "T", "<b>&\"'", "<p>&lt;b&gt;&amp;&#34;&#39;</p>"},
      {"<title>#{{.T}}</title>", "T", "</title><script>", "<title>#&lt;/title&gt;&lt;script&gt;</title>"},
      {"<p title=\"{{.T}}\">", "T", "\" onmouseover=\"x", "<p title=\"&#34; onmouseover=&#34;x\">"},
      {"<p title='{{.T}}'>", "T", "' x='", "<p title='&#39; x=&#39;'>"},
      {"<p>{{.T}}</p>", "T", std::string("a\0b", 3),
       "<p>a\xEF\xBF\xBD"
       "b</p>"},
      // Outside links keep http(s) only; the system's own links keep their scheme.
      {"<a href=\"{{.T}}\">", "T", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.T}}\">", "T", " JavaScript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.T}}x\">", "T", "https://a.example/d/", "<a href=\"https://a.example/d/x\">"},
      {"<a href=\"{{.T}}\">", "T", "https://a.example/\"><b>", "<a href=\"https://a.example/%22%3E%3Cb%3E\">"},
      {"<a HREF=\"{{.U}}\">", "U", "lanternweir://join/t?a=1&b=<2>",
       "<a HREF=\"lanternweir://join/t?a=1&amp;b=%3C2%3E\">"},
      {"<a href=\"{{.T}}\">", "T", "lanternweir://join/t", "<a href=\"#ZgotmplZ\">"},
      // Scripts get JSON strings that cannot end the element.
      {"<script>var s = {{.T}};</script>", "T", "</script><script>alert(1)//",
       "<script>var s = \"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)//\";</script>"},
      {"<script>var s = {{.T}};</script>", "T", "\xE2\x80\xA8\"", "<script>var s = \"\\u2028\\\"\";</script>"},
      {"<script>var j = {{.J}};</script>", "J", "[\"</script>\"]",
       "<script>var j = [\"\\u003c/script\\u003e\"];</script>"},
      {"<style>{{.C}}</style>", "C", "a{b:c}</style><script>", "<style>a{b:c}<\\/style><script></style>"},
      // A hole after a script still knows it is back in text.
      {"<script>if (a < b) {}</script><p>{{.T}}</p>", "T", "<i>", "<script>if (a < b) {}</script><p>&lt;i&gt;</p>"},
      {"<SCRIPT>x</Script ><p>{{.T}}</p>", "T", "<i>", "<SCRIPT>x</Script ><p>&lt;i&gt;</p>"},
  };
  for (const auto& c : cases) {
    auto t = PageTemplate::Parse("t", c.src, kFields);
    ASSERT_TRUE(t.has_value()) << c.src << ": " << t.error().Text();
    EXPECT_EQ(t->Render({{c.field, c.value}}), c.want) << c.src;
  }
}

TEST(PageTemplate, FillPutsConstantValuesInPlaceOnce) {
  auto t = PageTemplate::Parse("t", "<style>{{.C}}</style><p>{{.T}}</p><p>{{.T}}</p>", kFields);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  auto filled = t->Fill("C", "p{}");
  EXPECT_EQ(filled.Render({{"T", "<x>"}, {"C", "other"}}), "<style>p{}</style><p>&lt;x&gt;</p><p>&lt;x&gt;</p>");
}

// ---- the invite page ----

invitePage sampleInvite() {
  invitePage p;
  p.Channel = "general";
  p.Domain = "home.example.org";
  p.Open = "lanternweir://join/tok123?x=1&y=2";
  p.Base = "https://dl.example/lw/";
  p.Site = "https://site.example/";
  return p;
}

TEST(InvitePage, HostileFieldsRenderAsText) {
  // Each value tries to leave its place; the page must keep exactly its own
  // elements, with the value shown as escaped text where it belongs.
  struct Case {
    std::string channel, domain;
  };
  const Case cases[] = {
      {"</title><script>alert(1)</script>", "a.example"},
      {"general", "\"><img src=x onerror=alert(1)>"},
      {"<!--", "-->"},
      {"x' onfocus='alert(1)", "<style>*{display:none}</style>"},
      {"</script><script>alert(1)</script>", "a&amp;b"},
  };
  for (const auto& c : cases) {
    invitePage p = sampleInvite();
    p.Channel = c.channel;
    p.Domain = c.domain;
    std::string html = RenderInvitePage(p);
    std::string plain = RenderInvitePage(sampleInvite());
    // The markup around the values is the same: only escaped text differs.
    for (std::string_view tag :
         {"<script", "</script>", "<title", "</title>", "<style", "</style>", "<img", "<!--", "-->", "='"})
      EXPECT_EQ(count(html, tag), count(plain, tag)) << c.channel << " / " << c.domain << ": " << tag;
    EXPECT_NE(html.find("<title>#" + http::EscapeHTML(c.channel) + " · LanternWeir</title>"), std::string::npos);
    EXPECT_NE(html.find("<dd>#" + http::EscapeHTML(c.channel) + "</dd>"), std::string::npos);
    EXPECT_NE(html.find("<dd>" + http::EscapeHTML(c.domain) + "</dd>"), std::string::npos);
    EXPECT_NE(html.find(">" + http::EscapeHTML(c.domain) + "</span>"), std::string::npos);
  }
}

TEST(InvitePage, LinksKeepTheirPlaceAndOnlyTheAppLinkKeepsItsScheme) {
  invitePage p = sampleInvite();
  std::string html = RenderInvitePage(p);
  // The app link twice (the Open section and the footer's "o").
  EXPECT_EQ(count(html, "href=\"lanternweir://join/tok123?x=1&amp;y=2\""), 2u);
  EXPECT_NE(html.find("<a href=\"https://site.example/\" data-active>LANTERNWEIR</a>"), std::string::npos);
  EXPECT_NE(html.find("<a id=\"get\" href=\"#download\" data-key=\"d\">"), std::string::npos);
  EXPECT_NE(html.find("id=\"download\""), std::string::npos);

  struct Row {
    const char* suffix;
    const char* text;
  };
  const Row rows[] = {{"linux", "amd64"},        {"linux-arm64", "arm64"}, {"deb", ".deb"},
                      {"mac", "apple silicon"},  {"mac-intel", "intel"},   {"windows", "amd64"},
                      {"windows-arm64", "arm64"}};
  for (const auto& r : rows) {
    std::string want = std::string("<a data-dl=\"") + r.suffix + "\" href=\"https://dl.example/lw/" + r.suffix + "\">" +
                       r.text + "</a>";
    EXPECT_EQ(count(html, want), 1u) << want;
  }
  EXPECT_EQ(count(html, "data-dl=\""), std::size(rows));

  // Settings and outside text never bring a script link in.
  p.Site = "javascript:alert(1)";
  p.Base = "javascript:alert(2)//";
  p.Open = "lanternweir://join/x\"><script>alert(3)</script>";
  html = RenderInvitePage(p);
  EXPECT_EQ(html.find("javascript:"), std::string::npos);
  EXPECT_NE(html.find("<a href=\"#ZgotmplZ\" data-active>"), std::string::npos);
  EXPECT_NE(html.find("href=\"#ZgotmplZlinux\""), std::string::npos);
  EXPECT_EQ(count(html, "href=\"lanternweir://join/x%22%3E%3Cscript%3Ealert(3)%3C/script%3E\""), 2u);
}

TEST(InvitePage, CarriesItsWholeStylesheetAndFetchesNothing) {
  std::string html = RenderInvitePage(sampleInvite());
  std::string_view css = InviteStylesheet();
  EXPECT_GT(css.size(), 8000u);
  EXPECT_NE(html.find("<style>" + std::string(css) + "</style>"), std::string::npos);
  // Not even the browser's own icon request: the page names an empty one.
  EXPECT_EQ(count(html, "<link"), 1u);
  EXPECT_NE(html.find("<link rel=\"icon\" href=\"data:,\">"), std::string::npos);
  for (std::string_view outside : {"src=", "url(", "@import", "http://", "fetch("})
    EXPECT_EQ(html.find(outside), std::string::npos) << outside;
  for (std::string_view head :
       {"<meta charset=\"utf-8\">", "<meta name=\"viewport\"", "<meta name=\"referrer\" content=\"no-referrer\">"})
    EXPECT_NE(html.find(head), std::string::npos) << head;
  EXPECT_NE(html.find("lanternweir-launcher"), std::string::npos);
}

// ---- the owner's page ----

TEST(OwnerPage, StunServersEnterTheScriptAsJSON) {
  std::string html = OwnerPageHTML({"stun:stun.a.example:3478", "stun:x</script><script>alert(1)//"});
  EXPECT_NE(html.find("var STUN = [\"stun:stun.a.example:3478\",\"stun:x\\u003c/script\\u003e\\u003cscript"
                      "\\u003ealert(1)//\"];"),
            std::string::npos);
  EXPECT_EQ(count(html, "</script>"), 1u);
  EXPECT_NE(OwnerPageHTML({}).find("var STUN = [];"), std::string::npos);
  EXPECT_NE(html.find("<title>LanternWeir"), std::string::npos);
  EXPECT_NE(html.find("<h1>signal test</h1>"), std::string::npos);
}

// ---- in a real browser ----

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool haveBrowser() {
  return testutil::Have("chromium") &&
         testutil::Run(http::testing::Python() + " -c 'import websockets' 2>/dev/null").status == 0;
}

// Where a test leaves its screenshots: ctest's own log folder.
std::string shotPath(const std::string& name) {
  std::string dir = std::string(LW_BINARY_DIR) + "/Testing/Temporary";
  std::filesystem::create_directories(dir);
  return dir + "/pages_" + name + ".png";
}

struct BrowserOptions {
  // With a user agent: the platform the page sees, the one the browser's
  // client hints name, and the processor they report ("" = none).
  std::string ua, platform, uaPlatform, arch;
  int touch = -1;  // touch points; -1 leaves touch alone
  bool light = false;
};

BrowserOptions agent(std::string ua, std::string platform, std::string uaPlatform, std::string arch, int touch = -1) {
  BrowserOptions o;
  o.ua = std::move(ua);
  o.platform = std::move(platform);
  o.uaPlatform = std::move(uaPlatform);
  o.arch = std::move(arch);
  o.touch = touch;
  return o;
}

// A page's last steps wait until the server has taken in what the page sent:
// a browser closed any sooner takes a message still on its way along. The
// server answers /test/received?prefix= with how many of its events begin
// with the prefix, and the step asks until there are `n`.
http::HandlerFunc receivedCount(testutil::EventLog& log) {
  return [&log](http::ResponseWriter& w, http::Request& r) {
    (void)w.Write(std::to_string(log.With(r.QueryValue("prefix")).size()));  // the page asks again
  };
}
base::Json waitReceived(const std::string& prefix, size_t n) {
  return {{"wait", "fetch('/test/received?prefix=' + encodeURIComponent(" + base::Json(prefix).dump() +
                       ")).then(r => r.text()).then(n => Number(n) >= " + std::to_string(n) + ")"}};
}

// One page load with its steps (see testdata/pages_drive.py).
base::Json Visit(const std::string& url, base::Json steps, const BrowserOptions& o = {}) {
  base::Json v = {{"url", url}, {"steps", std::move(steps)}};
  if (!o.ua.empty()) {
    v["ua"] = o.ua;
    v["platform"] = o.platform;
    v["uaPlatform"] = o.uaPlatform;
    v["arch"] = o.arch;
  }
  if (o.touch >= 0) v["touch"] = o.touch;
  if (o.light) v["light"] = true;
  return v;
}

// Runs the visits in one fresh headless Chromium and returns what each
// recorded.
base::Result<base::Json> Drive(const base::Json& visits, const std::vector<std::string>& args = {}) {
  testutil::TempDir profile("chromium");
  std::string cmd = http::testing::Python() + " " + quote(http::testing::SourceDir() + "/api/testdata/pages_drive.py") +
                    " --profile " + quote(profile.path) + " --visits " + quote(visits.dump());
  for (const auto& a : args) cmd += " --arg=" + quote(a);
  cmd += " 2>" + quote(profile / "driver.err");
  auto r = testutil::Run(cmd);
  if (r.status != 0) {
    std::string err = http::testing::ReadText(profile / "driver.err");
    // Chromium's own complaints, less the ones about a missing desktop bus.
    std::string log;
    std::istringstream all(http::testing::ReadText(profile / "chromium.log"));
    for (std::string line; std::getline(all, line);)
      if (line.find("dbus") == std::string::npos) log += line + "\n";
    if (log.size() > 3000) log = log.substr(log.size() - 3000);
    return base::Fail("browser: " + err + "\n--- chromium.log (end) ---\n" + log);
  }
  auto j = base::ParseJson(r.out);
  if (j && (!j->is_array() || j->size() != visits.size())) return base::Fail("browser: unexpected output " + r.out);
  return j;
}
// One visit alone; its recorded values.
base::Result<base::Json> DriveOne(const std::string& url, base::Json steps, const BrowserOptions& o = {}) {
  auto out = Drive(base::Json::array({Visit(url, std::move(steps), o)}));
  if (!out) return out;
  return (*out)[0];
}

// A page server for the browser tests: the invite page at /j, downloads under
// /dl/, and the owner's page with its two API answers and its WebSocket,
// each answer set by the test.
class PageServer {
 public:
  PageServer() {
    auto mux = std::make_shared<http::Mux>();
    mux->HandleFunc("/j", [this](http::ResponseWriter& w, http::Request&) {
      invitePage p;
      {
        std::lock_guard l(mu_);
        p = invite_;
      }
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      (void)w.Write(RenderInvitePage(p));  // a browser gone mid-page reads nothing more
    });
    mux->HandleFunc("/dl/", [this](http::ResponseWriter& w, http::Request& r) {
      log_.Add("GET " + r.path);
      (void)w.Write("the launcher\n");  // as above
    });
    mux->HandleFunc("/lanternweir/", [this](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      std::vector<std::string> stun;
      {
        std::lock_guard l(mu_);
        stun = stun_;
      }
      (void)w.Write(OwnerPageHTML(stun));  // as above
    });
    mux->HandleFunc("/lanternweir/api/relay-check",
                    [this](http::ResponseWriter& w, http::Request& r) { answer(w, r, "relay-check"); });
    mux->HandleFunc("/lanternweir/api/relay-probe-udp",
                    [this](http::ResponseWriter& w, http::Request& r) { answer(w, r, "probe-udp"); });
    mux->HandleFunc("/lanternweir/signal", [this](http::ResponseWriter& w, http::Request& r) { signal(w, r); });
    // Lets a page's test step end the signalling connections, as a hub that
    // went away would.
    mux->HandleFunc("/test/close-signal", [this](http::ResponseWriter& w, http::Request&) {
      CloseSockets();
      (void)w.Write("closed\n");  // as above
    });
    mux->HandleFunc("/test/received", receivedCount(log_));
    srv_ = std::make_unique<http::testing::LiveServer>(mux);
  }
  // A signalling connection the server took over is served on past the
  // server's own end (it no longer waits for it), and its handler still
  // writes into this object: wait for every such handler to be done.
  ~PageServer() {
    {
      std::lock_guard l(mu_);
      closing_ = true;  // a socket taken over from now on is closed at once
    }
    CloseSockets();
    srv_.reset();  // no handler starts any more
    std::unique_lock l(mu_);
    signalDone_.wait(l, [&] { return signalling_ == 0; });
  }

  std::string URL(const std::string& path) const { return "http://" + srv_->addr + path; }
  void SetInvite(invitePage p) {
    std::lock_guard l(mu_);
    invite_ = std::move(p);
  }
  // An answer: status and JSON body.
  struct Answer {
    int status = 200;
    std::string body;
  };
  void SetStun(std::vector<std::string> stun) {
    std::lock_guard l(mu_);
    stun_ = std::move(stun);
  }
  // The answers of the two API calls, in turn; the last one repeats.
  void SetRelayCheck(std::vector<Answer> inTurn) { setAnswers("relay-check", std::move(inTurn)); }
  void SetProbeUDP(std::vector<Answer> inTurn) { setAnswers("probe-udp", std::move(inTurn)); }
  // Closes every open signalling WebSocket, as a hub that went away.
  void CloseSockets() {
    std::vector<http::WebSocketPtr> all;
    {
      std::lock_guard l(mu_);
      all.swap(sockets_);
      closedAt_.push_back(std::chrono::steady_clock::now());
    }
    for (auto& s : all) (void)s->Close(http::kCloseGoingAway);  // the page sees the close either way
  }
  testutil::EventLog& Log() { return log_; }
  // When signalling connections opened, and when the test closed them.
  std::vector<std::chrono::steady_clock::time_point> Opened() {
    std::lock_guard l(mu_);
    return opened_;
  }
  std::vector<std::chrono::steady_clock::time_point> Closed() {
    std::lock_guard l(mu_);
    return closedAt_;
  }

 private:
  void setAnswers(const std::string& name, std::vector<Answer> inTurn) {
    std::lock_guard l(mu_);
    answers_[name] = {std::move(inTurn), 0};
  }
  void answer(http::ResponseWriter& w, http::Request& r, const std::string& name) {
    Answer a{200, "{}"};
    {
      std::lock_guard l(mu_);
      auto& [list, asked] = answers_[name];
      if (!list.empty()) a = list[std::min(asked++, list.size() - 1)];
    }
    log_.Add(name + " token=" + r.QueryValue("token"));
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(a.status);
    (void)w.Write(a.body);  // as above
  }
  void signal(http::ResponseWriter& w, http::Request& r) {
    {
      // Counted before the upgrade, while the server still waits for this
      // connection, so the destructor never misses a handler.
      std::lock_guard l(mu_);
      signalling_++;
    }
    serveSignal(w, r);
    // Notified under the lock: the destructor cannot return (and free the
    // lock) before this thread lets go of it.
    std::lock_guard l(mu_);
    signalling_--;
    signalDone_.notify_all();
  }
  void serveSignal(http::ResponseWriter& w, http::Request& r) {
    auto ws = http::Upgrade(w, r);
    if (!ws) return;
    bool closing;
    {
      std::lock_guard l(mu_);
      closing = closing_;
      if (!closing) {
        sockets_.push_back(*ws);
        opened_.push_back(std::chrono::steady_clock::now());
      }
    }
    if (closing) {
      (void)(*ws)->Close(http::kCloseGoingAway);  // the page sees the close either way
      return;
    }
    log_.Add("ws open");
    for (;;) {
      auto m = (*ws)->ReadMessage();
      if (!m) break;
      auto j = base::ParseJson(m->second);
      if (j && j->is_object()) log_.Add("ws " + j->value("type", std::string("?")) + " " + m->second);
    }
    log_.Add("ws closed");
  }

  std::mutex mu_;
  invitePage invite_;
  std::vector<std::string> stun_;
  std::map<std::string, std::pair<std::vector<Answer>, size_t>> answers_;  // and how many were asked for
  std::vector<http::WebSocketPtr> sockets_;
  std::vector<std::chrono::steady_clock::time_point> opened_, closedAt_;
  bool closing_ = false;
  size_t signalling_ = 0;  // signalling handlers still running
  std::condition_variable signalDone_;
  testutil::EventLog log_;
  std::unique_ptr<http::testing::LiveServer> srv_;
};

invitePage inviteFor(const PageServer& s) {
  invitePage p = sampleInvite();
  p.Base = s.URL("/dl/");
  p.Site = s.URL("/site");
  return p;
}

// The script's guesses from what the browser says about itself.
TEST(InvitePageBrowser, FooterDownloadFollowsSystemAndProcessor) {
  LW_REQUIRE_PEER(haveBrowser(), "chromium and python3-websockets (Debian: chromium, python3-websockets)");
  PageServer srv;
  srv.SetInvite(inviteFor(srv));
  const std::string linux64 = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0";
  const std::string linuxArm = "Mozilla/5.0 (X11; Linux aarch64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0";
  const std::string mac = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 Chrome/120.0";
  const std::string win = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0";
  const std::string winArm = "Mozilla/5.0 (Windows NT 10.0; ARM64) AppleWebKit/537.36 Chrome/120.0";
  const std::string android = "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/120.0 Mobile";
  const std::string iphone = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Mobile";
  const std::string cros = "Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 Chrome/120.0";
  struct Case {
    const char* name;
    BrowserOptions o;
    std::string want;  // suffix after Base, or "#download"
  };
  const Case cases[] = {
      {"linux", agent(linux64, "Linux x86_64", "Linux", "x86"), "linux"},
      {"linux_arm_agent", agent(linuxArm, "Linux aarch64", "Linux", ""), "linux-arm64"},
      {"linux_arm_reported", agent(linux64, "Linux x86_64", "Linux", "arm"), "linux-arm64"},
      {"chromebook", agent(cros, "Linux x86_64", "Chrome OS", ""), "linux"},
      {"mac_unknown", agent(mac, "MacIntel", "macOS", ""), "mac"},
      {"mac_arm", agent(mac, "MacIntel", "macOS", "arm"), "mac"},
      {"mac_intel", agent(mac, "MacIntel", "macOS", "x86"), "mac-intel"},
      {"windows", agent(win, "Win32", "Windows", "x86"), "windows"},
      {"windows_arm_agent", agent(winArm, "Win32", "Windows", ""), "windows-arm64"},
      {"android", agent(android, "Linux armv8l", "Android", "arm"), "#download"},
      {"iphone", agent(iphone, "iPhone", "iOS", ""), "#download"},
      {"ipad_as_mac", agent(mac, "MacIntel", "macOS", "", 5), "#download"},
  };
  // Read the link once the browser's own processor report has come in.
  base::Json steps = base::Json::array(
      {{{"eval",
         "(async () => { if (navigator.userAgentData) await navigator.userAgentData.getHighEntropyValues(["
         "'architecture']); await new Promise(r => setTimeout(r, 0));"
         " return document.getElementById('get').getAttribute('href'); })()"},
        {"as", "href"}}});
  base::Json visits = base::Json::array();
  for (const auto& c : cases) visits.push_back(Visit(srv.URL("/j"), steps, c.o));
  auto out = Drive(visits);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    std::string want = c.want == "#download" ? c.want : srv.URL("/dl/") + c.want;
    EXPECT_EQ((*out)[i]["href"], want) << c.name;
  }
}

TEST(InvitePageBrowser, HintKeysClickTheirLinks) {
  LW_REQUIRE_PEER(haveBrowser(), "chromium and python3-websockets (Debian: chromium, python3-websockets)");
  PageServer srv;
  invitePage p = inviteFor(srv);
  srv.SetInvite(p);
  BrowserOptions linux = agent("Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0", "Linux x86_64", "Linux", "");

  // Record clicks instead of following them; a key with Ctrl, Alt or Meta,
  // or without a hint, clicks nothing, and the keys are handled in order.
  base::Json recorded = base::Json::array({
      {{"eval",
        "window.__clicks = []; document.addEventListener('click', e => { const a = e.target.closest('a');"
        " window.__clicks.push(a ? a.getAttribute('href') : ''); e.preventDefault(); }, true); true"}},
      {{"key", "d"}, {"ctrl", true}},
      {{"key", "o"}, {"alt", true}},
      {{"key", "o"}, {"meta", true}},
      {{"key", "x"}},
      {{"key", "o"}},
      {{"key", "D"}, {"shift", true}},
      {{"wait", "window.__clicks.length >= 2"}},
      {{"eval", "window.__clicks"}, {"as", "clicks"}},
  });
  // Unrecorded, "d" follows the footer link to the download for this system.
  base::Json followed = base::Json::array({
      {{"shot", shotPath("invite")}},
      {{"key", "d"}},
      {{"wait", "location.pathname === '/dl/linux'"}},
  });
  auto out = Drive(base::Json::array({Visit(srv.URL("/j"), recorded, linux), Visit(srv.URL("/j"), followed, linux)}));
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ((*out)[0]["clicks"], base::Json::array({p.Open, srv.URL("/dl/linux")}));
  EXPECT_TRUE(srv.Log().WaitFor("GET /dl/linux"));
}

TEST(InvitePageBrowser, HostileValuesStayText) {
  LW_REQUIRE_PEER(haveBrowser(), "chromium and python3-websockets (Debian: chromium, python3-websockets)");
  PageServer srv;
  invitePage p = inviteFor(srv);
  p.Channel = "</title><script>alert(1)</script><img src=x onerror=alert(2)>";
  p.Domain = "\"><svg onload=alert(3)>";
  p.Site = "javascript:alert(4)";
  srv.SetInvite(p);
  base::Json steps = base::Json::array({
      {{"eval", "document.title"}, {"as", "title"}},
      {{"eval", "document.querySelector('dd').textContent"}, {"as", "channel"}},
      {{"eval", "document.querySelector('[data-status]').textContent"}, {"as", "domain"}},
      {{"eval", "document.querySelectorAll('script, img, svg').length"}, {"as", "elements"}},
      {{"eval", "document.querySelector('header a').href"}, {"as", "site"}},
      {{"eval", "window.__dialogs"}, {"as", "dialogs"}},
      {{"shot", shotPath("invite_hostile")}},
  });
  auto out = DriveOne(srv.URL("/j"), steps);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ((*out)["title"], "#" + p.Channel + " · LanternWeir");
  EXPECT_EQ((*out)["channel"], "#" + p.Channel);
  EXPECT_EQ((*out)["domain"], p.Domain);
  EXPECT_EQ((*out)["elements"], 1);  // the page's own script
  EXPECT_EQ((*out)["site"], srv.URL("/j#ZgotmplZ"));
  EXPECT_EQ((*out)["dialogs"], base::Json::array());
}

TEST(InvitePageBrowser, PaletteAndColourSchemeFromTheStylesheet) {
  LW_REQUIRE_PEER(haveBrowser(), "chromium and python3-websockets (Debian: chromium, python3-websockets)");
  PageServer srv;
  srv.SetInvite(inviteFor(srv));
  struct Case {
    const char* name;
    const char* palette;  // "" = none chosen
    bool light;
    const char *background, *keyColour, *activeTabBackground;
  };
  const Case cases[] = {
      {"terminal_dark", "", false, "rgb(12, 12, 12)", "rgb(59, 120, 255)", "rgb(204, 204, 204)"},
      {"terminal_light", "", true, "rgb(250, 250, 250)", "rgb(0, 55, 218)", "rgb(31, 31, 31)"},
      {"green", "green", false, "rgb(8, 8, 8)", "rgb(95, 215, 0)", "rgb(95, 215, 0)"},
      {"orange_light_system", "orange", true, "rgb(8, 8, 8)", "rgb(255, 175, 0)", "rgb(255, 175, 0)"},
      {"cyan", "cyan", false, "rgb(8, 8, 8)", "rgb(95, 255, 215)", "rgb(95, 255, 215)"},
      {"magenta", "magenta", false, "rgb(8, 8, 8)", "rgb(255, 95, 175)", "rgb(255, 95, 175)"},
  };
  base::Json visits = base::Json::array();
  for (const auto& c : cases) {
    BrowserOptions o;
    o.light = c.light;
    std::string pick =
        *c.palette ? std::string("document.documentElement.setAttribute('data-palette', '") + c.palette + "'); " : "";
    visits.push_back(Visit(
        srv.URL("/j"),
        base::Json::array({
            {{"eval", pick + "true"}},
            {{"eval", "getComputedStyle(document.documentElement).backgroundColor"}, {"as", "bg"}},
            {{"eval", "getComputedStyle(document.querySelector('kbd')).color"}, {"as", "key"}},
            {{"eval", "getComputedStyle(document.querySelector('[data-active]')).backgroundColor"}, {"as", "tab"}},
            {{"eval", "performance.getEntriesByType('resource').map(e => e.name)"}, {"as", "fetched"}},
            {{"shot", shotPath(std::string("invite_") + c.name)}},
        }),
        o));
  }
  auto out = Drive(visits);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ((*out)[i]["bg"], c.background);
    EXPECT_EQ((*out)[i]["key"], c.keyColour);
    EXPECT_EQ((*out)[i]["tab"], c.activeTabBackground);
    EXPECT_EQ((*out)[i]["fetched"], base::Json::array());
  }
}

const char* kRelayFilled = R"({"external_addr":"198.51.100.7:4443","wg_addr":"10.77.0.5:4443","channels":[)"
                           R"({"id":3,"name":"\u003cimg src=x onerror=alert(1)\u003e","local_addr":"127.0.0.1:8080"},)"
                           R"({"id":9,"name":"games","local_addr":"127.0.0.1:27015"}],)"
                           R"("tcp_probe":"ok","tcp_probe_ms":12,"udp_recv":7,"udp_forwarded":5})";

TEST(OwnerPageBrowser, RelaySectionFilledFromTheRelayCheck) {
  LW_REQUIRE_PEER(haveBrowser(), "chromium and python3-websockets (Debian: chromium, python3-websockets)");
  PageServer srv;
  srv.SetRelayCheck({{200, kRelayFilled}});
  srv.SetProbeUDP({{200, R"({"udp_probe":"ok","udp_probe_ms":4})"}});
  auto text = [](const std::string& id) { return "document.getElementById('" + id + "').textContent"; };
  base::Json steps = base::Json::array({
      {{"wait", text("wg-addr") + " !== '-'"}},
      {{"eval", text("external-addr")}, {"as", "external"}},
      {{"eval", text("wg-addr")}, {"as", "wg"}},
      {{"eval", text("tcp-probe")}, {"as", "tcp"}},
      {{"eval", text("udp-recv")}, {"as", "recv"}},
      {{"eval", "[...document.querySelectorAll('#channels .row')].map(r => [...r.children].map(c => c.textContent))"},
       {"as", "channels"}},
      {{"eval", "document.querySelectorAll('img').length + window.__dialogs.length"}, {"as", "injected"}},
      {{"click", "#check-udp"}},
      {{"wait", text("udp-probe") + " === 'ok (4 ms)'"}},
      {{"shot", shotPath("owner_relay")}},
      {{"eval", "[...document.querySelectorAll('#log div')].map(d => d.textContent)"}, {"as", "log"}},
  });
  // The token in the page's address goes along with both API calls.
  auto out = DriveOne(srv.URL("/lanternweir/?token=t%26k%3D1"), steps);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ((*out)["external"], "198.51.100.7:4443");
  EXPECT_EQ((*out)["wg"], "10.77.0.5:4443");
  EXPECT_EQ((*out)["tcp"], "ok (12 ms)");
  EXPECT_EQ((*out)["recv"], "7 datagrams, 5 forwarded");
  EXPECT_EQ((*out)["channels"], base::Json::parse(R"([["ch:3","#<img src=x onerror=alert(1)>","→ 127.0.0.1:8080"],)"
                                                  R"(["ch:9","#games","→ 127.0.0.1:27015"]])"));
  EXPECT_EQ((*out)["injected"], 0);
  EXPECT_TRUE(srv.Log().WaitFor("relay-check token=t&k=1"));
  EXPECT_TRUE(srv.Log().WaitFor("probe-udp token=t&k=1"));
  bool sawProbe = false;
  for (const auto& line : (*out)["log"]) {
    std::string s = line.get<std::string>();
    EXPECT_TRUE(s.size() > 9 && std::isdigit(uint8_t(s[0])) && std::isdigit(uint8_t(s[1])) && s[2] == ':' &&
                std::isdigit(uint8_t(s[3])) && std::isdigit(uint8_t(s[4])) && s[5] == ':' &&
                std::isdigit(uint8_t(s[6])) && std::isdigit(uint8_t(s[7])) && s[8] == ' ')
        << s;
    if (s.ends_with(" check udp: ok (4 ms)")) sawProbe = true;
  }
  EXPECT_TRUE(sawProbe) << (*out)["log"].dump();
}

TEST(OwnerPageBrowser, ChecksAskAgainAndReportFailures) {
  LW_REQUIRE_PEER(haveBrowser(), "chromium and python3-websockets (Debian: chromium, python3-websockets)");
  PageServer srv;
  srv.SetProbeUDP({{500, "{}"}});
  auto text = [](const std::string& id) { return "document.getElementById('" + id + "').textContent"; };
  // The second relay check (the button's) brings another probe result.
  std::string second = kRelayFilled;
  const std::string_view first = "\"ok\",\"tcp_probe_ms\":12";
  second.replace(second.find(first), first.size(), "\"timeout\",\"tcp_probe_ms\":3000");
  srv.SetRelayCheck({{200, kRelayFilled}, {200, second}});
  base::Json steps = base::Json::array({
      {{"wait", text("tcp-probe") + " === 'ok (12 ms)'"}},
      {{"click", "#check-tcp"}},
      {{"wait", text("tcp-probe") + " === 'timeout (3000 ms)'"}},
      {{"click", "#check-udp"}},
      {{"wait", "[...document.querySelectorAll('#log div')].some(d => d.textContent.endsWith('check udp: HTTP 500'))"}},
  });
  auto out = DriveOne(srv.URL("/lanternweir/"), steps);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(srv.Log().With("relay-check").size(), 2u);
}

TEST(OwnerPageBrowser, ChecksNeedARelayAddress) {
  LW_REQUIRE_PEER(haveBrowser(), "chromium and python3-websockets (Debian: chromium, python3-websockets)");
  PageServer srv;
  srv.SetRelayCheck({{200, R"({"external_addr":"","wg_addr":"","channels":null,"tcp_probe":"no_info",)"
                           R"("tcp_probe_ms":0,"udp_recv":0,"udp_forwarded":0})"}});
  auto text = [](const std::string& id) { return "document.getElementById('" + id + "').textContent"; };
  base::Json steps = base::Json::array({
      {{"wait", text("tcp-probe") + " === 'no_info'"}},
      {{"eval", text("channels")}, {"as", "channels"}},
      {{"click", "#check-tcp"}},
      {{"click", "#check-udp"}},
      {{"eval", text("tcp-probe")}, {"as", "tcp"}},
      {{"eval", text("udp-probe")}, {"as", "udp"}},
  });
  auto out = DriveOne(srv.URL("/lanternweir/"), steps);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ((*out)["channels"], "no channels configured");
  EXPECT_EQ((*out)["tcp"], "no relay address known yet");
  EXPECT_EQ((*out)["udp"], "no relay address known yet");
  // Neither button asked the hub anything.
  EXPECT_EQ(srv.Log().With("relay-check").size(), 1u);
  EXPECT_EQ(srv.Log().With("probe-udp").size(), 0u);
}

TEST(OwnerPageBrowser, OffersOverTheSignalSocketAndReconnectsAfterItCloses) {
  LW_REQUIRE_PEER(haveBrowser(), "chromium and python3-websockets (Debian: chromium, python3-websockets)");
  PageServer srv;
  srv.SetRelayCheck({{200, kRelayFilled}});
  // STUN URLs in the hub's form are taken by the browser's peer connection
  // (a malformed list would stop it before the offer).
  srv.SetStun({"stun:127.0.0.1:9", "stun:127.0.0.1:19302"});
  auto text = [](const std::string& id) { return "document.getElementById('" + id + "').textContent"; };
  const std::string offers =
      "[...document.querySelectorAll('#log div')].filter(d => /offer sent/.test(d.textContent)).length";
  // The socket's status reads "closed" only until the page reconnects, which
  // a loaded machine can let pass between two polls: the page records every
  // status it shows, and the test reads them afterwards.
  const std::string recordStates =
      "window.lwStates = []; new MutationObserver(() => window.lwStates.push(" + text("st-websocket") +
      ")).observe(document.getElementById('st-websocket'), {childList: true, characterData: true, subtree: true}); "
      "true";
  base::Json steps = base::Json::array({
      {{"wait", text("st-signal") + " === 'offer sent'"}},
      {{"eval", text("st-websocket")}, {"as", "socket"}},
      {{"eval", text("sdp")}, {"as", "sdp"}},
      {{"eval", recordStates}},
      {{"eval", "fetch('/test/close-signal').then(r => r.ok)"}},
      {{"wait", offers + " === 2"}, {"timeout", 60}},
      waitReceived("ws offer ", 2),
      waitReceived("ws ice ", 1),
      {{"eval", "window.lwStates"}, {"as", "states"}},
      {{"eval", "[...document.querySelectorAll('#log div')].map(d => d.textContent.slice(9))"}, {"as", "log"}},
  });
  // Host candidates on loopback, named by address, so some trickle out.
  auto out = Drive(base::Json::array({Visit(srv.URL("/lanternweir/"), steps)}),
                   {"--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns"});
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  out = (*out)[0];
  EXPECT_EQ((*out)["socket"], "open");
  EXPECT_NE((*out)["states"].dump().find("\"closed (1001)\""), std::string::npos) << (*out)["states"].dump();

  // The offer the page sent is the SDP it shows, with a data channel in it.
  ASSERT_TRUE(testutil::Eventually([&] { return srv.Log().With("ws offer ").size() == 2; }));
  auto sent = srv.Log().With("ws offer ");
  auto first = base::ParseJson(sent[0]);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["sdp"], (*out)["sdp"]);
  std::string sdp = (*first)["sdp"].get<std::string>();
  EXPECT_TRUE(sdp.starts_with("v=0")) << sdp;
  EXPECT_NE(sdp.find("m=application"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("webrtc-datachannel"), std::string::npos) << sdp;

  // Candidates trickle as RTCIceCandidateInit objects, each after its offer.
  auto all = srv.Log().All();
  auto firstOffer = std::find_if(all.begin(), all.end(), [](auto& e) { return e.starts_with("ws offer "); });
  auto firstIce = std::find_if(all.begin(), all.end(), [](auto& e) { return e.starts_with("ws ice "); });
  ASSERT_NE(firstIce, all.end()) << base::Json(all).dump(1);
  EXPECT_LT(firstOffer, firstIce);
  auto ice = base::ParseJson(firstIce->substr(7));
  ASSERT_TRUE(ice.has_value());
  EXPECT_TRUE((*ice)["candidate"]["candidate"].get<std::string>().starts_with("candidate:")) << ice->dump();
  EXPECT_TRUE((*ice)["candidate"].contains("sdpMid")) << ice->dump();

  // A new connection, and with it a new offer, three seconds after the close.
  auto opened = srv.Opened();
  auto closed = srv.Closed();
  ASSERT_EQ(opened.size(), 2u);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_GE(opened[1] - closed[0], 2500ms);
  EXPECT_NE((*out)["log"].dump().find("websocket closed (1001), reconnecting in 3 s"), std::string::npos)
      << (*out)["log"].dump();
}

// The page against the hub itself, over TLS as the owner reaches it: the
// token becomes a cookie, the page's WebSocket is the owner's, its offer is
// answered, and the "lanternweir" channel's greeting reaches the hub. When
// the hub drops the connection, the page comes back with a new offer.
TEST(OwnerPageHub, PageConnectsOffersAndGreetsOverTheDataChannel) {
  LW_REQUIRE_PEER(haveBrowser(), "chromium and python3-websockets (Debian: chromium, python3-websockets)");
  const std::string token = "owner-page-token";
  HubOptions opts;
  opts.stun_servers = {};  // host candidates on this machine only
  auto hub = Hub::New("", token, opts);
  ASSERT_TRUE(hub.has_value()) << hub.error().Text();
  auto key = base::GenerateP256();
  ASSERT_TRUE(key.has_value());
  auto cert = base::SelfSignedCert(*key, {"127.0.0.1"}, 1);
  auto keyPEM = base::PrivateKeyToPEM(*key);
  ASSERT_TRUE(cert && keyPEM);
  auto tlsCert = net::TLSCertificate::FromPEM(*cert, *keyPEM);
  ASSERT_TRUE(tlsCert.has_value()) << tlsCert.error().Text();
  testutil::EventLog events;
  // The page stays open until the hub has reported both its greetings.
  auto front = std::make_shared<http::Mux>();
  front->Handle("/", *hub);
  front->HandleFunc("/test/received", receivedCount(events));
  http::testing::LiveServer srv(front, http::ServerOptions{}, http::testing::TLSFor(*tlsCert, {"http/1.1"}));
  const std::string hello =
      "dc[lanternweir] {\"type\":\"hello\",\"from\":\"127.0.0.1:" + std::to_string(srv.port) + "\"}";
  // The relay as the core reports it: the external address answers TCP.
  auto relayPort = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(relayPort.has_value());
  (*hub)->SetRelayInfo(
      {(*relayPort)->Addr(), "10.99.0.2:4000", std::vector<RelayChannel>{{4, "web", "127.0.0.1:8080"}}});
  (*hub)->SetRelayStats([] { return std::pair<uint64_t, uint64_t>{5, 3}; });
  (*hub)->SetProbeUDP([&events](const std::string& addr) -> base::Result<UDPProbe> {
    events.Add("probe " + addr);
    return UDPProbe{true, 7};
  });
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread drain([&, ctx = ctx] {
    while (auto e = (*hub)->Events().Recv(ctx)) {
      if (e->Connected) events.Add("connected " + std::to_string(e->Conn));
      if (!e->Message.empty()) events.Add(e->Message);
    }
  });
  struct Stop {
    std::function<void()> fn;
    ~Stop() { fn(); }
  } stop{[&] {
    cancel();
    drain.join();
    (*hub)->Close();
  }};

  auto text = [](const std::string& id) { return "document.getElementById('" + id + "').textContent"; };
  const std::string sends =
      "[...document.querySelectorAll('#log div')].filter(d => /dc send/.test(d.textContent)).length";
  base::Json steps = base::Json::array({
      {{"wait", text("st-datachannel") + " === 'open'"}, {"timeout", 40}},
      {{"eval", "location.href"}, {"as", "href"}},
      {{"eval", text("st-signal")}, {"as", "signal"}},
      {{"wait", text("st-webrtc") + " === 'connected'"}},
      {{"wait", text("udp-recv") + " !== '-'"}},
      {{"eval", "[...document.querySelectorAll('#relay .v, #channels span')].map(e => e.textContent)"},
       {"as", "relay"}},
      {{"click", "#check-udp"}},
      {{"wait", text("udp-probe") + " === 'ok (7 ms)'"}},
      {{"shot", shotPath("owner_hub")}},
      // The hub lets go of the connection; the page must come back by itself.
      {{"eval", "fetch('/lanternweir/health').then(r => r.status)"}, {"as", "health"}},
      {{"wait", sends + " === 2"}, {"timeout", 40}},
      waitReceived("dc[lanternweir] {\"type\":\"hello\"", 2),
      {{"eval", "[...document.querySelectorAll('#log div')].map(d => d.textContent.slice(9))"}, {"as", "log"}},
  });
  // Drops the first connection as soon as the greeting has come through.
  std::thread forget([&] {
    if (!events.WaitFor(hello, 60s)) return;
    auto ids = events.With("connected ");
    if (!ids.empty()) (*hub)->Forget(std::stoull(ids[0]));
  });
  auto out = Drive(base::Json::array({Visit(
                       "https://127.0.0.1:" + std::to_string(srv.port) + "/lanternweir/?token=" + token, steps)}),
                   {"--ignore-certificate-errors", "--allow-loopback-in-peer-connection",
                    "--disable-features=WebRtcHideLocalIpsWithMdns"});
  forget.join();
  ASSERT_TRUE(out.has_value()) << out.error().Text() << "\nhub events:\n" << base::Json(events.All()).dump(1);
  const auto& page = (*out)[0];
  // The token left the address for a cookie.
  EXPECT_EQ(page["href"], "https://127.0.0.1:" + std::to_string(srv.port) + "/lanternweir/");
  EXPECT_EQ(page["signal"], "answer applied");
  EXPECT_EQ(page["health"], 200);
  ASSERT_EQ(page["relay"].size(), 8u) << page["relay"].dump();
  EXPECT_EQ(page["relay"][0], (*relayPort)->Addr());
  EXPECT_EQ(page["relay"][1], "10.99.0.2:4000");
  EXPECT_TRUE(page["relay"][2].get<std::string>().starts_with("ok")) << page["relay"].dump();
  EXPECT_EQ(page["relay"][3], "-");  // before "check udp"
  EXPECT_EQ(events.With("probe "), std::vector<std::string>{(*relayPort)->Addr()});
  EXPECT_EQ(page["relay"][4], "5 datagrams, 3 forwarded");
  EXPECT_EQ(page["relay"][5], "ch:4");
  EXPECT_EQ(page["relay"][6], "#web");
  EXPECT_EQ(page["relay"][7], "→ 127.0.0.1:8080");
  EXPECT_TRUE(testutil::Eventually([&] { return events.Count(hello) == 2; }, 10s)) << base::Json(events.All()).dump(1);
  EXPECT_EQ(events.With("connected ").size(), 2u);
  EXPECT_EQ(events.With("offer refused").size(), 0u);
  size_t answers = 0, reconnects = 0;
  for (const auto& line : page["log"]) {
    std::string s = line.get<std::string>();
    if (s.starts_with("recv {") && s.find("\"type\":\"answer\"") != std::string::npos) answers++;
    if (s.ends_with("reconnecting in 3 s")) reconnects++;
  }
  EXPECT_EQ(answers, 2u) << page["log"].dump(1);
  EXPECT_EQ(reconnects, 1u) << page["log"].dump(1);
}

}  // namespace
}  // namespace api
