/*
 * Makes a user's key pairs, turns them into JSON text and back, and derives from a public key the
 * short texts and the port that stand for it. Save writes what Encode produces and Load hands the
 * file's text to Decode, so a new field must go into both to survive a restart. The derived values
 * depend on the key bytes alone, so changing a rule changes the folder, name or port of keys
 * already in use.
 */
#include "identity/identity.h"

#include "base/crypto.h"
#include "base/file.h"
#include "base/json.h"

namespace identity {

using base::B64;
using base::Fail;
using base::Json;

namespace {

// NickName indexes both tables with the low four bits of a key byte, so each needs exactly 16
// entries, and reordering them renames existing keys.
constexpr const char* kAdjectives[16] = {"swift", "dark", "red",  "blue", "iron", "gold", "free", "lone",
                                         "true",  "gray", "wild", "cool", "deep", "hot",  "nova", "neo"};
constexpr const char* kNouns[16] = {"wolf",  "hawk",  "bear", "fox", "raven", "ghost", "blade", "arrow",
                                    "rider", "storm", "fire", "ice", "tide",  "echo",  "forge", "pulse"};

base::Result<base::Bytes> keyField(const Json& j, const char* key) {
  auto s = base::JsonString(j, key);
  if (!s) return Fail(s.error());
  auto b = base::Base64Decode(*s, B64::Std);
  if (!b) return base::Failf("{}: {}", key, b.error().Text());
  return b;
}

}  // namespace

base::Result<Identity> Generate() {
  auto ed = base::GenerateEd25519();
  if (!ed) return Fail(ed.error());
  auto wg = base::GenerateX25519();
  if (!wg) return Fail(wg.error());
  Identity id;
  id.Ed25519Private = std::move(ed->priv);
  id.Ed25519Public = std::move(ed->pub);
  id.WGPrivate = std::move(wg->priv);
  id.WGPublic = std::move(wg->pub);
  id.Palette = "terminal";
  id.CreatedAt = base::Now();
  return id;
}

std::string Encode(const Identity& id) {
  Json j = Json::object();
  j["ed25519_private"] = base::Base64Encode(id.Ed25519Private);
  j["ed25519_public"] = base::Base64Encode(id.Ed25519Public);
  j["wg_private"] = base::Base64Encode(id.WGPrivate);
  j["wg_public"] = base::Base64Encode(id.WGPublic);
  j["nickname"] = id.Nickname;
  j["palette"] = id.Palette;
  j["created_at"] = base::FormatRFC3339(id.CreatedAt);
  return base::JsonIndent(j);
}

base::Result<Identity> Decode(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("json: cannot unmarshal into identity");
  Identity id;
  // A key missing from the object loads as empty bytes and no length is checked; bad Base64 ends
  // the load with the field's name in the error.
  for (auto [key, field] : {std::pair{"ed25519_private", &id.Ed25519Private},
                            {"ed25519_public", &id.Ed25519Public},
                            {"wg_private", &id.WGPrivate},
                            {"wg_public", &id.WGPublic}}) {
    auto b = keyField(*j, key);
    if (!b) return Fail(b.error());
    *field = std::move(*b);
  }
  auto nick = base::JsonString(*j, "nickname");
  if (!nick) return Fail(nick.error());
  id.Nickname = *nick;
  auto pal = base::JsonString(*j, "palette");
  if (!pal) return Fail(pal.error());
  id.Palette = *pal;
  auto created = base::JsonString(*j, "created_at");
  if (!created) return Fail(created.error());
  if (!created->empty()) {
    auto t = base::ParseRFC3339(*created);
    if (!t) return Fail(t.error());
    id.CreatedAt = *t;
  }
  return id;
}

base::Status Identity::Save(const std::string& dir) const {
  return base::AtomicWrite(dir + "/identity.json", Encode(*this), 0600);
}

base::Result<std::optional<Identity>> Load(const std::string& dir) {
  auto data = base::ReadFile(dir + "/identity.json");
  if (!data) {
    // Only a missing file means "no identity yet". Other read failures stay errors, so keys that
    // cannot be read are not mistaken for a first start.
    if (data.error().As<base::FileNotFound>()) return std::optional<Identity>();
    return Fail(data.error());
  }
  auto id = Decode(*data);
  if (!id) return Fail(id.error());
  return std::optional<Identity>(std::move(*id));
}

std::string Fingerprint(std::span<const uint8_t> key) {
  // The count is capped because subspan past the end is undefined; a shorter key gives a shorter
  // text.
  return base::HexEncode(key.subspan(0, std::min<size_t>(8, key.size())));
}

std::string ShortKey(std::span<const uint8_t> key) {
  if (key.empty()) return "(none)";
  std::string s = base::Base64Encode(key);
  // Nine key bytes make 12 characters and are shown whole; ten make 16 and are cut.
  if (s.size() <= 12) return s;
  return s.substr(0, 12) + "\u2026";
}

std::string ShortKeyB64(std::string_view keyB64) {
  if (auto key = base::Base64Decode(keyB64)) return ShortKey(*key);
  return ShortKey(base::AsBytes(keyB64));
}

std::string NickName(std::span<const uint8_t> key) {
  if (key.size() < 2) return ShortKey(key);
  // For 0x3A 0xF1 the low nibbles are 10 and 1, which gives wild-hawk.
  return std::string(kAdjectives[key[0] & 0x0F]) + "-" + kNouns[key[1] & 0x0F];
}

std::string IdentityDir(const std::string& base, const std::string& fingerprint) {
  return base + "/identities/" + fingerprint;
}

uint16_t IPCPort(std::span<const uint8_t> key) {
  if (key.size() < 2) return kDefaultIPCPort;
  uint16_t v = static_cast<uint16_t>(key[0] << 8 | key[1]);
  // Bytes 0x12 0x34 give v = 0x1234, whose low ten bits are 0x234 or 564, so the port is 49152 +
  // 564 = 49716. Results stay within 49152 to 50175, so the default port never belongs to a key.
  return static_cast<uint16_t>(0xC000 | (v & 0x3FF));
}

}  // namespace identity
