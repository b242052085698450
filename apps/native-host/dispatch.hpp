#pragma once
// The request dispatcher: dedup and replay by request id and digest, the
// request journal, the handshake and feature gates, five bounded worker
// queues, and a watchdog for requests left unanswered.
//
// Lock order: the journal lock, the state lock and the sink's lock are never
// held together. The state lock, which every worker and the watchdog take,
// is held only for map and counter work; the journal's disk writes are made
// under the journal's own lock, and answers are written after both are
// released.
//
// The dispatcher owns its worker and watchdog threads: its destructor
// closes the queues, hands back what was still waiting unserved (as a
// host that stops abandons it), marks what is running abandoned, and joins
// every thread.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "apps/native-host/bounded_queue.hpp"
#include "apps/native-host/credential_port.hpp"
#include "apps/native-host/operation_table.hpp"
#include "apps/native-host/output_sink.hpp"
#include "apps/native-host/protocol.hpp"
#include "apps/native-host/secret_digest.hpp"
#include "platform/core/guarded.hpp"
#include "platform/storage/request_journal.hpp"

namespace ostrel::native_host::dispatch {

using core::Json;
using Outcome = core::Result<Json, ErrorCode>;

inline constexpr std::size_t kStorageQueue = 32;
inline constexpr std::size_t kCredentialQueue = 32;
inline constexpr std::size_t kServiceQueue = 8;
inline constexpr std::size_t kFilesystemQueue = 8;
inline constexpr std::size_t kSearchQueue = 8;
inline constexpr std::size_t kMaxEntries = 4096;
inline constexpr std::uint64_t kAdmitBudget = 33554432;  // 32 MiB
inline constexpr std::uint64_t kStoreBudget = 67108864;  // 64 MiB
inline constexpr std::uint64_t kCanonicalTextLimit = std::uint64_t{1} << 32;
inline constexpr std::size_t kResponseLimit = 16777216;
inline constexpr std::chrono::milliseconds kWatchdogTick{100};
inline constexpr std::chrono::seconds kUnansweredLimit{30};
// How long a storage statement may go on once the watchdog has answered its
// request.
inline constexpr std::chrono::milliseconds kAbandonedGrace{250};

struct Entry {
  std::string digest;
  std::optional<std::string> response;  // canonical text, once answered
  std::size_t request_bytes = 0;
  std::chrono::steady_clock::time_point started;
  bool credential = false;
  bool pending = true;
  std::shared_ptr<protocol::Abandonment> abandoned;  // shared with the queued request
};

struct State {
  std::deque<std::string> order;  // identifiers of answered entries, oldest answer first
  std::unordered_map<std::string, Entry> entries;
  std::uint64_t bytes = 0;

  bool make_room(std::uint64_t incoming_bytes, std::size_t incoming_entries, std::uint64_t budget);
};

struct JournalSlot {
  std::optional<storage::RequestJournal> journal;  // absent while it cannot be opened
  std::string path;
  // Opens the journal if it is not open; false when it still cannot be.
  bool open();
};

struct WatchdogStop;

// One level for both: the check stops a thread that takes one while it
// holds the other.
inline constexpr core::LockRank kStateRank{"native host dispatch", 1, "dispatch state"};
inline constexpr core::LockRank kJournalRank{"native host dispatch", 1, "request journal"};

struct Shared {
  core::Guarded<State> state{kStateRank};
  core::Guarded<JournalSlot> journal{kJournalRank};
};
using SharedState = std::shared_ptr<Shared>;

// Serving functions of the workers whose operations are built elsewhere.
using ServiceFn = std::function<Outcome(const protocol::Request&)>;

struct Services {
  std::function<std::unique_ptr<CredentialPort>()> credentials;
  ServiceFn filesystem;
  ServiceFn search;
  // Builds the search worker's serving function from the directory of the
  // databases, when `search` is not given.
  std::function<ServiceFn(const std::string& data_directory)> make_search;
  ServiceFn service;
  // Runs on the storage worker before it serves each request; empty in the
  // shipped program.
  std::function<void(const protocol::Request&)> before_storage;
  // How long a request may go unanswered before the watchdog answers it
  // (shorter only in tests).
  std::chrono::milliseconds unanswered_limit = kUnansweredLimit;
};

// Services wired for the real program; web search goes to `search_host`.
Services default_services(std::string search_host = "api.tavily.com");

class Dispatcher {
 public:
  Dispatcher(const std::string& database_path, std::string host_generation, Sink sink,
             Services services);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void submit(protocol::Request request, std::string_view canonical_text);

  // What the accepted handshake settled (the frame loop's gates read it).
  const operations::Session& session() const { return session_; }

 private:
  Outcome handshake(const protocol::Request& request);
  void enqueue(protocol::Request request, operations::Queue queue);

  std::string host_generation_;
  std::chrono::milliseconds unanswered_limit_;
  Sink sink_;
  SharedState state_;
  std::shared_ptr<BoundedQueue<protocol::Request>> storage_queue_;
  std::shared_ptr<BoundedQueue<protocol::Request>> credential_queue_;
  std::shared_ptr<BoundedQueue<protocol::Request>> service_queue_;
  std::shared_ptr<BoundedQueue<protocol::Request>> filesystem_queue_;
  std::shared_ptr<BoundedQueue<protocol::Request>> search_queue_;
  operations::Session session_;
  std::shared_ptr<WatchdogStop> watchdog_stop_;
  std::vector<std::thread> threads_;
};

// Completes a request: journals the answer, keeps it for repeats, writes it.
void finish(const SharedState& state, OutputSink& sink, const std::string& host_generation,
            const protocol::Request& request, const Outcome& outcome);

// The canonical request text of an envelope with its decoded payload, a
// payload's "secret" replaced by its keyed digest. Failures: protocol_error
// (no canonical form), storage_unavailable (a secret and no digest key).
core::Result<std::string, ErrorCode> canonical_request_text(const protocol::Request& request,
                                                            SecretDigest* secrets);

}  // namespace ostrel::native_host::dispatch
