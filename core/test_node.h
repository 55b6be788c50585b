// The outside world of a hosting instance for the core's tests: one loopback
// HTTPS fixture that answers both DNS-over-HTTPS resolvers and the node's
// registration interface, with every request it served written to a log.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "dnsid/record.h"
#include "platform/http/client.h"
#include "tests/records/https_fixture.h"
#include "wg/nodehttp.h"

namespace core::testutil {

class NodeStandIn {
 public:
  NodeStandIn() {
    ok_ = lwtest::MakeTestCA(dir_.path);
    if (!ok_) return;
    Write();
    srv_ = std::make_unique<lwtest::Fixture>(lwtest::HTTPSFixtureArgs(dir_.path, dir_ / "answers.json", dir_ / "log"));
    ok_ = srv_->Port() > 0;
    http::SetExtraCAFile(dir_ / "ca.pem");
    ::setenv("LANTERNWEIR_DOH_PRIMARY", srv_->Base().c_str(), 1);
    ::setenv("LANTERNWEIR_DOH_SECONDARY", srv_->Base().c_str(), 1);
    wg::setNodeAddrOverride(srv_->Base());
    // Routers started by these tests ask no certificate authority outside.
    ::setenv("LANTERNWEIR_ACME_DIRECTORY", "https://127.0.0.1:1/directory", 0);
  }
  ~NodeStandIn() {
    http::SetExtraCAFile("");
    wg::setNodeAddrOverride("");
  }
  bool ok() const { return ok_; }

  // The domain's record: the given keys, and `extra` after them ("via=…").
  void Record(const std::string& domain, const std::vector<base::Bytes>& keys, const std::string& extra = "") {
    std::string txt = "v=lw1";
    for (const auto& k : keys) txt += " k=" + dnsid::KeyString(k);
    if (!extra.empty()) txt += " " + extra;
    base::Json doh = {{"json",
                       {{"Status", 0},
                        {"Answer", base::Json::array({{{"name", dnsid::RecordName(domain)},
                                                       {"type", 16},
                                                       {"data", "\"" + txt + "\""}}})}}}};
    answers_["/dns-query"] = doh;
    answers_["/resolve"] = doh;
    Write();
  }
  // An unsigned node answer (accepted over the fixture's verified certificate).
  void Answer(uint16_t relayPort, const std::string& assigned = "10.77.0.9/32",
              const std::string& endpoint = "127.0.0.1:9") {
    AnswerWith(relayPort, assigned, endpoint, base::Bytes(32, 7));
  }
  void AnswerWith(uint16_t relayPort, const std::string& assigned, const std::string& endpoint,
                  const base::Bytes& serverPub) {
    base::Json a = base::Json::object();
    a["node_endpoint"] = endpoint;
    a["node_wg_ip"] = "10.77.0.1";
    a["server_wg_pub"] = base::Base64Encode(serverPub);
    a["assigned_ip"] = assigned;
    a["relay_port"] = relayPort;
    a["expires_at"] = 1900000000;
    a["status"] = "trial";
    answers_["/api/v1/register"] = {{"json", a}};
    Write();
  }
  void Refuse(int status, const std::string& reason) {
    answers_["/api/v1/register"] = {{"status", status}, {"json", {{"error", reason}}}};
    Write();
  }
  // Requests served whose path begins with `path`.
  int Count(const std::string& path) const {
    std::ifstream in(dir_ / "log");
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      auto j = base::Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("path", "").starts_with(path)) n++;
    }
    return n;
  }
  int Registrations() const { return Count("/api/v1/register"); }
  int Lookups() const { return Count("/dns-query") + Count("/resolve"); }

 private:
  // Whole or not at all: the fixture reads the file on every request.
  void Write() {
    { std::ofstream(dir_ / "answers.json.tmp") << answers_.dump(); }
    std::filesystem::rename(dir_ / "answers.json.tmp", dir_ / "answers.json");
  }

  lwtest::TempDir dir_;
  std::unique_ptr<lwtest::Fixture> srv_;
  base::Json answers_ = base::Json::object();
  bool ok_ = false;
};

}  // namespace core::testutil
