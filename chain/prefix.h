// An IP network prefix such as "10.201.0.0/24".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/net/net.h"

namespace chain {

struct Prefix {
  net::Endpoint addr;  // the port is unused
  int bits = 0;

  static base::Result<Prefix> Parse(std::string_view cidr);
  // Address masked to the prefix length.
  Prefix Masked() const;
  bool Contains(const net::Endpoint& ip) const;
  std::string String() const;
};

}  // namespace chain
