// The identity a world program acts as: the one in its data folder, made
// there (folder 0700) the first time.
#pragma once

#include <string>

#include "base/file.h"
#include "identity/identity.h"

namespace worldtest {

inline base::Result<identity::Identity> LoadOrMake(const std::string& dir) {
  if (auto s = base::MkdirAll(dir, 0700); !s) return std::unexpected(s.error());
  auto id = identity::Load(dir);
  if (!id) return std::unexpected(id.error());
  if (*id) return **id;
  auto g = identity::Generate();
  if (!g) return std::unexpected(g.error());
  if (auto s = g->Save(dir); !s) return std::unexpected(s.error());
  return *g;
}

}  // namespace worldtest
