/*
 * Tests the mapping of deep links, the encoded message and its delivery over a real loopback
 * connection. The first test compares rendered results row by row, and the second checks the
 * encoded text itself. The last one runs a small listener on its own thread in place of the app,
 * forwards a link to it and parses what arrived. It then closes that listener and uses the same
 * address again to see the probe and the wait fail.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "launcher/src/core/deeplink.h"
#include "platform/net/net.h"
#include "tests/testutil.h"

namespace {

using launcher::DeeplinkRule;

TEST(Deeplink, MappedByTheRule) {
  // The expected lists follow this order: a fixed word, then the host, then the token.
  const DeeplinkRule builtIn{"args_template", {"join", "--host={{host}}", "--token={{query.token}}"}, ""};
  struct Case {
    const char* name;
    DeeplinkRule rule;
    std::string link;
    std::string mode;
    std::vector<std::string> args;
    std::string json{}, url{};
    bool fails = false;
  };
  // The first row carries t but no token, so --token= stays with nothing after it; the argument is
  // not dropped. In the JSON row %22 is decoded to a quote and then escaped again as \" by the
  // encoder.
  std::vector<Case> cases = {
      {"built-in invite form", builtIn, "lanternweir://h.example?ch=1&t=X", "args",
       {"join", "--host=h.example", "--token="}},
      {"token present", builtIn, "lanternweir://h.example:8443/p?token=a%20b", "args",
       {"join", "--host=h.example:8443", "--token=a b"}},
      {"repeated key: first and all", {"args_template", {"{{query.k}}", "{{query_all.k}}", "{{query_all.none}}", "{{query_all}}"}, ""},
       "x://h?k=1&k=2", "args", {"1", "[\"1\",\"2\"]", "null", "[]"}},
      {"blanks inside braces, capitals left", {"args_template", {"{{ host }}", "{{Host}}", "{{nope}}|"}, ""}, "x://H.ex", "args",
       {"H.ex", "{{Host}}", "|"}},
      {"path, fragment, scheme", {"args_template", {"{{scheme}} {{path}} {{fragment}}"}, ""}, "X://h/a%20b#f%21", "args",
       {"x /a%20b f!"}},
      {"json template", {" JSON_Template ", {}, R"({"h":{{host}},"q":{{query.t}},"m":{{query.none}}})"}, "x://a<b?t=%22", "json",
       {}, R"({"h":"a\u003cb","q":"\"","m":""})"},
      {"raw mode keeps even unparsable links", {"raw_url", {}, ""}, "x://%zz", "raw_url", {}, "", "x://%zz"},
      {"empty mode is raw", {"", {}, ""}, "x://h", "raw_url", {}, "", "x://h"},
      {"unparsable link refused in template modes", builtIn, "x://%zz", "", {}, "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = launcher::RenderDeeplink(c.rule, c.link);
    // A refused link has no mapping to compare, so the row ends here.
    if (c.fails) {
      EXPECT_FALSE(m);
      continue;
    }
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->Mode, c.mode);
    EXPECT_EQ(m->Args, c.args);
    EXPECT_EQ(m->JSON, c.json);
    EXPECT_EQ(m->URL, c.url);
  }
}

TEST(Deeplink, MessageIsOneCompactLine) {
  launcher::MappedDeeplink m{"args", {"join", "a&b"}, "", ""};
  // The blanks around the sender's name are trimmed, and no time is requested, so the comparison
  // stops right after the opening quote of "at".
  auto line = launcher::EncodeNDJSON(launcher::BuildDeeplinkMessage("lanternweir://h", m, "  launcher ", false));
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with(R"({"type":"deeplink","url":"lanternweir://h","mapped":{"mode":"args","args":["join","a\u0026b"]},"from":"launcher","at":")"))
      << *line;
  EXPECT_EQ(std::count(line->begin(), line->end(), '\n'), 1);
  // An empty mapping and an empty sender leave out their keys altogether; they are not written as
  // null or "".
  auto bare = launcher::EncodeNDJSON(launcher::BuildDeeplinkMessage("x:y", {}, "", true));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->find("mapped"), std::string::npos);
  EXPECT_EQ(bare->find("from"), std::string::npos);
  // "at" is the last key and its time ends in Z, the RFC 3339 mark for UTC.
  EXPECT_NE(bare->find("Z\"}"), std::string::npos) << *bare;
}

// A stand-in app: an IPC listener that collects the lines it is sent.
TEST(Deeplink, HandedToARunningAppOnItsIPCPort) {
  // Port 0 lets the system pick a free port, and Addr reports the one it chose.
  auto ln = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string addr = (*ln)->Addr();
  testutil::EventLog lines;  // filled by the stand-in's thread
  std::thread app([&] {
    for (;;) {
      auto c = (*ln)->Accept();
      if (!c) return;
      std::string got;
      uint8_t buf[512];
      // Reads until the end of the stream, which comes when the launcher closes its side; one read
      // could return just part of the line.
      while (auto n = (*c)->Read(buf)) {
        if (*n == 0) break;
        got.append(reinterpret_cast<char*>(buf), *n);
      }
      // The IsTCPListening probe connects and closes without sending, so it must not count as a
      // message.
      if (!got.empty()) lines.Add(got);
      (void)(*c)->Close();  // the launcher reads nothing back
    }
  });
  launcher::Config cfg;
  cfg.URLScheme = "lanternweir";
  cfg.DeeplinkToArgs = {"args_template", {"join", "--host={{host}}"}, ""};
  EXPECT_TRUE(launcher::IsTCPListening(addr, std::chrono::milliseconds(200)));
  // The link differs in case from the configured scheme and is still accepted; the checks below
  // expect its original spelling in "url".
  ASSERT_TRUE(launcher::ForwardOnce(addr, cfg, "LanternWeir://h.example?t=1"));
  // Refused before any connection is made, which is why exactly one message is expected later.
  auto mismatch = launcher::ForwardOnce(addr, cfg, "https://h.example");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(), R"(deeplink scheme mismatch: "https://h.example" not handled by "lanternweir")");
  // The line arrives on the other thread, so the test waits for it before closing the listener.
  ASSERT_TRUE(testutil::Eventually([&] { return !lines.All().empty(); }));
  (void)(*ln)->Close();  // ends the stand-in's accept loop
  // Joining before the log is read means the listener thread can add nothing more.
  app.join();
  auto received = lines.All();
  ASSERT_EQ(received.size(), 1u);
  auto j = base::ParseJson(received[0]);
  ASSERT_TRUE(j) << received[0];
  EXPECT_EQ((*j)["url"], "LanternWeir://h.example?t=1");
  EXPECT_EQ((*j)["mapped"]["args"], base::Json({"join", "--host=h.example"}));
  EXPECT_EQ((*j)["from"], "launcher");
  EXPECT_EQ(received[0].back(), '\n');

  // Nobody listening: the probe says no, and a wait ends with its context.
  EXPECT_FALSE(launcher::IsTCPListening(addr, std::chrono::milliseconds(200)));
  // At 50 ms between attempts the 300 ms limit leaves room for several tries, so the error comes
  // from the context and not from the first refused connection.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto w = launcher::WaitForTCP(ctx, addr, std::chrono::milliseconds(50));
  cancel();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "context deadline exceeded");
}

}  // namespace
