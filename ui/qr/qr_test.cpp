#include "ui/qr/qr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include "tests/testutil.h"

namespace {

// A grey-scale PNG from the symbol's modules, with stored (uncompressed)
// deflate blocks so the test needs no compression library.
uint32_t crc32(const std::string& s) {
  static std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; n++) {
      uint32_t c = n;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void be32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; i--) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void chunk(std::string& png, const char* type, const std::string& data) {
  be32(png, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  be32(png, crc32(body));
}

std::string PNG(const qr::Code& c, int scale, int border) {
  int n = (c.Size + 2 * border) * scale;
  std::string raw;
  for (int y = 0; y < n; y++) {
    raw += '\0';  // filter: none
    for (int x = 0; x < n; x++) raw += c.Dark(x / scale - border, y / scale - border) ? '\0' : '\xff';
  }
  std::string z = "\x78\x01";
  uint32_t a = 1, b = 0;
  for (unsigned char ch : raw) {
    a = (a + ch) % 65521;
    b = (b + a) % 65521;
  }
  for (size_t i = 0; i < raw.size(); i += 65535) {
    size_t len = std::min<size_t>(65535, raw.size() - i);
    z += static_cast<char>(i + len == raw.size() ? 1 : 0);
    z += static_cast<char>(len & 0xFF);
    z += static_cast<char>(len >> 8);
    z += static_cast<char>(~len & 0xFF);
    z += static_cast<char>((~len >> 8) & 0xFF);
    z.append(raw, i, len);
  }
  be32(z, b << 16 | a);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  be32(ihdr, n);
  be32(ihdr, n);
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

std::string Scan(const std::string& pngPath) {
  std::string cmd = "zbarimg --quiet --raw -Sbinary '" + pngPath + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "<popen failed>";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string TextOfLength(size_t n, unsigned seed) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789:/?&=.-_~";
  std::string s;
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s += kAlphabet[(x >> 16) % (sizeof kAlphabet - 1)];
  }
  return s;
}

TEST(QR, ZbarimgReadsBackTheData) {
  LW_REQUIRE_PEER(testutil::Have("zbarimg"), "zbarimg (zbar-tools) not installed");
  auto dir = std::filesystem::temp_directory_path() / ("lw_qr_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    size_t len;
    qr::Level level;
  } cases[] = {
      {0, qr::L},    {1, qr::M},    {14, qr::M},   {15, qr::M},   {17, qr::L},   {18, qr::L},
      {40, qr::Q},   {60, qr::H},   {100, qr::M},  {122, qr::L},  {200, qr::Q},  {271, qr::L},
      {300, qr::M},  {500, qr::H},  {700, qr::L},  {1000, qr::M}, {1273, qr::H}, {1500, qr::L},
      {1663, qr::Q}, {2000, qr::M}, {2331, qr::M}, {2500, qr::L}, {2953, qr::L},
  };
  int versionsSeen[41] = {};
  for (const auto& c : cases) {
    std::string text = TextOfLength(c.len, static_cast<unsigned>(c.len));
    if (c.len == 100) text = "https://pay.example.org/lanternweir/?d=alpha.example.net&amount=5";
    auto code = qr::Encode(text, c.level);
    ASSERT_TRUE(code) << code.error().Text();
    versionsSeen[code->Version]++;
    auto path = (dir / ("q" + std::to_string(c.len) + ".png")).string();
    std::ofstream(path, std::ios::binary) << PNG(*code, c.len > 1000 ? 3 : 4, 4);
    if (c.len == 0) continue;  // zbar reports nothing for an empty payload
    EXPECT_EQ(Scan(path), text) << "len " << c.len << " level " << c.level << " version " << code->Version << " mask "
                                << code->Mask;
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(versionsSeen[40], 4);
}

TEST(QR, EveryMaskScans) {
  LW_REQUIRE_PEER(testutil::Have("zbarimg"), "zbarimg (zbar-tools) not installed");
  // Different inputs land on different masks; collect until all eight are seen.
  auto dir = std::filesystem::temp_directory_path() / ("lw_qrm_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  bool seen[8] = {};
  int count = 0;
  for (unsigned seed = 0; seed < 400 && count < 8; seed++) {
    std::string text = TextOfLength(20 + seed % 50, seed);
    auto code = qr::Encode(text, static_cast<qr::Level>(seed % 4));
    ASSERT_TRUE(code);
    if (seen[code->Mask]) continue;
    seen[code->Mask] = true;
    count++;
    auto path = (dir / "m.png").string();
    std::ofstream(path, std::ios::binary) << PNG(*code, 4, 4);
    EXPECT_EQ(Scan(path), text) << "mask " << code->Mask;
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(count, 8);
}

// qrencode's symbol for the same data and level, as rows of flags (empty if
// qrencode is missing or failed).
std::vector<std::vector<bool>> Qrencode(const std::string& data, qr::Level level, const std::filesystem::path& dir) {
  auto in = (dir / "in.bin").string();
  std::ofstream(in, std::ios::binary) << data;
  std::string cmd = std::string("qrencode -8 -l ") + "LMQH"[level] + " -t ASCII -m 0 -r '" + in + "' -o - 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<std::vector<bool>> rows;
  if (!p) return rows;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  size_t start = 0;
  while (start < out.size()) {
    size_t e = out.find('\n', start);
    if (e == std::string::npos) e = out.size();
    std::vector<bool> row;
    for (size_t i = start; i + 1 < e; i += 2) row.push_back(out[i] == '#');
    if (!row.empty()) rows.push_back(std::move(row));
    start = e + 1;
  }
  return rows;
}

TEST(QR, SameSymbolAsQrencodeWhereTheMaskAgrees) {
  LW_REQUIRE_PEER(testutil::Have("qrencode"), "qrencode not installed");
  // The two encoders may score masks differently, but for the same data,
  // level and mask the standard leaves exactly one symbol.
  auto dir = std::filesystem::temp_directory_path() / ("lw_qre_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  int agreed = 0, compared = 0;
  for (unsigned seed = 0; seed < 48; seed++) {
    size_t len = std::vector<size_t>{1, 7, 14, 15, 30, 61, 100, 150, 230, 400, 800, 1200}[seed % 12];
    qr::Level level = static_cast<qr::Level>(seed % 4);
    std::string text = TextOfLength(len, seed + 1000);
    auto code = qr::Encode(text, level);
    ASSERT_TRUE(code);
    auto ref = Qrencode(text, level, dir);
    ASSERT_EQ(ref.size(), static_cast<size_t>(code->Size)) << "version differs for " << len << " bytes at " << level;
    compared++;
    // The reference's mask from its format information (first copy).
    int bits = 0;
    auto at = [&](int x, int y) { return ref[y][x]; };
    for (int i = 0; i <= 5; i++) bits |= at(8, i) << i;
    bits |= at(8, 7) << 6 | at(8, 8) << 7 | at(7, 8) << 8;
    for (int i = 9; i < 15; i++) bits |= at(14 - i, 8) << i;
    int mask = ((bits ^ 0x5412) >> 10) & 7;
    if (mask != code->Mask) continue;
    agreed++;
    for (int y = 0; y < code->Size; y++)
      for (int x = 0; x < code->Size; x++)
        ASSERT_EQ(code->Dark(x, y), at(x, y))
            << "module " << x << "," << y << " of " << len << " bytes, level " << level << ", mask " << mask;
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(compared, 48);
  EXPECT_GT(agreed, 0);
  std::printf("masks agreed with qrencode for %d of %d symbols\n", agreed, compared);
}

TEST(QR, VersionChoiceAndLimits) {
  struct Case {
    size_t len;
    qr::Level level;
    int version;  // 0 = "qr: data too long"
  } cases[] = {
      {0, qr::L, 1},    {0, qr::H, 1},     {14, qr::M, 1},   {15, qr::M, 2},    {17, qr::L, 1},
      {18, qr::L, 2},   {2331, qr::M, 40}, {2332, qr::M, 0}, {2332, qr::L, 36}, {2953, qr::L, 40},
      {2954, qr::L, 0}, {1663, qr::Q, 40}, {1664, qr::Q, 0}, {1273, qr::H, 40}, {1274, qr::H, 0},
  };
  for (const auto& c : cases) {
    auto code = qr::Encode(std::string(c.len, 'x'), c.level);
    if (c.version == 0) {
      ASSERT_FALSE(code) << c.len;
      EXPECT_EQ(code.error().Text(), "qr: data too long");
      continue;
    }
    ASSERT_TRUE(code) << c.len;
    EXPECT_EQ(code->Version, c.version) << c.len;
    EXPECT_EQ(code->Size, 4 * c.version + 17);
    EXPECT_EQ(code->Level, c.level);
    EXPECT_EQ(code->modules.size(), static_cast<size_t>(code->Size * code->Size));
  }
  for (qr::Level bad : {4, -1, 100}) {
    auto code = qr::Encode("x", bad);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().Text(), "qr: unknown level");
  }
}

// The first byte count that needs version v at level M.
qr::Code FirstOfVersion(int v) {
  size_t lo = 0, hi = 2331;  // version is monotonic in the length
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (qr::Encode(std::string(mid, 'z'), qr::M)->Version >= v)
      hi = mid;
    else
      lo = mid + 1;
  }
  return *qr::Encode(std::string(lo, 'z'), qr::M);
}

TEST(QR, VersionBlocksOnlyFromSeven) {
  // Version 7's 18-bit version information is 000111110010010100 (standard's table).
  qr::Code c7 = FirstOfVersion(7);
  const uint32_t want = 0x07C94;
  for (int i = 0; i < 18; i++) {
    bool bit = (want >> i) & 1;
    EXPECT_EQ(c7.Dark(c7.Size - 11 + i % 3, i / 3), bit) << i;
    EXPECT_EQ(c7.Dark(i / 3, c7.Size - 11 + i % 3), bit) << i;
  }
  for (int v : {1, 2, 6, 7, 20, 40}) {
    qr::Code c = FirstOfVersion(v);
    EXPECT_TRUE(c.Dark(8, c.Size - 8)) << "fixed dark module, version " << v;
    EXPECT_FALSE(c.Dark(-1, 0));
    EXPECT_FALSE(c.Dark(0, c.Size));
  }
}

TEST(QR, HalfBlocksFrame) {
  auto c = qr::Encode("", qr::L);
  ASSERT_TRUE(c);
  auto lines = c->HalfBlocks(2);
  ASSERT_EQ(lines.size(), 13u);
  auto columns = [](const std::string& s) {
    size_t n = 0;
    for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
    return n;
  };
  for (const auto& l : lines) EXPECT_EQ(columns(l), 25u);
  EXPECT_EQ(lines.front(), std::string(25, ' '));
  EXPECT_EQ(lines.back(), std::string(25, ' '));
  // Line 1 covers framed rows 2 and 3 = module rows 0 and 1: the finder's top
  // edge (7 dark) over its second row (dark, 5 light, dark).
  EXPECT_EQ(lines[1].substr(0, 2), "  ");
  std::string want = "\u2588";
  for (int i = 0; i < 5; i++) want += "\u2580";
  want += "\u2588";
  EXPECT_EQ(lines[1].substr(2, want.size()), want);
  // Odd framed height: the last line's lower half lies outside and stays light.
  auto c2 = qr::Encode("", qr::L);
  auto l0 = c2->HalfBlocks(0);
  ASSERT_EQ(l0.size(), 11u);
  for (size_t i = 0; i < l0.back().size(); i++) EXPECT_NE(l0.back().substr(i, 3), "\u2588");
}

}  // namespace
