// Public-routing settings: where public HTTPS, TCP and UDP traffic goes locally.
#pragma once

#include <string>

#include "base/error.h"

namespace public_ {

struct Config {
  std::string HTTPSTarget;
  std::string TCPTarget;
  std::string UDPTarget;
  bool operator==(const Config&) const = default;
};

// Reads <dir>/public.json; a missing file gives an empty Config. Older files'
// https_port/tcp_port/udp_port fill an empty target with 127.0.0.1:<port>.
base::Result<Config> Load(const std::string& dir);
// Creates dir (0755), writes public.json.tmp (0644), renames it over public.json.
base::Status Save(const Config& c, const std::string& dir);
// "8080" -> "127.0.0.1:8080"; "0" or blank -> ""; "host:port" checked and kept.
base::Result<std::string> NormalizeTarget(std::string_view text);

}  // namespace public_
