/*
 * Converts signalling messages between typed structs and single lines of JSON, and builds and
 * parses data-channel labels. Decoding first parses the text and picks out its type, then reads
 * fields through a Reader that remembers the first failure, and finally lifts the result into the
 * message type for that direction. An unrecognised type is not an error: it comes back as Unknown
 * with the full text. Encoding gathers fields in a sorted map and passes them to write, which adds
 * the type and newline. Manifests and shortcuts travel through the structs as raw JSON text, so
 * they are parsed when written and turned back into compact text when read.
 */
#include "api/messages.h"

#include <map>
#include <utility>

#include "base/json.h"
#include "base/text.h"

namespace api {
namespace {

using base::Json;

// Keys in sorted order whatever order they were set in: a std::map iterates
// sorted, and the ordered JSON type keeps that order when written.
using Fields = std::map<std::string, Json>;

// The type is set last, so it replaces any "type" entry already in the fields. A Denied with
// channel 7 becomes {"ch_id":7,"type":"denied"} followed by a newline.
std::string write(std::string_view type, Fields f) {
  f["type"] = std::string(type);
  Json obj = Json::object();
  for (auto& [k, v] : f) obj[k] = std::move(v);
  return base::JsonCompact(obj) + "\n";
}

// Raw JSON text as a value to embed; nullopt when it is empty or not JSON.
std::optional<Json> embed(std::string_view raw) {
  // The text null is valid JSON, so it yields a null value rather than nullopt; callers that must
  // not send null test for it themselves.
  if (raw.empty()) return std::nullopt;
  auto j = base::ParseJson(raw);
  if (!j) return std::nullopt;
  return std::move(*j);
}

// An embedded value as a reader holds it: its compact text, empty for an
// absent key or null.
std::string rawOf(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  return base::JsonCompact(*it);
}

// The cast cannot lose bits as long as JsonUint enforces the 0xFFFF limit passed to it.
base::Result<uint16_t> u16(const Json& obj, std::string_view key) {
  auto v = base::JsonUint(obj, key, 0xFFFF);
  if (!v) return base::Fail(v.error());
  return static_cast<uint16_t>(*v);
}

// An absent key and an explicit null both succeed with no value; a value that is present but not a
// string is a failure, not a missing field.
base::Result<std::optional<std::string>> optString(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  auto s = base::JsonString(obj, key);
  if (!s) return base::Fail(s.error());
  return std::optional<std::string>(std::move(*s));
}

base::Result<std::optional<bool>> optBool(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<bool>();
  auto b = base::JsonBool(obj, key);
  if (!b) return base::Fail(b.error());
  return std::optional<bool>(*b);
}

// The object and its type; any failure means the text is not a message.
struct Parsed {
  Json obj;
  std::string type;
};

base::Result<Parsed> parse(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Fail("signal: " + j.error().Text());
  if (!j->is_object()) return base::Fail("signal: message is not a JSON object");
  auto it = j->find("type");
  if (it == j->end() || !it->is_string()) return base::Fail("signal: message has no string \"type\"");
  // Copied out before the object is moved into the result, because the iterator points into that
  // object.
  std::string type = it->get<std::string>();
  return Parsed{std::move(*j), std::move(type)};
}

// Field readers report the first failure; `err` keeps it.
struct Reader {
  // Keeps a reference, not a copy, so the object must outlive the Reader.
  explicit Reader(const Json& o) : obj(o) {}
  const Json& obj;
  std::optional<base::Error> err;

  std::string str(std::string_view key) { return take(base::JsonString(obj, key), std::string()); }
  uint16_t id(std::string_view key) { return take(u16(obj, key), uint16_t(0)); }
  std::optional<std::string> optStr(std::string_view key) {
    return take(optString(obj, key), std::optional<std::string>());
  }
  std::optional<bool> optFlag(std::string_view key) { return take(optBool(obj, key), std::optional<bool>()); }

  // On failure the caller gets the zero value and carries on, so a message can be built in one
  // expression. Those values mean nothing until done or a check of err has confirmed that no read
  // failed.
  template <class T>
  T take(base::Result<T> r, T zero) {
    if (r) return std::move(*r);
    if (!err) err = base::Error("signal: " + r.error().Text());
    return zero;
  }

  // The argument is fully built before the body runs, so in r.done(Offer{r.str("sdp")}) a failed
  // read has already set err by the time it is tested here.
  template <class M>
  base::Result<M> done(M m) {
    if (err) return base::Fail(*err);
    return m;
  }
};

// A missing or null candidate is a success with an empty optional, distinct from a malformed one,
// which fails the whole message.
base::Result<std::optional<IceCandidate>> candidate(const Json& obj) {
  auto it = obj.find("candidate");
  if (it == obj.end() || it->is_null()) return std::optional<IceCandidate>();
  if (!it->is_object()) return base::Fail("signal: candidate is not a JSON object");
  Reader r{*it};
  IceCandidate c;
  c.Candidate = r.str("candidate");
  c.SdpMid = r.optStr("sdpMid");
  // Index 0 is a real value, so an absent or null index has to stay unset instead of falling back
  // to the Reader's zero.
  if (auto idx = it->find("sdpMLineIndex"); idx != it->end() && !idx->is_null())
    c.SdpMLineIndex = r.id("sdpMLineIndex");
  c.UsernameFragment = r.optStr("usernameFragment");
  if (r.err) return base::Fail(*r.err);
  return std::optional<IceCandidate>(std::move(c));
}

// Turns a result for one concrete message into a result for the wider type, passing an error
// through unchanged.
template <class Msg>
base::Result<Msg> lift(auto r) {
  if (!r) return base::Fail(r.error());
  return Msg(std::move(*r));
}

base::Result<Chat> chat(const Json& obj) {
  Reader r{obj};
  // Braces evaluate left to right, so when both fields are bad the nickname error is the one
  // reported.
  Chat m{r.str("nickname"), r.str("text")};
  return r.done(m);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Plain decimal 0-65535: digits only, no sign, no leading zero.
std::optional<uint16_t> channelID(std::string_view s) {
  // The five-character cap keeps v at 99999 or less, so the sum cannot overflow. "0" passes, "007"
  // is refused here, and "65536" gets through the loop but fails the final range check.
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// Exactly 64 lowercase hex digits; uppercase is refused, so a hash has a single accepted spelling.
bool isHash(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!isDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  return true;
}

}  // namespace

base::Result<signalMsg> DecodeFromJoiner(std::string_view text) {
  // Checked before parsing, so oversized text never reaches the JSON parser. A message of exactly
  // the limit is accepted.
  if (text.size() > kMaxJoinerMessage)
    return base::Failf("signal: message of {} bytes exceeds {} bytes", text.size(), kMaxJoinerMessage);
  auto p = parse(text);
  if (!p) return base::Fail(p.error());
  const Json& obj = p->obj;
  const std::string& type = p->type;
  if (type == "join") {
    Reader r{obj};
    Join m{r.str("token"), r.str("pubkey"), r.str("sig"), r.str("nickname")};
    // Empty is returned only when all four fields were read without error; an empty token beside a
    // malformed pubkey still gives the field error.
    if (!r.err && m.Token.empty()) return signalMsg(Empty{type});
    return lift<signalMsg>(r.done(m));
  }
  if (type == "offer") {
    Reader r{obj};
    return lift<signalMsg>(r.done(Offer{r.str("sdp")}));
  }
  if (type == "ice") {
    auto c = candidate(obj);
    if (!c) return base::Fail(c.error());
    return signalMsg(Ice{std::move(*c)});
  }
  if (type == "chat") {
    auto c = chat(obj);
    // A failed decode skips this test and reaches lift, which returns its error.
    if (c && c->Text.empty()) return signalMsg(Empty{type});
    return lift<signalMsg>(std::move(c));
  }
  return signalMsg(Unknown{type, std::string(text)});
}

base::Result<hostMsg> DecodeFromHost(std::string_view text) {
  auto p = parse(text);
  if (!p) return base::Fail(p.error());
  const Json& obj = p->obj;
  const std::string& type = p->type;
  Reader r{obj};
  if (type == "admitted") {
    Admitted m;
    m.ChID = r.id("ch_id");
    m.RelayPort = r.id("relay_port");
    m.NodePublicIP = r.str("node_public_ip");
    m.HostPubKey = r.optStr("host_pubkey");
    m.HostNickname = r.optStr("host_nickname");
    m.Ticket = r.optStr("ticket");
    m.AllowP2P = r.optFlag("allow_p2p");
    // rawOf bypasses the Reader and cannot fail the message: whatever JSON value is present is
    // kept as compact text, and absent or null becomes an empty string.
    m.Manifest = rawOf(obj, "manifest");
    m.Shortcuts = rawOf(obj, "shortcuts");
    return lift<hostMsg>(r.done(std::move(m)));
  }
  if (type == "denied") return lift<hostMsg>(r.done(Denied{r.id("ch_id")}));
  if (type == "answer") return lift<hostMsg>(r.done(Answer{r.str("sdp")}));
  if (type == "chat") {
    auto c = chat(obj);
    if (c && c->Text.empty()) return hostMsg(Empty{type});
    return lift<hostMsg>(std::move(c));
  }
  if (type == "kicked") return lift<hostMsg>(r.done(Kicked{r.id("ch_id")}));
  if (type == "channel_deactivated") return lift<hostMsg>(r.done(ChannelDeactivated{r.id("ch_id")}));
  if (type == "manifest_updated") {
    uint16_t id = r.id("ch_id");
    return lift<hostMsg>(r.done(ManifestUpdated{id, rawOf(obj, "manifest")}));
  }
  if (type == "shortcuts_updated") {
    uint16_t id = r.id("ch_id");
    return lift<hostMsg>(r.done(ShortcutsUpdated{id, rawOf(obj, "shortcuts")}));
  }
  return hostMsg(Unknown{type, std::string(text)});
}

std::string Encode(const Join& m) {
  Fields f{{"token", m.Token}, {"pubkey", m.PubKey}, {"sig", m.Sig}};
  // An empty nickname is left out rather than sent as an empty string.
  if (!m.Nickname.empty()) f["nickname"] = m.Nickname;
  return write("join", std::move(f));
}

std::string Encode(const Offer& m) { return write("offer", {{"sdp", m.SDP}}); }

std::string Encode(const Ice& m) {
  Fields f;
  // With no candidate the key is omitted, which candidate() reads back as an empty optional.
  if (m.Candidate) {
    // The dictionary's own member order, as a browser writes it.
    const IceCandidate& c = *m.Candidate;
    Json cj = Json::object();
    cj["candidate"] = c.Candidate;
    // Unset members are written as null, and the decoder treats null as unset, so they survive a
    // round trip.
    cj["sdpMid"] = c.SdpMid ? Json(*c.SdpMid) : Json(nullptr);
    cj["sdpMLineIndex"] = c.SdpMLineIndex ? Json(*c.SdpMLineIndex) : Json(nullptr);
    cj["usernameFragment"] = c.UsernameFragment ? Json(*c.UsernameFragment) : Json(nullptr);
    f["candidate"] = std::move(cj);
  }
  return write("ice", std::move(f));
}

std::string Encode(const Chat& m) { return write("chat", {{"nickname", m.Nickname}, {"text", m.Text}}); }

std::string Encode(const Admitted& m) {
  Fields f{{"ch_id", m.ChID}, {"relay_port", m.RelayPort}, {"node_public_ip", m.NodePublicIP}};
  if (m.HostPubKey) f["host_pubkey"] = *m.HostPubKey;
  if (m.HostNickname) f["host_nickname"] = *m.HostNickname;
  if (m.Ticket) f["ticket"] = *m.Ticket;
  if (m.AllowP2P) f["allow_p2p"] = *m.AllowP2P;
  // Text that is empty or does not parse drops the key without an error, while the text null is
  // still written as null.
  if (auto j = embed(m.Manifest)) f["manifest"] = std::move(*j);
  // Stricter than the manifest: null and [] are dropped too, so a reader sees no shortcuts key
  // when there is nothing to list.
  if (auto j = embed(m.Shortcuts); j && !j->is_null() && !(j->is_array() && j->empty())) f["shortcuts"] = std::move(*j);
  return write("admitted", std::move(f));
}

std::string Encode(const Denied& m) { return write("denied", {{"ch_id", m.ChID}}); }
std::string Encode(const Answer& m) { return write("answer", {{"sdp", m.SDP}}); }
std::string Encode(const Kicked& m) { return write("kicked", {{"ch_id", m.ChID}}); }
std::string Encode(const ChannelDeactivated& m) { return write("channel_deactivated", {{"ch_id", m.ChID}}); }

// Unlike the other encoders this one can fail. ValidEmbedded supplies the specific reason for
// empty or malformed text, but it accepts null, so null is refused separately.
base::Result<std::string> Encode(const ManifestUpdated& m) {
  if (auto bad = ValidEmbedded(m.Manifest); !bad) return base::Fail(bad.error());
  auto j = embed(m.Manifest);
  if (!j || j->is_null()) return base::Fail("signal: manifest is null");
  return write("manifest_updated", {{"ch_id", m.ChID}, {"manifest", std::move(*j)}});
}

// The key is always present: missing or malformed text is sent as null, and [] is sent as it
// stands, unlike in Admitted.
std::string Encode(const ShortcutsUpdated& m) {
  auto j = embed(m.Shortcuts);
  return write("shortcuts_updated", {{"ch_id", m.ChID}, {"shortcuts", j ? std::move(*j) : Json(nullptr)}});
}

base::Status ValidEmbedded(std::string_view raw) {
  if (raw.empty()) return base::Fail("signal: embedded JSON is empty");
  auto j = base::ParseJson(raw);
  if (!j) return base::Fail("signal: embedded " + j.error().Text());
  return {};
}

// A bare number needs no prefix, since the TCP and file labels start with a letter and ParseLabel
// can tell them apart by the first character.
std::string UDPLabel(uint16_t chID) { return std::to_string(chID); }
std::string TCPLabel(uint16_t chID) { return "tcp:" + std::to_string(chID); }
std::string FileLabel(std::string_view hash) { return "file:" + std::string(hash); }

// Once a label matches a known form it must be valid: "tcp:", "tcp:08" and "12x" are errors.
// Anything else, such as "" or "-1", succeeds with a default Label, so callers must look at the
// kind as well as at success.
base::Result<Label> ParseLabel(std::string_view label) {
  auto bad = [&] { return base::Fail("signal: malformed data-channel label " + base::Quote(label)); };
  if (label.starts_with("tcp:")) {
    auto id = channelID(label.substr(4));
    if (!id) return bad();
    return Label{LabelKind::TCP, *id, {}};
  }
  if (label.starts_with("file:")) {
    std::string_view h = label.substr(5);
    if (!isHash(h)) return bad();
    // File labels carry no channel, so the number is set to 0 and only the hash has meaning.
    return Label{LabelKind::File, 0, std::string(h)};
  }
  if (!label.empty() && isDigit(label[0])) {
    auto id = channelID(label);
    if (!id) return bad();
    return Label{LabelKind::UDP, *id, {}};
  }
  return Label{};
}

}  // namespace api
