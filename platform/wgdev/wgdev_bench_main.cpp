// lw_bench_wg_crypto: transport-data seal and open per core, against
// OpenSSL's raw ChaCha20-Poly1305 on the same 1420-byte packets.
#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/wgdev/device_impl.h"

using namespace wgdev;

namespace {

// Measures how many megabytes per second one thread can encrypt and decrypt, first with bare
// OpenSSL calls and then through the device's own transport functions. Both paths run as a lambda
// under the same timing helper, once untimed to warm up and once for the result, so their quotient
// shows what framing and replay checks cost. Nothing is printed unless each packet of the device
// path opened.
constexpr size_t kPkt = 1420;
constexpr int kRounds = 200000;

// Counts a round's payload once although the round both seals and opens it. All rounds carry
// 200000 * 1420 = 284e6 bytes, so a run of 0.5 s yields 568 MB/s.
double Rate(auto&& fn) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; i++) fn(i);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return double(kRounds) * kPkt / s / 1e6;
}

}  // namespace

int main() {
  Key key;
  RandomFill(key);
  // Raw OpenSSL: key set once, nonce per packet, encrypt then decrypt.
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_EncryptInit_ex(enc, c, nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec, c, nullptr, key.data(), nullptr);
  static uint8_t buf[kMaxPacket], out[kMaxPacket];
  uint8_t tag[16], iv[12] = {};
  auto rawFn = [&](int i) {
    int n;
    // The low 16 bits of the round number vary the nonce: round 300 gives bytes 44 and 1. Both
    // contexts get the same iv, without which the tag would not match.
    iv[4] = uint8_t(i);
    iv[5] = uint8_t(i >> 8);
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(enc, out, &n, buf, kPkt);
    EVP_EncryptFinal_ex(enc, out + n, &n);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(dec, buf, &n, out, kPkt);
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    EVP_DecryptFinal_ex(dec, buf + n, &n);
  };
  Rate(rawFn);  // warm-up
  double raw = Rate(rawFn);

  // Ours: the device's transport path (header, padding, seal; open, replay window).
  Keypair a, b;
  a.send.SetKey(key);
  b.recv.SetKey(key);
  // Kept outside the lambda so that it goes on rising from the warm-up into the timed run. A
  // counter restarting at 0 would be refused by b's replay window.
  uint64_t nonce = 0;
  bool ok = true;
  auto oursFn = [&](int) {
    size_t len = SealTransport(a, nonce, buf, kPkt, kPkt);
    nonce++;
    ok = ok && OpenTransport(b, buf, len).has_value();
  };
  Rate(oursFn);  // warm-up
  double ours = Rate(oursFn);
  if (!ok) {
    fmt::print(stderr, "lw_bench_wg_crypto: a packet failed to open\n");
    return 1;
  }
  fmt::print("bench: wg.seal_open_openssl_raw {:.1f} MB/s\n", raw);
  fmt::print("bench: wg.seal_open {:.1f} MB/s\n", ours);
  fmt::print("bench: wg.seal_open_ratio_openssl {:.2f} x\n", ours / raw);
  EVP_CIPHER_free(c);
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  return 0;
}
