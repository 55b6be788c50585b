// The identities the launcher shares with the app on disk: one folder
// identities/<fingerprint> per identity under the base data folder.
#pragma once
#include <string>
#include <vector>

#include "base/error.h"
#include "identity/identity.h"

namespace launcher {

// The identities under <base>/identities in folder-name order; broken
// folders are skipped and a missing folder gives an empty list.
base::Result<std::vector<identity::Identity>> ListIdentities(const std::string& base);
// A new identity with fresh keys, written to its own folder (0700, file 0600).
base::Result<identity::Identity> CreateIdentity(const std::string& base, const std::string& nickname,
                                                const std::string& palette);
// Copies the plain files of a legacy identity kept directly in `base` into
// the identity's own folder, once; nothing is removed and nothing reported.
void MigrateBaseIdentity(const std::string& base);
// Copies a file with its permission bits.
base::Status CopyFile(const std::string& src, const std::string& dst);

}  // namespace launcher
