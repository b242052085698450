// Exactly-once answering through the real binary: duplicates in flight,
// replays from memory and from the journal after a restart, the watchdog,
// and full queues. OSTREL_NATIVE_TEST_HOLD (test build only) holds batches
// in the worker until the test lets them go.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "apps/native-host/tests/host_session.hpp"

namespace ostrel::native_host::testing {
namespace {

using namespace std::chrono_literals;

// Holds every request of one operation in the storage worker: the worker
// says when it has taken one, and waits until the test releases it.
class Hold {
 public:
  Hold() { std::filesystem::create_directories(dir_.str()); }
  std::map<std::string, std::string> env(const std::string& operation) const {
    return {{"OSTREL_NATIVE_TEST_HOLD", operation + ":" + dir_.str()}};
  }
  // Whether the worker took a held request (a minute at most).
  bool taken() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(dir_.file("taken"))) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  void release() const { std::ofstream(dir_.file("release")) << ""; }

 private:
  TempRoot dir_;
};

TEST(HostReplay, AnsweredRequestReplaysByteIdenticalAfterRestart) {
  TempRoot root;
  std::string gen = fresh_uuid();
  std::string id = fresh_uuid();
  Json payload = add_batch("once");
  std::string first_line;
  {
    HostSession host(root.str(), gen);
    host.handshake_and_bootstrap();
    Json answer = host.call("batch", payload, id);
    ASSERT_EQ(answer["result"]["status"], "committed");
    first_line = host.last_line();
    host.call("batch", payload, id);
    EXPECT_EQ(host.last_line(), first_line);  // from memory
    host.process().kill();
  }
  HostSession again(root.str(), gen);
  again.handshake_and_bootstrap();
  again.call("batch", payload, id);
  EXPECT_EQ(again.last_line(), first_line);  // from the journal
  EXPECT_FALSE(again.process().read_line(300ms).has_value());
  Json changed = add_batch("other");
  EXPECT_EQ(code_of(again.call("batch", changed, id)), "command_conflict");

  // Under a new generation the same id is a new request; the batch's own
  // receipt then answers it without running it again.
  HostSession later(root.str());
  later.handshake_and_bootstrap();
  Json replayed = later.call("batch", payload, id);
  EXPECT_EQ(replayed["result"], Json::parse(first_line)["result"]);
  EXPECT_EQ(replayed["hostGeneration"], later.generation());
}

TEST(HostReplay, AnswerOverJournalLimitIsWrittenButReplaysAsOutcomeUnknown) {
  TempRoot root;
  std::string gen = fresh_uuid();
  std::string id = fresh_uuid();
  Json query{{"statementId", "by_title"}, {"params", {"big"}}};
  {
    HostSession host(root.str(), gen);
    host.handshake_and_bootstrap();
    Json big = add_batch("big");
    big["statements"][0]["params"][1] = std::string(70000, 'b');
    ASSERT_EQ(host.call("batch", big)["result"]["status"], "committed");
    Json answer = host.call("query", query, id);
    EXPECT_EQ(answer["result"]["rows"][0]["body"].get<std::string>().size(), 70000u);
    host.process().kill();
  }
  HostSession again(root.str(), gen);
  again.handshake_and_bootstrap();
  EXPECT_EQ(code_of(again.call("query", query, id)), "outcome_unknown");
}

TEST(HostReplay, RequestKilledMidFlightGetsOneOutcomeUnknown) {
  TempRoot root;
  std::string gen = fresh_uuid();
  std::string id = fresh_uuid();
  Json payload = add_batch("cut");
  {
    Hold hold;
    HostSession host(root.str(), gen, hold.env("batch"), testing_host_binary());
    host.handshake_and_bootstrap();
    host.send(envelope(gen, "batch", payload, id));
    ASSERT_TRUE(hold.taken());
    EXPECT_FALSE(host.process().read_line(300ms).has_value());
    host.process().kill();
  }
  HostSession again(root.str(), gen);
  again.handshake_and_bootstrap();
  Json first = again.call("batch", payload, id);
  EXPECT_EQ(code_of(first), "outcome_unknown");
  EXPECT_EQ(first["requestId"], id);
  std::string line = again.last_line();
  EXPECT_FALSE(again.process().read_line(300ms).has_value());
  again.call("batch", payload, id);
  EXPECT_EQ(again.last_line(), line);
  // The killed batch never committed.
  Json rows = again.call("query", Json{{"statementId", "all"}, {"params", Json::array()}});
  EXPECT_EQ(rows["result"]["rows"], Json::array());
}

TEST(HostReplay, ConcurrentDuplicatesGetOneLine) {
  TempRoot root;
  Hold hold;
  HostSession host(root.str(), fresh_uuid(), hold.env("batch"), testing_host_binary());
  host.handshake_and_bootstrap();
  std::string id = fresh_uuid();
  Json request = envelope(host.generation(), "batch", add_batch("dup"), id);
  for (int i = 0; i < 5; ++i) host.send(request);
  Json other = request;
  other["payload"] = add_batch("different");
  host.send(other);
  Json conflict = host.next();
  EXPECT_EQ(code_of(conflict), "command_conflict");  // answered at once, the first runs on
  // The duplicates came before the conflicting request, so all are in.
  ASSERT_TRUE(hold.taken());
  hold.release();
  Json answer = host.next();
  ASSERT_EQ(answer["requestId"], id);
  EXPECT_EQ(answer["result"]["status"], "committed");
  std::string line = host.last_line();
  EXPECT_FALSE(host.process().read_line(500ms).has_value()) << "duplicates in flight get no line";
  host.send(request);
  EXPECT_EQ(host.next()["requestId"], id);
  EXPECT_EQ(host.last_line(), line);
}

TEST(HostReplay, FullStorageQueueAnswersResourceLimitAtOnce) {
  TempRoot root;
  Hold hold;
  HostSession host(root.str(), fresh_uuid(), hold.env("batch"), testing_host_binary());
  host.handshake_and_bootstrap();
  // One batch in the worker, 32 waiting, the next refused.
  std::vector<std::string> ids;
  auto send_batch = [&](int i) {
    ids.push_back(fresh_uuid());
    host.send(envelope(host.generation(), "batch", add_batch("q" + std::to_string(i)), ids.back()));
  };
  send_batch(0);
  ASSERT_TRUE(hold.taken());  // the worker holds it
  for (int i = 1; i < 34; ++i) send_batch(i);
  // While the worker holds the first, the refusal is the only answer.
  Json refused = host.next();
  EXPECT_EQ(code_of(refused), "resource_limit");
  EXPECT_EQ(refused["requestId"], ids.back());
  hold.release();
}

TEST(HostReplay, WatchdogAnswersAHungRequestAndTheJournalKeepsTheWorkersAnswer) {
  TempRoot root;
  std::string gen = fresh_uuid();
  std::string id = fresh_uuid();
  Json payload = add_batch("slow");
  std::string watchdog_line;
  {
    Hold hold;
    HostSession host(root.str(), gen, hold.env("batch"), testing_host_binary());
    host.handshake_and_bootstrap();
    auto sent = std::chrono::steady_clock::now();
    host.send(envelope(gen, "batch", payload, id));
    Json answer = host.next(120s);
    auto waited = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(code_of(answer), "outcome_unknown");
    EXPECT_GE(waited, 29s);
    watchdog_line = host.last_line();
    host.call("batch", payload, id);
    EXPECT_EQ(host.last_line(), watchdog_line);  // the repeat gets the watchdog's answer
    // The worker finishes later: journaled, not written. A query queued
    // behind it is answered once it has finished, and is the next line.
    hold.release();
    std::string query_id = fresh_uuid();
    Json after =
        host.call("query", Json{{"statementId", "all"}, {"params", Json::array()}}, query_id);
    EXPECT_EQ(after["requestId"], query_id) << host.last_line();
    host.process().kill();
  }
  HostSession again(root.str(), gen);
  again.handshake_and_bootstrap();
  Json journaled = again.call("batch", payload, id);
  EXPECT_EQ(journaled["result"]["status"], "committed") << journaled.dump();
}

// A registered query without an end: the watchdog answers it, its statement
// is stopped, and the storage worker serves the next query at once.
TEST(HostReplay, EndlessQueryIsAnsweredAndTheNextQueryRuns) {
  TempRoot root;
  // A watchdog of 3 s rather than the program's 30 s (test build only).
  HostSession host(root.str(), fresh_uuid(), {{"OSTREL_NATIVE_TEST_UNANSWERED_MS", "3000"}},
                   testing_host_binary());
  ASSERT_TRUE(host.call("handshake", Json{{"buildVersion", "0.1.0"}}).contains("result"));
  Json boot = notes_bootstrap();
  boot["statements"].push_back(Json{{"id", "endless"},
                                    {"sql",
                                     "SELECT n FROM (WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL "
                                     "SELECT n + 1 FROM c) SELECT n FROM c) "
                                     "WHERE n < 0"},
                                    {"kind", "query"}});
  ASSERT_TRUE(host.call("bootstrap", boot).contains("result")) << host.last_line();
  host.send(envelope(host.generation(), "query",
                     Json{{"statementId", "endless"}, {"params", Json::array()}}));
  EXPECT_EQ(code_of(host.next(60s)), "outcome_unknown");

  auto asked = std::chrono::steady_clock::now();
  host.send(envelope(host.generation(), "query",
                     Json{{"statementId", "all"}, {"params", Json::array()}}));
  // At once, not behind the endless statement.
  Json next = host.next(60s);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 25s);
  EXPECT_EQ(next["result"], Json::parse(R"({"rows":[]})")) << next.dump();
}

}  // namespace
}  // namespace ostrel::native_host::testing
