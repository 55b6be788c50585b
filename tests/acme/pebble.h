// pebble with its DNS for tests, started by tests/acme/pebble.sh in a folder
// of its own: Start trusts its HTTPS server (base::SetExtraCAFile) and fetches
// the root that signs what it issues.
#pragma once

#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include "base/file.h"
#include "base/trust.h"
#include "tests/testutil.h"

namespace testutil {

// Validates HTTP-01 and TLS-ALPN-01 at 127.0.0.1 on the ports given to Start.
class Pebble {
 public:
  ~Pebble() {
    Stop();
    base::SetExtraCAFile(std::nullopt);  // its folder goes with it
  }
  bool Start(int http01, int tlsalpn01) {
    auto r = Run("bash " + script() + " start " + dir_.path + " " + std::to_string(http01) + " " +
                 std::to_string(tlsalpn01) + " " + std::to_string(::getpid()) + " 2>&1");
    log_ = r.out;
    if (r.status != 0) return false;
    auto env = base::ReadFile(dir_ / "env");
    if (!env) return false;
    std::istringstream lines(*env);
    std::map<std::string, std::string> vars;
    for (std::string line; std::getline(lines, line);)
      if (auto eq = line.find('='); eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    directory = vars["ACME_DIRECTORY"];
    base::SetExtraCAFile(vars["ACME_TLS_CA"]);
    auto root = Run("curl -fs --cacert " + vars["ACME_TLS_CA"] + " " + vars["ACME_ROOT_URL"] + " -o " +
                    (dir_ / "root.pem"));
    return root.status == 0;
  }
  void Stop() { (void)Run("bash " + script() + " stop " + dir_.path + " >/dev/null 2>&1"); }
  // The root that signs the certificates this CA issues.
  std::string root() const { return dir_ / "root.pem"; }
  static bool Available() {
    return Have("pebble") && Have("pebble-challtestsrv") && Have("curl") && Have("openssl") && Have("python3");
  }
  std::string directory;
  std::string log_;

 private:
  static std::string script() {
    const char* src = std::getenv("LW_SOURCE_DIR");
    return std::string(src ? src : LW_SOURCE_DIR) + "/tests/acme/pebble.sh";
  }
  TempDir dir_{"pebble"};
};

}  // namespace testutil
