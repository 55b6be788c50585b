/*
 * Builds, signs, checks and sends requests for one stored file. Sign and VerifyAt both work on the
 * text from Canonical, and URL and ParseFileRequestQuery are the two ends of one query format, so
 * each pair must change together. FetchHTTPS signs a request with the current time, streams the
 * answer into a store ingest and commits it only after the transfer has ended without error.
 */
#include "filepool/request.h"

#include <limits>

#include "base/context.h"
#include "base/crypto.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/http/client.h"

namespace filepool {

using base::Fail;
using base::Failf;

namespace {

std::string b64(std::span<const uint8_t> b) { return base::Base64Encode(b, base::B64::RawStd); }

// The age as a duration, clamped so that absurd timestamps cannot overflow.
std::string ageText(int64_t nowUnix, int64_t ts) {
  int64_t age;
  // The largest number of seconds whose nanoseconds still fit into 64 bits, 9223372036, or about
  // 292 years.
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1000000000;
  // The subtraction overflows only when the signs differ, so a positive ts means a far negative
  // age, and a negative ts a far positive one.
  if (__builtin_sub_overflow(nowUnix, ts, &age)) age = ts > 0 ? -kMaxSec : kMaxSec;
  age = std::clamp(age, -kMaxSec, kMaxSec);
  return base::FormatDuration(std::chrono::seconds(age));
}

std::string numErr(std::string_view text, bool range) {
  return fmt::format("parsing {}: {}", base::Quote(text), range ? "value out of range" : "invalid syntax");
}

}  // namespace

// Signer and verifier must produce the same bytes, so the order, the newlines and the Base64 form
// are fixed. Hash "ab", channel 7 and time 100 give "ab\n7\n100\n" followed by the key.
std::string Canonical(const FileRequest& r) {
  return fmt::format("{}\n{}\n{}\n{}", r.Hash, r.ChannelID, r.Timestamp, b64(r.Pubkey));
}

// Set the hash, channel, timestamp and key before this call: changing one of them afterwards makes
// the signature fail to verify.
base::Status Sign(FileRequest& r, std::span<const uint8_t> priv64) {
  auto sig = base::Ed25519Sign(priv64, Canonical(r));
  if (!sig) return Fail(sig.error());
  r.Sig = std::move(*sig);
  return {};
}

base::Status VerifyAt(const FileRequest& r, int64_t nowUnix) {
  if (r.Pubkey.size() != 32) return Fail("invalid pubkey length");
  if (r.Sig.size() != 64) return Fail("invalid signature length");
  if (!base::Ed25519Verify(r.Pubkey, Canonical(r), r.Sig)) return Fail("signature does not verify");
  int64_t age;
  // Both ends of the window are accepted. An overflowed difference leaves no usable age, so it
  // counts as outside.
  bool overflow = __builtin_sub_overflow(nowUnix, r.Timestamp, &age);
  if (overflow || age < -kFileRequestWindow || age > kFileRequestWindow)
    return Failf("timestamp out of freshness window (age={})", ageText(nowUnix, r.Timestamp));
  return {};
}

base::Status Verify(const FileRequest& r) { return VerifyAt(r, base::UnixSeconds(base::Now())); }

// Standard Base64 can contain '+', which query parsers commonly read as a space, so the key and
// signature are escaped.
std::string URL(const FileRequest& r, std::string_view host) {
  return fmt::format("https://{}/lanternweir/files/{}?ch={}&pk={}&sig={}&ts={}", host, r.Hash, r.ChannelID,
                     base::QueryEscape(b64(r.Pubkey)), base::QueryEscape(b64(r.Sig)), r.Timestamp);
}

// Checks presence and form only. Key length, signature length, the signature itself and the age
// are left to VerifyAt, which has to run on the result.
base::Result<FileRequest> ParseFileRequestQuery(std::string_view hash, const QueryValues& q) {
  // A missing parameter and an empty one both give an empty string; of a repeated one, the first
  // value counts.
  auto first = [&](const char* k) -> std::string {
    auto it = q.find(k);
    return it == q.end() || it->second.empty() ? std::string() : it->second.front();
  };
  std::string ch = first("ch"), ts = first("ts"), pk = first("pk"), sig = first("sig");
  if (ch.empty() || ts.empty() || pk.empty() || sig.empty()) return Fail("missing ch / ts / pk / sig");
  FileRequest r;
  r.Hash = std::string(hash);
  auto c = base::ParseUint(ch, 65535);
  // Digits alone that were still refused must be too large: "70000" is reported as out of range
  // and "7x" as invalid syntax.
  if (!c) return Failf("invalid ch: {}", numErr(ch, ch.find_first_not_of("0123456789") == std::string::npos));
  r.ChannelID = uint16_t(*c);
  {
    std::string_view t = ts;
    // True for either sign, as it only tells whether to skip a character; the lines below look at
    // t[0] again for a real minus.
    bool neg = !t.empty() && (t[0] == '-' || t[0] == '+');
    std::string_view digits = neg ? t.substr(1) : t;
    auto u = base::ParseUint(digits);
    bool syntaxOK = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (!syntaxOK) return Failf("invalid ts: {}", numErr(ts, false));
    // A negative number may be one larger in magnitude, because the smallest 64-bit value is
    // -9223372036854775808.
    uint64_t lim =
        t[0] == '-' ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
    if (!u || *u > lim) return Failf("invalid ts: {}", numErr(ts, true));
    // Negating in unsigned arithmetic wraps instead of overflowing, so even that smallest value
    // converts correctly.
    r.Timestamp = t[0] == '-' ? int64_t(0 - *u) : int64_t(*u);
  }
  auto p = base::Base64Decode(pk, base::B64::RawStd);
  if (!p) return Failf("invalid pk encoding: {}", p.error().Text());
  r.Pubkey = std::move(*p);
  auto s = base::Base64Decode(sig, base::B64::RawStd);
  if (!s) return Failf("invalid sig encoding: {}", s.error().Text());
  r.Sig = std::move(*s);
  return r;
}

// ---- the fetch ----

namespace {

// The connections of file fetches that bring no pool of their own; never
// destroyed, so a fetch on some thread at exit still finds it.
http::ConnectionPool& FilePool() {
  static auto* pool = new http::ConnectionPool();
  return *pool;
}

// The head callback's verdict for a 200 answer whose object is present.
struct AlreadyStored {
  bool operator==(const AlreadyStored&) const = default;
};

}  // namespace

// Succeeds without storing anything if the object is present and force is false. That check waits
// for a 200 answer, so another status is an error even for an object the store already has.
base::Status FetchHTTPS(std::string_view hostDomain, std::string_view hash, uint16_t channelID,
                        std::span<const uint8_t> pubkey, const store::Store& st, std::span<const uint8_t> priv64,
                        bool force, const FetchOptions& opts) {
  std::string shortHash = store::ShortHash(hash);
  FileRequest r;
  r.Hash = std::string(hash);
  r.ChannelID = channelID;
  r.Timestamp = base::UnixSeconds(base::Now());
  r.Pubkey.assign(pubkey.begin(), pubkey.end());
  if (auto s = Sign(r, priv64); !s) return Fail(base::Wrapf(s.error(), "fetch {}: {}", shortHash, s.error().Text()));

  http::ClientRequest req;
  req.url = URL(r, hostDomain);
  http::StreamOptions so;
  so.connectTimeout = opts.connectTimeout;
  so.direct = true;
  // The head limit bounds the wait for the answer's head as a whole (a
  // server trickling bytes cannot hold it); after that the transfer ends
  // only when nothing arrives for the idle limit.
  so.stallTimeout = opts.idleTimeout;
  so.headTimeout = opts.headTimeout;
  so.pool = opts.pool != nullptr ? opts.pool : &FilePool();

  int status = 0;
  std::string errBody;
  // Filled by onHead once a 200 answer is to be stored; onChunk relies on it for such an answer.
  std::optional<store::Ingest> in;
  std::optional<base::Error> storeErr;
  auto onHead = [&](const http::ClientResponse& head) -> base::Status {
    status = head.status;
    if (status != 200) return {};
    if (!force && st.Has(hash)) return Fail(base::Error("object present").With(AlreadyStored{}));
    auto b = st.Begin(hash);
    if (!b) {
      storeErr = b.error();
      return Fail(b.error());
    }
    in.emplace(std::move(*b));
    return {};
  };
  auto onChunk = [&](std::span<const uint8_t> chunk) -> base::Status {
    if (status != 200) {
      // At most 256 bytes of an error answer are kept. The subtraction cannot wrap, since reaching
      // 256 makes the callback fail and so ends the transfer.
      size_t take = std::min(chunk.size(), size_t(256) - errBody.size());
      errBody.append(reinterpret_cast<const char*>(chunk.data()), take);
      if (errBody.size() >= 256) return Fail("enough of the answer");
      return {};
    }
    if (auto w = in->Write(chunk); !w) {
      storeErr = w.error();
      return w;
    }
    return {};
  };
  auto res = http::Stream(base::Context::Background(), req, so, onHead, onChunk);

  if (!res) {
    const base::Error& e = res.error();
    // A failure returned by a callback also arrives here as a stream error, so the causes noted by
    // the callbacks are tested before the transport's own.
    if (e.As<AlreadyStored>()) return {};
    if (storeErr) return Fail(*storeErr);
    if (status != 0 && status != 200) return Failf("fetch {}: status {}: {}", shortHash, status, errBody);
    if (e.Is(http::ClientError{http::ErrorKind::HeadLate}))
      return Failf("fetch {}: no answer within {}", shortHash,
                   base::FormatDuration(std::chrono::nanoseconds(opts.headTimeout)));
    return Fail(base::Wrapf(e, "fetch {}: {}", shortHash, e.Text()));
  }
  if (status != 200) return Failf("fetch {}: status {}: {}", shortHash, status, errBody);
  if (!in) return Fail(storeErr.value_or(base::Error("fetch: no body")));
  return in->Commit();
}

}  // namespace filepool
