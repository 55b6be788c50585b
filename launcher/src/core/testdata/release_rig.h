// A release server stand-in for tests and benchmarks: a test CA, a loopback
// HTTPS server (release_server.py), a release key made with openssl, and
// helpers that build, sign and publish archives and manifests.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "platform/http/client.h"
#include "tests/testutil.h"

namespace launcher::testing {

inline std::string Sh(const std::string& cmd) {
  auto o = testutil::Run(cmd);
  return o.status == 0 ? std::string(base::TrimSpace(o.out)) : std::string();
}

struct ReleaseRig {
  testutil::TempDir dir{"launcher"};
  std::string root, ca, relKey, pubPEM;
  int port = 0;
  std::unique_ptr<testutil::Process> server;
  bool ok = false;

  explicit ReleaseRig(const std::string& srcDir) {
    root = dir / "www";
    ca = dir / "ca.pem";
    relKey = dir / "rel.key";
    std::string d = dir.path;
    std::string ext = dir / "ext.cnf";
    std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    std::string cmd =
        "set -e; cd " + d + "; mkdir -p www;"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2"
        " -subj /CN=lw-test-ca 2>/dev/null;"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr"
        " -subj /CN=127.0.0.1 2>/dev/null;"
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2"
        " -extfile ext.cnf 2>/dev/null;"
        "openssl genpkey -algorithm ed25519 -out rel.key; openssl pkey -in rel.key -pubout -out rel.pub";
    if (testutil::Run(cmd).status != 0) return;
    pubPEM = base::ReadFile(dir / "rel.pub").value_or("");
    std::string portFile = dir / "port";
    server = std::make_unique<testutil::Process>("exec python3 " + srcDir + "/launcher/src/core/testdata/release_server.py " +
                                                 root + " " + d + "/srv.pem " + d + "/srv.key " + portFile);
    if (!testutil::Eventually([&] { return std::filesystem::exists(portFile); }, std::chrono::seconds(10))) return;
    port = std::stoi(base::ReadFile(portFile).value_or("0"));
    http::SetExtraCAFile(ca);
    ok = port > 0 && !pubPEM.empty();
  }
  ~ReleaseRig() { http::SetExtraCAFile(""); }

  std::string URL(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + "/" + path; }
  std::string Sign(const std::string& file) const {
    return Sh("openssl pkeyutl -sign -rawin -inkey " + relKey + " -in " + file + " | base64 -w0");
  }
  std::string SignWith(const std::string& key, const std::string& file) const {
    return Sh("openssl pkeyutl -sign -rawin -inkey " + key + " -in " + file + " | base64 -w0");
  }
  std::string Sha(const std::string& file) const { return Sh("sha256sum " + file + " | cut -d' ' -f1"); }

  // A stage folder holding `files` (path -> content; a content starting
  // "#!" becomes executable), packed as www/<name> with `tar -czf -C stage bin`.
  std::string TarGz(const std::string& name, const std::map<std::string, std::string>& files,
                    const std::string& members = "bin") const {
    std::string stage = dir / ("src-" + name);
    for (const auto& [p, c] : files) {
      std::string f = stage + "/" + p;
      (void)base::MkdirAll(base::DirOf(f), 0755);  // a failure shows as a missing member below
      (void)base::AtomicWrite(f, c, c.starts_with("#!") ? 0755 : 0644);  // likewise
    }
    std::string out = root + "/" + name;
    testutil::Run("tar -czf " + out + " -C " + stage + " " + members);
    return out;
  }

  // The app that releases carry: the stub app, tagged with its version.
  static std::string AppScript(const std::string& srcDir, const std::string& version) {
    return "#!/bin/sh\n# " + version + "\nexec python3 " + srcDir + "/launcher/src/core/testdata/stub_app.py \"$@\"\n";
  }

  struct Rel {
    std::string version{}, channel = "stable", created = "2026-01-01T00:00:00Z";
    std::string file{};     // archive under www/
    std::string format = "tar.gz";
    std::string os = "linux", arch = "amd64";
    std::string sha{}, sig{};  // computed when empty
    std::string urlPrefix{};   // e.g. "cut-once/"
  };

  // Writes www/manifest.json and, unless `signManifest` is false, its signature.
  void Publish(std::vector<Rel> rels, bool signManifest = true) const {
    std::string v;
    for (auto& r : rels) {
      std::string f = root + "/" + r.file;
      if (r.sha.empty()) r.sha = Sha(f);
      if (r.sig.empty()) r.sig = Sign(f);
      if (!v.empty()) v += ",";
      v += "{\"version\":\"" + r.version + "\",\"channel\":\"" + r.channel + "\",\"created_at\":\"" + r.created +
           "\",\"notes\":\"\",\"artifacts\":[{\"os\":\"" + r.os + "\",\"arch\":\"" + r.arch + "\",\"url\":\"" +
           URL(r.urlPrefix + r.file) + "\",\"sha256\":\"" + r.sha + "\",\"signature\":\"" + r.sig +
           "\",\"format\":\"" + r.format + "\"}]}";
    }
    (void)base::AtomicWrite(root + "/manifest.json", "{\"manifest_version\":1,\"versions\":[" + v + "]}", 0644);  // read back by the server
    std::string sigFile = root + "/manifest.sig.b64";
    if (signManifest) {
      (void)base::AtomicWrite(sigFile, Sign(root + "/manifest.json") + "\n", 0644);  // as above
    } else {
      std::filesystem::remove(sigFile);
    }
  }

  // A launcher configuration pointing at this server.
  std::string ConfigYAML(const std::string& install, const std::string& data, int ipcPort) const {
    std::string pem;
    std::istringstream in(pubPEM);
    for (std::string l; std::getline(in, l);) pem += "  " + l + "\n";
    return "app_name: \"LanternWeir\"\nurl_scheme: \"lanternweir\"\nipc_port: " + std::to_string(ipcPort) +
           "\ninstall_dir: \"" + install + "\"\ndata_dir: \"" + data + "\"\nmanifest_url: \"" + URL("manifest.json") +
           "\"\npublic_key_pem: |\n" + pem + "child_binary_name: \"lanternweir\"\nneeds_terminal: false\n"
           "deeplink_to_args:\n  mode: args_template\n  args_template: [\"join\", \"--host={{host}}\"]\n";
  }
};

// A free loopback port (bound, read, released).
inline int FreePort() {
  auto o = testutil::Run("python3 -c 'import socket;s=socket.socket();s.bind((\"127.0.0.1\",0));print(s.getsockname()[1])'");
  return std::stoi(o.out.empty() ? "0" : o.out);
}

}  // namespace launcher::testing
