/*
 * Tests signed file requests from both ends: the signed text, the URL and its parsing, the order
 * of the checks, and the HTTPS fetch into a store. The request tests alter a request after signing
 * it, so the signature still covers the old values. The fetch tests run a real loopback TLS server
 * whose handler parses and verifies what arrives, then passes the answer on to `behave`. A test
 * therefore sets `behave` first, calls `fetch`, and then looks at both the status and the files
 * left under the store's root.
 */
#include "filepool/request.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/file.h"
#include "base/url.h"
#include "platform/http/testing.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Hex SHA-256 of a text, the form in which a request and the store name an object.
std::string sha(std::string_view s) {
  auto d = base::SHA256(s);
  return base::HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

struct TempDir : testutil::TempDir {
  TempDir() : testutil::TempDir("req") {}
};

// Puts the raw query behind a throwaway URL so that the library's own parser splits it. Appending
// keeps a repeated key as a list instead of letting one value replace another.
filepool::QueryValues queryOf(std::string_view rawQuery) {
  auto u = base::ParseURL("https://h/x?" + std::string(rawQuery));
  filepool::QueryValues q;
  for (auto& [k, v] : u->Query()) q[k].push_back(v);
  return q;
}

class RequestTest : public testing::Test {
 protected:
  // gtest builds a new fixture for each test, so no two tests share a key pair.
  base::Ed25519KeyPair key = *base::GenerateEd25519();
  // The signature is made last, over the other four fields; changing one of them in the returned
  // request makes it invalid.
  filepool::FileRequest signedAt(int64_t ts) {
    filepool::FileRequest r{sha("object"), 513, ts, key.pub, {}};
    EXPECT_TRUE(filepool::Sign(r, key.priv));
    return r;
  }
};

TEST_F(RequestTest, CanonicalTextAndUrl) {
  auto r = signedAt(1700000000);
  std::string c = filepool::Canonical(r);
  // Four parts joined by newlines hold three of them, so there is none at the end.
  EXPECT_EQ(std::count(c.begin(), c.end(), '\n'), 3);
  // 32 bytes take 43 Base64 characters without padding; a padded form would have a 44th, the '='.
  std::string k = base::Base64Encode(key.pub, base::B64::RawStd);
  EXPECT_EQ(k.find('='), std::string::npos);
  EXPECT_EQ(c, sha("object") + "\n513\n1700000000\n" + k);

  std::string url = filepool::URL(r, "host.example:8443");
  std::string prefix = "https://host.example:8443/lanternweir/files/" + sha("object") + "?ch=513&pk=";
  EXPECT_THAT(url, StartsWith(prefix));
  auto at = [&](const char* s) { return url.find(s); };
  EXPECT_LT(at("?ch="), at("&pk="));
  EXPECT_LT(at("&pk="), at("&sig="));
  EXPECT_LT(at("&sig="), at("&ts=1700000000"));
  // In a query a '+' can be read as a space, so the '+' and '/' of standard Base64 must arrive
  // percent-escaped. The slash is looked for only after the prefix, because the path has its own.
  EXPECT_EQ(url.find('+'), std::string::npos);
  EXPECT_EQ(url.substr(prefix.size()).find('/'), std::string::npos);
  EXPECT_NE(url.find(base::QueryEscape(base::Base64Encode(r.Sig, base::B64::RawStd))), std::string::npos);

  // The query parses back into the very same request.
  auto parsed = filepool::ParseFileRequestQuery(r.Hash, queryOf(url.substr(url.find('?') + 1)));
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->Pubkey, r.Pubkey);
  EXPECT_EQ(parsed->Sig, r.Sig);
  EXPECT_EQ(parsed->Timestamp, r.Timestamp);
  EXPECT_EQ(parsed->ChannelID, r.ChannelID);
  // Checked at the signing time, since against the real clock this fixed time would be stale.
  EXPECT_TRUE(filepool::VerifyAt(*parsed, 1700000000));
}

// Checks the signature with a second implementation, so an error shared by Sign and Verify would
// show. It needs an `openssl` command that can be found through PATH.
TEST_F(RequestTest, SignatureCheckedByOpenSSL) {
  TempDir d;
  auto r = signedAt(1700000123);
  ASSERT_TRUE(base::AtomicWrite(d.path + "/msg", filepool::Canonical(r), 0644));
  ASSERT_TRUE(base::AtomicWrite(d.path + "/sig", base::AsText(r.Sig), 0644));
  // The raw key in its SubjectPublicKeyInfo wrapping.
  base::Bytes spki = *base::HexDecode("302a300506032b6570032100");
  // 12 bytes of wrapping and 32 of key make 44, or 60 Base64 characters, so the PEM body fits on
  // one line.
  spki.insert(spki.end(), r.Pubkey.begin(), r.Pubkey.end());
  ASSERT_TRUE(base::AtomicWrite(
      d.path + "/pub.pem", "-----BEGIN PUBLIC KEY-----\n" + base::Base64Encode(spki) + "\n-----END PUBLIC KEY-----\n",
      0644));
  // Ed25519 signs the message itself and not a digest of it, hence -rawin with the whole text.
  std::string verify = "openssl pkeyutl -verify -pubin -inkey " + d.path + "/pub.pem -rawin -in " + d.path +
                       "/msg -sigfile " + d.path + "/sig >/dev/null 2>&1";
  EXPECT_EQ(std::system(verify.c_str()), 0);
  // The old signature must now fail over the new text. This shows that the zero exit status above
  // depended on the message.
  r.ChannelID++;
  ASSERT_TRUE(base::AtomicWrite(d.path + "/msg", filepool::Canonical(r), 0644));
  EXPECT_NE(std::system(verify.c_str()), 0);
}

TEST_F(RequestTest, VerifyChecksInOrder) {
  const int64_t now = 1700000000;
  struct Case {
    // `change` runs after signing, and `err` is the whole expected message.
    const char* what;
    std::function<void(filepool::FileRequest&)> change;
    std::string err;  // empty: passes
  };
  // The time moves by one second only, which is well inside the window, so the signature alone can
  // refuse it.
  std::vector<Case> cases = {
      {"fresh", [](auto&) {}, ""},
      {"channel changed", [](auto& r) { r.ChannelID = 1; }, "signature does not verify"},
      {"hash changed", [](auto& r) { r.Hash[0] = r.Hash[0] == 'a' ? 'b' : 'a'; }, "signature does not verify"},
      {"time changed", [](auto& r) { r.Timestamp += 1; }, "signature does not verify"},
      {"key changed", [&](auto& r) { r.Pubkey = base::GenerateEd25519()->pub; }, "signature does not verify"},
      {"short key, bad signature too",
       [](auto& r) {
         // Both lengths are wrong here, and the key's message is expected: the key's length is
         // looked at before the signature's.
         r.Pubkey.pop_back();
         r.Sig.pop_back();
       },
       "invalid pubkey length"},
      {"short signature", [](auto& r) { r.Sig.pop_back(); }, "invalid signature length"},
  };
  for (auto& c : cases) {
    auto r = signedAt(now);
    c.change(r);
    auto v = filepool::VerifyAt(r, now);
    if (c.err.empty())
      EXPECT_TRUE(v) << c.what << ": " << v.error().Text();
    else
      EXPECT_EQ(v ? "" : v.error().Text(), c.err) << c.what;
  }
  struct Age {
    int64_t age;
    std::string err;
  };
  // A positive age lies in the past. The limit itself still passes on both sides, and 61 seconds,
  // printed as 1m1s, is the first to fail.
  for (const auto& a : std::vector<Age>{{60, ""},
                                        {61, "timestamp out of freshness window (age=1m1s)"},
                                        {-60, ""},
                                        {-61, "timestamp out of freshness window (age=-1m1s)"},
                                        {0, ""}}) {
    // Signed at the shifted time, so the signature holds and only freshness can refuse the
    // request.
    auto v = filepool::VerifyAt(signedAt(now - a.age), now);
    EXPECT_EQ(v ? "" : v.error().Text(), a.err) << a.age;
  }
  // Absurd times do not overflow.
  auto oldest = filepool::VerifyAt(signedAt(INT64_MIN), now);
  // now - INT64_MIN does not fit in 64 bits. The age shown stops at 2562047 hours, the most that a
  // signed 64-bit count of nanoseconds can hold.
  ASSERT_FALSE(oldest);
  EXPECT_THAT(oldest.error().Text(), StartsWith("timestamp out of freshness window (age=2562047h"));
  auto future = filepool::VerifyAt(signedAt(INT64_MAX), now);
  // Here the difference in seconds still fits, but the same age in nanoseconds does not, so it
  // stops at the negative end.
  ASSERT_FALSE(future);
  EXPECT_THAT(future.error().Text(), StartsWith("timestamp out of freshness window (age=-2562047h"));
}

// Parsing checks form only, so a key and a signature made of one repeated byte are enough here.
TEST(FileRequestQuery, Refusals) {
  std::string pk = base::Base64Encode(base::Bytes(32, 7), base::B64::RawStd);
  std::string sig = base::Base64Encode(base::Bytes(64, 9), base::B64::RawStd);
  // An empty argument leaves its key out of the query altogether.
  auto q = [&](std::string ch, std::string ts, std::string p, std::string s) {
    filepool::QueryValues v;
    if (!ch.empty()) v["ch"] = {ch};
    if (!ts.empty()) v["ts"] = {ts};
    if (!p.empty()) v["pk"] = {p};
    if (!s.empty()) v["sig"] = {s};
    return v;
  };
  struct Case {
    filepool::QueryValues q;
    std::string err;
  };
  // 65536 is one more than a 16-bit channel ID holds, and 9223372036854775808 one more than
  // INT64_MAX. The last two cases carry '=' padding, which the unpadded encoding refuses.
  std::vector<Case> cases = {
      {q("1", "5", pk, ""), "missing ch / ts / pk / sig"},
      {q("", "5", pk, sig), "missing ch / ts / pk / sig"},
      {q("65536", "5", pk, sig), "invalid ch: parsing \"65536\": value out of range"},
      {q("x1", "5", pk, sig), "invalid ch: parsing \"x1\": invalid syntax"},
      {q("1", "1.5", pk, sig), "invalid ts: parsing \"1.5\": invalid syntax"},
      {q("1", "9223372036854775808", pk, sig), "invalid ts: parsing \"9223372036854775808\": value out of range"},
      {q("1", "5", base::Base64Encode(base::Bytes(32, 7)), sig), "invalid pk encoding: "},
      {q("1", "5", pk, sig + "="), "invalid sig encoding: "},
  };
  for (const auto& c : cases) {
    auto r = filepool::ParseFileRequestQuery("h", c.q);
    ASSERT_FALSE(r) << c.err;
    // Compared by its start because the encoding errors go on with further detail.
    EXPECT_THAT(r.error().Text(), StartsWith(c.err));
  }
  // The largest channel ID and the smallest time are both still accepted.
  auto ok = filepool::ParseFileRequestQuery("h", q("65535", "-9223372036854775808", pk, sig));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Timestamp, INT64_MIN);
  EXPECT_EQ(ok->ChannelID, 65535);
  // Only the first value of a key counts; lengths are Verify's concern.
  auto extra = q("2", "5", "AAAA", sig);
  // "x" would be an invalid channel if it were read.
  extra["ch"].push_back("x");
  auto short_ = filepool::ParseFileRequestQuery("h", extra);
  ASSERT_TRUE(short_);
  // Four Base64 characters decode to three bytes, which parsing lets through although no key is
  // that short.
  EXPECT_EQ(short_->Pubkey.size(), 3u);
}

// A host file endpoint on loopback HTTPS, trusted through the extra-CA
// setting, that checks each request and answers by what the test set up.
class FetchTest : public testing::Test {
 protected:
  http::testing::TestCA ca;
  std::unique_ptr<http::testing::LiveServer> srv;
  TempDir dir;
  store::Store st;
  base::Ed25519KeyPair key = *base::GenerateEd25519();
  // A copy of the first key, so a test can replace `key` and turn into a non-member. It must stay
  // declared after `key`, because members are initialized in that order.
  const base::Bytes member = key.pub;
  // Runs only for a request that has passed the handler's checks.
  std::function<void(http::ResponseWriter&, const std::string& hash)> behave;
  std::atomic<int> requests{0};
  std::string lastRefusal;
  std::mutex mu;

  void SetUp() override {
    st = *store::New(dir.path + "/store");
    auto h = http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
      // Counted before the checks, so a count of zero means that no request reached the handler at
      // all.
      ++requests;
      std::string prefix = "/lanternweir/files/";
      if (!r.path.starts_with(prefix)) return http::Error(w, "not found", 404);
      std::string hash = r.path.substr(prefix.size());
      // Each step answers with its own status: 404 for the path, 400 for the query, 401 for
      // signature or time, 403 for membership. The status in an error thus tells how far a request
      // got.
      auto req = filepool::ParseFileRequestQuery(hash, queryOf(r.raw_query));
      if (!req) return http::Error(w, "bad request: " + req.error().Text(), 400);
      // This uses the real clock, so the fetch has to sign with the current time.
      if (auto v = filepool::Verify(*req); !v) return http::Error(w, "unauthorized: " + v.error().Text(), 401);
      if (req->ChannelID != 7 || req->Pubkey != member) return http::Error(w, "forbidden: not a member", 403);
      behave(w, hash);
    });
    srv = std::make_unique<http::testing::LiveServer>(h, http::ServerOptions{},
                                                      http::testing::TLSFor(ca.Cert("localhost"), {"http/1.1"}));
    ::setenv("LANTERNWEIR_EXTRA_CA", ca.caFile().c_str(), 1);
  }
  void TearDown() override {
    srv.reset();  // waits for handlers still running, before the fixture goes
    ::unsetenv("LANTERNWEIR_EXTRA_CA");
  }

  // The name and not a loopback address, because the certificate is issued for "localhost".
  std::string host() { return "localhost:" + std::to_string(srv->port); }
  // Reads `key` at the time of the call, so a replaced pair is used for both the public key and
  // the signing.
  base::Status fetch(std::string_view hash, bool force = false, filepool::FetchOptions o = {}) {
    return filepool::FetchHTTPS(host(), hash, 7, key.pub, st, key.priv, force, o);
  }
  static void send(http::ResponseWriter& w, int status, std::string_view body) {
    w.WriteHeader(status);
    (void)w.Write(body);
  }
  // Lists files at any depth, so a temporary file left behind by a failed fetch would show up too.
  std::vector<std::string> storeFiles() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(st.Root()))
      if (!e.is_directory()) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(FetchTest, FetchesVerifiedContentIntoTheStore) {
  std::string content(300000, 'c');
  behave = [&](http::ResponseWriter& w, const std::string&) { send(w, 200, content); };
  auto r = fetch(sha(content));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(base::ReadFile(st.Path(sha(content))).value_or(""), content);

  // Present already: the body is not read (it is wrong here, which a read
  // would notice), unless forced.
  behave = [&](http::ResponseWriter& w, const std::string&) { send(w, 200, "not the content"); };
  EXPECT_TRUE(fetch(sha(content)));
  auto forced = fetch(sha(content), true);
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().Text(), "store: hash mismatch: got " + sha("not the content") + ", want " + sha(content));
  // The failed forced fetch neither removed the object nor left a second file.
  EXPECT_EQ(storeFiles(), std::vector<std::string>{sha(content)});
}

// The fetch connects straight to the host whatever proxy the environment
// names (here one where nothing listens).
TEST_F(FetchTest, IgnoresProxiesFromTheEnvironment) {
  std::string content = "direct";
  behave = [&](http::ResponseWriter& w, const std::string&) { send(w, 200, content); };
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(v, "http://127.0.0.1:9", 1);
  auto r = fetch(sha(content));
  // Cleared before the assertion, which returns from the test when it fails and would leave the
  // variables set for later tests.
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(st.Has(sha(content)));
}

TEST_F(FetchTest, WrongContentStoresNothing) {
  behave = [&](http::ResponseWriter& w, const std::string&) { send(w, 200, "evil"); };
  std::string want = sha("good");
  auto r = fetch(want);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "store: hash mismatch: got " + sha("evil") + ", want " + want);
  EXPECT_TRUE(storeFiles().empty());
}

TEST_F(FetchTest, RefusalsCarryStatusAndTheStartOfTheText) {
  std::string want = sha("x");
  std::string longText = "forbidden: " + std::string(1000, 'z');
  behave = [&](http::ResponseWriter& w, const std::string&) { send(w, 404, longText); };
  auto r = fetch(want);
  ASSERT_FALSE(r);
  // The error names the first 12 characters of the hash and the first 256 bytes of the 1011-byte
  // answer.
  EXPECT_EQ(r.error().Text(), "fetch " + want.substr(0, 12) + ": status 404: " + longText.substr(0, 256));
  behave = [&](http::ResponseWriter& w, const std::string&) { send(w, 503, "host_busy"); };
  r = fetch(want);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "fetch " + want.substr(0, 12) + ": status 503: host_busy");
  // The endpoint's own checks run on what the client sent: a non-member key.
  key = *base::GenerateEd25519();
  // The new pair signs correctly, so the request gets past the signature check and is refused only
  // because `member` still holds the first key.
  r = fetch(want);
  ASSERT_FALSE(r);
  // The newline comes from http::Error; `send` writes its text as given.
  EXPECT_EQ(r.error().Text(), "fetch " + want.substr(0, 12) + ": status 403: forbidden: not a member\n");
  EXPECT_TRUE(storeFiles().empty());
}

TEST_F(FetchTest, SlowSteadyTransferOutlivesTheIdleLimitButAStallEndsIt) {
  std::string content;
  // Each block has its own letter, so a lost or swapped block would change the hash.
  for (int i = 0; i < 20; ++i) content += std::string(1000, char('a' + i));
  behave = [&](http::ResponseWriter& w, const std::string&) {
    w.WriteHeader(200);
    // Twenty pauses of 150 ms take 3 seconds, more than the 2-second idle limit, while no single
    // gap comes near it.
    for (int i = 0; i < 20; ++i) {
      (void)w.Write(std::string_view(content).substr(size_t(i) * 1000, 1000));
      // Without the flush the blocks could be held back and arrive together, and there would be no
      // steady trickle to test.
      if (!w.Flush()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  };
  filepool::FetchOptions quick{std::chrono::seconds(30), std::chrono::seconds(30),
                               std::chrono::milliseconds(2000)};  // gaps of 150 ms leave room for a busy machine
  auto start = std::chrono::steady_clock::now();
  auto r = fetch(sha(content), false, quick);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_GT(std::chrono::steady_clock::now() - start, quick.idleTimeout);  // longer than the idle limit
  EXPECT_TRUE(st.Has(sha(content)));

  behave = [&](http::ResponseWriter& w, const std::string&) {
    w.WriteHeader(200);
    (void)w.Write("partial");
    (void)w.Flush();
    // Silent for 5 seconds after the first bytes, well past the 2-second limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));
  };
  std::string other = sha("never complete");
  r = fetch(other, false, quick);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("fetch " + other.substr(0, 12) + ": "));
  EXPECT_THAT(r.error().Text(), HasSubstr("no data for 2s"));
  EXPECT_FALSE(st.Has(other));
  // The one file is the object from the first half; the stalled transfer left nothing.
  EXPECT_EQ(storeFiles().size(), 1u);
}

TEST_F(FetchTest, AnswerHeadMustComeInTime) {
  behave = [&](http::ResponseWriter& w, const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    send(w, 200, "late");
  };
  // The other two limits are 30 seconds, so only the 400 ms wait for the head can end this fetch.
  filepool::FetchOptions o{std::chrono::seconds(30), std::chrono::milliseconds(400), std::chrono::seconds(30)};
  std::string want = sha("late");
  auto r = fetch(want, false, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "fetch " + want.substr(0, 12) + ": no answer within 400ms");
  EXPECT_TRUE(storeFiles().empty());
}

TEST_F(FetchTest, UntrustedCertificateIsRefused) {
  ::unsetenv("LANTERNWEIR_EXTRA_CA");
  behave = [&](http::ResponseWriter& w, const std::string&) { send(w, 200, "x"); };
  auto r = fetch(sha("x"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("fetch " + sha("x").substr(0, 12) + ": http: "));
  // The TLS handshake fails first, so the signed request is never sent to a server whose
  // certificate is not accepted.
  EXPECT_EQ(requests.load(), 0);
  EXPECT_TRUE(storeFiles().empty());
}

}  // namespace
