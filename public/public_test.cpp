/*
 * Checks target parsing with a table of inputs, and the settings file by writing it, loading it
 * and comparing exact text. The file tests share a fixture whose folder is removed before and
 * after each test. The fixture does not create that folder, so a test that writes a file directly
 * has to make it first, while Save is expected to create its own.
 */
#include "public/public.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"

namespace fs = std::filesystem;

// A row with an empty err must succeed and give want; the others must fail with exactly that
// message. An empty want with an empty err is therefore a success that yields no target.
TEST(NormalizeTarget, Table) {
  struct {
    std::string in, want, err;
  } cases[] = {
      {"8080", "127.0.0.1:8080", ""},
      {"  0080 ", "127.0.0.1:80", ""},
      {"0", "", ""},
      {"   ", "", ""},
      {"65536", "", "target \"65536\": want host:port or a bare port"},
      {"example.com", "", "target \"example.com\": want host:port or a bare port"},
      {":25565", "", "target \":25565\": missing host"},
      {"host:0", "", "target \"host:0\": port must be 1-65535"},
      {"host:http", "", "target \"host:http\": port must be 1-65535"},
      {"host:65536", "", "target \"host:65536\": port must be 1-65535"},
      {"[::1]:8080", "[::1]:8080", ""},
      {"::1:8080", "", "target \"::1:8080\": want host:port or a bare port"},
      {"192.168.1.5:025", "192.168.1.5:025", ""},
  };
  for (auto& c : cases) {
    auto r = public_::NormalizeTarget(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

class PublicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID in the name keeps test runs going on at the same time apart.
    dir = fs::temp_directory_path() / ("lw-pub-" + std::to_string(::getpid()));
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(PublicFile, MissingFileIsEmpty) {
  auto c = public_::Load(dir);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, public_::Config{});
}

TEST_F(PublicFile, LegacyPortsFillEmptyTargetsAndAreNeverWritten) {
  fs::create_directories(dir);
  // Covers three cases at once: TCP has only a legacy port, HTTPS has both keys, and UDP has
  // neither.
  std::ofstream(dir / "public.json") << R"({"tcp_port": 25565, "https_target": "web:443", "https_port": 8443})";
  auto c = public_::Load(dir);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->TCPTarget, "127.0.0.1:25565");
  EXPECT_EQ(c->HTTPSTarget, "web:443");  // a target wins over its legacy port
  EXPECT_EQ(c->UDPTarget, "");
  ASSERT_TRUE(public_::Save(*c, dir));
  // The exact text shows that the legacy keys are gone and that an empty target is still written.
  EXPECT_EQ(*base::ReadFile(dir / "public.json"),
            "{\n  \"https_target\": \"web:443\",\n  \"tcp_target\": \"127.0.0.1:25565\",\n  \"udp_target\": \"\"\n}");
  EXPECT_FALSE(fs::exists(dir / "public.json.tmp"));
}

TEST_F(PublicFile, SaveCreatesFolderAndMode) {
  fs::path nested = dir / "a" / "b";
  // Neither "a" nor "b" exists yet, so Save has to create several levels.
  ASSERT_TRUE(public_::Save({"h:1", "", "u:2"}, nested));
  struct stat st;
  ::stat((nested / "public.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto c = public_::Load(nested);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (public_::Config{"h:1", "", "u:2"}));
}

TEST_F(PublicFile, BadFilesAreErrors) {
  fs::create_directories(dir);
  // In turn: cut-off JSON, a port above 65535, a negative port, and a number where a string is
  // required.
  for (const char* body : {"{", R"({"tcp_port": 70000})", R"({"tcp_port": -1})", R"({"udp_target": 5})"}) {
    // The temporary stream closes at the end of this statement, so the text is on file before Load
    // reads it. Opening it again truncates the previous body.
    std::ofstream(dir / "public.json") << body;
    EXPECT_FALSE(public_::Load(dir)) << body;
  }
}
