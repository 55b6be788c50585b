/*
 * Keeps a host's channel list in memory and converts it to and from channels.json. Load reads and
 * decodes the file, moves an unusable one aside, and fills in absent IDs; Save encodes the whole
 * list and replaces the file. Changes made through the Store methods stay in memory until the
 * owner calls Save. Most lookups go through FindByID, which returns a pointer into the list, so
 * edits through it take effect in place.
 */
#include "channel/store.h"

#include <algorithm>
#include <set>

#include "base/crypto.h"
#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "identity/identity.h"

namespace channel {
namespace {

constexpr const char* kFile = "channels.json";

// Stops at the first bad field and returns its error, so a half-filled channel never reaches the
// caller.
base::Result<Channel> DecodeChannel(const base::Json& j) {
  if (!j.is_object()) return base::Fail("json: channel is not an object");
  Channel c;
  auto id = base::JsonUint(j, "id", 65535);
  if (!id) return std::unexpected(id.error());
  c.ID = static_cast<uint16_t>(*id);
  // Pairs each key with the address of its field, so one loop body serves both strings; the flags
  // below work the same way.
  for (auto [key, field] : {std::pair{"name", &c.Name}, std::pair{"local_addr", &c.LocalAddr}}) {
    auto v = base::JsonString(j, key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  for (auto [key, field] : {std::pair{"force_relay", &c.ForceRelay}, std::pair{"allow_p2p", &c.AllowP2P},
                            std::pair{"inactive", &c.Inactive}}) {
    auto v = base::JsonBool(j, key);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  // A missing or null list means no members, while any other non-list value is an error. File
  // order is kept, which preserves admission order.
  if (auto it = j.find("members"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("json: members is not a list");
    for (const auto& m : *it) {
      if (!m.is_string()) return base::Fail("json: member is not a string");
      auto b = base::Base64Decode(m.get<std::string>(), base::B64::Std);
      if (!b) return std::unexpected(base::Prefix("json: member: ", b.error()));
      c.Members.push_back(std::move(*b));
    }
  }
  if (auto it = j.find("member_nicks"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("json: member_nicks is not an object");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return base::Fail("json: member nickname is not a string");
      c.MemberNicknames[k] = v.get<std::string>();
    }
  }
  return c;
}

// Leaves out false flags and empty collections, so DecodeChannel has to treat those keys as
// optional.
base::Json EncodeChannel(const Channel& c) {
  base::Json j = base::Json::object();
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["local_addr"] = c.LocalAddr;
  if (c.ForceRelay) j["force_relay"] = true;
  if (c.AllowP2P) j["allow_p2p"] = true;
  if (c.Inactive) j["inactive"] = true;
  if (!c.Members.empty()) {
    base::Json m = base::Json::array();
    for (const auto& k : c.Members) m.push_back(base::Base64Encode(k, base::B64::Std));
    j["members"] = std::move(m);
  }
  if (!c.MemberNicknames.empty()) {
    base::Json n = base::Json::object();
    for (const auto& [k, v] : c.MemberNicknames) n[k] = v;  // std::map: sorted keys
    j["member_nicks"] = std::move(n);
  }
  return j;
}

}  // namespace

std::string MemberFingerprint(std::span<const uint8_t> key) {
  base::Bytes b(key.begin(), key.end());
  // Pads short keys so eight bytes are there to read: a key of 01 02 is fingerprinted as 01 02
  // followed by six zero bytes.
  if (b.size() < 8) b.resize(8, 0);
  return identity::Fingerprint(b);
}

std::string Encode(const std::vector<Channel>& channels) {
  base::Json arr = base::Json::array();
  for (const auto& c : channels) arr.push_back(EncodeChannel(c));
  return base::JsonIndent(arr);
}

base::Result<std::vector<Channel>> Decode(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return std::unexpected(j.error());
  std::vector<Channel> out;
  if (j->is_null()) return out;
  if (!j->is_array()) return base::Fail("json: channels.json is not a list");
  // One bad entry fails the whole list, so Load never keeps part of a file and later saves it over
  // the rest.
  for (const auto& e : *j) {
    auto c = DecodeChannel(e);
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

base::Result<LoadResult> Load(const std::string& dir) {
  std::string path = dir + "/" + kFile;
  LoadResult res;
  auto text = base::ReadFile(path);
  // Only a missing file counts as a fresh start. Other read errors go on to the path below, since
  // the file may hold channels.
  if (!text && text.error().Is(base::FileNotFound{})) return res;
  // Joins read and decode failures into one result, so both are handled by the same move aside.
  base::Result<std::vector<Channel>> list =
      text ? Decode(*text) : base::Result<std::vector<Channel>>(std::unexpected(text.error()));
  if (!list) {
    auto moved = base::MoveAside(path);
    if (!moved) {
      return std::unexpected(
          base::Error::Wrap(fmt::format("channels: {} ({}); not using it, and it must not be saved over",
                                        moved.error().Text(), list.error().Text()),
                            list.error()));
    }
    res.MovedAside = *moved;
    res.Problem = list.error().Text();
    return res;
  }
  // Fills the list directly instead of through Add, so channels in the file that share an ID are
  // all kept.
  for (auto& c : *list) res.Channels.list_.push_back(std::move(c));
  // New IDs are chosen only once every ID of the file is in the list, so a
  // channel never gets an ID that a later channel of the file has.
  for (auto& c : res.Channels.list_) {
    // Each new ID is stored before the next is chosen, so two channels without an ID cannot
    // receive the same one. It stays 0 if NextID finds none free.
    if (c.ID == 0) c.ID = res.Channels.NextID();
  }
  return res;
}

base::Status Store::Save(const std::string& dir) const {
  return base::AtomicWrite(dir + "/" + kFile, Encode(All()), 0600);
}

base::Status Store::Add(Channel ch) {
  for (const auto& c : list_) {
    // Names the channel holding the ID. The check runs before the append, so a refused channel
    // leaves the list as it was.
    if (c.ID == ch.ID) return base::Failf("channel ID {} already in use by {}", ch.ID, base::Quote(c.Name));
  }
  list_.push_back(std::move(ch));
  return {};
}

void Store::Remove(uint16_t id) {
  std::erase_if(list_, [id](const Channel& c) { return c.ID == id; });
}

bool Store::SetAddr(uint16_t id, const std::string& addr) {
  Channel* c = FindByID(id);
  if (c == nullptr) return false;
  // Not checked here; the text later goes unchanged into RelayRoutes.
  c->LocalAddr = addr;
  return true;
}

Channel* Store::FindByID(uint16_t id) {
  for (auto& c : list_) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

uint16_t Store::NextID() const {
  std::set<uint16_t> used;
  for (const auto& c : list_) used.insert(c.ID);
  // Takes a 32-bit value and tests the range before narrowing. Zero is excluded because it marks a
  // channel without an ID and is also NextID's failure result.
  auto usable = [&](uint32_t v) { return v != 0 && v < 0xFFFE && !used.contains(static_cast<uint16_t>(v)); };
  for (int i = 0; i < 64; i++) {
    auto r = base::RandomBytes(2);
    // Without random bytes the search falls through to the ordered scan, so a free ID is still
    // found.
    if (!r) break;
    // Joins the bytes high first: 0x02 and 0x01 give 513, while 0xFF and 0xFE give 65534, which is
    // rejected and tried again.
    uint32_t v = (uint32_t((*r)[0]) << 8) | (*r)[1];
    if (usable(v)) return static_cast<uint16_t>(v);
  }
  // Guarantees an answer when the list is nearly full and random tries keep hitting used IDs.
  for (uint32_t v = 1; v < 0xFFFE; v++) {
    if (usable(v)) return static_cast<uint16_t>(v);
  }
  return 0;
}

bool Store::AddMember(uint16_t id, std::span<const uint8_t> key, const std::string& nickname) {
  Channel* c = FindByID(id);
  if (c == nullptr) return false;
  bool listed = std::any_of(c->Members.begin(), c->Members.end(),
                            [&](const base::Bytes& m) { return std::ranges::equal(m, key); });
  if (!listed) c->Members.emplace_back(key.begin(), key.end());
  // Runs for members already listed too, so adding a key again can rename it; an empty nickname
  // keeps the earlier one.
  if (!nickname.empty()) c->MemberNicknames[MemberFingerprint(key)] = nickname;
  return true;
}

void Store::RemoveMember(uint16_t id, std::span<const uint8_t> key) {
  Channel* c = FindByID(id);
  if (c == nullptr) return;
  // Compares contents byte by byte, and finding no match changes nothing.
  std::erase_if(c->Members, [&](const base::Bytes& m) { return std::ranges::equal(m, key); });
}

std::vector<relay::Route> Store::RelayRoutes() const {
  std::vector<relay::Route> out;
  out.reserve(list_.size());
  // Copies the ID and address, so later changes to the store do not reach routes already handed
  // out.
  for (const auto& c : list_) out.push_back(relay::Route{c.ID, c.LocalAddr});
  return out;
}

}  // namespace channel
