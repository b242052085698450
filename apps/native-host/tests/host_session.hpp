/*
 * Starts a host process and talks to it in JSON lines: a request is built by envelope(), written
 * by HostSession::send() and answered by the line that next() reads. call() joins the two for
 * tests that wait for each answer, while separate sends and reads let a test keep several requests
 * in flight. Answers are taken in arrival order and their request ids are not compared.
 * handshake_and_bootstrap() runs the two opening requests in order, after which add_batch() can
 * refer to the "add" statement that notes_bootstrap() registered.
 */
#pragma once
// Test helper: one native host in service mode with its own database root,
// and builders for protocol requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "apps/native-host/tests/host_process.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/json.hpp"

namespace ostrel::native_host::testing {

using core::Json;

inline std::string fresh_uuid() { return core::new_uuid_v4().value(); }

// Writes `text` to `file`, making the folders above it.
inline void put(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << text;
}

// The bytes of `file` ("" when it cannot be read).
inline std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only picks a random path; the folder itself is made by whoever first writes there, such as
// put(). The destructor removes whatever exists by then.
class TempRoot {
 public:
  TempRoot()
      : path_(std::filesystem::temp_directory_path() /
              ("ostrel-native-" + core::random_hex(8).value())) {}
  ~TempRoot() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline Json envelope(const std::string& generation, const std::string& operation, Json payload,
                     const std::string& request_id = fresh_uuid(),
                     const std::string& schema = "runvale-native/v2") {
  return Json{{"schemaVersion", schema},
              {"requestId", request_id},
              {"hostGeneration", generation},
              {"operation", operation},
              {"payload", std::move(payload)}};
}

inline Json notes_bootstrap() {
  return Json::parse(R"json({"schemaVersion":1,
    "schema":["CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT NOT NULL UNIQUE, body TEXT)"],
    "statements":[
      {"id":"add","sql":"INSERT INTO notes(title, body) VALUES (?1, ?2)","kind":"execute"},
      {"id":"all","sql":"SELECT id, title, body FROM notes ORDER BY id","kind":"query"},
      {"id":"by_title","sql":"SELECT body FROM notes WHERE title=?1","kind":"query"}]})json");
}

// The statement must change exactly one row. Titles are UNIQUE in the notes table, so two batches
// against one store need different titles.
inline Json add_batch(const std::string& title, const std::string& operation_id = fresh_uuid()) {
  return Json{{"operationId", operation_id},
              {"statements",
               {{{"statementId", "add"}, {"params", {title, "body"}}, {"expectedChanges", 1}}}}};
}

class HostSession {
 public:
  explicit HostSession(const std::string& root, std::string generation = fresh_uuid(),
                       std::map<std::string, std::string> env = {},
                       const std::string& program = host_binary())
      : generation_(std::move(generation)),
        process_(std::make_unique<HostProcess>(
            std::vector<std::string>{"--db-root", root, "--generation", generation_}, env,
            program)) {}

  const std::string& generation() const { return generation_; }
  HostProcess& process() { return *process_; }

  // Sends the envelope and returns the parsed answer line.
  Json call(const std::string& operation, Json payload, const std::string& id = fresh_uuid(),
            const std::string& schema = "runvale-native/v2") {
    send(envelope(generation_, operation, std::move(payload), id, schema));
    return next();
  }
  // ASSERT_TRUE returns from send() alone, so after a failed write call() still goes on to next().
  void send(const Json& value) { ASSERT_TRUE(process_->send(value.dump())); }
  // Without a line in time the result is a null Json, and last_line() keeps the line before it.
  Json next(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto line = process_->read_line(timeout);
    if (!line) return Json();
    last_line_ = *line;
    return Json::parse(*line);
  }
  const std::string& last_line() const { return last_line_; }

  void handshake_and_bootstrap() {
    Json hello = call("handshake", Json{{"buildVersion", "0.1.0"}});
    ASSERT_TRUE(hello.contains("result")) << hello.dump();
    Json boot = call("bootstrap", notes_bootstrap());
    ASSERT_EQ(boot["result"], (Json{{"schemaVersion", 1}})) << boot.dump();
  }

 private:
  // Must stay declared before process_: members are initialised in declaration order, and the
  // process arguments read generation_.
  std::string generation_;
  std::unique_ptr<HostProcess> process_;
  std::string last_line_;
};

// An answer without an error gives a text holding the whole answer, so a failed comparison shows
// what came instead.
inline std::string code_of(const Json& answer) {
  if (!answer.is_object() || !answer.contains("error")) return "<no error: " + answer.dump() + ">";
  return answer["error"]["code"].get<std::string>();
}

}  // namespace ostrel::native_host::testing
