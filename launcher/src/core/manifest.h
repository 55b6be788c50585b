// The release manifest: its strict reader, the fetch of the manifest and its
// detached Ed25519 signature, the order of version texts, and Plan, the pure
// decision of which release to install.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/text.h"
#include "launcher/src/core/install.h"

namespace launcher {

struct Artifact {
  std::string OS, Arch, URL, SHA256, Signature, Format;
};

struct Version {
  std::string Version_;  // the version text ("version")
  std::string Channel;
  base::SysTime CreatedAt{};
  std::string Notes;
  std::vector<Artifact> Artifacts;
};

struct Manifest {
  int64_t ManifestVersion = 0;
  std::vector<Version> Versions;
};

// The payload of a fetch error for status 403 or 404 ("not found").
struct NotFound {
  bool operator==(const NotFound&) const = default;
};
// The payload of a fetch error where the server was never reached or the
// transfer broke (as opposed to an HTTP status, decoding or signature failure).
struct NetworkError {
  bool operator==(const NetworkError&) const = default;
};

// Settings of the fetches; tests point them at a loopback server.
struct FetchOptions {
  // Manifest addresses must be https; this lets a loopback http address through.
  bool allowLoopbackHTTP = false;
};

// One GET, 10 s for the whole exchange. 403/404: "<url>: not found" (NotFound).
base::Result<std::string> FetchURL(const std::string& url);
// Fetches the manifest and its signature (<url without .json>.sig.b64) and
// checks it with the key. The signature is required: a missing one fails.
base::Result<Manifest> FetchManifest(const std::string& url, const std::string& publicKeyPEM,
                                     const FetchOptions& opts = {});
std::string SignatureURL(const std::string& manifestURL);

// Strict: an undeclared key at any level or a value of the wrong type fails.
// Keys match fields ignoring case.
base::Result<Manifest> ParseManifest(std::string_view data);

base::Result<base::Bytes> ParseEd25519PublicKeyPEM(std::string_view pem);
base::Status VerifyEd25519B64(std::span<const uint8_t> pub, std::span<const uint8_t> data, std::string_view sigB64);

int SemverCompare(std::string_view a, std::string_view b);

std::vector<std::string> ChannelsFor(std::string_view channel);
std::string DetermineChannel(std::string_view installedVersion, std::string_view desired);
bool PickLatestForChannels(const Manifest& m, const std::vector<std::string>& channels, Version& out);

struct PlanInput {
  InstalledMeta Installed;
  Manifest Manifest_;
  std::string DesiredChannel;
  std::string GOOS, GOARCH;
  bool FallbackToAnyChannel = false;
};

struct PlanOutcome {
  std::string Channel;
  bool NeedInstall = false;
  Version Target;
  Artifact Artifact_;
  std::string Reason;
};

inline constexpr std::string_view kErrEmptyManifest = "plan: manifest has no versions";
inline constexpr std::string_view kErrNoVersionInChannel = "plan: no versions available in desired channel";
inline constexpr std::string_view kErrNoArtifactForTarget = "plan: no artifact for requested platform";

base::Result<PlanOutcome> Plan(const PlanInput& in);

}  // namespace launcher
