// What a stored secret leaves behind in the running host and in its request
// journal. These need a Secret Service: ctest runs them again inside a
// private gnome-keyring session (with_keyring.sh); elsewhere they skip.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "apps/native-host/tests/host_session.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/ids.hpp"

namespace ostrel::native_host::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kV1 = "runvale-native/v1";

class HostSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
  }
};

// Every place of the process's memory that holds any 16 of the needle's bytes
// in a row, by region name.
std::vector<std::string> memory_holding(pid_t pid, const std::string& needle) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at + 16 <= needle.size(); at += 8)
    pieces.push_back(needle.substr(at, 16));
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(mem, 0) << "cannot read the host's memory";
  std::vector<std::string> found;
  std::string line;
  while (mem >= 0 && std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, name;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields, name);
    if (perms[0] != 'r' || name.find("[vvar]") != std::string::npos ||
        name.find("[vsyscall]") != std::string::npos) {
      continue;
    }
    auto dash = range.find('-');
    std::uint64_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    std::string bytes(end - begin, '\0');
    ssize_t got = ::pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(begin));
    if (got <= 0) continue;
    bytes.resize(static_cast<std::size_t>(got));
    for (const auto& piece : pieces) {
      if (bytes.find(piece) != std::string::npos) {
        found.push_back(line);
        break;
      }
    }
  }
  if (mem >= 0) ::close(mem);
  return found;
}

std::optional<std::string> journaled_digest(const std::string& journal, const std::string& id) {
  sqlite3* db = nullptr;
  std::optional<std::string> digest;
  if (sqlite3_open_v2(journal.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT digest FROM _ostrel_requests WHERE id=?1", -1, &stmt,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) == SQLITE_ROW)
        digest = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return digest;
}

// Everything in a journal row but the secret can be read; a guess of the
// secret must not be checkable against the row's digest.
TEST_F(HostSecrets, DictionaryAttackOnTheJournalFindsNothingAndReplaysStillWork) {
  TempRoot root;
  std::string gen = fresh_uuid();
  std::string id = fresh_uuid();
  std::string handle = fresh_uuid();
  const std::string secret = "hunter2";
  Json payload{{"handle", handle}, {"secret", secret}};
  std::string answer_line;
  {
    HostSession host(root.str(), gen);
    ASSERT_TRUE(host.call("handshake", Json{{"buildVersion", "0.1.0"}}, fresh_uuid(), kV1)
                    .contains("result"));
    Json stored = host.call("credential.store", payload, id, kV1);
    ASSERT_EQ(stored["result"], (Json{{"handle", handle}})) << stored.dump();
    answer_line = host.last_line();
    host.process().kill();
  }

  auto digest = journaled_digest(root.file("native-requests.sqlite3"), id);
  ASSERT_TRUE(digest.has_value());
  std::vector<std::string> guesses = {"123456", "password", "letmein", "qwerty",
                                      "hunter", secret,     "hunter3"};
  for (const auto& guess : guesses) {
    Json request{{"hostGeneration", gen},
                 {"operation", "credential.store"},
                 {"payload", {{"handle", handle}, {"secret", guess}}},
                 {"requestId", id},
                 {"schemaVersion", kV1}};
    EXPECT_NE(core::digest(core::canonical_json(request).value()).value(), *digest) << guess;
  }

  // A repeat after a restart still replays the first answer, and the same id
  // with another secret is still a conflict.
  HostSession again(root.str(), gen);
  ASSERT_TRUE(again.call("handshake", Json{{"buildVersion", "0.1.0"}}, fresh_uuid(), kV1)
                  .contains("result"));
  again.call("credential.store", payload, id, kV1);
  EXPECT_EQ(again.last_line(), answer_line);
  EXPECT_EQ(code_of(again.call("credential.store", Json{{"handle", handle}, {"secret", "hunter3"}},
                               id, kV1)),
            "command_conflict");
}

// After the answer and three more requests, no copy of the secret is left in
// the process: not in the frame reader's buffer, the parsed request, the
// canonical text or the worker's copies.
TEST_F(HostSecrets, MemoryHoldsNoCopyOfTheSecretAfterTheAnswer) {
  TempRoot root;
  HostSession host(root.str());
  std::string handle = fresh_uuid();
  const std::string secret = "sk-" + core::random_hex(20).value();
  ASSERT_TRUE(host.call("handshake", Json{{"buildVersion", "0.1.0"}}, fresh_uuid(), kV1)
                  .contains("result"));
  Json stored = host.call("credential.store", Json{{"handle", handle}, {"secret", secret}},
                          fresh_uuid(), kV1);
  ASSERT_EQ(stored["result"], (Json{{"handle", handle}})) << stored.dump();
  for (int i = 0; i < 3; ++i) {
    Json inspected = host.call("credential.inspect", Json{{"handle", handle}}, fresh_uuid(), kV1);
    EXPECT_EQ(inspected["result"]["exists"], true) << inspected.dump();
  }
  auto holding = memory_holding(host.process().pid(), secret);
  EXPECT_TRUE(holding.empty()) << holding.size()
                               << " regions, first: " << (holding.empty() ? "" : holding.front());

  // The scan finds what is there: the handle stays in the answers kept for
  // repeats.
  EXPECT_FALSE(memory_holding(host.process().pid(), handle).empty());
}

}  // namespace
}  // namespace ostrel::native_host::testing
