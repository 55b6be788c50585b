#include "store/store.h"

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

struct TempDir : testutil::TempDir {
  TempDir() : testutil::TempDir("store") {}
};

std::string sha(std::string_view s) {
  auto d = base::SHA256(s);
  return base::HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

void writeFile(const std::string& p, std::string_view data, mode_t mode = 0644) {
  fs::create_directories(fs::path(p).parent_path());
  ASSERT_TRUE(base::AtomicWrite(p, data, mode));
}

std::string readFile(const std::string& p) { return base::ReadFile(p).value_or("<unreadable>"); }

unsigned modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}
ino_t inodeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// Every non-folder entry under the root, relative.
std::vector<std::string> filesUnder(const std::string& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

store::Reader stringReader(std::string data, std::atomic<int>* calls = nullptr, size_t step = 7) {
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), pos, calls, step](std::span<uint8_t> buf) -> base::Result<size_t> {
    if (calls) ++*calls;
    size_t n = std::min({buf.size(), data.size() - *pos, step});
    std::copy_n(data.data() + *pos, n, buf.data());
    *pos += n;
    return n;
  };
}

class StoreTest : public testing::Test {
 protected:
  TempDir dir;
  store::Store st;
  void SetUp() override {
    auto s = store::New(dir.path + "/store");
    ASSERT_TRUE(s) << s.error().Text();
    st = *s;
    EXPECT_EQ(modeOf(st.Root()), 0755u);
  }
};

TEST_F(StoreTest, AddTwiceGivesOneObjectNamedBySha256AndExecutableSourceMarksIt) {
  writeFile(dir.path + "/a.txt", "hello world\n");
  auto h1 = st.Add(dir.path + "/a.txt");
  ASSERT_TRUE(h1) << h1.error().Text();
  // The name agrees with the system's sha256sum.
  std::string cmd = "sha256sum " + dir.path + "/a.txt > " + dir.path + "/sum";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(readFile(dir.path + "/sum").substr(0, 64), *h1);
  EXPECT_EQ(st.Path(*h1), st.Root() + "/" + h1->substr(0, 2) + "/" + *h1);
  EXPECT_EQ(modeOf(st.Path(*h1)), 0644u);

  writeFile(dir.path + "/b.sh", "hello world\n", 0700);
  auto h2 = st.Add(dir.path + "/b.sh");
  ASSERT_TRUE(h2);
  EXPECT_EQ(*h1, *h2);
  EXPECT_EQ(filesUnder(st.Root()), std::vector<std::string>{h1->substr(0, 2) + "/" + *h1});
  EXPECT_EQ(modeOf(st.Path(*h1)), 0755u);
  EXPECT_EQ(readFile(st.Path(*h1)), "hello world\n");

  // Only regular files are stored; a named pipe does not hold the add.
  ASSERT_EQ(::mkfifo((dir.path + "/fifo").c_str(), 0644), 0);
  auto fifo = st.Add(dir.path + "/fifo");
  ASSERT_FALSE(fifo);
  EXPECT_THAT(fifo.error().Text(), HasSubstr("not a regular file"));

  auto missing = st.Add(dir.path + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("No such file"));
  EXPECT_EQ(filesUnder(st.Root()).size(), 1u);
}

TEST_F(StoreTest, StreamMismatchLeavesNothingAndNamesBothHashes) {
  std::string want = sha("expected");
  auto r = st.AddFromReader(stringReader("something else"), want);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "store: hash mismatch: got " + sha("something else") + ", want " + want);
  EXPECT_TRUE(filesUnder(st.Root()).empty());
  EXPECT_FALSE(st.Has(want));
}

TEST_F(StoreTest, ExistingObjectIsNotReadAgainUnlessForced) {
  std::string data = "content";
  std::string h = sha(data);
  ASSERT_TRUE(st.AddFromReader(stringReader(data), h));
  ino_t ino = inodeOf(st.Path(h));

  std::atomic<int> calls{0};
  ASSERT_TRUE(st.AddFromReader(stringReader("garbage", &calls), h));
  EXPECT_EQ(calls.load(), 0);

  // Forced: the whole stream is read and checked, the object is kept.
  calls = 0;
  auto bad = st.AddFromReaderForce(stringReader("garbage", &calls), h);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("store: hash mismatch"));
  EXPECT_GT(calls.load(), 1);
  calls = 0;
  ASSERT_TRUE(st.AddFromReaderForce(stringReader(data, &calls), h));
  EXPECT_EQ(calls.load(), 2);  // 7 bytes in one step, then the end
  EXPECT_EQ(inodeOf(st.Path(h)), ino);
  EXPECT_EQ(readFile(st.Path(h)), data);
  EXPECT_EQ(filesUnder(st.Root()).size(), 1u);
}

TEST_F(StoreTest, StreamedContentSniffedForExecutables) {
  struct Case {
    const char* name;
    std::string data;
    unsigned mode;
  };
  std::vector<Case> cases = {
      {"shebang", "#!/bin/sh\necho hi\n", 0755},
      {"elf",
       std::string("\x7f"
                   "ELF\x02\x01\x01",
                   7),
       0755},
      {"macho64le", std::string("\xcf\xfa\xed\xfe\x07\x00", 6), 0755},
      {"macho32le", std::string("\xce\xfa\xed\xfe\x07\x00", 6), 0755},
      {"universal", std::string("\xca\xfe\xba\xbe\x00\x02", 6), 0755},
      {"pe", "MZ\x90\x00", 0755},
      {"macho64be", std::string("\xfe\xed\xfa\xcf\x00", 5), 0644},
      {"one byte", "#", 0644},
      {"text", "plain text", 0644},
      {"elf cut short",
       std::string("\x7f"
                   "EL",
                   3),
       0644},
  };
  for (const auto& c : cases) {
    std::string h = sha(c.data);
    ASSERT_TRUE(st.AddFromReader(stringReader(c.data, nullptr, 1), h)) << c.name;
    EXPECT_EQ(modeOf(st.Path(h)), c.mode) << c.name;
  }
  // Existing 0644 object, streamed again with an executable head: no change
  // since the content is the same; but forcing an executable object that was
  // made 0700 by hand brings it back to 0755.
  std::string h = sha("#!/bin/true\n");
  ASSERT_TRUE(st.AddFromReader(stringReader("#!/bin/true\n"), h));
  ASSERT_EQ(::chmod(st.Path(h).c_str(), 0700), 0);
  ASSERT_TRUE(st.AddFromReaderForce(stringReader("#!/bin/true\n"), h));
  EXPECT_EQ(modeOf(st.Path(h)), 0755u);
}

TEST_F(StoreTest, LinkPlacesObjectOrCopiesOntoExistingDestination) {
  std::string data = "#!/bin/sh\n";
  std::string h = sha(data);
  ASSERT_TRUE(st.AddFromReader(stringReader(data), h));

  std::string dst = dir.path + "/deep/er/x";
  ASSERT_TRUE(st.Link(h, dst));
  EXPECT_EQ(inodeOf(dst), inodeOf(st.Path(h)));
  EXPECT_EQ(modeOf(dir.path + "/deep/er"), 0755u);

  // The name exists: the link fails, a 0644 copy takes its place.
  writeFile(dir.path + "/y", "old");
  ASSERT_TRUE(st.Link(h, dir.path + "/y"));
  EXPECT_NE(inodeOf(dir.path + "/y"), inodeOf(st.Path(h)));
  EXPECT_EQ(readFile(dir.path + "/y"), data);
  EXPECT_EQ(modeOf(dir.path + "/y"), 0644u);
  for (auto& e : fs::directory_iterator(dir.path)) EXPECT_THAT(e.path().string(), testing::Not(HasSubstr(".tmp")));

  std::string absent = sha("absent");
  auto r = st.Link(absent, dir.path + "/z");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "store: hash " + absent.substr(0, 12) + " not found");
  EXPECT_FALSE(fs::exists(dir.path + "/z"));
}

TEST_F(StoreTest, MalformedHashesNeverBuildAPath) {
  // An object outside the root that a path built from the text would reach.
  std::string good = sha("x");
  writeFile(dir.path + "/outside", "x");
  std::vector<std::string> bad = {
      [&] {
        std::string u = good;
        for (auto& c : u) c = char(std::toupper(c));
        return u;
      }(),
      good.substr(0, 63),
      good + "0",
      "../outside",
      "../../" + std::string(58, 'a'),
      std::string(30, 'a') + "/" + std::string(33, 'a'),
      "",
  };
  for (const auto& h : bad) {
    EXPECT_FALSE(st.Has(h)) << h;
    auto l = st.Link(h, dir.path + "/dst");
    ASSERT_FALSE(l) << h;
    EXPECT_EQ(l.error().Text(), "store: hash " + store::ShortHash(h) + " not found");
    std::atomic<int> calls{0};
    EXPECT_FALSE(st.AddFromReader(stringReader("x", &calls), h)) << h;
    EXPECT_FALSE(st.AddFromReaderForce(stringReader("x", &calls), h)) << h;
    EXPECT_EQ(calls.load(), 0) << h;
  }
  EXPECT_TRUE(filesUnder(st.Root()).empty());
  EXPECT_FALSE(fs::exists(dir.path + "/dst"));
}

TEST_F(StoreTest, GCKeepsNamedObjectsAndRemovesTheRest) {
  std::string keepBase = "kept by base channel", keepId = "kept by identity channel", drop = "dropped";
  for (auto* s : {&keepBase, &keepId, &drop}) ASSERT_TRUE(st.AddFromReader(stringReader(*s), sha(*s)));
  writeFile(dir.path + "/hosted/3/manifest.json",
            R"({"files":[{"path":"a","hash":")" + sha(keepBase) + R"(","size":1},{"path":"b","hash":"","size":0}]})");
  writeFile(dir.path + "/identities/0011223344556677/joined/ex-com-1/manifest.json",
            R"({"files":[{"path":"a","hash":")" + sha(keepId) + R"(","size":1}]})");
  writeFile(dir.path + "/joined/broken/manifest.json", "{not json");
  writeFile(dir.path + "/hosted/4/manifest.json", R"({"files":null})");
  std::string stray = st.Path(sha(drop)) + ".tmp";
  writeFile(stray, "leftover");
  writeFile(st.Root() + "/.add-leftover.tmp", "leftover2");

  // Everything was made just now: a collection starting now spares it all.
  auto now = st.GC(dir.path);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->files, 0);

  auto r = st.GCSince(dir.path, base::Now() + std::chrono::hours(1));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->files, 3);
  EXPECT_EQ(r->bytes, int64_t(drop.size() + 8 + 9));
  EXPECT_TRUE(st.Has(sha(keepBase)));
  EXPECT_TRUE(st.Has(sha(keepId)));
  EXPECT_FALSE(st.Has(sha(drop)));
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_TRUE(fs::is_directory(fs::path(st.Path(sha(drop))).parent_path()));
}

// A manifest the collection cannot read may name any object: then nothing
// is deleted. One reached through a symbolic link is read like any other.
TEST_F(StoreTest, GCDeletesNothingUnlessItReadEveryManifest) {
  std::string viaLink = "named by a linked manifest", drop = "dropped";
  for (auto* s : {&viaLink, &drop}) ASSERT_TRUE(st.AddFromReader(stringReader(*s), sha(*s)));
  writeFile(dir.path + "/elsewhere/manifest.json",
            R"({"files":[{"path":"a","hash":")" + sha(viaLink) + R"(","size":1}]})");
  fs::create_directories(dir.path + "/joined/ex-com-1");
  fs::create_symlink(dir.path + "/elsewhere/manifest.json", dir.path + "/joined/ex-com-1/manifest.json");
  auto later = base::Now() + std::chrono::hours(1);

  // A link that leads nowhere: unreadable, so everything stays.
  fs::create_directories(dir.path + "/hosted/2");
  fs::create_symlink(dir.path + "/missing.json", dir.path + "/hosted/2/manifest.json");
  auto r = st.GCSince(dir.path, later);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("store: gc: kept every object"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(st.Has(sha(viaLink)));
  EXPECT_TRUE(st.Has(sha(drop)));

  fs::remove(dir.path + "/hosted/2/manifest.json");
  r = st.GCSince(dir.path, later);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->files, 1);
  EXPECT_TRUE(st.Has(sha(viaLink)));
  EXPECT_FALSE(st.Has(sha(drop)));
}

TEST_F(StoreTest, GCSparesATemporaryFileStillBeingWritten) {
  std::string data(300000, 'q');
  std::string h = sha(data);
  auto in = st.Begin(h);
  ASSERT_TRUE(in) << in.error().Text();
  ASSERT_TRUE(in->Write(base::AsBytes(std::string_view(data).substr(0, 1000))));
  // A collection that would remove anything not named (the time rule off):
  // the lock held by the writer keeps its temporary file.
  auto r = st.GCSince(dir.path, base::Now() + std::chrono::hours(1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->files, 0);
  EXPECT_TRUE(fs::exists(in->TempPath()));
  ASSERT_TRUE(in->Write(base::AsBytes(std::string_view(data).substr(1000))));
  ASSERT_TRUE(in->Commit());
  EXPECT_EQ(readFile(st.Path(h)), data);
  EXPECT_EQ(filesUnder(st.Root()).size(), 1u);
}

// Bytes that do not repeat with a short period.
std::string noise(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed | 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    out[i] = char(x);
  }
  return out;
}

// Streams `data` into an add in pieces of `piece` bytes (0: all at once).
base::Status streamIn(store::Ingest& in, const std::string& data, size_t piece) {
  if (piece == 0) piece = std::max<size_t>(data.size(), 1);
  for (size_t off = 0; off < data.size(); off += piece) {
    auto part = std::string_view(data).substr(off, piece);
    if (auto w = in.Write(base::AsBytes(part)); !w) return w;
  }
  return {};
}

// Streams short enough to stay in memory until the commit, and long ones
// hashed and written by threads of their own while the caller goes on
// copying in, in pieces that cut the buffers anywhere.
TEST_F(StoreTest, StreamedAddsOfEverySizeStoreExactlyTheirBytes) {
  const size_t MiB = 1 << 20;
  struct Case {
    size_t size, piece;
  } cases[] = {{0, 0},          {1, 0},           {MiB, 16384},          {MiB + 1, 16384},
               {4 * MiB, 7777}, {4 * MiB + 4095, 16384}, {9 * MiB + 123, 16384}, {9 * MiB + 123, 0}};
  uint64_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " piece " << c.piece);
    std::string data = noise(c.size, seed++);
    std::string h = sha(data);
    auto in = st.Begin(h);
    ASSERT_TRUE(in) << in.error().Text();
    ASSERT_TRUE(streamIn(*in, data, c.piece));
    auto done = in->Commit();
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_TRUE(readFile(st.Path(h)) == data);
    EXPECT_EQ(fs::file_size(st.Path(h)), c.size);
  }
  EXPECT_EQ(filesUnder(st.Root()).size(), std::size(cases));  // no temporary file left
}

TEST_F(StoreTest, StreamedAddThatFailsLeavesNothing) {
  const size_t MiB = 1 << 20;
  std::string data = noise(9 * MiB + 5, 42);

  // The wrong bytes for the name: refused at the commit.
  auto in = st.Begin(sha("something else"));
  ASSERT_TRUE(in);
  ASSERT_TRUE(streamIn(*in, data, 16384));
  auto r = in->Commit();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("hash mismatch"));
  EXPECT_TRUE(filesUnder(st.Root()).empty());

  // Given up halfway, with buffers still queued for the writer.
  in = st.Begin(sha(data));
  ASSERT_TRUE(in);
  ASSERT_TRUE(streamIn(*in, data.substr(0, 6 * MiB), 16384));
  in->Abort();
  EXPECT_TRUE(filesUnder(st.Root()).empty());

  // A write the system refuses (the file size limit) fails the add, on a
  // later write or at the commit, and takes the temporary file with it.
  rlimit orig{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &orig), 0);
  auto oldSig = ::signal(SIGXFSZ, SIG_IGN);
  rlimit low = orig;
  low.rlim_cur = 5 * MiB;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  in = st.Begin(sha(data));
  ASSERT_TRUE(in);
  auto w = streamIn(*in, data, 16384);
  auto c = w ? in->Commit() : w;
  ::setrlimit(RLIMIT_FSIZE, &orig);
  ::signal(SIGXFSZ, oldSig);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Text(), HasSubstr("write"));
  EXPECT_TRUE(filesUnder(st.Root()).empty());
  EXPECT_FALSE(st.Has(sha(data)));
}

// The way the app adds: objects first, then the manifest that names them.
// A collection that read the manifests before an object's name was written
// must still spare the object that was renamed in meanwhile.
TEST_F(StoreTest, ObjectsAddedDuringCollectionsSurvive) {
  std::atomic<bool> done{false};
  std::atomic<int> runs{0};
  std::thread gc([&] {
    while (!done) {
      ASSERT_TRUE(st.GC(dir.path));
      ++runs;
    }
  });
  std::vector<std::string> hashes;
  std::string manifest = dir.path + "/hosted/1/manifest.json";
  fs::create_directories(dir.path + "/hosted/1");
  for (int i = 0; i < 200; ++i) {
    std::string data = "object " + std::to_string(i);
    hashes.push_back(sha(data));
    if (i % 2 == 0) {
      ASSERT_TRUE(st.AddFromReader(stringReader(data), hashes.back()));
    } else {
      writeFile(dir.path + "/src", data);
      auto h = st.Add(dir.path + "/src");
      ASSERT_TRUE(h);
    }
    std::string files;
    for (const auto& h : hashes)
      files += (files.empty() ? "" : ",") + std::string(R"({"path":"p","hash":")") + h + "\"}";
    writeFile(manifest, R"({"files":[)" + files + "]}");
  }
  done = true;
  gc.join();
  EXPECT_GT(runs.load(), 0);
  for (const auto& h : hashes) EXPECT_TRUE(st.Has(h)) << h;
}

TEST_F(StoreTest, ConcurrentAddsOfOneHashDoNotDisturbEachOther) {
  std::string data(2 << 20, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 31 + i / 4096);
  std::string h = sha(data);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      auto r = (i % 2) ? st.AddFromReaderForce(stringReader(data, nullptr, 4096 + i), h)
                       : st.AddFromReader(stringReader(data, nullptr, 8192 + i), h);
      if (r)
        ++ok;
      else
        ADD_FAILURE() << r.error().Text();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(readFile(st.Path(h)), data);
  EXPECT_EQ(filesUnder(st.Root()).size(), 1u);
}

TEST_F(StoreTest, FileChangedDuringAddStillGivesAnObjectMatchingItsName) {
  std::string src = dir.path + "/changing";
  const size_t size = 6 << 20;
  writeFile(src, std::string(size, 'a'));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    int fd = ::open(src.c_str(), O_WRONLY | O_CLOEXEC);
    std::string block(64 << 10, 'b');
    char c = 'b';
    while (!done) {
      for (size_t off = 0; off < size && !done; off += block.size()) {
        if (::pwrite(fd, block.data(), block.size(), off) < 0) break;
      }
      c = c == 'z' ? 'b' : char(c + 1);
      std::fill(block.begin(), block.end(), c);
    }
    ::close(fd);
  });
  std::set<std::string> seen;
  for (int i = 0; i < 15; ++i) {
    auto info = st.AddFile(src);
    ASSERT_TRUE(info) << info.error().Text();
    seen.insert(info->hash);
    auto h = store::HashFile(st.Path(info->hash));
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, info->hash);
    EXPECT_EQ(info->size, int64_t(size));
  }
  done = true;
  writer.join();
  EXPECT_GT(seen.size(), 1u);  // the content really changed under the adds
  for (auto& f : filesUnder(st.Root())) EXPECT_THAT(f, testing::Not(HasSubstr(".tmp")));
}

// Large adds write aligned blocks past the page cache where the file system
// allows it and through the cache where it does not (tmpfs); either way the
// object must hold exactly the source, whatever the size's alignment.
TEST(StoreLargeAdd, ObjectMatchesSourceOnEveryFileSystemAndSize) {
  struct Place {
    const char* name;
    std::string base;
  };
  std::vector<Place> places = {{"disk", "/tmp"}};
  if (fs::is_directory("/dev/shm")) places.push_back({"tmpfs", "/dev/shm"});
  const size_t sizes[] = {
      (2 << 20) + 1,          // just above the single-thread path
      16 << 20,               // exactly one copy buffer
      (16 << 20) + 4096,      // a second, aligned buffer
      (16 << 20) + 4097,      // an unaligned tail
      (49 << 20) - 1,         // every buffer used again, unaligned end
  };
  for (const auto& place : places) {
    std::string root = place.base + "/" + testutil::UniqueName("lw-store-large");
    ASSERT_TRUE(fs::create_directories(root)) << root;
    for (size_t size : sizes) {
      SCOPED_TRACE(fmt::format("{} size {}", place.name, size));
      std::string data(size, 0);
      uint64_t x = 0x9E3779B97F4A7C15ull ^ size;
      for (auto& c : data) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = char(x);
      }
      std::string src = root + "/src";
      writeFile(src, data);
      auto s = store::New(root + "/store");
      ASSERT_TRUE(s);
      auto info = s->AddFile(src);
      ASSERT_TRUE(info) << info.error().Text();
      EXPECT_EQ(info->hash, sha(data));
      EXPECT_EQ(info->size, int64_t(size));
      EXPECT_EQ(fs::file_size(s->Path(info->hash)), size);
      EXPECT_EQ(readFile(s->Path(info->hash)), data);
      EXPECT_EQ(modeOf(s->Path(info->hash)), 0644u);
      // Onto an existing name the object is copied out through the same path.
      std::string out = root + "/out";
      writeFile(out, "existing");
      ASSERT_TRUE(s->Link(info->hash, out));
      EXPECT_EQ(readFile(out), data);
      fs::remove(out);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }
}

TEST(StoreNew, CreatesParentsAndReportsFailure) {
  TempDir d;
  auto s = store::New(d.path + "/a/b/store");
  ASSERT_TRUE(s);
  EXPECT_TRUE(fs::is_directory(d.path + "/a/b/store"));
  writeFile(d.path + "/file", "x");
  EXPECT_FALSE(store::New(d.path + "/file/store"));
  auto h = store::HashFile(d.path + "/missing");
  ASSERT_FALSE(h);
}

}  // namespace
