// The Dashboard through the headless driver: the rows each state of the
// identity, domain and token draws, the keys and what they open or send, the
// scrolling, and the status link a click hands to the system opener.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/testutil.h"
#include "tui/pages_test_rig.h"

namespace tui {
namespace {

using testing::NewIdentity;
using testing::PageRig;
using testing::PlainLines;

// The returned token has just its domain set. Every other field keeps its default, and
// RegisteredDomainRows expects such a token to draw as registered with an em dash for the paid
// row.
std::shared_ptr<core::InfraToken> token(std::string domain) {
  auto t = std::make_shared<core::InfraToken>();
  t->Domain = std::move(domain);
  return t;
}

// The dashboard's lines, plain, up to the first blank line.
std::vector<std::string> head(Model& m) {
  std::vector<std::string> out;
  for (auto& l : m.BuildDashboard().first) {
    // Styling is stripped and trailing spaces are trimmed before the emptiness check, so a row
    // padded with blanks also ends the block. Size checks on the result therefore cover the top
    // block alone, not the text below the gap.
    std::string p = testing::Plain(l);
    while (!p.empty() && p.back() == ' ') p.pop_back();
    if (p.empty()) break;
    out.push_back(p);
  }
  return out;
}

TEST(Dashboard, WithoutAnIdentity) {
  PageRig rig([](core::State&) {});
  rig.M().SetRootTab(screenDashboard);
  EXPECT_EQ(rig.Content(), (std::vector<std::string>{"  identity none", "", "  [i] create an identity to get started"}));
  EXPECT_EQ(rig.Footer(), (std::vector<std::string>{"tab/1-3|nav|nextTab", "q|restart|restart",
                                                    "i|create identity|createIdentity"}));
  // None of these keys may act without an identity: the stack keeps its single root frame, no
  // modal opens and no command is queued. That empty queue also lets the check after "i" expect
  // exactly one command.
  rig.Keys({"d", "c", "$", "m"});
  EXPECT_EQ(rig.M().nav.size(), 1u);
  EXPECT_EQ(rig.M().modal.kind, modalNone);
  EXPECT_TRUE(rig.app->Commands().empty());
  rig.Keys({"i"});
  ASSERT_EQ(rig.app->Commands().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<core::CmdCreateIdentity>(rig.app->Commands()[0]));
}

TEST(Dashboard, DomainWaitingForItsRecord) {
  // The state has a domain and its record but no token, which is what makes the dashboard show the
  // two TXT rows instead of a registration.
  PageRig rig([](core::State& s) {
    s.Identity = NewIdentity("ada");
    s.DomainSt.Domain = "play.example";
    s.DomainSt.RecordName = "_lanternweir.play.example";
    s.DomainSt.RecordValue = "v=lw1 k=KEY";
  });
  rig.M().SetRootTab(screenDashboard);
  auto h = head(rig.M());
  // An assert rather than an expect, because the indexing below would read past the end of a
  // shorter result.
  ASSERT_EQ(h.size(), 5u);
  // Only the prefix is pinned; the text after "fp " is left open and printed if the check fails.
  EXPECT_TRUE(h[0].starts_with("  identity ada   fp ")) << h[0];
  EXPECT_EQ(h[1], "  domain   play.example   waiting for DNS");
  EXPECT_EQ(h[2], "  add TXT  _lanternweir.play.example");
  EXPECT_EQ(h[3], "  value    v=lw1 k=KEY   [c] copy");
  EXPECT_EQ(h[4], "  channels 0 hosted   0 joined");
  EXPECT_EQ(rig.Footer(), (std::vector<std::string>{"tab/1-3|nav|nextTab", "q|restart|restart",
                                                    "d|set domain|setDomain", "c|copy TXT value|"}));
  rig.Keys({"c"});
  ASSERT_EQ(rig.M().NavTop().kind, screenCopy);
  EXPECT_EQ(rig.M().copyViewText, "v=lw1 k=KEY");
  // This key has to leave the copy screen, or the last check would find screenCopy still on top
  // whether or not "c" was ignored.
  rig.Keys({"x"});
  // Once a token arrives the same key does nothing.
  rig.M().tok = token("play.example");
  rig.Keys({"c"});
  EXPECT_EQ(rig.M().NavTop().kind, screenDashboard);
}

TEST(Dashboard, RegisteredDomainRows) {
  // The pending case expires at 86400 seconds, which is 1970-01-02 00:00 in UTC. A zone west of
  // UTC would print 1970-01-01, so the zone is pinned, and tzset makes the C library read it.
  setenv("TZ", "UTC", 1);
  tzset();
  // Each case edits a default token through tok, picks the running version, and may add a
  // registration error. The rows are those that follow the identity row; the error case lists
  // three, since the error text takes a row of its own between domain and paid.
  struct Case {
    const char* name;
    std::function<void(core::InfraToken&)> tok;
    std::string version;
    bool regErr;
    std::vector<std::string> rows;  // domain row, then the paid row
  } cases[] = {
      {"registered", [](core::InfraToken&) {}, "dev", false,
       {"  domain   play.example   ✓ registered", "  paid     —"}},
      {"pending with node, price and link",
       [](core::InfraToken& t) {
         t.Status = "pending";
         t.Node = "fra-1";
         t.Price = "4 EUR";
         t.PayURL = "https://pay";
         t.ExpiresAt = 86400;
       },
       "dev", false,
       {"  domain   play.example   ◌ pending approval   node fra-1", "  paid     until 1970-01-02   4 EUR   [$] pay"}},
      {"suspended", [](core::InfraToken& t) { t.Status = "suspended"; }, "dev", false,
       {"  domain   play.example   ✗ suspended", "  paid     —"}},
      {"a registration error wins", [](core::InfraToken& t) { t.Status = "pending"; }, "dev", true,
       {"  domain   play.example   ✕ registration failed", "           register: refused", "  paid     —"}},
      {"newer version", [](core::InfraToken& t) { t.LatestVersion = "0.4.0"; }, "0.4.0-beta.1", false,
       {"  domain   play.example   ✓ registered   update available v0.4.0", "  paid     —"}},
      {"dev never updates", [](core::InfraToken& t) { t.LatestVersion = "0.4.0"; }, "dev", false,
       {"  domain   play.example   ✓ registered", "  paid     —"}},
      {"invalid latest version", [](core::InfraToken& t) { t.LatestVersion = "x.y"; }, "0.1.0", false,
       {"  domain   play.example   ✓ registered", "  paid     —"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The version is set outside the rig and outlives it, so every case sets its own, and the line
    // after the loop puts "dev" back for later tests.
    SetVersion(c.version);
    PageRig rig([&](core::State& s) {
      s.Identity = NewIdentity("ada");
      auto t = token("play.example");
      c.tok(*t);
      s.Token = t;
      s.DomainSt.Domain = "play.example";
    });
    // The error goes straight into the model after the rig is built, so no event handler gets the
    // chance to clear it.
    if (c.regErr) rig.M().regErr = base::Error("register: refused");
    auto h = head(rig.M());
    // Row 0 is the identity and is skipped. As many rows are taken as the case lists, so a
    // one-line domain case compares h[1] and h[2], and the rows below stay out of the comparison.
    std::vector<std::string> got(h.begin() + 1, h.begin() + 1 + long(c.rows.size()));
    EXPECT_EQ(got, c.rows);
  }
  SetVersion("dev");
}

// With a token, the block has seven rows: identity, domain, paid, relay, channels, public and
// status. The fixed indexes below depend on that order.
TEST(Dashboard, CountersChannelsPublicAndStatusLink) {
  PageRig rig([](core::State& s) {
    s.Identity = NewIdentity("ada");
    s.Token = token("play.example");
    s.DomainSt.Domain = "play.example";
    s.Channels = {testing::Chan(1, "a"), testing::Chan(2, "b", true), testing::Chan(3, "c")};
    s.Public.HTTPSTarget = "127.0.0.1:3000";
    s.Public.UDPTarget = "10.0.0.5:27015";
    s.UIToken = "secret-ui";
    s.ListenAddr = "127.0.0.1:7777";
  });
  rig.M().joinedSessions = {testing::Session("x.example", 4, "d")};
  auto h = head(rig.M());
  ASSERT_EQ(h.size(), 7u);
  EXPECT_EQ(h[3], "  relay    ↓ 0 B    ↑ 0 B");
  // Three channels are in the state, one of them paused, and the paused one is not counted as
  // hosted: 2 and 1, not 3 and 1.
  EXPECT_EQ(h[4], "  channels 2 hosted   1 paused   1 joined");
  EXPECT_EQ(h[5], "  public   HTTPS :3000   UDP 10.0.0.5:27015");
  EXPECT_EQ(h[6], "  status   play.example/lanternweir/");
  // The counters are read again on every build.
  rig.app->relay = {2048, 3 << 20};
  EXPECT_EQ(head(rig.M())[3], "  relay    ↓ 2.0 KB    ↑ 3.0 MB");
  // The link: row 6, columns 11 to 35; the UI token only in the url.
  auto links = rig.M().BuildDashboard().second;
  ASSERT_EQ(links.size(), 1u);
  // The label and its padding take 11 columns, and "play.example/lanternweir/" is 12 + 13 = 25
  // wide, so the last clickable column is 11 + 25 - 1 = 35.
  EXPECT_EQ(links[0], (DashboardLink{6, 11, 25, "https://play.example/lanternweir/?token=secret-ui"}));
  // Click rows are screen rows, two more than the content row: link row 6 is clicked at 8. Columns
  // 10 and 36 and row 7 probe just outside the link's edges.
  EXPECT_EQ(rig.M().DashboardClickAt(8, 11), links[0].url);
  EXPECT_EQ(rig.M().DashboardClickAt(8, 35), links[0].url);
  EXPECT_EQ(rig.M().DashboardClickAt(8, 10), "");
  EXPECT_EQ(rig.M().DashboardClickAt(8, 36), "");
  EXPECT_EQ(rig.M().DashboardClickAt(7, 12), "");
  EXPECT_EQ(rig.Footer(), (std::vector<std::string>{"tab/1-5|nav|nextTab", "q|restart|restart",
                                                    "d|set domain|setDomain", "$|pay|", "m|holds|"}));
  // Without a listen address or UI token there is no status row and no link.
  for (std::string listen : {"—", ""}) {
    rig.M().listenAddr = listen;
    EXPECT_EQ(head(rig.M()).size(), 6u);
    EXPECT_TRUE(rig.M().BuildDashboard().second.empty());
  }
  // The address is restored first, so that the missing link below can only come from the empty UI
  // token.
  rig.M().listenAddr = "127.0.0.1:7777";
  rig.M().uiToken = "";
  EXPECT_TRUE(rig.M().BuildDashboard().second.empty());
  rig.M().publicCfg = {};
  EXPECT_EQ(head(rig.M())[5], "  public   none configured");
}

TEST(Dashboard, ClickOnTheLinkStartsTheOpener) {
  testutil::TempDir dir("dash");
  std::string out = dir.path + "/opened";
  std::string stub = dir.path + "/opener";
  // The stub appends its first argument as one line, so a second launch would show up as a second
  // line instead of overwriting the first.
  std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << out << "'\n";
  ASSERT_EQ(::chmod(stub.c_str(), 0755), 0);
  // The variable must point at the stub before any click, or the click would not reach it. It is
  // unset at the end because the environment is shared by the whole test process.
  setenv("LANTERNWEIR_OPENER", stub.c_str(), 1);
  PageRig rig([](core::State& s) {
    s.Identity = NewIdentity("ada");
    s.Token = token("play.example");
    s.UIToken = "tok";
    s.ListenAddr = "127.0.0.1:1";
  });
  auto click = [&](int x, int y) {
    term::MouseMsg m;
    m.X = x;
    m.Y = y;
    m.Button = term::MouseButton::Left;
    m.Action = term::MouseAction::Press;
    rig.d.Step(m);
  };
  // The same offset of two turns the link's content row into a screen row.
  int row = 2 + rig.M().BuildDashboard().second.at(0).row;
  click(5, row);  // the label: nothing
  click(20, row);
  // The stub runs as a separate process, so its output appears some time after the click and has
  // to be polled for. Comparing the whole line with its newline rejects a half-written file.
  ASSERT_TRUE(testutil::Eventually([&] {
    std::ifstream f(out);
    std::string s((std::istreambuf_iterator<char>(f)), {});
    return s == "https://play.example/lanternweir/?token=tok\n";
  }));
  // Over SSH the link is shown, not opened on the serving machine.
  rig.M().remote = true;
  click(20, row);
  EXPECT_EQ(rig.M().NavTop().kind, screenCopy);
  EXPECT_EQ(rig.M().copyViewText, "https://play.example/lanternweir/?token=tok");
  unsetenv("LANTERNWEIR_OPENER");
}

TEST(Dashboard, ScrollingStaysInRange) {
  PageRig rig([](core::State& s) {
    s.Identity = NewIdentity("ada");
    s.Token = token("play.example");
  }, 80, 12);
  Model& m = rig.M();
  int mx = m.DashboardScrollMax();
  // Of the 12 window rows, 8 are left for content, so the largest offset is the line count minus
  // 8.
  ASSERT_EQ(mx, int(m.BuildDashboard().first.size()) - 8);
  // The steps run in order on one model, each starting from the offset the last one left. A page
  // is 8 lines: pgdown goes from 1 to 9 and pgup from mx to mx - 8. "k" at the top, "j" at the end
  // and the last pgup show both limits holding.
  struct Step {
    std::string key;
    int want;
  } steps[] = {{"k", 0}, {"j", 1}, {"down", 2}, {"up", 1}, {"pgdown", 9}, {"end", mx},
               {"j", mx}, {"pgup", mx - 8}, {"home", 0}, {"pgup", 0}};
  for (auto& s : steps) {
    rig.Keys({s.key});
    EXPECT_EQ(m.dashboardScroll, s.want) << s.key;
  }
  // A tall window: nothing to scroll.
  rig.d.Resize(80, 200);
  rig.Keys({"j", "end", "pgdown"});
  EXPECT_EQ(m.dashboardScroll, 0);
}

// The mixed-case domain tells the two pages apart: the screen behind "m" keeps the token's
// spelling, while the pay frame carries it in lower case.
TEST(Dashboard, PayAndHoldsOpenTheirPagesForTheTokensDomain) {
  PageRig rig([](core::State& s) {
    s.Identity = NewIdentity("ada");
    s.Token = token("Play.Example");
  });
  term::Cmd c = rig.d.Send(testing::NamedKey("m"));
  EXPECT_EQ(c.kind, term::Cmd::Kind::Func);
  EXPECT_EQ(rig.M().NavTop().kind, screenMe);
  EXPECT_EQ(rig.M().me.domain, "Play.Example");
  // Back to the dashboard first, since "$" is to be handled there and not by the page just opened.
  rig.Keys({"esc"});
  c = rig.d.Send(testing::NamedKey("$"));
  EXPECT_EQ(c.kind, term::Cmd::Kind::Func);
  EXPECT_EQ(rig.M().NavTop().kind, screenPay);
  EXPECT_EQ(rig.M().NavTop().domain, "play.example");
}

TEST(Dashboard, URLsInTextBecomeLinks) {
  theme::Theme th = theme::NewFor(std::make_shared<const term::Renderer>(term::Profile::Ascii), theme::ByName(""));
  // The text starts at row 7, column 4. The first URL follows "see ", so it begins at 4 + 4 = 8,
  // and the closing bracket is left out of its 19 columns. The second begins 30 columns into the
  // text, at 34; counting bytes would give 35, and a width of 21 instead of 19.
  auto [styled, links] = StyleWithURLs(th, "see https://a.example/x) and «http://b.example/é»'q", 7, 4);
  EXPECT_EQ(testing::Plain(styled), "see https://a.example/x) and «http://b.example/é»'q");
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0], (DashboardLink{7, 8, 19, "https://a.example/x"}));
  // Display columns: "«" is one column, the URL stops at the quote.
  EXPECT_EQ(links[1], (DashboardLink{7, 34, 19, "http://b.example/é»"}));
  EXPECT_TRUE(StyleWithURLs(th, "no links here", 0, 0).second.empty());
}

TEST(Dashboard, AboutTextWrapsToTheWidth) {
  PageRig rig([](core::State& s) { s.Identity = NewIdentity("ada"); }, 4, 40);
  rig.M().SetRootTab(screenSignUp);
  auto lines = rig.M().BuildDashboard().first;
  // One word per line at a width of 4 or less.
  int about = 0;
  // Whole lines are compared, so a second word on either line would break the match. "LanternWeir"
  // is far wider than the window and must still come out in one piece.
  for (auto& l : lines) about += testing::Plain(l) == "  LanternWeir" || testing::Plain(l) == "  connects";
  EXPECT_EQ(about, 2);
}

}  // namespace
}  // namespace tui
