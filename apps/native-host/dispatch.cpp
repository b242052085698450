/*
 * Takes one request at a time through submit, which settles repeats from memory or from the
 * on-disk journal, and hands new work to one of five queues with a thread each. Handshakes and
 * session refusals are answered on the caller's own thread. Worker results go through finish,
 * which completes the journal record before it touches the in-memory entry and writes the line. A
 * watchdog thread answers for requests that overrun their limit, and finish then keeps the late
 * result from being written as a second answer. The entries and the journal sit in a shared state
 * behind separate locks, and sink lines are written with neither held.
 */
#include "apps/native-host/dispatch.hpp"

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "apps/native-host/credential_mode.hpp"
#include "apps/native-host/model_wire.hpp"
#include "apps/native-host/native_fs.hpp"
#include "apps/native-host/native_search.hpp"
#include "apps/native-host/storage_wire.hpp"
#include "platform/core/digest.hpp"
#include "platform/storage/database.hpp"

namespace ostrel::native_host::dispatch {

namespace {

using protocol::Request;
using Queue = BoundedQueue<Request>;

// Answers requests on a queue whose ServiceFn is empty.
constexpr ErrorCode kUnservedCode = ErrorCode::provider_unavailable;

std::unexpected<ErrorCode> code(ErrorCode c) { return std::unexpected(c); }

// A storage engine result as a worker outcome.
Outcome outcome_of(storage::Outcome<Json> result) {
  if (!result) return code(from_storage(result.error()));
  return std::move(*result);
}

// Returns an empty string when the value has no canonical form; finish tests for that and answers
// "resource_limit" instead.
std::string text_of(const Json& response) {
  auto text = core::canonical_json(response);
  return text ? std::move(*text) : std::string();
}

std::string error_text(const Request& r, const std::string& host_generation, ErrorCode c) {
  return text_of(protocol::error(r.request_id, host_generation, c));
}

// explicit_bzero is used because an ordinary memset of a buffer about to be released may be
// optimised away. The length is kept, so the string ends up holding zero bytes.
void wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
}

// A secret in a payload is overwritten once the request no longer needs it.
void wipe_secret(Json& payload) {
  // A request that has been moved from leaves a null payload, so cleaning up after a move stops
  // here. Only a string directly under "secret" is overwritten; nested members are not searched.
  if (!payload.is_object()) return;
  auto found = payload.find("secret");
  if (found != payload.end() && found->is_string()) wipe(found->get_ref<std::string&>());
}

// Opening goes through here both at start and on a later retry, so an engine opened late carries
// the same delta query validator.
storage::Outcome<storage::Database> open_engine(const std::string& path) {
  auto engine = storage::Database::open(path);
  if (engine) {
    engine->set_delta_query_validator([](const Json& result) -> storage::Done {
      auto checked = storage_wire::validate_delta_query_result(result);
      if (!checked) return storage::code(to_storage(checked.error()));
      return {};
    });
  }
  return engine;
}

}  // namespace

// Wakes the watchdog early when the dispatcher goes.
struct WatchdogStop {
  std::mutex mutex;
  std::condition_variable woken;
  bool stopped = false;
  // Waits one tick; true once stopped.
  bool wait(std::chrono::milliseconds tick) {
    std::unique_lock lock(mutex);
    // The predicate covers spurious wake-ups and a stop that came before the wait began; without
    // it such a stop would go unnoticed until the tick ran out.
    return woken.wait_for(lock, tick, [&] { return stopped; });
  }
  void stop() {
    std::lock_guard lock(mutex);
    stopped = true;
    woken.notify_all();
  }
};

namespace {

// Owns the engine for the life of the thread and runs one request at a time until pop yields
// nothing. An engine that cannot be opened costs the current request its answer, not the thread.
void storage_worker(std::shared_ptr<Queue> queue, SharedState state, Sink sink,
                    std::string generation, std::string database_path,
                    storage::Outcome<storage::Database> engine,
                    std::function<void(const Request&)> before) {
  while (auto request = queue->pop()) {
    // A store that failed to open (another process held it busy, say) is
    // tried again for each request rather than failing for good.
    if (!engine) engine = open_engine(database_path);
    if (before) before(*request);
    if (engine && request->abandoned) {
      // The interrupt test holds its own reference to the abandonment, and its time is taken as
      // the request starts to run, not when it was queued.
      engine->interrupt_when(
          [abandoned = request->abandoned, since = std::chrono::steady_clock::now()] {
            return abandoned->overdue(since, kAbandonedGrace);
          });
    }
    Outcome outcome;
    // get_if gives null when the operation's handler is of another kind. Such a request, including
    // one that enqueue sent here by default, ends as "protocol_error".
    auto handler =
        std::get_if<operations::StorageHandler>(&operations::find(request->operation).handler);
    if (!engine) {
      outcome = code(from_storage(engine.error()));
    } else if (handler != nullptr) {
      outcome = outcome_of((*handler)(*engine, *request));
    } else {
      outcome = code(ErrorCode::protocol_error);
    }
    // Cleared before the next request, which could otherwise be interrupted by this one's
    // abandonment.
    if (engine) engine->interrupt_when(nullptr);
    finish(state, *sink, generation, *request, outcome);
  }
}

void credential_worker(std::shared_ptr<Queue> queue, SharedState state, Sink sink,
                       std::string generation, std::unique_ptr<CredentialPort> store) {
  while (auto request = queue->pop()) {
    Outcome outcome;
    auto handler =
        std::get_if<operations::CredentialHandler>(&operations::find(request->operation).handler);
    // Without a store the thread still drains its queue, so requests get a prompt answer and do
    // not wait for the watchdog.
    if (!store) {
      outcome = code(ErrorCode::credential_unavailable);
    } else if (handler != nullptr) {
      outcome = (*handler)(*store, *request);
    } else {
      outcome = code(ErrorCode::protocol_error);
    }
    // Comes after the handler, the last user of the secret, and before finish, so the plain text
    // is gone while the journal and the output are written.
    wipe_secret(request->payload);
    finish(state, *sink, generation, *request, outcome);
  }
}

// Runs on three threads, for the filesystem, search and service queues, so a slow call in one does
// not hold up the others.
void service_worker(std::shared_ptr<Queue> queue, SharedState state, Sink sink,
                    std::string generation, ServiceFn serve) {
  while (auto request = queue->pop()) {
    Outcome outcome = serve ? serve(*request) : Outcome(code(kUnservedCode));
    finish(state, *sink, generation, *request, outcome);
  }
}

// Holds the state weakly and locks it once a tick. Overdue answers are gathered under the lock and
// written after it is released, so a slow reader of the output does not block submit or finish.
void watchdog(std::weak_ptr<Shared> weak, std::shared_ptr<WatchdogStop> stop, Sink sink,
              std::string generation, std::chrono::milliseconds limit) {
  while (!stop->wait(kWatchdogTick)) {
    auto shared = weak.lock();
    if (!shared) return;
    std::vector<std::string> lines;
    {
      auto locked = shared->state.lock();
      if (!locked) return;
      auto now = std::chrono::steady_clock::now();
      for (auto& [id, entry] : (*locked)->entries) {
        // An entry is due once its age reaches the limit: with a limit of 60 s, one aged 59.9 s is
        // skipped and one aged exactly 60 s is answered.
        if (entry.response || now - entry.started < limit) continue;
        // The work may still take effect after this answer, so outside the credential queue the
        // code says the outcome is unknown, not that it failed.
        ErrorCode c =
            entry.credential ? ErrorCode::credential_unavailable : ErrorCode::outcome_unknown;
        std::string text = text_of(protocol::error(id, generation, c));
        (*locked)->bytes += text.size();
        // The entry stays pending although it now has a response. That keeps make_room from
        // evicting it while the worker is busy, and tells finish not to write another answer.
        entry.response = text;
        // Reaches the running request through the abandonment it shares with the entry, which the
        // storage worker's interrupt test consults.
        if (entry.abandoned) entry.abandoned->mark();
        lines.push_back(std::move(text));
      }
    }
    shared.reset();  // the watchdog never keeps the state alive while it writes
    for (const std::string& line : lines) sink->write_line(line);
  }
}

}  // namespace

// Evicts finished entries, oldest first, until the newcomer fits both limits. With a budget of
// 100, 90 bytes held and 20 incoming, dropping an entry of 5 request and 10 response bytes leaves
// 75, and 95 fits. Entries already evicted are not restored when it returns false. The caller must
// hold the state lock.
bool State::make_room(std::uint64_t incoming_bytes, std::size_t incoming_entries,
                      std::uint64_t budget) {
  while (true) {
    if (entries.size() + incoming_entries <= kMaxEntries && bytes + incoming_bytes <= budget) {
      return true;
    }
    // Order lists finished requests, so once it is empty what remains is still pending and must
    // not be dropped.
    if (order.empty()) return false;
    std::string oldest = std::move(order.front());
    order.pop_front();
    auto found = entries.find(oldest);
    if (found != entries.end() && !found->second.pending) {
      // Takes back exactly what was added: the request's size from submit and the response's size
      // from the watchdog or finish.
      bytes -= found->second.request_bytes +
               (found->second.response ? found->second.response->size() : 0);
      entries.erase(found);
    }
  }
}

// Idempotent, and a failed attempt leaves the slot empty. The constructor can therefore ignore the
// result, as submit tries again for each new request. It is called with the journal lock held.
bool JournalSlot::open() {
  if (journal) return true;
  auto opened = storage::RequestJournal::open(path);
  if (opened) journal = std::move(*opened);
  return journal.has_value();
}

// The search worker's state for its whole life: the egress with its
// consumed grants (kept on disk per host generation) and the transport.
struct SearchWorker {
  std::string grants_path;
  std::string host;
  // Declared before service, which takes the raw pointer during initialisation. Moving the struct
  // into its shared_ptr keeps that pointer valid, because the transport itself stays where it is.
  std::unique_ptr<native_search::SearchTransport> transport = native_search::curl_transport();
  std::optional<network::ControlledEgress> egress;
  native_search::Service service{
      host, credentials::Keychain::system(std::string(credentials::kRunvaleCredentialService)),
      transport.get()};

  Outcome serve(const Request& r) {
    // A probe goes ahead of the egress setup, so it works even when the grants record cannot be
    // opened.
    if (r.operation == "search.probe") return native_search::probe(r.payload, service);
    // The egress is built on the first search and kept afterwards. A failed attempt leaves it
    // empty, so the next search tries again.
    if (!egress) {
      auto used = network::sqlite_used_effects(grants_path, r.host_generation);
      // Without a durable record a grant could be spent twice: refuse.
      if (!used) return code(ErrorCode::storage_unavailable);
      egress.emplace(std::vector<std::string>{host}, std::move(*used));
    }
    return native_search::execute(r.payload, r.host_generation, *egress, service);
  }
};

Services default_services(std::string search_host) {
  Services services;
  services.credentials = [] { return system_credential_port(); };
  services.service = model_services();
  // A tool call stops once the watchdog has answered for it, leaving the
  // worker free for the next one.
  services.filesystem = [](const Request& r) { return native_fs::execute(r.payload, r.deadline); };
  services.make_search = [search_host](const std::string& directory) -> ServiceFn {
    // A std::function must be copyable and SearchWorker holds a unique_ptr, so copies of the
    // function share one worker and with it one set of consumed grants.
    auto worker = std::make_shared<SearchWorker>(SearchWorker{
        (std::filesystem::path(directory) / "egress-grants.sqlite3").string(), search_host});
    return [worker](const Request& r) { return worker->serve(r); };
  };
  return services;
}

// Gives the request as canonical JSON with any string secret replaced: a payload of handle "a" and
// secret "s" keeps the handle and carries the keyed digest of "s" in place of "s". A secret that
// is absent or not a string leaves the payload as it is.
core::Result<std::string, ErrorCode> canonical_request_text(const Request& r,
                                                            SecretDigest* secrets) {
  auto text_of_request = [&](const Json& payload) -> core::Result<std::string, ErrorCode> {
    auto text = core::canonical_json(Json{{"hostGeneration", r.host_generation},
                                          {"operation", r.operation},
                                          {"payload", payload},
                                          {"requestId", r.request_id},
                                          {"schemaVersion", r.schema_version}});
    if (!text) return code(ErrorCode::protocol_error);
    return std::move(*text);
  };
  auto secret = r.payload.is_object() ? r.payload.find("secret") : r.payload.end();
  if (secret == r.payload.end() || !secret->is_string()) return text_of_request(r.payload);
  // The copy takes every member but the secret, which it holds only as its
  // keyed digest.
  if (secrets == nullptr) return code(ErrorCode::storage_unavailable);
  auto keyed = secrets->digest(secret->get_ref<const std::string&>());
  if (!keyed) return code(ErrorCode::storage_unavailable);
  Json payload = Json::object();
  for (auto member = r.payload.begin(); member != r.payload.end(); ++member) {
    if (member.key() != "secret") payload[member.key()] = *member;
  }
  payload["secret"] = std::move(*keyed);
  return text_of_request(payload);
}

Dispatcher::Dispatcher(const std::string& database_path, std::string host_generation, Sink sink,
                       Services services)
    : host_generation_(std::move(host_generation)),
      unanswered_limit_(services.unanswered_limit),
      sink_(std::move(sink)),
      state_(std::make_shared<Shared>()),
      storage_queue_(std::make_shared<Queue>(kStorageQueue)),
      credential_queue_(std::make_shared<Queue>(kCredentialQueue)),
      service_queue_(std::make_shared<Queue>(kServiceQueue)),
      filesystem_queue_(std::make_shared<Queue>(kFilesystemQueue)),
      search_queue_(std::make_shared<Queue>(kSearchQueue)) {
  // A failed open does not stop construction: the result, good or bad, moves to the storage
  // worker, which retries on its next request.
  auto engine = open_engine(database_path);
  auto store = services.credentials ? services.credentials() : nullptr;
  {
    auto journal = state_->journal.lock();
    if (journal) {
      (*journal)->path =
          (std::filesystem::path(database_path).parent_path() / storage::kRequestJournalFile)
              .string();
      (*journal)->open();
    }
  }
  // std::thread copies or moves its arguments, so each thread has its own sink handle and
  // generation text and shares only what is passed by pointer.
  auto start_thread = [&](auto fn, auto&&... args) {
    threads_.emplace_back(std::move(fn), std::forward<decltype(args)>(args)...);
  };
  start_thread(storage_worker, storage_queue_, state_, sink_, host_generation_, database_path,
               std::move(engine), std::move(services.before_storage));
  start_thread(service_worker, filesystem_queue_, state_, sink_, host_generation_,
               services.filesystem);
  // A search function supplied directly wins over make_search. With neither, the worker gets an
  // empty function and answers with kUnservedCode.
  ServiceFn search = services.search;
  if (!search && services.make_search) {
    search = services.make_search(std::filesystem::path(database_path).parent_path().string());
  }
  start_thread(service_worker, search_queue_, state_, sink_, host_generation_, std::move(search));
  start_thread(service_worker, service_queue_, state_, sink_, host_generation_, services.service);
  start_thread(credential_worker, credential_queue_, state_, sink_, host_generation_,
               std::move(store));
  watchdog_stop_ = std::make_shared<WatchdogStop>();
  start_thread(watchdog, std::weak_ptr<Shared>(state_), watchdog_stop_, sink_, host_generation_,
               unanswered_limit_);
}

Dispatcher::~Dispatcher() {
  // Queues are closed first so that no waiting request starts while the running ones are told to
  // stop.
  for (auto* queue :
       {&storage_queue_, &credential_queue_, &service_queue_, &filesystem_queue_, &search_queue_}) {
    // What was still waiting is abandoned unserved; its journal reservation
    // stays open, so a repeat after a restart answers "outcome_unknown".
    for (Request& dropped : (*queue)->close_and_take()) wipe_secret(dropped.payload);
  }
  // What is running stops at its next check (a storage statement within the
  // grace); the rest ends with its own call.
  if (auto locked = state_->state.lock()) {
    for (auto& [id, entry] : (*locked)->entries) {
      if (entry.pending && entry.abandoned) entry.abandoned->mark();
    }
  }
  // Has to precede the joins. The dispatcher still owns the state here, so the watchdog's weak
  // pointer would keep locking and its thread would not end.
  watchdog_stop_->stop();
  for (std::thread& thread : threads_) thread.join();
}

// Admission runs in a fixed order: memory, journal, session, queue. A request is placed in memory
// before the journal reserves it, and reserved before it runs, so a repeat meets a record of it at
// each stage. Frames must come from one thread at a time.
void Dispatcher::submit(Request request, std::string_view canonical_text) {
  // Whatever path the request takes, a secret it carries does not outlive it
  // here (a queued request has been moved out and carries nothing).
  struct Wipe {
    Request& r;
    ~Wipe() { wipe_secret(r.payload); }
  } wipe_on_return{request};
  auto reply = [&](ErrorCode c) { sink_->write_line(error_text(request, host_generation_, c)); };
  // A text of exactly the limit is already refused.
  if (canonical_text.size() >= kCanonicalTextLimit) return reply(ErrorCode::resource_limit);
  auto digest = core::digest(canonical_text);
  if (!digest) return reply(ErrorCode::storage_unavailable);

  const operations::Operation& operation = operations::find(request.operation);
  // Frames are submitted one at a time, so an id placed here is not raced
  // by another submit while the journal is asked without the state lock.
  std::string immediate;  // written after the locks are released
  bool placed = false;
  {
    auto locked = state_->state.lock();
    if (!locked) return reply(ErrorCode::storage_unavailable);
    State& state = **locked;
    auto found = state.entries.find(request.request_id);
    if (found != state.entries.end()) {
      // The same id with different content is a conflict; it neither runs nor disturbs the first
      // request's entry.
      if (found->second.digest != *digest) {
        immediate = error_text(request, host_generation_, ErrorCode::command_conflict);
      } else if (found->second.response) {
        immediate = *found->second.response;
      }
      // Equal digest, still unanswered: the first request's answer serves both.
    } else if (!state.make_room(canonical_text.size(), 1, kAdmitBudget)) {
      immediate = error_text(request, host_generation_, ErrorCode::resource_limit);
    } else {
      // Placed before the journal is asked, so the budget holds it; taken
      // out again unless the journal admits it as new.
      state.bytes += canonical_text.size();
      // Shared by the entry and the request: the watchdog and the destructor mark it through the
      // entry, and the worker sees it through the request.
      request.abandoned = std::make_shared<protocol::Abandonment>();
      auto started = std::chrono::steady_clock::now();
      // The same moment from which the watchdog answers: started at 10 s with a limit of 60 s, the
      // deadline is 70 s, and the watchdog answers on its first tick from then on.
      request.deadline = started + unanswered_limit_;
      state.entries.emplace(
          request.request_id,
          Entry{*digest, std::nullopt, canonical_text.size(), started,
                operation.queue == operations::Queue::credential, true, request.abandoned});
      placed = true;
    }
  }
  if (!placed) {
    // Nothing is written for a repeat whose original is still running.
    if (!immediate.empty()) sink_->write_line(immediate);
    return;
  }
  {
    // The state lock was released before this one is taken, and finish likewise takes the two in
    // turn. Keep them from overlapping, or a lock order will be needed.
    auto journal = state_->journal.lock();
    if (!journal || !(*journal)->open()) {
      immediate = error_text(request, host_generation_, ErrorCode::storage_unavailable);
    } else {
      // Reserving before the work starts means that a crash halfway leaves an open reservation,
      // and a later repeat is answered "outcome_unknown" without running the work twice.
      auto reservation =
          (*journal)->journal->reserve(host_generation_, request.request_id, *digest);
      if (!reservation) {
        immediate = error_text(request, host_generation_, from_storage(reservation.error()));
      } else if (auto* replay = std::get_if<storage::Replay>(&*reservation)) {
        // Answers a repeat whose entry was evicted or belonged to an earlier run of the host.
        immediate = text_of(replay->response);
      } else if (std::holds_alternative<storage::Pending>(*reservation)) {
        immediate = error_text(request, host_generation_, ErrorCode::outcome_unknown);
      }
    }
  }
  if (!immediate.empty()) {
    // The entry made room for a new request, and this one will not run. Taking it out returns its
    // bytes and sends a further repeat back to the journal.
    if (auto locked = state_->state.lock()) {
      auto found = (*locked)->entries.find(request.request_id);
      if (found != (*locked)->entries.end() && found->second.pending) {
        (*locked)->bytes -= found->second.request_bytes;
        (*locked)->entries.erase(found);
      }
    }
    sink_->write_line(immediate);
    return;
  }

  // Handled before the session check, since this is what opens the session. Like refusals, the
  // result goes through finish, so the reservation is completed and a repeat gets the same answer.
  if (operation.queue == operations::Queue::handshake) {
    return finish(state_, *sink_, host_generation_, request, handshake(request));
  }
  if (auto refused = operations::session_refusal(operation, session_)) {
    return finish(state_, *sink_, host_generation_, request, code(*refused));
  }
  enqueue(std::move(request), operation.queue);
}

Outcome Dispatcher::handshake(const Request& r) {
  // A second handshake under a new id is a conflict; a repeat of the first was already answered
  // from its entry or the journal.
  if (session_.open()) return code(ErrorCode::protocol_conflict);
  const Json& build = r.payload["buildVersion"];
  if (!build.is_string() || build != protocol::kBuildVersion)
    return code(ErrorCode::protocol_conflict);
  // Set after both checks, so a refused handshake leaves the session untouched and another may
  // follow under a new id.
  session_.schema = r.schema_version;
  if (r.schema_version == protocol::kSchemaV2) {
    // A feature is switched on only when the request names it; without the list all three stay
    // off. Asking for kFeatureServiceProbe alone sets service_probe, while the answer still lists
    // all six features.
    auto wants = [&](std::string_view feature) {
      if (!r.payload.contains("requiredFeatures")) return false;
      for (const Json& f : r.payload["requiredFeatures"]) {
        if (f == feature) return true;
      }
      return false;
    };
    session_.service_probe = wants(protocol::kFeatureServiceProbe);
    session_.model_discovery = wants(protocol::kFeatureModelDiscovery);
    session_.filesystem_effects = wants(protocol::kFeatureFilesystemEffects);
    return Json{{"buildVersion", protocol::kBuildVersion},
                {"features",
                 {protocol::kFeatureServiceProbe, protocol::kFeatureModelDiscovery,
                  protocol::kFeatureFilesystemEffects, "model-images/v2", "storage-gzip/v1",
                  "storage-json-delta/v1"}},
                {"protocolVersion", r.schema_version}};
  }
  return Json{{"buildVersion", protocol::kBuildVersion}, {"protocolVersion", protocol::kSchemaV1}};
}

void Dispatcher::enqueue(Request request, operations::Queue queue_of) {
  std::shared_ptr<Queue>* queue = &storage_queue_;
  switch (queue_of) {
    case operations::Queue::credential: queue = &credential_queue_; break;
    case operations::Queue::search: queue = &search_queue_; break;
    case operations::Queue::service: queue = &service_queue_; break;
    case operations::Queue::filesystem: queue = &filesystem_queue_; break;
    // The model engine is the frame loop's: a model request given here is
    // refused by the storage worker, as an unlisted one is.
    default: break;
  }
  // A refused push must leave the request intact, since it is used to answer just below. The
  // caller is told at once and is not blocked until the queue has space.
  if (!(*queue)->try_push(request)) {
    // The request was moved into this function, so the cleanup in submit no longer reaches its
    // secret.
    wipe_secret(request.payload);
    finish(state_, *sink_, host_generation_, request, code(ErrorCode::resource_limit));
  }
}

// Ends a request's life: builds the response, completes the journal, then settles the entry. The
// journal is completed even when the watchdog has answered already, so the real result is what it
// keeps.
void finish(const SharedState& state, OutputSink& sink, const std::string& host_generation,
            const Request& request, const Outcome& outcome) {
  Json response = outcome ? protocol::success(request, *outcome)
                          : protocol::error(request.request_id, host_generation, outcome.error());
  if (request.storage_encoded && request.operation == "query" && outcome) {
    response = storage_wire::encode_response(request, response);
  }
  std::string text = text_of(response);
  // Checked after encoding, so the limit applies to the text actually sent; a text of exactly
  // kResponseLimit passes.
  if (text.empty() || text.size() > kResponseLimit) {
    response = protocol::error(request.request_id, host_generation, ErrorCode::resource_limit);
    text = text_of(response);
  }

  {
    auto journal = state->journal.lock();
    if (journal && (*journal)->journal) {
      // A response too large for the journal still goes to the caller in full, but is recorded as
      // "outcome_unknown", which is what the journal then replays.
      bool fits = text.size() <= storage::kJournalResponseLimit;
      auto stored = (*journal)->journal->complete(
          host_generation, request.request_id,
          fits ? response
               : protocol::error(request.request_id, host_generation, ErrorCode::outcome_unknown));
      // If the result could not be recorded, the caller is not told of a success that a later
      // repeat could not confirm.
      if (!stored) text = error_text(request, host_generation, ErrorCode::outcome_unknown);
    }
  }
  bool write = false;
  {
    auto locked = state->state.lock();
    if (!locked)
      return sink.write_line(error_text(request, host_generation, ErrorCode::outcome_unknown));
    State& s = **locked;
    auto found = s.entries.find(request.request_id);
    if (found != s.entries.end() && found->second.pending) {
      Entry& entry = found->second;
      entry.pending = false;
      // A response already present is the watchdog's. The late result is then not written, and the
      // entry merely stops being pending.
      if (!entry.response) {
        // Asks for no extra entry, as this one is already counted. When the text cannot be held, a
        // short error replaces it, so the line written and the one kept for repeats are the same.
        if (!s.make_room(text.size(), 0, kStoreBudget)) {
          text = error_text(request, host_generation, ErrorCode::resource_limit);
        }
        s.bytes += text.size();
        entry.response = text;
        write = true;
      }
      // Joins the order after make_room has run; listed earlier, this entry could be evicted while
      // it is still being filled in. From here on it may be.
      s.order.push_back(request.request_id);
    }
  }
  if (write) sink.write_line(text);
}

}  // namespace ostrel::native_host::dispatch
