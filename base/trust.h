// The extra trust roots every TLS client of the system adds to the system's
// own: a PEM bundle named by LANTERNWEIR_EXTRA_CA, so tests and private
// deployments can trust a local certificate authority.
#pragma once

#include <optional>
#include <string>

namespace base {

// The PEM file path to trust in addition to the system roots; "" = none.
// A value set with SetExtraCAFile wins over the environment.
std::string ExtraCAFile();

// Overrides the environment (tests); std::nullopt goes back to it.
void SetExtraCAFile(std::optional<std::string> path);

}  // namespace base
