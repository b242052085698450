#pragma once
// A scratch folder and a scripted stand-in for the native host: a Node
// program that reads its request to the end and answers as the request's
// "mode" says. The real native host runs in the end-to-end tests.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "apps/desktop/tests/runtime_copy.hpp"

namespace ostrel::desktop::agent::testing {

// mode (under "input" or "execution"): "echo" answers {"ok": true, "result":
// {"seen": <request>}}; "size" writes exactly `bytes` bytes of a valid
// answer; "silent" exits without output; "hang" never answers; "reply"
// writes `reply`.
constexpr std::string_view kScriptedRunnerHost = R"js(#!/usr/bin/node
const chunks = [];
for await (const c of process.stdin) chunks.push(c);
const request = JSON.parse(Buffer.concat(chunks).toString());
const order = request.input ?? request.execution;
if (order.mode === "hang") setInterval(() => {}, 1000);
else if (order.mode === "silent") process.exit(0);
else if (order.mode === "size") {
  const frame = JSON.stringify({ ok: true, result: "" });
  process.stdout.write(JSON.stringify({ ok: true, result: "x".repeat(order.bytes - frame.length) }));
} else if (order.mode === "echo") process.stdout.write(JSON.stringify({ ok: true, result: { seen: request } }));
else process.stdout.write(JSON.stringify(order.reply));
)js";

class Scratch {
 public:
  Scratch() {
    dir_ = std::filesystem::temp_directory_path() /
           ("ostrel-runner-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::filesystem::path& dir() const { return dir_; }

  std::filesystem::path write(const std::string& name, std::string_view text,
                              bool executable = false) const {
    auto path = dir_ / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable) std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  std::filesystem::path scripted_host() const {
    return write("scripted-host.mjs", kScriptedRunnerHost, true);
  }

 private:
  static int& counter() {
    static int value = 0;
    return value;
  }
  std::filesystem::path dir_;
};

using desktop::testing::file_sha256;

}  // namespace ostrel::desktop::agent::testing
