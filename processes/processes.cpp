/*
 * Keeps a list of launched processes behind one mutex and judges each by probing its PID. New
 * loads the saved list through Decode and reaps it before handing the tracker out. Add and Reap
 * change the list and save it through Encode while still holding the lock; IsBusy and Entries only
 * read it. Run repeats Reap on a timer until its context ends.
 */
#include "processes/processes.h"

#include <cerrno>
#include <csignal>
#include <sys/types.h>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"

namespace processes {

using base::Fail;

namespace {

// Signal 0 makes kill run its existence and permission checks without delivering anything. EPERM
// means the process exists but may not be signalled, so it counts as alive; any other error counts
// as ended.
bool isAlive(int pid) {
  // kill reads 0 and negative values as process groups, so such a PID from the file would probe
  // something else.
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

}  // namespace

std::string Encode(const std::vector<Entry>& entries) {
  base::Json a = base::Json::array();
  for (const auto& e : entries) {
    base::Json o = base::Json::object();
    o["pid"] = e.PID;
    o["shortcut"] = e.Shortcut;
    o["channel_id"] = e.ChannelID;
    o["started_at"] = e.StartedAt;
    a.push_back(std::move(o));
  }
  return base::JsonIndent(a);
}

base::Result<std::vector<Entry>> Decode(std::string_view text) {
  std::vector<Entry> out;
  if (base::TrimSpace(text).empty()) return out;
  auto j = base::ParseJson(text);
  if (!j) return Fail(j.error());
  if (j->is_null()) return out;
  if (!j->is_array()) return Fail("json: cannot unmarshal into process list");
  for (const auto& o : *j) {
    // A null element becomes a default entry; its PID 0 is never alive, so the next Reap drops it.
    if (o.is_null()) {
      out.push_back({});
      continue;
    }
    if (!o.is_object()) return Fail("json: cannot unmarshal into process entry");
    Entry e;
    // The range limits here and on channel_id make the narrowing casts below lossless.
    auto pid = base::JsonInt(o, "pid", INT32_MIN, INT32_MAX);
    if (!pid) return Fail(pid.error());
    auto sc = base::JsonString(o, "shortcut");
    if (!sc) return Fail(sc.error());
    auto ch = base::JsonUint(o, "channel_id", 65535);
    if (!ch) return Fail(ch.error());
    auto at = base::JsonInt(o, "started_at");
    if (!at) return Fail(at.error());
    e.PID = int(*pid);
    e.Shortcut = *sc;
    e.ChannelID = uint16_t(*ch);
    e.StartedAt = *at;
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<std::unique_ptr<Tracker>> Tracker::New(const std::string& path) {
  std::unique_ptr<Tracker> t(new Tracker(path));
  if (!path.empty()) {
    auto data = base::ReadFile(path);
    if (!data) {
      if (!data.error().As<base::FileNotFound>()) return Fail(data.error());
    } else {
      auto list = Decode(*data);
      if (!list) return Fail(list.error());
      t->entries_ = std::move(*list);
    }
  }
  // Reap locks mu_ itself, so no lock may be held here.
  t->Reap();
  return t;
}

// The caller holds mu_, which is not recursive, so this must not lock it again.
base::Status Tracker::saveLocked() {
  if (path_.empty()) return {};
  return base::AtomicWrite(path_, Encode(entries_), 0600);
}

base::Status Tracker::Add(int pid, const std::string& shortcut, uint16_t channelID) {
  std::lock_guard l(mu_);
  entries_.push_back({pid, shortcut, channelID, base::UnixSeconds(base::Now())});
  return saveLocked();
}

bool Tracker::IsBusy() {
  std::lock_guard l(mu_);
  for (const auto& e : entries_)
    if (isAlive(e.PID)) return true;
  return false;
}

std::vector<Entry> Tracker::Entries() {
  std::lock_guard l(mu_);
  return entries_;
}

int Tracker::Reap() {
  std::lock_guard l(mu_);
  std::vector<Entry> keep;
  for (auto& e : entries_)
    if (isAlive(e.PID)) keep.push_back(e);
  int dropped = int(entries_.size() - keep.size());
  // Writing only after a change keeps an idle tracker from replacing a list that another process
  // has saved.
  if (dropped > 0) {
    entries_ = std::move(keep);
    (void)saveLocked();
  }
  return dropped;
}

// The wait comes first, so the first Reap happens one interval after the call.
void Tracker::Run(const base::Context& ctx, std::chrono::milliseconds every) {
  while (!ctx.WaitUntil(base::Clock::now() + every)) Reap();
}

}  // namespace processes
