/*
 * Keeps a map of entries by domain, gives each new domain a free address, and mirrors the whole
 * map to a JSON file. LoadRegistry decodes that file and feeds it through loadEntry; after that,
 * Upsert and RemoveIf change the map first and then call saveLocked, which encodes the map and
 * replaces the file. One mutex covers the lookup, the change, the save and the caller's `apply`,
 * so changes reach memory, disk and the follow-up in the same order. The mutex is not recursive: a
 * callback that calls back into the same registry's locking methods would deadlock.
 */
#include "chain/registry.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/file.h"
#include "base/json.h"

namespace chain {
namespace {

// The canonical text of an address ("10.201.0.2", "fd00::2"; an IPv4-mapped
// address as its IPv4 form), or the text unchanged when it is no address.
std::string canonicalIP(const std::string& ip) {
  if (ip.empty() || ip.find_first_of("[]%/ ") != std::string::npos) return ip;
  auto ep = net::Endpoint::Parse(base::JoinHostPort(ip, "0"));
  return ep ? ep->IP() : ip;
}

// Adds one to the address; false when it wraps past the last address of its
// family.
bool next(net::Endpoint& a) {
  for (int i = (a.v6 ? 16 : 4) - 1; i >= 0; --i) {
    if (++a.ip[size_t(i)] != 0) return true;
  }
  return false;
}

}  // namespace

Registry::Registry(std::string path, Prefix net) : path_(std::move(path)), net_(net.Masked()) {}

void Registry::loadEntry(Entry e) {
  e.IP = canonicalIP(e.IP);
  std::lock_guard lk(mu_);
  // The key is copied out first because the entry itself is moved into the map in the next
  // statement.
  std::string key = e.Domain;
  byDomain_.insert_or_assign(std::move(key), std::move(e));
}

std::optional<Entry> Registry::Get(std::string_view domain) const {
  std::lock_guard lk(mu_);
  auto it = byDomain_.find(domain);
  if (it == byDomain_.end()) return std::nullopt;
  return it->second;
}

std::vector<Entry> Registry::All() const {
  std::lock_guard lk(mu_);
  std::vector<Entry> out;
  out.reserve(byDomain_.size());
  for (const auto& [_, e] : byDomain_) out.push_back(e);  // the map keeps byte order
  return out;
}

base::Result<Upserted> Registry::Upsert(std::string_view domain, std::string_view idPubkey, std::string_view wgPubkey,
                                        int64_t ts, const std::function<void(const Upserted&)>& apply) {
  std::lock_guard lk(mu_);
  Upserted out;
  auto it = byDomain_.find(domain);
  if (it != byDomain_.end()) {
    Entry& e = it->second;
    // An equal time stamp is refused too: with 100 stored, 99 and 100 fail and 101 passes. The
    // check comes before any assignment, so a refusal leaves the entry whole.
    if (e.LastTS >= ts) return base::Fail("replayed");
    // Must run before WGPubkey is overwritten below, or the old key would be lost to `apply`.
    if (e.WGPubkey != wgPubkey) out.previousWGPubkey = e.WGPubkey;
    e.IDPubkey = idPubkey;
    e.WGPubkey = wgPubkey;
    e.LastTS = ts;
    out.entry = e;
  } else {
    // Chosen before anything is inserted, so a full network leaves no entry behind.
    auto ip = freeAddrLocked();
    if (!ip) return std::unexpected(ip.error());
    Entry e{std::string(domain), std::string(idPubkey), std::string(wgPubkey), *ip, ts, base::Now()};
    out.entry = e;
    byDomain_.emplace(std::string(domain), std::move(e));
  }
  auto saved = saveLocked();
  // On a save error `apply` is skipped, although the map already holds the change.
  if (!saved) return std::unexpected(saved.error());
  if (apply) apply(out);
  return out;
}

std::optional<Entry> Registry::Remove(std::string_view domain) {
  return RemoveIf(domain, [](const Entry&) { return true; });
}

std::optional<Entry> Registry::RemoveIf(std::string_view domain, const std::function<bool(const Entry&)>& still,
                                        const std::function<void(const Entry&)>& apply) {
  std::lock_guard lk(mu_);
  auto it = byDomain_.find(domain);
  // `still` is called only for an entry that exists; when it declines, neither the map nor the
  // file is touched.
  if (it == byDomain_.end() || !still(it->second)) return std::nullopt;
  Entry gone = std::move(it->second);
  byDomain_.erase(it);
  // Not reported: the removal holds in memory and the next save writes it.
  (void)saveLocked();
  if (apply) apply(gone);
  return gone;
}

// Walks the addresses in numeric order and returns the first one not taken. The caller must hold
// mu_. The taken list is sorted as text, which serves only the binary search; "lowest" comes from
// the walk.
base::Result<std::string> Registry::freeAddrLocked() const {
  std::vector<std::string> taken;
  taken.reserve(byDomain_.size());
  for (const auto& [_, e] : byDomain_) taken.push_back(e.IP);
  std::sort(taken.begin(), taken.end());
  auto full = [&] { return base::Failf("no free address in {}", net_.String()); };
  net::Endpoint broadcast = net_.addr;
  if (!net_.addr.v6) {
    for (int i = net_.bits; i < 32; ++i) broadcast.ip[size_t(i / 8)] |= uint8_t(0x80 >> (i % 8));
  }
  net::Endpoint cand = net_.addr;
  cand.port = 0;
  for (int step = 0; step < 2; ++step) {
    if (!next(cand)) return full();
  }
  for (;;) {
    if (!net_.Contains(cand) || (!cand.v6 && cand == broadcast)) return full();
    // Same text form as loadEntry stores; otherwise equal addresses could compare as different.
    std::string text = canonicalIP(cand.IP());
    if (!std::binary_search(taken.begin(), taken.end(), text)) return text;
    if (!next(cand)) return full();
  }
}

// The caller must hold mu_: it keeps the map still while it is copied and keeps two saves from
// sharing the one temporary name.
base::Status Registry::saveLocked() const {
  std::vector<Entry> all;
  all.reserve(byDomain_.size());
  for (const auto& [_, e] : byDomain_) all.push_back(e);
  auto dir = base::MkdirAll(base::DirOf(path_), 0700);
  if (!dir) return dir;
  return base::AtomicWrite(path_, EncodeEntries(all), 0600, path_ + ".tmp");
}

std::string EncodeEntries(const std::vector<Entry>& entries) {
  base::Json arr = base::Json::array();
  for (const auto& e : entries) {
    arr.push_back({{"domain", e.Domain},
                   {"id_pubkey", e.IDPubkey},
                   {"wg_pubkey", e.WGPubkey},
                   {"ip", e.IP},
                   {"last_ts", e.LastTS},
                   {"registered_at", base::FormatRFC3339(e.RegisteredAt)}});
  }
  if (arr.empty()) return "[]";
  return base::JsonIndent(arr);
}

base::Result<std::vector<Entry>> DecodeEntries(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return std::unexpected(j.error());
  if (j->is_null()) return std::vector<Entry>{};
  if (!j->is_array()) return base::Fail("not a list of entries");
  std::vector<Entry> out;
  // One bad entry fails the whole list, so a caller never gets part of a file.
  for (const auto& o : *j) {
    if (o.is_null()) continue;  // holds no downstream
    if (!o.is_object()) return base::Fail("an entry is not an object");
    Entry e;
    auto dom = base::JsonString(o, "domain");
    if (!dom) return std::unexpected(dom.error());
    e.Domain = *dom;
    // The pointers aim into `e`, which is moved away only after all its fields are filled.
    for (auto [key, field] : {std::pair{"id_pubkey", &e.IDPubkey}, {"wg_pubkey", &e.WGPubkey}, {"ip", &e.IP}}) {
      auto s = base::JsonString(o, key);
      if (!s) return std::unexpected(s.error());
      *field = *s;
    }
    auto ts = base::JsonInt(o, "last_ts");
    if (!ts) return std::unexpected(ts.error());
    e.LastTS = *ts;
    auto at = base::JsonString(o, "registered_at");
    if (!at) return std::unexpected(at.error());
    // An empty time leaves RegisteredAt at its default value.
    if (!at->empty()) {
      auto t = base::ParseRFC3339(*at);
      if (!t) return base::Fail(base::Wrapf(t.error(), "registered_at: {}", t.error().Text()));
      e.RegisteredAt = *t;
    }
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<std::shared_ptr<Registry>> LoadRegistry(const std::string& path, const Prefix& net,
                                                     const RegistryLog& log) {
  auto reg = std::make_shared<Registry>(path, net);
  auto text = base::ReadFile(path);
  if (!text && text.error().Is(base::FileNotFound{})) return reg;
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link counts as present even if its target can't
  // be reached.
  if (!text && ::lstat(path.c_str(), &st) != 0) return std::unexpected(text.error());  // nothing there to set aside
  base::Result<std::vector<Entry>> entries =
      text ? DecodeEntries(*text) : base::Result<std::vector<Entry>>(std::unexpected(text.error()));
  if (!entries) {
    base::Error why = text ? base::Wrapf(entries.error(), "{}: {}", path, entries.error().Text()) : entries.error();
    auto moved = base::MoveAside(path);
    if (!moved) {
      return base::Fail(base::Wrapf(why, "{}; {}; not using it, and it must not be saved over", why.Text(),
                                    moved.error().Text()));
    }
    if (log) {
      log(fmt::format("serve: registry {} could not be used ({}); moved it to {} and starting with no downstreams",
                      path, why.Text(), *moved));
    }
    return reg;
  }
  // Reached only once the whole file has decoded; entries go in by file order, which decides
  // between duplicates of a domain.
  for (auto& e : *entries) reg->loadEntry(std::move(e));
  return reg;
}

}  // namespace chain
