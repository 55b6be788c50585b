/*
 * Pins down the text of the signalling messages and data-channel labels from both ends: what the
 * encoders write byte for byte, what the decoders accept, and what they refuse. Most tests walk a
 * table of inputs with expected values and compare whole structs or variants through their
 * defaulted equality, so a wrong field or a wrong message type both show up. Round trips then feed
 * encoder output to the decoder of the matching direction, and a Python script stands in as an
 * independent peer. The tests share no mutable state, only the two manifest texts and a small
 * helper, and can run in any order.
 */
#include "api/messages.h"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace api {
namespace {

// A manifest as a host stores it (indented, keys in its own order) and as it
// travels (compact, escaped, the same key order).
const char* kManifestFile = "{\n  \"files\": [\n    {\"path\": \"a<b>.txt\", \"hash\": \"ab\", \"size\": 3}\n  ]\n}";
// The inner keys stand as path, hash, size, which is not sorted order. An encoder that parsed the
// manifest and sorted its keys on the way out would therefore fail the comparisons that splice
// this text in.
const char* kManifestWire = R"({"files":[{"path":"a\u003cb\u003e.txt","hash":"ab","size":3}]})";

// Flattens a Result so that it fits where a plain string is expected. A failure becomes "error:
// ..." text, which is not JSON: it can neither equal an expected message nor decode, and the
// reason shows in the test output.
std::string str(const base::Result<std::string>& r) { return r ? *r : "error: " + r.error().Text(); }

// The encoders run while the table is being built, so got already holds the finished text. want is
// written without the final line feed, which the comparison adds.
struct EncodeCase {
  const char* name;
  std::string got, want;
};

// Compares whole strings rather than parsed JSON, because key order, escapes and left-out keys are
// part of what is promised.
TEST(SignalEncode, ExactText) {
  // AllowP2P is false here, not absent, and must still be written: the key depends on whether the
  // optional holds a value, not on the value. The manifest goes in indented and has to come out
  // compact.
  Admitted full{7, 40001, "203.0.113.5", "HK==", "brave-otter", "TK==", false, kManifestFile, R"([{"name":"play"}])"};
  // Plain fields are written even when zero or empty, so relay_port 0 and an empty node_public_ip
  // stay while the four optional keys vanish. An empty shortcut list is dropped from this message,
  // although shortcuts_updated writes the same "[]" out.
  Admitted bare{7, 0, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", "[]"};
  // An identity with no nickname still writes the key; bad embedded values go.
  Admitted badEmbeds{9, 1, "::1", "HK==", "", "TK==", true, R"({"files":)", "null"};
  // Inside a candidate an absent optional is written as null, unlike the optional keys of
  // Admitted, which disappear. The expected text also has sdpMid before sdpMLineIndex, so the
  // nested object keeps its own fixed order instead of byte order.
  IceCandidate cand{"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host", "0", 0, std::nullopt};
  EncodeCase cases[] = {
      {"join", Encode(Join{"T", "PK==", "SIG==", "ann"}),
       R"({"nickname":"ann","pubkey":"PK==","sig":"SIG==","token":"T","type":"join"})"},
      {"join without nickname", Encode(Join{"T", "PK==", "SIG==", ""}),
       R"({"pubkey":"PK==","sig":"SIG==","token":"T","type":"join"})"},
      {"offer", Encode(Offer{"v=0\r\na=x\r\n"}), R"({"sdp":"v=0\r\na=x\r\n","type":"offer"})"},
      {"ice", Encode(Ice{cand}),
       R"({"candidate":{"candidate":"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null},"type":"ice"})"},
      {"ice without candidate", Encode(Ice{}), R"({"type":"ice"})"},
      {"chat escapes", Encode(Chat{"", "<b>hi</b> & \"bye\"\n\x01"}),
       R"({"nickname":"","text":"\u003cb\u003ehi\u003c/b\u003e \u0026 \"bye\"\n\u0001","type":"chat"})"},
      {"chat line separator", Encode(Chat{"zo\xC3\xAB", "a\xE2\x80\xA8z"}),
       "{\"nickname\":\"zo\xC3\xAB\",\"text\":\"a\\u2028z\",\"type\":\"chat\"}"},
      {"chat invalid UTF-8 replaced", Encode(Chat{"\xFF", "x"}),
       "{\"nickname\":\"\xEF\xBF\xBD\",\"text\":\"x\",\"type\":\"chat\"}"},
      {"admitted", Encode(full),
       std::string(R"({"allow_p2p":false,"ch_id":7,"host_nickname":"brave-otter","host_pubkey":"HK==","manifest":)") +
           kManifestWire +
           R"(,"node_public_ip":"203.0.113.5","relay_port":40001,"shortcuts":[{"name":"play"}],"ticket":"TK==","type":"admitted"})"},
      {"admitted bare", Encode(bare), R"({"ch_id":7,"node_public_ip":"","relay_port":0,"type":"admitted"})"},
      {"admitted bad embeds", Encode(badEmbeds),
       R"({"allow_p2p":true,"ch_id":9,"host_nickname":"","host_pubkey":"HK==","node_public_ip":"::1","relay_port":1,"ticket":"TK==","type":"admitted"})"},
      {"denied", Encode(Denied{7}), R"({"ch_id":7,"type":"denied"})"},
      {"answer", Encode(Answer{"v=0\r\n"}), R"({"sdp":"v=0\r\n","type":"answer"})"},
      {"kicked", Encode(Kicked{65535}), R"({"ch_id":65535,"type":"kicked"})"},
      {"channel_deactivated", Encode(ChannelDeactivated{0}), R"({"ch_id":0,"type":"channel_deactivated"})"},
      {"manifest_updated", str(Encode(ManifestUpdated{7, kManifestFile})),
       std::string(R"({"ch_id":7,"manifest":)") + kManifestWire + R"(,"type":"manifest_updated"})"},
      {"shortcuts_updated none", Encode(ShortcutsUpdated{3, "[]"}),
       R"({"ch_id":3,"shortcuts":[],"type":"shortcuts_updated"})"},
      {"shortcuts_updated unreadable", Encode(ShortcutsUpdated{3, ""}),
       R"({"ch_id":3,"shortcuts":null,"type":"shortcuts_updated"})"},
      {"shortcuts_updated unparsable", Encode(ShortcutsUpdated{3, "[{"}),
       R"({"ch_id":3,"shortcuts":null,"type":"shortcuts_updated"})"},
  };
  // Adding the line feed here checks it for each message at once: a missing or a doubled one makes
  // the strings differ.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want + "\n") << c.name;
}

// Here the encoder has to report failure instead of sending a message without its manifest.
TEST(SignalEncode, ManifestUpdatedNeedsAManifest) {
  // "null" is valid JSON and is refused all the same, since it carries no manifest. "{} {}" is two
  // values where one is allowed, and "\xFF" is not valid UTF-8.
  for (const char* bad : {"", "null", "{\"files\":", "{} {}", "\xFF"}) {
    auto r = Encode(ManifestUpdated{7, bad});
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_FALSE(ValidEmbedded(""));
  auto bad = ValidEmbedded("{\"files\":");
  ASSERT_FALSE(bad);
  // Only the prefix is fixed; the detail after it may change without breaking the test.
  EXPECT_TRUE(bad.error().Text().starts_with("signal: embedded json: ")) << bad.error().Text();
  EXPECT_TRUE(ValidEmbedded(kManifestFile));
}

// Covers each alternative of signalMsg, including the two that stand for messages nobody acts on.
// Unknown keys, surrounding spaces and a final line feed must not disturb decoding.
TEST(SignalDecode, FromJoinerEveryType) {
  // The matching input spells sdpMid and sdpMLineIndex as null, which has to read as no value
  // rather than as an empty string or index 0.
  IceCandidate cand{"candidate:1 1 udp 1 10.0.0.1 9 typ host", std::nullopt, std::nullopt, "uf"};
  struct Case {
    std::string text;
    signalMsg want;
  } cases[] = {
      {R"( {"type":"join","token":"T","pubkey":"PK","sig":"S","nickname":"ann","extra":[1,{}]} )",
       Join{"T", "PK", "S", "ann"}},
      {R"({"type":"join","token":"T","pubkey":"PK","sig":"S"})"
       "\n",
       Join{"T", "PK", "S", ""}},
      {R"({"type":"join","token":"T","pubkey":null,"sig":"S","nickname":null})", Join{"T", "", "S", ""}},
      {R"({"sdp":"v=0\r\n","type":"offer"})", Offer{"v=0\r\n"}},
      {R"({"type":"ice","candidate":{"candidate":"candidate:1 1 udp 1 10.0.0.1 9 typ host","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":"uf"}})",
       Ice{cand}},
      {R"({"type":"ice"})", Ice{}},
      {R"({"type":"ice","candidate":null})", Ice{}},
      {R"({"type":"chat","nickname":"","text":"\u003chi\u003e \ud83c\udfb2"})", Chat{"", "<hi> \xF0\x9F\x8E\xB2"}},
      // Types the hub sends, and types it does not know, come back whole.
      {R"({"type":"admitted","ch_id":7})", Unknown{"admitted", R"({"type":"admitted","ch_id":7})"}},
      {R"({"type":"hello","from":"page"})", Unknown{"hello", R"({"type":"hello","from":"page"})"}},
      {R"({"type":""})", Unknown{"", R"({"type":""})"}},
      // Messages that carry nothing are not departures.
      {R"({"type":"join","token":"","pubkey":"PK","sig":"S"})", Empty{"join"}},
      {R"({"type":"join","pubkey":"PK","sig":"S"})", Empty{"join"}},
      {R"({"type":"join","token":null})", Empty{"join"}},
      {R"({"type":"chat","nickname":"ann","text":""})", Empty{"chat"}},
      {R"({"type":"chat","nickname":"ann"})", Empty{"chat"}},
  };
  for (const auto& c : cases) {
    auto got = DecodeFromJoiner(c.text);
    // ASSERT leaves the test at the first refused text, which keeps the next line from reading a
    // value out of a failed Result.
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    // Variant equality compares the held type before the contents, so Empty{"chat"} does not pass
    // for a Chat with two empty strings.
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// The same table check for the joiner's side. Absent numbers fall back to 0, and a join arriving
// here is Unknown because it belongs to the other direction.
TEST(SignalDecode, FromHostEveryType) {
  std::string full =
      std::string(R"({"allow_p2p":true,"ch_id":7,"host_nickname":"h","host_pubkey":"HK==","manifest":)") +
      kManifestWire +
      R"(,"node_public_ip":"2001:db8::1","relay_port":40001,"shortcuts":[ {"name" : "play"} ],"ticket":"TK==","type":"admitted"})";
  struct Case {
    std::string text;
    hostMsg want;
  } cases[] = {
      {full, Admitted{7, 40001, "2001:db8::1", "HK==", "h", "TK==", true, kManifestWire, R"([{"name":"play"}])"}},
      {R"({"type":"admitted","ch_id":7,"relay_port":0,"node_public_ip":"n","allow_p2p":false})",
       Admitted{7, 0, "n", std::nullopt, std::nullopt, std::nullopt, false, "", ""}},
      // null counts as absent, for the flag and both embedded values.
      {R"({"type":"admitted","allow_p2p":null,"manifest":null,"shortcuts":null,"ticket":null})", Admitted{}},
      {R"({"type":"denied","ch_id":7})", Denied{7}},
      {R"({"type":"answer","sdp":""})", Answer{""}},
      {R"({"type":"answer","sdp":"v=0\r\n"})", Answer{"v=0\r\n"}},
      {R"({"type":"chat","nickname":"host","text":"hi"})", Chat{"host", "hi"}},
      {R"({"type":"chat","nickname":"host","text":""})", Empty{"chat"}},
      {R"({"type":"kicked","ch_id":65535})", Kicked{65535}},
      {R"({"type":"channel_deactivated","ch_id":3})", ChannelDeactivated{3}},
      {R"({"type":"manifest_updated","ch_id":3,"manifest":{"files":[]}})", ManifestUpdated{3, R"({"files":[]})"}},
      {R"({"type":"manifest_updated","ch_id":3,"manifest":null})", ManifestUpdated{3, ""}},
      {R"({"type":"shortcuts_updated","ch_id":3,"shortcuts":[]})", ShortcutsUpdated{3, "[]"}},
      {R"({"type":"shortcuts_updated","ch_id":3,"shortcuts":null})", ShortcutsUpdated{3, ""}},
      {R"({"type":"join","token":"T"})", Unknown{"join", R"({"type":"join","token":"T"})"}},
  };
  for (const auto& c : cases) {
    auto got = DecodeFromHost(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Every encoding decodes to the value it came from, whatever the strings hold.
TEST(SignalDecode, RoundTrips) {
  // One string with the characters that need care in JSON: the three HTML ones, quote, backslash,
  // slash, control characters, and UTF-8 sequences of two, three and four bytes, among them the
  // line separator U+2028.
  const std::string odd = "<&>\"\\/\n\t\x01 zo\xC3\xAB \xE2\x80\xA8 \xF0\x9F\x8E\xB2";
  // An empty SdpMid must survive as a present, empty string and not turn into an absent one. 65535
  // is the largest index the field can hold.
  IceCandidate cand{odd, "", 65535, odd};
  // Join needs a token and Chat a text to be in this list, because without them they would decode
  // as Empty and not compare equal. An offer with an empty SDP has no such rule and comes back as
  // an Offer.
  signalMsg up[] = {
      Join{odd, "PK==", "SIG==", odd}, Join{"T", "", "", ""}, Offer{odd}, Offer{""}, Ice{cand}, Ice{}, Chat{odd, odd}};
  for (const auto& m : up) {
    // std::visit needs the lambda to compile for each alternative, yet Unknown and Empty have no
    // encoder. The requires test lets them through with an empty string, which would then fail to
    // decode.
    std::string text = std::visit(
        [](const auto& v) -> std::string {
          if constexpr (requires { Encode(v); }) return Encode(v);
          return {};
        },
        m);
    auto got = DecodeFromJoiner(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, m) << text;
  }
  // Embedded values must already be compact and escaped to compare equal afterwards, hence
  // kManifestWire and not the indented file. Empty Shortcuts in ShortcutsUpdated travel as null
  // and return as empty.
  hostMsg down[] = {
      Admitted{65535, 65535, odd, odd, odd, odd, true, kManifestWire, R"([{"name":"\u003c"}])"},
      Admitted{},
      Denied{1},
      Answer{odd},
      Chat{"", odd},
      Kicked{0},
      ChannelDeactivated{65535},
      ManifestUpdated{2, R"({"a":[1,2.5,"x"],"b":{}})"},
      ShortcutsUpdated{4, "[]"},
      ShortcutsUpdated{4, ""},
  };
  for (const auto& m : down) {
    std::string text = std::visit(
        [](const auto& v) -> std::string {
          // This overload returns a Result, so str has to unwrap it. The branch stands first
          // because the requires test below would accept ManifestUpdated as well.
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, ManifestUpdated>)
            return str(Encode(v));
          else if constexpr (requires { Encode(v); })
            return Encode(v);
          return {};
        },
        m);
    auto got = DecodeFromHost(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, m) << text;
  }
}

// Each text must be refused outright; being decoded as Unknown or Empty would count as success and
// fail the check.
TEST(SignalDecode, MalformedIsNotAMessage) {
  // The field errors use "chat" because both directions know it. A type of the other direction
  // would come back as Unknown without its fields being looked at.
  const char* both[] = {
      "",
      "\n",
      "not json",
      "[]",
      R"("join")",
      "null",
      "{}",
      R"({"type":7})",
      R"({"type":null})",
      R"({"type":["chat"]})",
      R"({"type":"chat","text":"a"} {})",
      R"({"type":"chat","text":"a")",
      R"({"type":"chat","nickname":5,"text":"a"})",
      R"({"type":"chat","text":["a"]})",
      "{\"type\":\"chat\",\"text\":\"\xFF\"}",      // invalid UTF-8
      "{\"type\":\"chat\",\"text\":\"\xC0\xAF\"}",  // overlong form
      "{\"type\":\"chat\",\"text\":\"a\x01\"}",     // raw control character
      R"({"type":"chat","text":"\ud800"})",         // lone surrogate
  };
  for (const char* t : both) {
    EXPECT_FALSE(DecodeFromJoiner(t)) << t;
    EXPECT_FALSE(DecodeFromHost(t)) << t;
  }
  // Null is allowed for these keys, but another JSON kind is not: token null gives Empty, token 5
  // an error. The three index values lie just above the 16-bit range, below it, and between two
  // whole numbers.
  const char* fromJoiner[] = {
      R"({"type":"join","token":5})",
      R"({"type":"join","token":"T","pubkey":true})",
      R"({"type":"join","token":"T","sig":{}})",
      R"({"type":"offer","sdp":{}})",
      R"({"type":"ice","candidate":"candidate:1"})",
      R"({"type":"ice","candidate":[]})",
      R"({"type":"ice","candidate":{"candidate":1}})",
      R"({"type":"ice","candidate":{"sdpMid":0}})",
      R"({"type":"ice","candidate":{"sdpMLineIndex":65536}})",
      R"({"type":"ice","candidate":{"sdpMLineIndex":-1}})",
      R"({"type":"ice","candidate":{"sdpMLineIndex":0.5}})",
      R"({"type":"ice","candidate":{"usernameFragment":false}})",
  };
  for (const char* t : fromJoiner) EXPECT_FALSE(DecodeFromJoiner(t)) << t;
  // Numbers must be refused, not cut to 16 bits: 65536 would become channel 0 and -1 channel
  // 65535. 1e3 is a whole number in range but is refused for its exponent form, and
  // 18446744073709551616 is 2 to the 64th, one more than a 64-bit integer holds.
  const char* fromHost[] = {
      R"({"type":"kicked","ch_id":65536})",
      R"({"type":"kicked","ch_id":-1})",
      R"({"type":"kicked","ch_id":7.5})",
      R"({"type":"kicked","ch_id":1e3})",
      R"({"type":"kicked","ch_id":"7"})",
      R"({"type":"kicked","ch_id":18446744073709551616})",
      R"({"type":"denied","ch_id":true})",
      R"({"type":"channel_deactivated","ch_id":70000})",
      R"({"type":"admitted","relay_port":70000})",
      R"({"type":"admitted","ch_id":-7})",
      R"({"type":"admitted","allow_p2p":"yes"})",
      R"({"type":"admitted","ticket":5})",
      R"({"type":"admitted","host_pubkey":[]})",
      R"({"type":"admitted","node_public_ip":1})",
      R"({"type":"answer","sdp":1})",
      R"({"type":"manifest_updated","ch_id":65536,"manifest":{}})",
      R"({"type":"shortcuts_updated","ch_id":"3","shortcuts":[]})",
  };
  for (const char* t : fromHost) EXPECT_FALSE(DecodeFromHost(t)) << t;
}

// The host reads a joiner's message up to the cap, not a byte more; a host's
// message carries a whole manifest and has no such cap.
TEST(SignalDecode, JoinerMessageCap) {
  // The message is split around its text so that padding can bring it to an exact size. head has
  // 37 bytes and tail 2, which leaves 65536 - 39 = 65497 letters.
  const std::string head = R"({"type":"chat","nickname":"","text":")", tail = "\"}";
  std::string at = head + std::string(kMaxJoinerMessage - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(at.size(), kMaxJoinerMessage);
  auto ok = DecodeFromJoiner(at);
  ASSERT_TRUE(ok);
  // Checks that a message exactly at the cap arrives whole and not shortened.
  EXPECT_EQ(std::get<Chat>(*ok).Text.size(), kMaxJoinerMessage - head.size() - tail.size());
  // One more letter inside the text makes 65537 bytes. The JSON stays well formed, so its length
  // is the only ground for refusing it.
  auto over = DecodeFromJoiner(head + "x" + at.substr(head.size()));
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().Text().find("exceeds 65536 bytes"), std::string::npos) << over.error().Text();

  std::string files;
  // Each entry takes 24 bytes plus the digits of its number and a comma, about 172,900 bytes for
  // 6000 files, which is past twice the cap of 65536.
  for (int i = 0; i < 6000; i++)
    files += (i ? "," : "") + std::string(R"({"path":"f)") + std::to_string(i) + R"(","hash":"ab"})";
  std::string manifest = R"({"files":[)" + files + "]}";
  auto big = Encode(ManifestUpdated{1, manifest});
  ASSERT_TRUE(big);
  ASSERT_GT(big->size(), 2 * kMaxJoinerMessage);
  auto got = DecodeFromHost(*big);
  ASSERT_TRUE(got);
  // The manifest was built compact and without characters that need escaping, so it must return
  // byte for byte.
  EXPECT_EQ(std::get<ManifestUpdated>(*got).Manifest, manifest);
}

// Labels fall into three groups: well-formed ones, ones that are simply something else, and ones
// that look like a channel or file label but are malformed. The last group must be an error and
// not LabelKind::Other.
TEST(SignalLabels, MakeAndParse) {
  const std::string hash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_EQ(UDPLabel(7), "7");
  EXPECT_EQ(TCPLabel(7), "tcp:7");
  EXPECT_EQ(FileLabel(hash), "file:" + hash);
  // "TCP:7" and "-1" belong in this table: prefixes are matched in lower case only, and a minus
  // sign is not a leading digit, so both are Other instead of refused. "tcp:-1" in the table below
  // has a known prefix and is an error.
  struct Case {
    std::string label;
    Label want;
  } good[] = {
      {"7", {LabelKind::UDP, 7, ""}},
      {"0", {LabelKind::UDP, 0, ""}},
      {"65535", {LabelKind::UDP, 65535, ""}},
      {"tcp:7", {LabelKind::TCP, 7, ""}},
      {"tcp:0", {LabelKind::TCP, 0, ""}},
      {"tcp:65535", {LabelKind::TCP, 65535, ""}},
      {"file:" + hash, {LabelKind::File, 0, hash}},
      {"lanternweir", {}},
      {"", {}},
      {"TCP:7", {}},
      {"-1", {}},
  };
  for (const auto& c : good) {
    auto got = ParseLabel(c.label);
    ASSERT_TRUE(got) << c.label << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.label;
  }
  std::string upper = hash;
  // The cast is needed because std::toupper is undefined for negative values, which a plain char
  // can hold.
  for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  // The last two hashes have the right length of 64, so only the check of each character can
  // refuse them; the two before are 63 and 65 long. The twenty nines overflow even a 64-bit
  // integer.
  const std::string bad[] = {"65536",
                             "99999999999999999999",
                             "007",
                             "00",
                             "7a",
                             "7 ",
                             "1.5",
                             "tcp:",
                             "tcp:-1",
                             "tcp:+7",
                             "tcp: 7",
                             "tcp:07",
                             "tcp:65536",
                             "tcp:7:8",
                             "tcp:x",
                             "file:",
                             "file:" + upper,
                             "file:" + hash.substr(1),
                             "file:" + hash + "0",
                             "file:" + hash.substr(1) + "g",
                             "file:../" + hash.substr(3)};
  for (const auto& l : bad) {
    auto got = ParseLabel(l);
    EXPECT_FALSE(got) << l;
  }
  for (uint16_t id : {0, 1, 7, 10, 65535}) {
    auto u = ParseLabel(UDPLabel(id));
    auto t = ParseLabel(TCPLabel(id));
    ASSERT_TRUE(u && t);
    // The extra parentheses keep the commas inside the braces from being read as further macro
    // arguments.
    EXPECT_EQ(*u, (Label{LabelKind::UDP, id, ""}));
    EXPECT_EQ(*t, (Label{LabelKind::TCP, id, ""}));
  }
}

// Python's own JSON module as the other end: it reads what we write, and we
// read what it writes (ASCII-only escapes with surrogate pairs, spaces after
// separators).
TEST(SignalPeer, PythonJsonBothWays) {
  const std::string py = "/usr/bin/python3";
  // Runs the interpreter once with the json module before any file is written.
  LW_REQUIRE_PEER(testutil::Run(py + " -c 'import json' 2>&1").status == 0, "python3 missing");
  testutil::TempDir dir("api-msg");
  const std::string script = R"PY(
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
assert lines[-1] == "", "no final line feed"
got = [json.loads(l) for l in lines[:-1]]
want = [
  {"type": "join", "token": "tok", "pubkey": "PK==", "sig": "SIG==", "nickname": "Zo\u00eb \U0001f3b2"},
  {"type": "chat", "nickname": "", "text": "<a&b>\u2028"},
  {"type": "admitted", "ch_id": 7, "relay_port": 40001, "node_public_ip": "203.0.113.5", "host_pubkey": "HK==",
   "host_nickname": "host", "ticket": "TK==", "allow_p2p": True,
   "manifest": {"files": [{"path": "a<b>.txt", "hash": "ab", "size": 3}]}, "shortcuts": [{"name": "play"}]},
  {"type": "shortcuts_updated", "ch_id": 3, "shortcuts": []},
  {"type": "kicked", "ch_id": 65535},
]
assert len(got) == len(want), (len(got), len(want))
for g, w in zip(got, want):
  assert g == w, (g, w)
  assert list(g) == sorted(g), list(g)
assert list(got[2]["manifest"]["files"][0]) == ["path", "hash", "size"]
out = [
  ("J", {"type": "join", "token": "tok", "pubkey": "PK==", "sig": "SIG==", "nickname": "Zo\u00eb \U0001f3b2"}),
  ("J", {"type": "offer", "sdp": "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"}),
  ("J", {"type": "ice", "candidate": {"candidate": "candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host",
                                      "sdpMid": "0", "sdpMLineIndex": 0, "usernameFragment": None}}),
  ("J", {"type": "chat", "nickname": "", "text": "<a&b>\u2028"}),
  ("J", {"type": "hello", "from": "page"}),
  ("H", {"type": "admitted", "ch_id": 7, "relay_port": 0, "node_public_ip": "::1", "allow_p2p": False,
         "manifest": {"files": []}}),
  ("H", {"type": "manifest_updated", "ch_id": 9, "manifest": {"z": 1, "a": "\u00e9"}}),
]
for d, m in out:
  print(d, json.dumps(m))
)PY";
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // Python opens it.
  std::ofstream(dir / "peer.py") << script;
  // The order has to match the want list in the script, which compares by position. Each encoder
  // supplies its own line feed, so plain joining gives one message per line.
  std::string ours =
      Encode(Join{"tok", "PK==", "SIG==", "Zo\xC3\xAB \xF0\x9F\x8E\xB2"}) + Encode(Chat{"", "<a&b>\xE2\x80\xA8"}) +
      Encode(Admitted{7, 40001, "203.0.113.5", "HK==", "host", "TK==", true, kManifestFile, R"([{"name": "play"}])"}) +
      Encode(ShortcutsUpdated{3, "[]"}) + Encode(Kicked{65535});
  std::ofstream(dir / "ours.txt") << ours;
  // Standard error is merged into the output so that a failed assertion in the script shows up in
  // the message below.
  auto run = testutil::Run(py + " " + (dir / "peer.py") + " " + (dir / "ours.txt") + " 2>&1");
  ASSERT_EQ(run.status, 0) << run.out;

  IceCandidate cand{"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host", "0", 0, std::nullopt};
  // Same order as the J lines of the script. The Unknown text keeps Python's spaces after colons
  // and commas, because that type holds the message as received.
  std::vector<signalMsg> wantUp = {
      Join{"tok", "PK==", "SIG==", "Zo\xC3\xAB \xF0\x9F\x8E\xB2"}, Offer{"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"},
      Ice{cand}, Chat{"", "<a&b>\xE2\x80\xA8"}, Unknown{"hello", R"({"type": "hello", "from": "page"})"}};
  std::vector<hostMsg> wantDown = {
      Admitted{7, 0, "::1", std::nullopt, std::nullopt, std::nullopt, false, R"({"files":[]})", ""},
      ManifestUpdated{9, R"({"z":1,"a":"é"})"}};
  std::vector<std::string> up, down;
  size_t pos = 0;
  while (pos < run.out.size()) {
    size_t nl = run.out.find('\n', pos);
    // On a last line without a line feed nl is npos; the length is then huge and substr stops at
    // the end of the output.
    std::string line = run.out.substr(pos, nl - pos);
    pos = nl == std::string::npos ? run.out.size() : nl + 1;
    // Guards the next line, which reads the first character and cuts off two, the mark and the
    // space.
    ASSERT_GE(line.size(), 2u) << run.out;
    (line[0] == 'J' ? up : down).push_back(line.substr(2));
  }
  // Equal counts are required first because the loops below index the expected lists by the
  // position of the received lines.
  ASSERT_EQ(up.size(), wantUp.size()) << run.out;
  ASSERT_EQ(down.size(), wantDown.size()) << run.out;
  for (size_t i = 0; i < up.size(); i++) {
    auto got = DecodeFromJoiner(up[i]);
    ASSERT_TRUE(got) << up[i];
    EXPECT_EQ(*got, wantUp[i]) << up[i];
  }
  for (size_t i = 0; i < down.size(); i++) {
    auto got = DecodeFromHost(down[i]);
    ASSERT_TRUE(got) << down[i];
    EXPECT_EQ(*got, wantDown[i]) << down[i];
  }
}

}  // namespace
}  // namespace api
