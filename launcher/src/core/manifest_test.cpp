/*
 * Checks the version order, the choice of release, the strict manifest decoding and the signature
 * checks on values built in memory, with no server involved. The first three run tables of cases,
 * where a row holds the input and the expected result. V builds the releases that the Plan table
 * works on.
 */
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "launcher/src/core/manifest.h"

namespace {

TEST(Semver, Order) {
  struct Case {
    const char *a, *b;
    int want;
  };
  // "abc" equals 0.0.0 because unreadable numbers count as 0, and "3+build" reads as 0 for the
  // same reason. The twenty-digit part does not fit an int64, so it is ranked as a word, above the
  // number 1.
  std::vector<Case> cases = {
      {"1.0.0", "1.0.0-rc.5", 1},        {"1.0.0-rc.5", "1.0.0", -1},   {"1.0.0-rc", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0-rc.2", -1},  {"1.0.0-rc.2", "1.0.0-rc.x", -1}, {"1.0.0-alpha.10", "1.0.0-alpha.9", 1},
      {"1.2", "1.2.0", 0},               {"abc", "0.0.0", 0},           {"1.2.3+build", "1.2.0", 0},
      {"2.0.0", "10.0.0", -1},           {"1.0.0-a-b", "1.0.0-a.b", 0},  {"1.0.0-99999999999999999999", "1.0.0-1", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(launcher::SemverCompare(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// A release created t seconds after the Unix epoch. Small numbers are enough, since only their
// order matters. The default artifact fits linux on amd64, the platform most rows ask for.
launcher::Version V(std::string v, std::string ch, int64_t t, std::vector<launcher::Artifact> arts = {{"linux", "amd64", "u", "", "", "tar.gz"}}) {
  launcher::Version out;
  out.Version_ = v;
  out.Channel = ch;
  out.CreatedAt = base::FromUnix(t);
  out.Artifacts = std::move(arts);
  return out;
}

TEST(Plan, ChoosesChannelVersionAndArtifactForThisSystem) {
  using launcher::Plan;
  // The rows fill these members by position, so their order must not change. Rows that expect an
  // error stop after err and leave the rest at the defaults.
  struct Case {
    const char* name;
    std::vector<launcher::Version> versions;
    std::string installed{}, desired{}, os = "linux";
    std::string err{}, target{}, channel{}, reason{};
    bool need = false;
  };
  // Where nothing is to be installed, the reason is empty but the target is still the best release
  // of the channel. In the "misspelt channel" row the outcome keeps the name "betta", although the
  // lookup used stable.
  std::vector<Case> cases = {
      {"nothing installed", {V("1.0.0", "stable", 1)}, "", "stable", "linux", "", "1.0.0", "stable", "not installed", true},
      {"newer", {V("1.1.0", "stable", 2), V("1.0.0", "stable", 1)}, "1.0.0", "stable", "linux", "", "1.1.0", "stable",
       "newer version available", true},
      {"same is current", {V("1.0.0", "stable", 1)}, "1.0.0", "stable", "linux", "", "1.0.0", "stable", "", false},
      {"never downgrade", {V("0.9.0", "stable", 9)}, "1.0.0", "stable", "linux", "", "0.9.0", "stable", "", false},
      {"release above its rc", {V("1.0.0-rc.5", "beta", 1)}, "1.0.0", "beta", "linux", "", "1.0.0-rc.5", "beta", "", false},
      {"installed pre-release follows beta", {V("1.0.0-rc.2", "beta", 1)}, "1.0.0-rc.1", "stable", "linux", "",
       "1.0.0-rc.2", "beta", "newer version available", true},
      {"misspelt channel reads stable", {V("2.0.0", "beta", 1), V("1.0.0", "STABLE", 1)}, "", "Betta", "linux", "",
       "1.0.0", "betta", "not installed", true},
      {"equal versions: later created wins", {V("1.0.0", "stable", 1, {{"linux", "amd64", "first", "", "", ""}}),
                                              V("1.0.0", "stable", 5, {{"linux", "amd64", "later", "", "", ""}})},
       "", "stable", "linux", "", "1.0.0", "stable", "not installed", true},
      {"no artifact for this system", {V("2.0.0", "stable", 2, {{"darwin", "amd64", "u", "", "", ""}}), V("1.0.0", "stable", 1)},
       "", "stable", "linux", std::string(launcher::kErrNoArtifactForTarget)},
      {"darwin asks darwin", {V("1.0.0", "stable", 1, {{"darwin", "amd64", "u", "", "", ""}})}, "", "stable", "darwin", "",
       "1.0.0", "stable", "not installed", true},
      {"empty channel", {V("1.0.0", "beta", 1)}, "", "stable", "linux", std::string(launcher::kErrNoVersionInChannel)},
      {"empty manifest", {}, "", "stable", "linux", std::string(launcher::kErrEmptyManifest)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    launcher::PlanInput in;
    in.Installed.Version = c.installed;
    in.Manifest_.Versions = c.versions;
    in.DesiredChannel = c.desired;
    in.GOOS = c.os;
    in.GOARCH = "amd64";
    auto p = Plan(in);
    // A row with an error text expects Plan to fail with exactly that text; there is no outcome to
    // look at then.
    if (!c.err.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->Target.Version_, c.target);
    EXPECT_EQ(p->Channel, c.channel);
    EXPECT_EQ(p->NeedInstall, c.need);
    EXPECT_EQ(p->Reason, c.reason);
    // Both releases of this row have the same version text, so only the artifact's URL shows which
    // one was taken.
    if (std::string(c.name).starts_with("equal")) {
      EXPECT_EQ(p->Artifact_.URL, "later");
    }
  }
}

TEST(Manifest, StrictDecoding) {
  struct Case {
    const char* doc;
    bool ok;
  };
  // The first row passes although its keys differ in case. The others each break one rule: an
  // unknown key at the top, in a version or in an artifact, a value of the wrong type, or a date
  // that does not parse.
  std::vector<Case> cases = {
      {R"({"manifest_version":1,"versions":[{"Version":"1.0.0","CHANNEL":"beta","created_at":"2026-01-01T00:00:00Z"}]})", true},
      {R"({"manifest_version":1,"extra":2})", false},
      {R"({"versions":[{"version":"1","extra":true}]})", false},
      {R"({"versions":[{"version":"1","artifacts":[{"os":"linux","x":1}]}]})", false},
      {R"({"versions":[{"version":1}]})", false},
      {R"({"manifest_version":"1"})", false},
      {R"({"versions":[{"created_at":"yesterday"}]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(launcher::ParseManifest(c.doc)), c.ok) << c.doc;
  EXPECT_EQ(launcher::SignatureURL("https://h/a/manifest.json"), "https://h/a/manifest.sig.b64");
  EXPECT_EQ(launcher::SignatureURL("https://h/a/manifest"), "https://h/a/manifest.sig.b64");
}

TEST(Ed25519, SignatureChecks) {
  auto kp = base::GenerateEd25519();
  ASSERT_TRUE(kp);
  std::string msg = "archive bytes";
  auto sig = base::Ed25519Sign(kp->priv, msg);
  ASSERT_TRUE(sig);
  std::string b64 = base::Base64Encode(*sig);
  auto data = base::AsBytes(msg);
  EXPECT_TRUE(launcher::VerifyEd25519B64(kp->pub, data, b64));
  EXPECT_EQ(launcher::VerifyEd25519B64(kp->pub, base::AsBytes(std::string_view("other")), b64).error().Text(),
            "verify: ed25519 verification failed");
  // One byte too few and one too many. In padded base64, 65 bytes take 88 characters just as 64
  // do, so only the decoded size tells them apart.
  base::Bytes s63(sig->begin(), sig->end() - 1), s65(*sig);
  s65.push_back(0);
  for (const auto& s : {s63, s65})
    EXPECT_EQ(launcher::VerifyEd25519B64(kp->pub, data, base::Base64Encode(s)).error().Text(), "verify: wrong signature size");
  // Text without a PEM block fails in the PEM reader, before any key is decoded.
  EXPECT_EQ(launcher::ParseEd25519PublicKeyPEM("nope").error().Text(), "verify: invalid PEM");
}

}  // namespace
