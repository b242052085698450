/*
 * Runs model calls: open records a call in the journal and returns at once, and its events reach
 * the sink later. Each call is a Dispatch that goes from the loop thread to a blocking pool thread
 * for client and secret, then back to the loop for the transfer. Provider lines become envelopes
 * in a pending list that drain pushes into the output queue, pausing the transfer when the queue
 * refuses. All endings meet in finish, which updates the journal and the active map together.
 */
#include "providers/model-engine/model_engine.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "platform/core/blocking_pool.hpp"
#include "platform/credentials/keychain.hpp"
#include "platform/credentials/secret.hpp"
#include "platform/network/https_loop.hpp"
#include "platform/network/model_client_pool.hpp"
#include "providers/model-engine/diagnostic_line.hpp"
#include "providers/model-engine/dispatch_journal.hpp"
#include "providers/model-engine/model_stream.hpp"
#include "providers/model-engine/request_body.hpp"

namespace ostrel::models {

namespace {

using core::Json;
using Clock = std::chrono::steady_clock;
// Bounds how many calls can sit in client set-up or a keychain read at the same time.
constexpr std::size_t kBlockingThreads = 8;

void stderr_line(std::string_view line) {
  // write_diagnostic adds its own line feed and would show this one as \x0a.
  if (line.ends_with('\n')) line.remove_suffix(1);
  write_diagnostic(line);
}

bool uuid36(const Json& value) { return uuid_text(value); }

class KeychainSecrets final : public SecretPort {
 public:
  explicit KeychainSecrets(credentials::Keychain keychain) : keychain_(std::move(keychain)) {}
  core::Status<Code> with_secret(std::string_view handle,
                                 const std::function<void(std::string_view)>& action) override {
    // The returned true carries nothing; only whether the keychain call succeeded is looked at.
    auto done = keychain_.with_secret(handle, [&](std::string_view secret) {
      action(secret);
      return true;
    });
    if (done) return {};
    // protocol_error keeps its meaning; other keychain errors are merged into one code.
    return core::fail(done.error() == credentials::CredentialError::protocol_error
                          ? Code::protocol_error
                          : Code::credential_unavailable);
  }

 private:
  credentials::Keychain keychain_;
};

}  // namespace

std::shared_ptr<SecretPort> keychain_secrets() {
  return std::make_shared<KeychainSecrets>(
      credentials::Keychain::system(std::string(credentials::kRunvaleCredentialService)));
}

std::shared_ptr<SecretPort> keychain_secrets(const credentials::Keychain& keychain) {
  return std::make_shared<KeychainSecrets>(keychain);
}

// Refuses control characters other than tab, since a line break in the secret would start a new
// header. The unsigned cast keeps bytes from 0x80 up from comparing as negative where char is
// signed.
std::optional<std::string> bearer_header(std::string_view secret) {
  for (char c : secret) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return std::nullopt;
  }
  std::string header = "Authorization: Bearer ";
  header.append(secret);
  return header;
}

struct Dispatch;

// The map entry shares ownership of the call and holds the same flag as the call itself, so
// control can stop it without touching loop-thread state.
struct Active {
  LiveFlag live;
  std::shared_ptr<Dispatch> dispatch;
};

// State shared by all calls. Dispatch points back here with a raw pointer, which holds because the
// engine's destructor ends the pool and the loop before this is released.
struct ModelEngine::Impl {
  std::mutex state_mutex;  // the active map and the journal
  std::map<std::string, Active, std::less<>> active;
  std::optional<DispatchJournal> journal;

  // Separate from state_mutex, so a slow client_for on a pool thread does not hold up open,
  // control or finish.
  std::mutex pool_mutex;
  std::optional<network::ModelClientPool> pool;

  std::optional<OutputQueue> queue;
  std::shared_ptr<SecretPort> secrets;
  std::function<std::uint64_t()> clock;
  std::unique_ptr<core::BlockingPool> blocking;
  std::unique_ptr<network::HttpsLoop> loop;
};

// One model call from begin to end. Its callbacks and timers capture a shared_ptr to it, so it
// outlives its map entry until the last of them has run or been dropped.
struct Dispatch : std::enable_shared_from_this<Dispatch> {
  ModelEngine::Impl* engine = nullptr;
  std::string body;
  Route route;
  std::string request_id;
  std::string generation;
  std::string identity;
  std::string invocation_id;
  std::string run_id;
  std::string policy_ref;
  std::string credential_ref;
  Json tools;
  std::uint64_t deadline_ms = 0;
  // Cleared by control from the caller's thread and read on the pool and loop threads, hence
  // atomic.
  LiveFlag live;

  // Loop thread only from here on.
  bool finished = false;
  network::HttpsLoop::TimerId deadline_timer = 0;
  network::HttpsLoop::TimerId retry_timer = 0;
  std::optional<network::HttpsLoop::TransferId> transfer;
  bool paused = false;
  bool refused = false;
  long status = 0;
  std::string refusal_body;
  // Set when the refusal body passes its cap; refuse then reports the code "unknown" and does not
  // parse a partial body.
  bool refusal_unread = false;
  std::optional<std::string> provider_id;
  LineCutter cutter;
  std::optional<ChunkReader> reader;
  std::deque<std::pair<std::string, bool>> pending;  // envelope text, droppable
  // When the queue began refusing without a break. An accepted envelope clears it, so the timeout
  // measures one stall and not the whole call.
  std::optional<Clock::time_point> first_refusal;
  // Held until pending is empty, so events read before the failure are still delivered first.
  std::optional<Code> stream_failure;
  bool body_done = false;
  core::Status<network::HttpsError> transfer_result;
  std::mutex diagnostic_mutex;
  std::optional<Json> diagnostic;
  // A copy of the secret, so that a diagnostic quoting the provider can
  // redact it; zeroed when the call finishes.
  credentials::Secret secret;

  network::HttpsLoop& loop() const { return *engine->loop; }
  const OutputQueue& queue() const { return *engine->queue; }

  // Clamped because the values are unsigned: deadline 1,000 at time 1,500 must give 0, not a huge
  // wrapped number.
  std::chrono::milliseconds left() const {
    auto now = engine->clock();
    return std::chrono::milliseconds(deadline_ms > now ? deadline_ms - now : 0);
  }

  void record(Json value) {
    std::lock_guard lock(diagnostic_mutex);
    diagnostic = std::move(value);
  }

  std::optional<Json> take_diagnostic() {
    std::lock_guard lock(diagnostic_mutex);
    return std::move(diagnostic);
  }

  // An empty string means the event could not be serialised; drain ends the call on it, and finish
  // skips such an error event.
  std::string wrap(Json event) const {
    auto text = core::canonical_json(envelope(std::move(event), generation, request_id));
    return text ? std::move(*text) : std::string();
  }

  void begin() {
    auto self = shared_from_this();
    // The timer is set before the job is posted, so time spent waiting for a pool thread counts
    // against the deadline too.
    deadline_timer =
        loop().at(Clock::now() + left(), [self] { self->finish(Code::outcome_unknown); });
    auto posted = engine->blocking->post([self] { self->prepare(); });
    if (!posted) finish(Code::egress_unavailable);
  }

  // On the blocking pool: the client, then the secret and the request.
  void prepare() {
    // Starts as an error only so that it can be assigned inside the locked block and used after
    // it.
    core::Result<network::HttpsClientHandle> client = core::fail("unavailable");
    {
      std::lock_guard lock(engine->pool_mutex);
      client = engine->pool->client_for(policy_ref, route.endpoint);
    }
    auto self = shared_from_this();
    if (!client) {
      // This thread may not touch the call's loop-side state, so each outcome of prepare is posted
      // to the loop.
      loop().post([self] { self->finish(Code::egress_unavailable); });
      return;
    }
    // Checked after the client set-up, which may take long, and before the keychain, so a
    // cancelled call reads no secret.
    if (!live->load(std::memory_order_acquire)) {
      loop().post([self] { self->finish(Code::cancelled); });
      return;
    }
    if (left().count() == 0) {
      loop().post([self] { self->finish(Code::outcome_unknown); });
      return;
    }
    std::optional<std::string> header;
    credentials::Secret copy;
    // The secret can be read only inside this callback, so both the header and the copy for
    // redaction are made here.
    auto read = engine->secrets->with_secret(credential_ref, [&](std::string_view text) {
      header = bearer_header(text);
      if (header) copy = credentials::Secret(text);
    });
    if (!read) {
      loop().post([self, code = read.error()] { self->finish(code); });
      return;
    }
    if (!header) {
      loop().post([self] { self->finish(Code::credential_unavailable); });
      return;
    }
    loop().post([self, client = std::move(*client), header = std::move(*header),
                 copy = std::make_shared<credentials::Secret>(std::move(copy))]() mutable {
      // Handed over on the loop thread, which alone touches the call's state.
      if (!self->finished) self->secret = std::move(*copy);
      // send returns before the transfer is over, but the request has its own copy of the header
      // by then, so this one can be zeroed next.
      self->send(std::move(client), header);
      explicit_bzero(header.data(), header.size());
    });
  }

  void send(network::HttpsClientHandle client, const std::string& header) {
    // The deadline or a cancel may have ended the call while this task waited in the loop.
    if (finished) return;
    if (!live->load(std::memory_order_acquire)) return finish(Code::cancelled);
    auto timeout = left();
    if (timeout.count() == 0) return finish(Code::outcome_unknown);
    Json timing = {{"atMs", engine->clock()},
                   {"invocationId", invocation_id},
                   {"phase", "model_dispatch"},
                   {"runId", run_id}};
    // Written just before the transfer starts, so atMs marks the sending and not the arrival of
    // the open call.
    stderr_line("[ostrel-native] send-timing " + timing.dump() + "\n");
    network::HttpsRequest request;
    request.method = "POST";
    request.url = route.endpoint;
    request.headers = {header, "Content-Type: application/json"};
    request.body = body;
    request.timeout = timeout;
    auto self = shared_from_this();
    network::StreamHandler handler;
    handler.on_head = [self](const network::HttpsHead& head) { return self->on_head(head); };
    handler.on_body = [self](std::span<const char> bytes) { return self->on_body(bytes); };
    handler.on_done = [self](core::Status<network::HttpsError> result) {
      self->on_done(std::move(result));
    };
    auto started = loop().start_transfer(std::move(client), std::move(request), std::move(handler));
    if (!started) {
      // A connect failure shows that the provider did not get the request; after any other error
      // it may have, so the outcome is unknown.
      return finish(started.error().kind == network::HttpsErrorKind::connect
                        ? Code::transport_unavailable
                        : Code::outcome_unknown);
    }
    transfer = *started;
  }

  bool on_head(const network::HttpsHead& head) {
    if (finished) return false;
    status = head.status;
    provider_id = provider_request_id(head.header("x-request-id"));
    // A refused transfer keeps running, because the error body is needed for the provider's code.
    // A redirect such as 302 counts as refused too.
    if (status < 200 || status > 299) {
      refused = true;
      return true;
    }
    // Created only for a 2xx head, so complete treats a missing reader as a transfer that ended
    // without one.
    reader.emplace(
        StreamSetup{route.model, route.service, tools, provider_id.value_or(""), {secret.view()}});
    // Marked not droppable, and queued before any body byte is read, so it is the first event of
    // the call.
    pending.emplace_back(wrap(start_event(route.model, provider_id.value_or(""))), false);
    drain();
    return !finished;
  }

  network::StreamVerdict on_body(std::span<const char> bytes) {
    if (finished) return network::StreamVerdict::stop;
    if (refused) {
      if (refusal_body.size() + bytes.size() > kMaxRefusalBody) {
        refusal_unread = true;
        return network::StreamVerdict::stop;
      }
      refusal_body.append(bytes.data(), bytes.size());
      return network::StreamVerdict::go;
    }
    // Earlier envelopes are still waiting, so reading stops to keep the backlog small. These bytes
    // are not consumed here: the code counts on the loop to deliver them again after resume.
    if (!pending.empty()) {
      paused = true;
      return network::StreamVerdict::pause;
    }
    std::vector<Json> events;
    // Runs once for each line the cutter completes. Events of a line are queued before its status
    // is returned, so a failing line's own events still go out.
    auto fed = cutter.feed(bytes, [&](std::string_view line) -> core::Status<Code> {
      std::optional<Json> found;
      auto status_of_line = reader->line(line, events, found);
      for (auto& e : events) {
        bool droppable = e["kind"] != Json("start");
        pending.emplace_back(wrap(std::move(e)), droppable);
      }
      events.clear();
      if (found) record(std::move(*found));
      return status_of_line;
    });
    if (!fed) stream_failure = fed.error();
    drain();
    if (finished || stream_failure) return network::StreamVerdict::stop;
    return network::StreamVerdict::go;
  }

  void on_done(core::Status<network::HttpsError> result) {
    // Cleared first, so that finish does not try to abort a transfer that is already over.
    transfer.reset();
    if (finished) return;
    body_done = true;
    transfer_result = std::move(result);
    drain();
  }

  // Moves envelopes to the queue in order and, once none is left, decides what comes next: resume
  // the transfer, report a stream failure, or complete. It is called after each new input and by
  // the retry timer.
  void drain() {
    while (!pending.empty()) {
      if (finished) return;
      if (!live->load(std::memory_order_acquire)) return finish(Code::cancelled);
      auto& [text, droppable] = pending.front();
      if (text.empty() || text.size() > kMaxEnvelopeBytes) return finish(Code::resource_limit);
      // A refused envelope stays at the front, so the order holds across retries.
      if (queue().emit(text, droppable, live)) {
        pending.pop_front();
        first_refusal.reset();
        continue;
      }
      auto now = Clock::now();
      if (!first_refusal) first_refusal = now;
      // The queue has refused for the whole timeout, so the reader of the output is taken to be
      // stuck and the call ends.
      if (now - *first_refusal >= queue().terminal_timeout()) return finish(Code::resource_limit);
      // Zero means no timer is set; without this test, each call of drain during a stall would add
      // another.
      if (retry_timer == 0) {
        auto self = shared_from_this();
        retry_timer = loop().at(now + kEmitRetry, [self] {
          self->retry_timer = 0;
          self->drain();
        });
      }
      return;
    }
    if (paused && transfer) {
      paused = false;
      auto self = shared_from_this();
      // Posted so that the resume runs outside the current callback; both conditions are tested
      // again because the call may end in between.
      loop().post([self] {
        if (!self->finished && self->transfer) self->loop().resume(*self->transfer);
      });
    }
    if (stream_failure) return finish(stream_failure);
    if (body_done) complete();
  }

  void complete() {
    // Comes before the transfer result, because stopping an oversized refusal body can itself make
    // the transfer fail, and the call is still a rejection.
    if (refused) return refuse();
    if (!transfer_result) {
      const auto& e = transfer_result.error();
      // Only a connect error before any head proves that nothing reached the provider.
      bool no_connection = !e.head_received && e.kind == network::HttpsErrorKind::connect;
      return finish(no_connection ? Code::transport_unavailable : Code::outcome_unknown);
    }
    if (!reader) return finish(Code::outcome_unknown);
    // A transfer that ended well can still be a bad stream; the reader has the last word.
    auto ended = reader->finish();
    if (!ended) return finish(ended.error());
    finish(std::nullopt);
  }

  void refuse() {
    std::string code = "unknown";
    if (!refusal_unread && transfer_result) {
      if (auto doc = core::parse_json(refusal_body)) code = provider_error_code(*doc);
    }
    stderr_line(fmt::format("[ostrel-native] provider rejected request: status={} code={}\n",
                            status, code));
    // Recorded before finish, which takes the diagnostic for its error event.
    record({{"httpStatus", status},
            {"providerCode", code},
            {"requestId", provider_id ? Json(*provider_id) : Json(nullptr)}});
    finish(status == 401 || status == 403 ? Code::authentication_failed : Code::provider_error);
  }

  // The single way out, for success (no code), failure and cancel. Later calls return at once, so
  // a deadline, a cancel and a transfer end that race on the loop yield one result.
  void finish(std::optional<Code> failure) {
    if (finished) return;
    finished = true;
    secret.clear();
    loop().cancel_timer(deadline_timer);
    if (retry_timer != 0) loop().cancel_timer(retry_timer);
    retry_timer = 0;
    // Envelopes not yet accepted are dropped. drain holds references into this list, which is why
    // it returns right after calling finish.
    pending.clear();
    auto self = shared_from_this();
    if (transfer) {
      // Transfers are dropped outside their handlers.
      loop().post([self] {
        if (self->transfer) self->loop().abort(*self->transfer);
        self->transfer.reset();
      });
    }
    // Any failure but a cancel is stored as "unknown", even one from before sending, such as
    // egress_unavailable; the precise code appears only in the error event.
    std::string_view state = !failure                      ? "completed"
                             : *failure == Code::cancelled ? "cancelled"
                                                           : "unknown";
    {
      // State and map change under one lock, so control cannot find a call active whose final
      // state is already written. The erase may drop the map's last reference, but self keeps this
      // object alive.
      std::lock_guard lock(engine->state_mutex);
      (void)engine->journal->set_state(identity, state);  // a failed update reads "unknown" later
      engine->active.erase(identity);
    }
    // A cancelled call gets no error event, only the end.
    if (failure && *failure != Code::cancelled) {
      stderr_line(fmt::format("[ostrel-native] model dispatch failed: {}\n", code_text(*failure)));
      std::string text = wrap(error_event(*failure, take_diagnostic()));
      if (!text.empty() && text.size() <= kMaxEnvelopeBytes) {
        return emit_error(std::move(text), Clock::now(), failure);
      }
    }
    end(failure);
  }

  // Offers the error event until the queue takes it, the call is no longer live, or the timeout
  // since the first try has passed. The end event follows in each case, so a stuck queue cannot
  // hold it back for good.
  void emit_error(std::string text, Clock::time_point first, std::optional<Code> failure) {
    if (live->load(std::memory_order_acquire) && !queue().emit(text, false, live) &&
        Clock::now() - first < queue().terminal_timeout()) {
      auto self = shared_from_this();
      loop().at(Clock::now() + kEmitRetry,
                [self, text = std::move(text), first, failure]() mutable {
                  self->emit_error(std::move(text), first, failure);
                });
      return;
    }
    end(failure);
  }

  void end(std::optional<Code> failure) {
    (void)queue().terminal(wrap(end_event(failure)), live, [] {});
  }
};

ModelEngine::ModelEngine(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ModelEngine::~ModelEngine() {
  // Blocking jobs finish and post into the loop, which is stopped after.
  if (impl_->blocking) impl_->blocking->shutdown();
  // Stopped before it is dropped: its last tasks still reach it.
  impl_->loop->stop();
  impl_->loop.reset();
  // Cleared last, when no loop task is left that could still use an entry.
  std::lock_guard lock(impl_->state_mutex);
  impl_->active.clear();
}

core::Result<std::unique_ptr<ModelEngine>, Code> ModelEngine::create(EngineOptions options) {
  auto impl = std::make_shared<Impl>();
  // Opened before any thread exists, so a storage failure has nothing to stop.
  auto journal = DispatchJournal::open(options.journal_path);
  if (!journal) return core::fail(journal.error());
  impl->journal.emplace(std::move(*journal));
  auto queue = OutputQueue::create(std::move(options.sink), std::move(options.fatal));
  if (!queue) return core::fail(queue.error());
  impl->queue.emplace(std::move(*queue));
  impl->secrets = options.secrets ? std::move(options.secrets) : keychain_secrets();
  impl->pool.emplace(options.proxies ? std::move(options.proxies) : network::system_proxy_source());
  impl->clock = options.clock ? std::move(options.clock) : unix_now_ms;
  core::BlockingPool::Options pool_options;
  pool_options.max_threads = kBlockingThreads;
  pool_options.thread_name = "ostrel-model-io";
  // Starting threads can throw when the system has none to give; callers expect a code instead.
  try {
    impl->blocking = std::make_unique<core::BlockingPool>(pool_options);
  } catch (const std::system_error&) {
    return core::fail(Code::resource_limit);
  }
  auto loop = network::HttpsLoop::start("ostrel-models");
  if (!loop) return core::fail(Code::resource_limit);
  impl->loop = std::move(*loop);
  return std::unique_ptr<ModelEngine>(new ModelEngine(std::move(impl)));
}

core::Result<Json, Code> ModelEngine::open(std::string_view request_id,
                                           std::string_view host_generation, const Json& payload) {
  // Runs first because the member reads below have no checks of their own and rely on a payload
  // that passed here.
  auto body = OSTREL_TRY(request_body(payload, impl_->clock()));
  auto route = OSTREL_TRY(model_route(payload["binding"]));
  auto body_text = core::canonical_json(body);
  auto canonical = OSTREL_TRY(canonical_payload_text(payload));
  if (!body_text) return core::fail(Code::protocol_error);
  const auto& ticket = payload["dispatchTicket"].get_ref<const std::string&>();
  const auto& run_id = payload["runId"].get_ref<const std::string&>();
  const auto& invocation_id = payload["invocationId"].get_ref<const std::string&>();
  // Ticket and identity are separate keys: the ticket comes from the payload, while the identity
  // is generation, run and invocation joined by colons.
  std::string identity = std::string(host_generation) + ":" + run_id + ":" + invocation_id;
  std::string digest = payload_digest(canonical);

  auto dispatch = std::make_shared<Dispatch>();
  {
    // Held from the lookup to the map entry, so two opens with the same ticket cannot both find no
    // row.
    std::lock_guard lock(impl_->state_mutex);
    auto row = impl_->journal->find(ticket, identity);
    if (!row) return core::fail(row.error());
    if (*row) {
      // The same call with the same payload is a repeat and gets the stored state; a known ticket
      // or identity with anything else different is a conflict.
      if ((*row)->identity == identity && (*row)->payload == digest) {
        return Json{
            {"invocationId", invocation_id}, {"outcome", (*row)->state}, {"state", "existing"}};
      }
      return core::fail(Code::command_conflict);
    }
    // Tested after the lookup, so repeats are still answered when the engine is full.
    if (impl_->active.size() >= kMaxActiveDispatches) return core::fail(Code::resource_limit);
    // Written before anything is sent: if the process dies from here on, the next start finds the
    // row and marks it "unknown", and a repeated open does not send again.
    OSTREL_TRY_VOID(impl_->journal->insert(ticket, identity, digest));
    dispatch->engine = impl_.get();
    dispatch->body = std::move(*body_text);
    dispatch->route = std::move(route);
    dispatch->request_id = std::string(request_id);
    dispatch->generation = std::string(host_generation);
    dispatch->identity = identity;
    dispatch->invocation_id = invocation_id;
    dispatch->run_id = run_id;
    dispatch->policy_ref = payload["binding"]["endpointPolicyRef"].get<std::string>();
    dispatch->credential_ref = payload["binding"]["credentialRef"].get<std::string>();
    dispatch->tools = payload["tools"];
    dispatch->deadline_ms = payload["deadline"].get<std::uint64_t>();
    dispatch->live = std::make_shared<std::atomic<bool>>(true);
    // Must be in the map before begin is posted, or a quick finish would erase nothing and the
    // entry would stay behind, using up a slot.
    impl_->active.emplace(identity, Active{dispatch->live, dispatch});
  }
  impl_->loop->post([dispatch] { dispatch->begin(); });
  return Json{{"invocationId", invocation_id}, {"state", "dispatching"}};
}

// Without cancel this only reads the state. With it, a call no longer active is left alone and its
// stored state is returned.
core::Result<Json, Code> ModelEngine::control(std::string_view host_generation, const Json& payload,
                                              bool cancel) {
  if (!exact(payload, {"runId", "invocationId"}) || !uuid36(payload["runId"]) ||
      !uuid36(payload["invocationId"])) {
    return core::fail(Code::protocol_error);
  }
  std::string identity = std::string(host_generation) + ":" + payload["runId"].get<std::string>() +
                         ":" + payload["invocationId"].get<std::string>();
  std::lock_guard lock(impl_->state_mutex);
  if (cancel) {
    if (auto found = impl_->active.find(identity); found != impl_->active.end()) {
      // The flag takes effect at once for work already running on other threads; the posted finish
      // then does the clean-up on the loop thread.
      found->second.live->store(false, std::memory_order_release);
      auto dispatch = found->second.dispatch;
      impl_->loop->post([dispatch] { dispatch->finish(Code::cancelled); });
    }
  }
  // finish needs this lock to write its state, so cancelling an active call still answers
  // "dispatching" here; the final state shows up in a later query.
  auto state = impl_->journal->state(identity);
  if (!state) return core::fail(state.error());
  return Json{{"cancelRequested", cancel}, {"state", state->value_or("not_found")}};
}

// A call leaves the count in finish, before its error and end events are sent, so 0 does not mean
// that all output is out.
std::size_t ModelEngine::active() const {
  std::lock_guard lock(impl_->state_mutex);
  return impl_->active.size();
}

}  // namespace ostrel::models
