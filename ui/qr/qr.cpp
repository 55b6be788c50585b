#include "ui/qr/qr.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace qr {
namespace {

// Error-correction codewords per block and number of blocks, by level (L, M,
// Q, H) and version (index 0 unused), from the standard's table of
// error-correction characteristics.
constexpr int8_t kECCPerBlock[4][41] = {
    {-1, 7,  10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28,
     28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {-1, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
     26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28},
    {-1, 13, 22, 18, 26, 18, 24, 18, 22, 20, 24, 28, 26, 24, 20, 30, 24, 28, 28, 26, 30,
     28, 30, 30, 30, 30, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {-1, 17, 28, 22, 16, 22, 28, 26, 26, 24, 28, 24, 28, 22, 24, 24, 30, 28, 28, 26, 28,
     30, 24, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
};
constexpr int8_t kBlocks[4][41] = {
    {-1, 1, 1, 1,  1,  1,  2,  2,  2,  2,  4,  4,  4,  4,  4,  6,  6,  6,  6,  7, 8,
     8,  9, 9, 10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25},
    {-1, 1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,  9,  10, 10, 11, 13, 14, 16,
     17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49},
    {-1, 1,  1,  2,  2,  4,  4,  6,  6,  8,  8,  8,  10, 12, 16, 12, 17, 16, 18, 21, 20,
     23, 23, 25, 27, 29, 34, 34, 35, 38, 40, 43, 45, 48, 51, 53, 56, 59, 62, 65, 68},
    {-1, 1,  1,  2,  4,  4,  4,  5,  6,  8,  8,  11, 11, 16, 16, 18, 16, 19, 21, 25, 25,
     25, 34, 30, 32, 35, 37, 40, 42, 45, 48, 51, 54, 57, 60, 63, 66, 70, 74, 77, 81},
};
// The 2-bit level value of the format information: L 01, M 00, Q 11, H 10.
constexpr int kFormatBits[4] = {1, 0, 3, 2};

int rawModules(int v) {
  int r = (16 * v + 128) * v + 64;
  if (v >= 2) {
    int a = v / 7 + 2;
    r -= (25 * a - 10) * a - 55;
    if (v >= 7) r -= 36;
  }
  return r;
}

int dataCodewords(int v, Level l) { return rawModules(v) / 8 - kECCPerBlock[l][v] * kBlocks[l][v]; }

int countBits(int v) { return v <= 9 ? 8 : 16; }

struct bitBuffer {
  std::vector<bool> bits;
  void put(uint32_t val, int n) {
    for (int i = n - 1; i >= 0; i--) bits.push_back((val >> i) & 1);
  }
};

uint8_t gfMul(uint8_t x, uint8_t y) {
  int z = 0;
  for (int i = 7; i >= 0; i--) {
    z = (z << 1) ^ ((z >> 7) * 0x11D);
    z ^= ((y >> i) & 1) * x;
  }
  return static_cast<uint8_t>(z);
}

// rsDivisor: the generator polynomial prod (x - a^i), i < degree, with its
// leading 1 left out, highest power first.
std::vector<uint8_t> rsDivisor(int degree) {
  std::vector<uint8_t> r(degree, 0);
  r[degree - 1] = 1;
  uint8_t root = 1;
  for (int i = 0; i < degree; i++) {
    for (int j = 0; j < degree; j++) {
      r[j] = gfMul(r[j], root);
      if (j + 1 < degree) r[j] ^= r[j + 1];
    }
    root = gfMul(root, 0x02);
  }
  return r;
}

std::vector<uint8_t> rsRemainder(const std::vector<uint8_t>& data, const std::vector<uint8_t>& div) {
  std::vector<uint8_t> r(div.size(), 0);
  for (uint8_t b : data) {
    uint8_t factor = b ^ r[0];
    r.erase(r.begin());
    r.push_back(0);
    for (size_t i = 0; i < r.size(); i++) r[i] ^= gfMul(div[i], factor);
  }
  return r;
}

std::vector<uint8_t> addECCAndInterleave(const std::vector<uint8_t>& data, int v, Level l) {
  int n = kBlocks[l][v], e = kECCPerBlock[l][v];
  int raw = rawModules(v) / 8;
  int shortBlocks = n - raw % n;
  int shortLen = raw / n;  // data + ecc of a short block
  auto div = rsDivisor(e);
  std::vector<std::vector<uint8_t>> blocks;
  size_t k = 0;
  for (int i = 0; i < n; i++) {
    int dlen = shortLen - e + (i < shortBlocks ? 0 : 1);
    std::vector<uint8_t> dat(data.begin() + k, data.begin() + k + dlen);
    k += dlen;
    auto ecc = rsRemainder(dat, div);
    if (i < shortBlocks) dat.push_back(0);  // placeholder column, skipped below
    dat.insert(dat.end(), ecc.begin(), ecc.end());
    blocks.push_back(std::move(dat));
  }
  std::vector<uint8_t> out;
  out.reserve(raw);
  for (size_t i = 0; i < blocks[0].size(); i++) {
    for (int j = 0; j < n; j++) {
      if (i != static_cast<size_t>(shortLen - e) || j >= shortBlocks) out.push_back(blocks[j][i]);
    }
  }
  return out;
}

struct symbol {
  int size;
  std::vector<bool> modules, fn;
  explicit symbol(int s) : size(s), modules(s * s, false), fn(s * s, false) {}
  bool get(int x, int y) const { return modules[y * size + x]; }
  void setFn(int x, int y, bool dark) {
    modules[y * size + x] = dark;
    fn[y * size + x] = true;
  }
};

std::vector<int> alignmentPositions(int v) {
  if (v == 1) return {};
  int a = v / 7 + 2;
  int step = 2 * ((8 * v + 3 * a + 5) / (4 * a - 4));
  std::vector<int> r(a);
  r[0] = 6;
  for (int i = a - 1, pos = 4 * v + 10; i >= 1; i--, pos -= step) r[i] = pos;
  return r;
}

void drawFormat(symbol& s, Level l, int mask) {
  int data = kFormatBits[l] << 3 | mask;
  int rem = data;
  for (int i = 0; i < 10; i++) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
  int bits = (data << 10 | rem) ^ 0x5412;
  auto bit = [&](int i) { return ((bits >> i) & 1) != 0; };
  for (int i = 0; i <= 5; i++) s.setFn(8, i, bit(i));
  s.setFn(8, 7, bit(6));
  s.setFn(8, 8, bit(7));
  s.setFn(7, 8, bit(8));
  for (int i = 9; i < 15; i++) s.setFn(14 - i, 8, bit(i));
  int n = s.size;
  for (int i = 0; i < 8; i++) s.setFn(n - 1 - i, 8, bit(i));
  for (int i = 8; i < 15; i++) s.setFn(8, n - 15 + i, bit(i));
  s.setFn(8, n - 8, true);
}

void drawVersion(symbol& s, int v) {
  if (v < 7) return;
  int rem = v;
  for (int i = 0; i < 12; i++) rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
  long bits = static_cast<long>(v) << 12 | rem;
  for (int i = 0; i < 18; i++) {
    bool b = ((bits >> i) & 1) != 0;
    int a = s.size - 11 + i % 3, c = i / 3;
    s.setFn(a, c, b);
    s.setFn(c, a, b);
  }
}

void drawFunctionPatterns(symbol& s, int v) {
  int n = s.size;
  for (int i = 0; i < n; i++) {
    s.setFn(6, i, i % 2 == 0);
    s.setFn(i, 6, i % 2 == 0);
  }
  auto finder = [&](int cx, int cy) {
    for (int dy = -4; dy <= 4; dy++) {
      for (int dx = -4; dx <= 4; dx++) {
        int x = cx + dx, y = cy + dy;
        if (x < 0 || y < 0 || x >= n || y >= n) continue;
        int d = std::max(std::abs(dx), std::abs(dy));
        s.setFn(x, y, d != 2 && d != 4);
      }
    }
  };
  finder(3, 3);
  finder(n - 4, 3);
  finder(3, n - 4);
  auto pos = alignmentPositions(v);
  int k = static_cast<int>(pos.size());
  for (int i = 0; i < k; i++) {
    for (int j = 0; j < k; j++) {
      if ((i == 0 && j == 0) || (i == 0 && j == k - 1) || (i == k - 1 && j == 0)) continue;
      for (int dy = -2; dy <= 2; dy++)
        for (int dx = -2; dx <= 2; dx++) s.setFn(pos[i] + dx, pos[j] + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
    }
  }
  drawFormat(s, 0, 0);
  drawVersion(s, v);
}

void drawCodewords(symbol& s, const std::vector<uint8_t>& cw) {
  size_t total = cw.size() * 8, i = 0;
  int n = s.size;
  for (int right = n - 1; right >= 1; right -= 2) {
    if (right == 6) right = 5;
    for (int vert = 0; vert < n; vert++) {
      for (int j = 0; j < 2; j++) {
        int x = right - j;
        bool upward = ((right + 1) & 2) == 0;
        int y = upward ? n - 1 - vert : vert;
        if (!s.fn[y * n + x] && i < total) {
          s.modules[y * n + x] = ((cw[i >> 3] >> (7 - (i & 7))) & 1) != 0;
          i++;
        }
      }
    }
  }
}

void applyMask(symbol& s, int m) {
  int n = s.size;
  for (int y = 0; y < n; y++) {
    for (int x = 0; x < n; x++) {
      bool inv = false;
      switch (m) {
        case 0: inv = (x + y) % 2 == 0; break;
        case 1: inv = y % 2 == 0; break;
        case 2: inv = x % 3 == 0; break;
        case 3: inv = (x + y) % 3 == 0; break;
        case 4: inv = (x / 3 + y / 2) % 2 == 0; break;
        case 5: inv = x * y % 2 + x * y % 3 == 0; break;
        case 6: inv = (x * y % 2 + x * y % 3) % 2 == 0; break;
        case 7: inv = ((x + y) % 2 + x * y % 3) % 2 == 0; break;
      }
      if (inv && !s.fn[y * n + x]) s.modules[y * n + x] = !s.modules[y * n + x];
    }
  }
}

long penalty(const symbol& s) {
  int n = s.size;
  long score = 0;
  static constexpr bool kPat[11] = {1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0};
  for (int dir = 0; dir < 2; dir++) {
    for (int a = 0; a < n; a++) {
      auto at = [&](int b) { return dir == 0 ? s.get(b, a) : s.get(a, b); };
      int run = 1;
      for (int b = 1; b <= n; b++) {
        if (b < n && at(b) == at(b - 1)) {
          run++;
          continue;
        }
        if (run >= 5) score += run - 2;
        run = 1;
      }
      for (int b = 0; b + 11 <= n; b++) {
        bool fwd = true, rev = true;
        for (int k = 0; k < 11 && (fwd || rev); k++) {
          bool m = at(b + k);
          if (m != kPat[k]) fwd = false;
          if (m != kPat[10 - k]) rev = false;
        }
        if (fwd) score += 40;
        if (rev) score += 40;
      }
    }
  }
  for (int y = 0; y + 1 < n; y++) {
    for (int x = 0; x + 1 < n; x++) {
      bool c = s.get(x, y);
      if (c == s.get(x + 1, y) && c == s.get(x, y + 1) && c == s.get(x + 1, y + 1)) score += 3;
    }
  }
  long dark = 0;
  for (bool b : s.modules) dark += b;
  long total = static_cast<long>(n) * n;
  long k = (std::labs(20 * dark - 10 * total) + total - 1) / total - 1;
  score += 10 * k;
  return score;
}

}  // namespace

bool Code::Dark(int x, int y) const {
  return x >= 0 && y >= 0 && x < Size && y < Size && modules[static_cast<size_t>(y) * Size + x];
}

std::vector<std::string> Code::HalfBlocks(int border) const {
  if (border < 0) border = 0;
  int n = Size + 2 * border;
  std::vector<std::string> lines;
  lines.reserve((n + 1) / 2);
  for (int j = 0; j < (n + 1) / 2; j++) {
    std::string line;
    line.reserve(n * 3);
    for (int c = 0; c < n; c++) {
      bool up = Dark(c - border, 2 * j - border);
      bool down = 2 * j + 1 < n && Dark(c - border, 2 * j + 1 - border);
      if (up && down)
        line += "\u2588";
      else if (up)
        line += "\u2580";
      else if (down)
        line += "\u2584";
      else
        line += ' ';
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

base::Result<Code> Encode(std::string_view data, Level level) {
  if (level < 0 || level > 3) return base::Fail("qr: unknown level");
  int v = 0;
  for (int cand = 1; cand <= 40; cand++) {
    long need = 4 + countBits(cand) + 8L * static_cast<long>(data.size());
    if (need <= 8L * dataCodewords(cand, level)) {
      v = cand;
      break;
    }
  }
  if (v == 0) return base::Fail("qr: data too long");

  bitBuffer bb;
  bb.put(0x4, 4);
  bb.put(static_cast<uint32_t>(data.size()), countBits(v));
  for (unsigned char c : data) bb.put(c, 8);
  size_t capacity = 8 * static_cast<size_t>(dataCodewords(v, level));
  bb.put(0, static_cast<int>(std::min<size_t>(4, capacity - bb.bits.size())));
  bb.put(0, static_cast<int>((8 - bb.bits.size() % 8) % 8));
  for (uint8_t pad = 0xEC; bb.bits.size() < capacity; pad ^= 0xEC ^ 0x11) bb.put(pad, 8);
  std::vector<uint8_t> cw(bb.bits.size() / 8, 0);
  for (size_t i = 0; i < bb.bits.size(); i++) cw[i >> 3] |= static_cast<uint8_t>(bb.bits[i] << (7 - (i & 7)));

  symbol s(4 * v + 17);
  drawFunctionPatterns(s, v);
  drawCodewords(s, addECCAndInterleave(cw, v, level));

  int best = 0;
  long bestScore = std::numeric_limits<long>::max();
  for (int m = 0; m < 8; m++) {
    applyMask(s, m);
    drawFormat(s, level, m);
    long p = penalty(s);
    if (p < bestScore) {
      bestScore = p;
      best = m;
    }
    applyMask(s, m);
  }
  applyMask(s, best);
  drawFormat(s, level, best);

  Code c;
  c.Size = s.size;
  c.Version = v;
  c.Level = level;
  c.Mask = best;
  c.modules = std::move(s.modules);
  return c;
}

}  // namespace qr
