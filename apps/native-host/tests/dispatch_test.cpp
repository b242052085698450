// The dispatcher in process, with credential stores the tests control.
#include "apps/native-host/dispatch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <map>

#include "apps/native-host/tests/host_session.hpp"

namespace ostrel::native_host::dispatch {
namespace {

using namespace std::chrono_literals;
using native_host::testing::fresh_uuid;
using native_host::testing::TempRoot;

// Drives a Dispatcher directly, with a pipe in place of the program's output and credential stores
// that the tests control. The fixture's start() wires the pipe, sink and dispatcher together;
// submit() then computes a request's canonical text and hands both over, and next() reads the
// answer from the other end of the pipe. A handshake is sent and answered before any credential
// request. Further tests call the canonical text, the digest key handle and the entry table's
// eviction on their own, without a dispatcher.
class MemoryCredentials final : public CredentialPort {
 public:
  // The map belongs to the test and outlives this object, so what one instance stores is there for
  // the next one the factory makes.
  explicit MemoryCredentials(std::map<std::string, std::string>* items) : items_(items) {}
  // A handle already in use is refused and its secret kept, so a second store cannot overwrite the
  // first.
  core::Status<ErrorCode> store(std::string_view handle, std::string_view secret) override {
    if (items_->contains(std::string(handle))) return core::fail(ErrorCode::command_conflict);
    (*items_)[std::string(handle)] = std::string(secret);
    return {};
  }
  // Removing an unknown handle succeeds as well.
  core::Status<ErrorCode> remove(std::string_view handle) override {
    items_->erase(std::string(handle));
    return {};
  }
  core::Result<bool, ErrorCode> inspect(std::string_view handle) override {
    return items_->contains(std::string(handle));
  }

 private:
  std::map<std::string, std::string>* items_;
};

// Holds every inspect until released.
class StuckCredentials final : public CredentialPort {
 public:
  // A shared_future can be copied, so the factory can give one to every instance and a single
  // set_value() frees them all.
  explicit StuckCredentials(std::shared_future<void> release) : release_(std::move(release)) {}
  core::Status<ErrorCode> store(std::string_view, std::string_view) override { return {}; }
  core::Status<ErrorCode> remove(std::string_view) override { return {}; }
  core::Result<bool, ErrorCode> inspect(std::string_view) override {
    release_.wait();
    return false;
  }

 private:
  std::shared_future<void> release_;
};

// The digest key in memory, made on first use.
class MemoryKeys final : public DigestKeyStore {
 public:
  // Returns the same 32 bytes whatever handle is asked for, so equal secrets give equal digests
  // from one call to the next.
  core::Result<credentials::Secret, std::monostate> key(std::string_view) override {
    return credentials::Secret("0123456789abcdef0123456789abcdef");
  }
};

class InProcess : public ::testing::Test {
 protected:
  // Has to be called before submit() or next(). A failed ASSERT here returns from this helper but
  // does not by itself end the test body.
  void start(Services services) {
    std::filesystem::create_directories(root_.str());
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    sink_ = std::make_shared<OutputSink>(fds_[1]);
    lines_.emplace(fds_[0]);
    dispatcher_ = std::make_unique<Dispatcher>(root_.file("runvale.sqlite3"), gen_, sink_,
                                               std::move(services));
  }
  void TearDown() override {
    // The dispatcher goes before the read end is closed, because writing to a pipe without a
    // reader raises SIGPIPE.
    dispatcher_.reset();
    // Still -1 if the test did not get as far as opening the pipe.
    if (fds_[0] >= 0) ::close(fds_[0]);
    // The write end stays open: detached workers may still hold the sink.
  }
  void submit(const std::string& schema, const std::string& op, Json payload,
              const std::string& id = fresh_uuid()) {
    protocol::Request r{schema, id, gen_, op, std::move(payload), false};
    // Taken while the request is still whole: the submit below moves it away.
    auto text = canonical_request_text(r, &secrets_);
    ASSERT_TRUE(text.has_value());
    dispatcher_->submit(std::move(r), *text);
  }
  // Gives a null Json on timeout, so a test can also check that no line came.
  Json next(std::chrono::milliseconds timeout = 60s) {
    auto line = lines_->read_line(timeout);
    return line ? Json::parse(*line) : Json();
  }

  TempRoot root_;
  // Shared by the dispatcher and the requests built in submit(), so their generations agree.
  std::string gen_ = fresh_uuid();
  int fds_[2] = {-1, -1};
  Sink sink_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::optional<native_host::testing::LineReader> lines_;
  SecretDigest secrets_{std::make_unique<MemoryKeys>(), fresh_uuid()};
};

TEST_F(InProcess, CredentialWorkerStoresInspectsAndRemoves) {
  std::map<std::string, std::string> items;
  Services services;
  // Every store the factory makes works on the same map, so the secret outlasts the request that
  // stored it.
  services.credentials = [&] { return std::make_unique<MemoryCredentials>(&items); };
  start(std::move(services));
  submit("runvale-native/v1", "handshake", Json{{"buildVersion", "0.1.0"}});
  ASSERT_TRUE(next().contains("result"));
  std::string handle = fresh_uuid();
  submit("runvale-native/v1", "credential.store", Json{{"handle", handle}, {"secret", "s3cret"}});
  EXPECT_EQ(next()["result"], (Json{{"handle", handle}}));
  // The answer has been read by now, so the store is finished and the map can be looked at from
  // this thread.
  EXPECT_EQ(items[handle], "s3cret");
  // This request has a fresh id, so the conflict comes from the handle and not from a repeated
  // request.
  submit("runvale-native/v1", "credential.store", Json{{"handle", handle}, {"secret", "again"}});
  EXPECT_EQ(next()["error"]["code"], "command_conflict");
  // Stored through v1 and inspected through v2: both schema versions see the same handles.
  submit("runvale-native/v2", "credential.inspect", Json{{"handle", handle}});
  EXPECT_EQ(next()["result"], (Json{{"exists", true}, {"handle", handle}}));
  submit("runvale-native/v2", "credential.remove", Json{{"handle", handle}});
  EXPECT_EQ(next()["result"], (Json{{"handle", handle}}));
  // A removed handle is an ordinary answer of false, not an error.
  submit("runvale-native/v2", "credential.inspect", Json{{"handle", handle}});
  EXPECT_EQ(next()["result"]["exists"], false);
}

TEST_F(InProcess, WatchdogAnswersAStuckCredentialCallOnce) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Services services;
  // Captured by value, so a worker still waiting keeps the shared state alive after the test's
  // locals are gone.
  services.credentials = [released] { return std::make_unique<StuckCredentials>(released); };
  // The watchdog's period is the dispatcher's to take: a short one here, the
  // program's own in HostReplay.WatchdogAnswersAHungRequest….
  services.unanswered_limit = 2s;
  start(std::move(services));
  submit("runvale-native/v2", "handshake", Json{{"buildVersion", "0.1.0"}});
  ASSERT_TRUE(next().contains("result"));
  std::string id = fresh_uuid();
  submit("runvale-native/v2", "credential.inspect", Json{{"handle", fresh_uuid()}}, id);
  // The store is still blocked here, so this answer can only come from the 2 s limit, well inside
  // the 60 s that next() waits.
  Json answer = next();
  EXPECT_EQ(answer["error"]["code"], "credential_unavailable");
  EXPECT_EQ(answer["requestId"], id);
  // Frees the worker, whose inspect now returns false; the second of waiting below gives that late
  // result time to show up if it were written.
  release.set_value();
  EXPECT_TRUE(next(1s).is_null()) << "the worker's late answer is not written";
}

// The canonical text of a request holds its secret only as a keyed digest,
// which still tells equal secrets from different ones.
TEST(CanonicalRequestText, HoldsTheSecretOnlyAsItsKeyedDigest) {
  SecretDigest secrets(std::make_unique<MemoryKeys>(), fresh_uuid());
  // Everything but the secret and the digest is fixed, so a difference between two texts comes
  // from those alone.
  auto text_for = [&](const std::string& secret, SecretDigest* digest) {
    protocol::Request r{"runvale-native/v1",
                        "id",
                        "gen",
                        "credential.store",
                        Json{{"handle", "h"}, {"secret", secret}},
                        false};
    return canonical_request_text(r, digest);
  };
  auto text = text_for("hunter2", &secrets);
  ASSERT_TRUE(text.has_value());
  // Searches the whole text, not just the payload field.
  EXPECT_EQ(text->find("hunter2"), std::string::npos);
  Json parsed = Json::parse(*text);
  EXPECT_EQ(parsed["payload"]["handle"], "h");
  EXPECT_TRUE(parsed["payload"]["secret"].get<std::string>().starts_with(kSecretDigestPrefix));
  EXPECT_EQ(text_for("hunter2", &secrets).value(), *text);
  EXPECT_NE(text_for("hunter3", &secrets).value(), *text);
  // Another key gives another text: the digest depends on the key.
  class OtherKeys final : public DigestKeyStore {
   public:
    core::Result<credentials::Secret, std::monostate> key(std::string_view) override {
      return credentials::Secret("another key, another digest.....");
    }
  };
  SecretDigest other(std::make_unique<OtherKeys>(), fresh_uuid());
  EXPECT_NE(text_for("hunter2", &other).value(), *text);
  // With no digest at hand a request holding a secret fails rather than being written with the
  // secret in clear.
  EXPECT_EQ(text_for("hunter2", nullptr).error(), ErrorCode::storage_unavailable);

  // Payloads without a secret are written as they are.
  protocol::Request plain{"runvale-native/v2",
                          "id",
                          "gen",
                          "query",
                          Json{{"statementId", "all"}, {"params", Json::array()}},
                          false};
  // Keys come out sorted at every level and without spaces, so equal requests give the same bytes.
  // No digest is needed, as the payload has no secret.
  EXPECT_EQ(
      canonical_request_text(plain, nullptr).value(),
      R"({"hostGeneration":"gen","operation":"query","payload":{"params":[],"statementId":"all"},"requestId":"id","schemaVersion":"runvale-native/v2"})");
}

TEST(DigestKeyHandle, IsACanonicalUuidFixedByThePath) {
  std::string handle = digest_key_handle("/data/native-requests.sqlite3");
  EXPECT_TRUE(protocol::uuid(handle)) << handle;
  // Index 14 is the first character of the third group (8 + 1 + 4 + 1 = 14), where a UUID carries
  // its version; version 8 leaves the content to the application.
  EXPECT_EQ(handle[14], '8');
  // The same path must give the same handle again, or a key kept under it could not be found
  // later.
  EXPECT_EQ(digest_key_handle("/data/native-requests.sqlite3"), handle);
  EXPECT_NE(digest_key_handle("/other/native-requests.sqlite3"), handle);
}

TEST(MakeRoom, EvictsOnlyAnsweredEntriesOldestFirst) {
  State state;
  // Keeps the books by hand: an answered entry counts 10 + 5 = 15 bytes and joins `order`, the
  // list eviction draws on; a running one counts 10 and stays out of it.
  auto add = [&](const std::string& id, bool answered) {
    Entry entry;
    entry.request_bytes = 10;
    entry.pending = !answered;
    if (answered) {
      entry.response = std::string(5, 'r');
      state.order.push_back(id);
    }
    state.bytes += 10 + (answered ? 5 : 0);
    state.entries.emplace(id, std::move(entry));
  };
  // Together 15 + 10 + 15 = 40 bytes.
  add("old", true);
  add("running", false);
  add("newer", true);
  EXPECT_TRUE(state.make_room(0, 0, 30));  // 35 bytes: evict "old"
  EXPECT_FALSE(state.entries.contains("old"));
  EXPECT_TRUE(state.entries.contains("running"));
  // Evicting "old" brings 40 down to 25, which fits in 30, so "newer" stays: 10 for the running
  // entry and 15 for "newer".
  EXPECT_EQ(state.bytes, 25u);
  // Even with every answered entry gone, the running 10 and the new 100 make 110, far over 30.
  EXPECT_FALSE(state.make_room(100, 1, 30));  // only the running entry would be left
  EXPECT_TRUE(state.entries.contains("running"));

  // These entries add no bytes and none is in `order`, so the refusal comes from the entry count
  // alone.
  State full;
  for (std::size_t i = 0; i < kMaxEntries; ++i) {
    Entry entry;
    full.entries.emplace(std::to_string(i), std::move(entry));
  }
  EXPECT_FALSE(full.make_room(1, 1, kAdmitBudget));
}

}  // namespace
}  // namespace ostrel::native_host::dispatch
