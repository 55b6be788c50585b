#include "core/files_sync.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "base/chan.h"
#include "base/file.h"
#include "base/text.h"
#include "filepool/pool.h"
#include "filepool/shortcuts.h"
#include "relay/joiner.h"
#include "relay/webrtc_transport.h"

namespace core::files {

using base::Fail;

std::string FormatBytes(int64_t n) {
  constexpr int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  if (n >= kGB) return fmt::format("{:.1f} GB", double(n) / double(kGB));
  if (n >= kMB) return fmt::format("{:.1f} MB", double(n) / double(kMB));
  if (n < kKB) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", double(n) / double(kKB));
}

bool ForceFileTransfer() {
  const char* v = std::getenv(kForceFileTransferEnv);
  if (!v) return false;
  std::string_view s(v);
  return !(s.empty() || s == "0" || s == "false");
}

publishDone RunPublish(const std::string& dataDir, uint16_t channelID, const store::Store& st) {
  publishDone res;
  res.channelID = channelID;
  const std::string dir = filepool::HostedDir(dataDir, channelID);
  auto shortcuts = filepool::LoadShortcuts(dir);
  if (!shortcuts) {
    res.err = base::Prefix("shortcuts.json: ", shortcuts.error());
    return res;
  }
  if (auto problems = filepool::ValidateShortcuts(*shortcuts); !problems.empty()) {
    std::string text = "shortcuts.json invalid:";
    for (const auto& p : problems) text += "\n  " + p;
    res.err = base::Error(std::move(text));
    return res;
  }
  auto m = filepool::Publish(dir, st);
  if (!m) {
    res.err = m.error();
    return res;
  }
  res.fileCount = int(m->Entries.size());
  return res;
}

namespace {

// Open and close of a channel as a condition to wait on, without taking the
// channel's one close handler (the stream reader needs it).
struct OpenWait {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

}  // namespace

base::Status FetchFileViaDC(const webrtc::PeerConnPtr& pc, const std::string& hash, bool force,
                            const store::Store& st, const FetchLimits& lim, const base::Context& ctx) {
  auto made = pc->CreateDataChannel("file:" + hash);
  if (!made) return Fail(base::Prefix("CreateDataChannel: ", made.error()));
  webrtc::DataChanPtr dc = *made;

  // The reader takes the channel's messages from the start: a small file
  // can open, arrive and close before an open handler would have run.
  auto reader = relay::NewDCReader(relay::AsDCTransport(dc));
  auto w = std::make_shared<OpenWait>();
  dc->OnOpen([w] {
    {
      std::lock_guard l(w->mu);
      w->open = true;
    }
    w->cv.notify_all();
  });
  {
    // A channel that closed has told all it will: what it sent is in the
    // reader, and the store's check judges it. The close is seen by
    // polling, since the reader owns the close handler.
    const auto until = std::chrono::steady_clock::now() + lim.dcOpen;
    std::unique_lock l(w->mu);
    while (!w->open && !dc->IsClosed() && !ctx.Done() && std::chrono::steady_clock::now() < until)
      w->cv.wait_for(l, std::chrono::milliseconds(50));
    if (!w->open && !dc->IsClosed()) {
      l.unlock();
      dc->Close();
      (void)reader->Close();  // never fails
      return Fail("file DC open timeout");
    }
  }

  base::Chan<base::Status> done(1);
  std::thread storing([&, reader, done] {
    store::Reader r = [reader](std::span<uint8_t> buf) { return reader->Read(buf); };
    base::Status s = force ? st.AddFromReaderForce(r, hash) : st.AddFromReader(r, hash);
    (void)done.TrySend(std::move(s));  // the queue holds one and this is its only sender
  });
  auto [readCtx, cancel] = base::Context::WithTimeout(ctx, lim.dcRead);
  auto got = done.Recv(readCtx);
  cancel();
  // Closing the channel and the reader ends the store's read: a stream cut
  // short fails its hash check and leaves nothing in the store.
  dc->Close();
  (void)reader->Close();  // never fails
  storing.join();
  if (!got) return Fail("file DC read timeout");
  return *got;
}

syncDone RunSync(const SyncJob& job) {
  syncDone res;
  res.channelID = job.channelID;
  res.domain = job.domain;
  auto say = [&](std::string text) {
    if (job.notice) job.notice(std::move(text));
  };
  const std::string dir = filepool::JoinedDir(job.dataDir, job.domain, job.channelID);
  auto m = filepool::LoadManifest(dir);
  if (!m) {
    res.err = m.error();
    return res;
  }
  if (m->Entries.empty()) {
    res.err = base::Error("no manifest — host has not published files yet");
    return res;
  }
  // The manifest comes from the host: every path must stay inside files/
  // and every hash must be one, before anything is fetched or laid out.
  for (const auto& e : m->Entries) {
    if (auto c = filepool::cleanPoolPath(e.Path); !c) {
      res.err = base::Prefix("sync: ", c.error());
      return res;
    }
    if (!store::ValidHash(e.Hash)) {
      res.err = base::Error(fmt::format("sync: refusing hash {} of {}", base::Quote(e.Hash), base::Quote(e.Path)));
      return res;
    }
  }

  std::vector<filepool::ManifestEntry> want = job.force ? m->Entries : filepool::Missing(*m, job.st);
  if (!want.empty()) {
    if (!job.id) {
      res.err = base::Error("identity required for file transfer");
      return res;
    }
    say(fmt::format("* fetching {} file(s) via {}", want.size(), job.pc ? "DC (P2P) → HTTPS fallback" : "HTTPS"));
    // The files come from one host: its HTTPS fetches share kept-alive
    // connections for this sync instead of dialling and shaking hands for
    // every file. A sync of its own starts afresh, so a host restarted in
    // between is never asked over a connection of its old run.
    http::ConnectionPool pool(1);
    filepool::FetchOptions https = job.limits.https;
    if (https.pool == nullptr) https.pool = &pool;
    for (const auto& e : want) {
      if (auto end = job.ctx.Err()) {
        res.err = base::Prefix("sync: stopped: ", *end);
        return res;
      }
      const std::string h12 = store::ShortHash(e.Hash);
      const auto start = std::chrono::steady_clock::now();
      say(fmt::format("  fetch {} …", h12));
      std::optional<base::Error> dcErr;
      std::string method = "https";
      bool fetched = false;
      if (job.pc) {
        if (auto s = FetchFileViaDC(job.pc, e.Hash, job.force, job.st, job.limits, job.ctx); s) {
          fetched = true;
          method = "dc";
        } else {
          dcErr = s.error();
          say(fmt::format("  fetch {} DC failed ({}), trying HTTPS", h12, s.error().Text()));
        }
      }
      if (!fetched) {
        auto s = filepool::FetchHTTPS(job.domain, e.Hash, job.channelID, job.id->Ed25519Public, job.st,
                                      job.id->Ed25519Private, job.force, https);
        if (!s) {
          base::Error err = dcErr ? base::Wrapf(s.error(), "DC: {}; HTTPS: {}", dcErr->Text(), s.error().Text())
                                  : s.error();
          say(fmt::format("  fetch {} FAILED: {}", h12, err.Text()));
          res.err = std::move(err);
          return res;
        }
      }
      struct stat sb {};
      int64_t size = ::stat(job.st.Path(e.Hash).c_str(), &sb) == 0 ? int64_t(sb.st_size) : 0;
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      say(fmt::format("  fetch {} {} in {} [{}]", h12, FormatBytes(size), base::FormatDuration(took), method));
    }
  }
  if (auto s = filepool::Sync(dir, *m, job.st); !s) {
    res.err = s.error();
    res.fileCount = int(m->Entries.size());
    return res;
  }
  res.fileCount = int(m->Entries.size());
  return res;
}

std::unique_lock<std::mutex> FolderLocks::Lock(const std::string& dir) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard l(mu_);
    auto& slot = locks_[dir];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  // The folder's mutex lives as long as this object: the map only grows by
  // one entry per channel folder the app ever wrote.
  return std::unique_lock<std::mutex>(*m);
}

base::Result<ManifestHashes::Hashes> ManifestHashes::Get(const std::string& channelDir) {
  const std::string path = channelDir + "/manifest.json";
  uint64_t gen;
  {
    std::lock_guard<std::mutex> l(mu_);
    gen = forgets_;
  }
  struct stat sb {};
  const bool known = ::stat(path.c_str(), &sb) == 0;
  // Taken before the read: a write after it changes the version, so a
  // manifest replaced while it is read is read again next time.
  const Version v{uint64_t(sb.st_dev), uint64_t(sb.st_ino), int64_t(sb.st_size), base::TimespecNs(sb.st_mtim),
                  base::TimespecNs(sb.st_ctim)};
  if (known) {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = byDir_.find(channelDir); it != byDir_.end() && it->second.v == v) return it->second.hashes;
  }
  auto mf = filepool::LoadManifest(channelDir);
  if (!mf) return std::unexpected(mf.error());
  auto set = std::make_shared<std::unordered_set<std::string>>();
  set->reserve(mf->Entries.size());
  for (auto& e : mf->Entries) set->insert(std::move(e.Hash));
  Hashes out = std::move(set);
  std::lock_guard<std::mutex> l(mu_);
  // A publish that ended while this one read may have written what was
  // read under an unchanged version: what was read is answered but not kept.
  if (known && gen == forgets_)
    byDir_[channelDir] = Entry{v, out};
  else
    byDir_.erase(channelDir);
  return out;
}

void ManifestHashes::Forget(const std::string& channelDir) {
  std::lock_guard<std::mutex> l(mu_);
  byDir_.erase(channelDir);
  ++forgets_;
}

}  // namespace core::files
