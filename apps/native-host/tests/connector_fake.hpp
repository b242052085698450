#pragma once
// Test helper: the connector worker's bundle (node, the worker script, its
// endpoint file, the test CA and the manifest listing their digests) and a
// loopback HTTPS service for it (connector_fake.mjs) under a test CA.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/child_process.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/json.hpp"

namespace ostrel::native_host::testing {

class ConnectorService {
 public:
  explicit ConnectorService(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "san.cnf") << "subjectAltName=IP:127.0.0.1\n";
    const std::string d = dir_.string();
    if (!openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out",
                  d + "/ca.pem", "-days", "2", "-subj", "/CN=Ostrel Test CA"}) ||
        !openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/server.key", "-out",
                  d + "/server.csr", "-subj", "/CN=127.0.0.1"}) ||
        !openssl({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
                  d + "/ca.key", "-CAcreateserial", "-out", d + "/server.pem", "-days", "2",
                  "-extfile", d + "/san.cnf"})) {
      return;
    }
    core::Command command{
        "/usr/bin/node",
        {std::string(OSTREL_SOURCE_DIR) + "/apps/native-host/tests/connector_fake.mjs", d}};
    command.stdin_mode = core::Stdio::pipe;
    auto child = core::Child::spawn(command);
    if (!child) return;
    child_ = std::make_unique<core::Child>(std::move(*child));
    std::string port;
    char c = 0;
    while (child_->stdout_pipe()
                   .read_some(std::span(reinterpret_cast<std::uint8_t*>(&c), 1))
                   .value_or(0) == 1 &&
           c != '\n') {
      port += c;
    }
    auto space = port.find(' ');
    if (space == std::string::npos) return;
    port_ = port.substr(0, space);
    plain_port_ = port.substr(space + 1);
  }
  ~ConnectorService() {
    if (child_) {
      (void)child_->kill();
      (void)child_->wait();
    }
  }

  bool running() const { return !port_.empty(); }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + port_ + path; }
  // The same service in plain HTTP.
  std::string plain_url(const std::string& path) const {
    return "http://127.0.0.1:" + plain_port_ + path;
  }
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }

  // Every event logged so far.
  std::vector<core::Json> events() const {
    std::vector<core::Json> out;
    std::ifstream in(dir_ / "events.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(core::Json::parse(line));
    }
    return out;
  }
  // Waits up to `limit` for an event of that kind for that path.
  bool wait_event(const std::string& event, const std::string& path,
                  std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      for (const auto& e : events()) {
        if (e["event"] == event && e["path"] == path) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  static bool openssl(std::vector<std::string> args) {
    core::Command command{"/usr/bin/openssl", std::move(args)};
    command.stdout_mode = core::Stdio::null;
    command.stderr_mode = core::Stdio::null;
    auto child = core::Child::spawn(command);
    return child && child->wait().value_or(core::ExitStatus{}).success();
  }

  std::filesystem::path dir_;
  std::unique_ptr<core::Child> child_;
  std::string port_;
  std::string plain_port_;
};

// Lays out a connector bundle in `bundle`: node (a hard link or copy), the
// worker script, the endpoint file (with "caFile" when `ca` is given, the
// CA copied beside it) and a manifest listing every one of them.
inline void lay_out_connector_bundle(const std::filesystem::path& bundle, const std::string& worker,
                                     const core::Json& endpoints,
                                     const std::filesystem::path* ca = nullptr) {
  namespace fs = std::filesystem;
  fs::create_directories(bundle);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(bundle / "node"))) {
    fs::remove(bundle / "node", ec);
    fs::create_hard_link("/usr/bin/node", bundle / "node", ec);
    if (ec) fs::copy_file("/usr/bin/node", bundle / "node");
  }
  fs::copy_file(worker, bundle / "edgeone-sdk-worker.mjs", fs::copy_options::overwrite_existing);
  core::Json config = endpoints;
  std::vector<std::string> names = {"node", "edgeone-sdk-worker.mjs", "edgeone-endpoints.json"};
  if (ca != nullptr) {
    fs::copy_file(*ca, bundle / "edgeone-ca.pem", fs::copy_options::overwrite_existing);
    config["caFile"] = "edgeone-ca.pem";
    names.emplace_back("edgeone-ca.pem");
  }
  std::ofstream(bundle / "edgeone-endpoints.json", std::ios::trunc) << config.dump();
  core::Json files = core::Json::object();
  for (const auto& name : names) {
    // Read in one call: node is about 100 MB, which a character iterator
    // takes seconds over in a test build.
    std::ifstream in(bundle / name, std::ios::binary);
    std::string bytes(fs::file_size(bundle / name), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    files[name] = core::digest(bytes).value();
  }
  std::ofstream(bundle / "manifest.json", std::ios::trunc) << core::Json{{"files", files}}.dump();
}

}  // namespace ostrel::native_host::testing
