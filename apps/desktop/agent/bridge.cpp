/*
 * Runs the agent host as a child process and exchanges JSON lines with it over stdin and stdout. A
 * caller files a reply slot under a fresh id, writes a line and sleeps on the slot. The reader
 * thread fills slots, passes events on, and starts threads that serve the host's own requests and
 * write the answers back. All of them share State, which has a mutex for each concern. After
 * launch(), initialize_startup() has to settle the gate at which gated exchanges wait. When the
 * output ends, the reader's teardown fails the waiting callers and releases what the host held.
 */
#include "apps/desktop/agent/bridge.hpp"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "apps/desktop/agent/event_validation.hpp"
#include "apps/desktop/agent/host_error.hpp"
#include "apps/desktop/agent/host_requests.hpp"
#include "apps/desktop/agent/runs_in_flight.hpp"
#include "apps/desktop/agent/runtime_bundle.hpp"
#include "apps/desktop/agent/user_mcp_operations.hpp"
#include "apps/desktop/ports/agent_runtime.hpp"
#include "platform/core/child_process.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/invariant.hpp"
#include "platform/core/json.hpp"
#include "platform/core/line_reader.hpp"
#include "platform/core/sqlite.hpp"
#include "platform/core/thread_owner.hpp"

namespace ostrel::desktop::agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Runs at each launch, so the tables are created only if absent. The composite key allows one
// preview per principal and model service.
constexpr const char* kStagesBatch =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
    "CREATE TABLE IF NOT EXISTS identity(principal TEXT PRIMARY KEY); "
    "CREATE TABLE IF NOT EXISTS credential_previews(principal TEXT NOT NULL, "
    "model_service_id TEXT NOT NULL, preview TEXT NOT NULL, "
    "PRIMARY KEY(principal, model_service_id));";

// The one answer of one exchange, delivered at most once.
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Result<Json>> value;

  void deliver(Result<Json> outcome) {
    {
      std::lock_guard lock(mutex);
      // The first outcome stands; a later one is dropped, so a waiter never sees its answer
      // replaced.
      if (value) return;
      value = std::move(outcome);
    }
    // Notified after the lock is released, so the woken waiter can take the mutex without waiting
    // for this thread.
    ready.notify_all();
  }
};

std::unexpected<std::string> failure(const char* code) { return core::fail(std::string(code)); }

// The operation id of a user MCP operation the host asks the extension
// runtime to run ({"operation": "user-mcp", "payload": {"request":
// {"operation", "input": {"operationId"}}}}); "" for any other request.
std::string user_mcp_operation(const Json& request) {
  if (!request.is_object() || request.value("operation", Json()) != "user-mcp") return {};
  const Json* at = &request;
  // Descends one key at a time by pointer, without copying the request. With "operationId" set to
  // "a1" the result is "a1"; a missing key or a level that is no object gives "", and the request
  // is then served without being listed for cancellation.
  for (const char* key : {"payload", "request", "input", "operationId"}) {
    if (!at->is_object()) return {};
    auto it = at->find(key);
    if (it == at->end()) return {};
    at = &*it;
  }
  return at->is_string() ? at->get<std::string>() : std::string();
}

// False for a value that is no object, an absent key or a member that is not text, so callers can
// test any reply without checking its shape first.
bool text_member(const Json& value, const char* key, const std::string& expected) {
  if (!value.is_object()) return false;
  auto it = value.find(key);
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

}  // namespace

milliseconds reply_timeout(std::string_view method) {
  using std::chrono::seconds;
  // Names must match exactly: "tabra.begin" may take an hour, while another "tabra." method not
  // named here falls through to 30 seconds.
  if (method == "tabra.begin" || method == "tabra.resume") return seconds(3600);
  if (method == "tabra.finalize") return seconds(60);
  if (method == "conversion.snapshot" || method == "bindConnectorProject" ||
      method == "listConnectorProjects" || method == "testConnectorConfiguration")
    return seconds(120);
  return seconds(30);
}

// Everything the Bridge, the reader thread and the request threads share. Request threads hold
// their own share, so the state can outlive the Bridge while a service is still running. Slots are
// filled after pending_mutex is released, whereas sources_mutex is deliberately held through a
// "tabra" owner call, so teardown can wait there for that service to return.
struct Bridge::State : std::enable_shared_from_this<Bridge::State> {
  BridgePorts ports;
  std::string principal;
  std::string generation;
  std::string worker_digest;
  std::filesystem::path data_dir;
  std::map<std::string, std::filesystem::path, std::less<>> files;

  std::mutex stdin_mutex;
  core::PipeEnd stdin_pipe;
  std::mutex child_mutex;
  std::optional<core::Child> child;
  pid_t pid = -1;
  std::mutex pending_mutex;
  std::map<std::string, std::shared_ptr<ReplySlot>> pending;
  // Guarded by pending_mutex together with the map: an exchange must be able to tell whether its
  // slot was filed before or after the final sweep.
  bool reader_ended = false;
  HandshakeGate gate;
  std::mutex previews_mutex;
  core::Database previews;
  std::mutex rpc_mutex;
  steady_clock::time_point window_start = steady_clock::now();
  std::uint32_t window_count = 0;
  HeldPermits held_permits;
  std::mutex sources_mutex;
  bool sources_open = true;
  std::atomic<std::size_t> active_requests{0};
  // The request threads, each holding a share of this state: the last to
  // end runs its destructor, which cannot wait for itself and waits for no
  // other, as the others have let go already.
  core::ThreadOwner requests{"agent requests"};
  RunsInFlight runs;
  // The user MCP operations this host's requests run now: the host's end
  // cancels them, so no server outlives it by a call's whole deadline.
  std::mutex mcp_mutex;
  // A multiset, because two requests may carry the same operation id at once; each removes just
  // its own entry when it finishes.
  std::multiset<std::string> mcp_operations;
  std::thread reader;

  milliseconds timeout_for(std::string_view method) const {
    return ports.reply_timeout ? ports.reply_timeout(method) : reply_timeout(method);
  }

  // One whole line under the stdin lock; false when it could not be written.
  bool write_line(std::string_view line) {
    // The reader, the request threads and callers of exchange() all write here. Without the lock,
    // parts of two long lines could mix in the pipe.
    std::lock_guard lock(stdin_mutex);
    return stdin_pipe.is_open() && stdin_pipe.write_all(line).has_value();
  }

  void kill_child() {
    // The lock is held until the wait returns, so process_running() blocks meanwhile. The child
    // stays stored afterwards, and a second call merely repeats the steps with their errors
    // ignored.
    std::lock_guard lock(child_mutex);
    if (!child) return;
    // The host's own children (the native host) share its group.
    (void)child->kill_group(SIGKILL);
    (void)child->kill(SIGKILL);
    (void)child->wait();
  }

  Result<Json> serve(HostRequestKind kind, const Json& request, steady_clock::time_point read_at) {
    const auto& services = ports.services;
    const std::string unavailable(host_request_info(kind).unavailable);
    auto call = [&](const HostService& service) -> Result<Json> {
      if (!service) return core::fail(unavailable);
      return service(request, HostIdentity{principal, generation, worker_digest});
    };
    switch (kind) {
      case HostRequestKind::tabra_permit:
        // Permits have a service type of their own: it is given the record of held permits instead
        // of the host's identity, so teardown can find what was granted.
        if (!services.tabra_permit) return core::fail(unavailable);
        return services.tabra_permit(request, held_permits);
      case HostRequestKind::conversion_pdf: return call(services.conversion_pdf);
      case HostRequestKind::tabra_visual: return call(services.tabra_visual);
      case HostRequestKind::tabra_agent: return call(services.tabra_agent);
      case HostRequestKind::connector: return call(services.connector);
      case HostRequestKind::vesko: {
        const auto operation = user_mcp_operation(request);
        if (operation.empty()) return call(services.vesko);
        struct Running {
          State& state;
          std::multiset<std::string>::iterator at;
          // Runs on a normal return and on an exception alike, so a finished operation never stays
          // listed. It takes mcp_mutex itself, which is why the lock below must be released before
          // the service is called.
          ~Running() {
            std::lock_guard lock(state.mcp_mutex);
            state.mcp_operations.erase(at);
          }
        };
        std::unique_lock lock(mcp_mutex);
        Running running{*this, mcp_operations.insert(operation)};
        // The service may run for long; holding the mutex through it would block other operations
        // and the teardown that is meant to cancel this one.
        lock.unlock();
        return call(services.vesko);
      }
      case HostRequestKind::owner: break;
    }
    // Other owner requests need neither the open flag nor the age limit and can run side by side.
    if (!text_member(request, "operation", "tabra")) return call(services.owner);
    // Holding the flag makes a source acquisition and the teardown's release
    // mutually exclusive.
    std::lock_guard lock(sources_mutex);
    // The age counts from when the line was read, including the wait for the lock above. It is cut
    // to whole seconds: 20.9 s becomes 20 and passes, 21.0 s is refused.
    auto age = std::chrono::duration_cast<std::chrono::seconds>(steady_clock::now() - read_at);
    if (!sources_open || age > kTabraOwnerAge) return failure("source_unavailable");
    return call(services.owner);
  }

  void start_request(HostRequestKind kind, Json request) {
    const auto read_at = steady_clock::now();
    // Beyond the bound the host is told at once instead of a thread failing.
    if (active_requests.fetch_add(1) >= ports.request_threads) {
      active_requests.fetch_sub(1);
      (void)write_line(host_reply_line(
          kind, request, core::fail(std::string(host_request_info(kind).unavailable))));
      return;
    }
    auto self = shared_from_this();
    // The thread's share of the state keeps the ports, the pipe and the mutexes alive until its
    // reply is written, even if the Bridge has gone.
    const bool started = requests.start([self, kind, request, read_at] {
      Result<Json> answer = failure("source_unavailable");
      // An exception leaving a thread's function would end the whole program, so it is turned into
      // the kind's own unavailability reply.
      try {
        answer = self->serve(kind, request, read_at);
      } catch (...) {
        answer = core::fail(std::string(host_request_info(kind).unavailable));
      }
      // The slot is free before the reply goes out: a host that sends its
      // next request as soon as it reads this one must find it free.
      const std::size_t before = self->active_requests.fetch_sub(1);
      OSTREL_ASSERT(before > 0);  // the slot its start counted
      if (!self->write_line(host_reply_line(kind, request, answer)))
        self->undelivered(kind, answer);
    });
    // No thread runs, so nothing else would give the slot back or answer the host.
    if (!started) {
      active_requests.fetch_sub(1);
      (void)write_line(host_reply_line(
          kind, request, core::fail(std::string(host_request_info(kind).unavailable))));
    }
  }

  // A permit granted in a reply the host never got is released at once.
  void undelivered(HostRequestKind kind, const Result<Json>& answer) {
    if (kind != HostRequestKind::tabra_permit || !answer || !answer->is_object()) return;
    auto permit = answer->find("permitId");
    if (permit == answer->end() || !permit->is_string()) return;
    const auto& id = permit->get_ref<const std::string&>();
    if (ports.release_permit) ports.release_permit(id);
    held_permits.remove(id);
  }

  void complete(const Json& line) {
    std::shared_ptr<ReplySlot> slot;
    {
      std::lock_guard lock(pending_mutex);
      auto it = pending.find(line["requestId"].get_ref<const std::string&>());
      // The caller may have timed out and withdrawn its slot; a late reply is then dropped and the
      // connection goes on.
      if (it == pending.end()) return;
      slot = std::move(it->second);
      pending.erase(it);
    }
    // An error wins when the line holds both members. With neither, the caller gets a successful
    // null.
    if (auto error = line.find("error"); error != line.end()) {
      slot->deliver(core::fail(protocol::host_error_text(*error)));
    } else if (auto result = line.find("result"); result != line.end()) {
      slot->deliver(*result);
    } else {
      slot->deliver(Json(nullptr));
    }
  }

  // False ends the connection.
  bool accept(Json line) {
    // Host requests are tried first, since they are also JSON objects and must not be taken for
    // replies or events.
    if (auto kind = host_request_kind(line)) {
      start_request(kind->kind, line[std::string(kind->request_key)]);
      return true;
    }
    // Valid JSON that is no object is skipped, as is an object with neither a text request id nor
    // an event; neither ends the connection.
    if (!line.is_object()) return true;
    if (auto id = line.find("requestId"); id != line.end() && id->is_string()) {
      complete(line);
      return true;
    }
    if (auto event = line.find("event"); event != line.end()) {
      // An invalid event is a broken protocol: returning false makes the reader stop and tear the
      // host down.
      if (!protocol::validate_event(*event)) return false;
      runs.observe(*event);
      if (ports.emit_event) ports.emit_event(*event);
    }
    return true;
  }

  void read_lines(core::PipeEnd out) {
    // A line may hold 32 MiB with its line feed.
    core::LineReader lines(out.fd(), kLineLimit - 1, kReadBuffer);
    for (;;) {
      auto next = lines.next();
      // Three ways to stop: a read error, the end of the output, or a last piece without its line
      // feed, which may be a cut-off message and is not parsed.
      if (!next || !*next || !(*next)->terminated) break;
      auto parsed = core::parse_json((*next)->text);
      if (!parsed) break;
      try {
        if (!accept(std::move(*parsed))) break;
      } catch (...) {
        break;
      }
    }
    // Each way out of the loop leads here, exceptions from accept() included, so waiting callers
    // are always released.
    teardown();
    out.close();
  }

  void teardown() {
    std::map<std::string, std::shared_ptr<ReplySlot>> left;
    {
      std::lock_guard lock(pending_mutex);
      // The flag and the sweep share one lock hold. An exchange filed its slot before it and is
      // failed below, or files it later and finds the flag set before writing; none is left to
      // wait out its timeout.
      reader_ended = true;
      left.swap(pending);
    }
    for (auto& [id, slot] : left) slot->deliver(failure("host_unavailable"));
    kill_child();
    std::multiset<std::string> calls;
    {
      std::lock_guard lock(mcp_mutex);
      // Copied so that the cancelling below runs without the mutex, which the operations need in
      // order to take themselves off the list.
      calls = mcp_operations;
    }
    for (const auto& operation : calls) (void)UserMcpOperations::process().cancel(operation);
    // Its runs in flight end for the UI: nothing else would tell it.
    for (const auto& ended : runs.end_all("host_unavailable"))
      if (ports.emit_event) ports.emit_event(ended);
    {
      // Waits for a "tabra" owner call already in progress, so a source it acquires is there to be
      // released. Calls that come later find the flag down.
      std::lock_guard lock(sources_mutex);
      sources_open = false;
      if (ports.release_sources) ports.release_sources(generation);
    }
    // A permit granted after this is not lost: its reply can no longer reach the killed host, and
    // undelivered() releases it.
    for (const auto& permit : held_permits.take())
      if (ports.release_permit) ports.release_permit(permit);
  }
};

namespace {

// Reads the stored principal or makes a new one, then inserts it. For a stored principal the
// insert changes nothing, as the primary key already exists. The same principal thus returns at
// each launch on the same database.
Result<std::string> settle_principal(core::Database& db) {
  auto select = db.prepare("SELECT principal FROM identity LIMIT 1");
  if (!select) return failure("storage_unavailable");
  auto row = select->step();
  if (!row) return failure("storage_unavailable");
  std::string principal;
  if (*row) {
    principal = select->column_text(0);
  } else {
    auto fresh = core::new_uuid_v4();
    if (!fresh) return failure("random_unavailable");
    principal = *fresh;
  }
  auto insert = db.prepare("INSERT OR IGNORE INTO identity VALUES(?1)");
  if (!insert || !insert->bind(1, principal) || !insert->run())
    return failure("storage_unavailable");
  return principal;
}

}  // namespace

// Builds the state step by step and hands out a Bridge only when the host runs and the reader is
// started. Each failure before the spawn leaves no process behind; the one after it has to kill
// the child itself, since no Bridge destructor exists yet to do so.
Result<std::shared_ptr<Bridge>> Bridge::launch(const LaunchOptions& options, BridgePorts ports) {
  // The runtime's files are hashed once per change of their identities,
  // not at every start.
  auto runtime = OSTREL_TRY(verify_runtime(
      options.resource_dir, options.target,
      options.data_dir.empty() ? std::filesystem::path() : options.data_dir / kRuntimeRecordName));
  // Checked after the runtime, so a bundle error is reported ahead of a missing data directory.
  if (options.data_dir.empty()) return failure("storage_unavailable");
  std::error_code ec;
  std::filesystem::create_directories(options.data_dir, ec);
  // Mode 0700 is set even on a directory that already existed: only its owner may enter, list or
  // change it.
  if (ec || ::chmod(options.data_dir.c_str(), 0700) != 0) return failure("storage_unavailable");
  auto real_home = launch_environment(options.home ? options.home->c_str() : nullptr);
  auto real_tmpdir = launch_environment(options.tmpdir ? options.tmpdir->c_str() : nullptr);

  auto state = std::make_shared<State>();
  state->ports = std::move(ports);
  state->data_dir = options.data_dir;
  auto db = core::Database::open((options.data_dir / "credential-stages.sqlite3").string());
  if (!db || !db->exec(kStagesBatch)) return failure("storage_unavailable");
  state->principal = OSTREL_TRY(settle_principal(*db));
  state->previews = std::move(*db);
  // Unlike the principal, the generation is new at each launch and not stored, which lets services
  // tell this host from an earlier one.
  auto generation = core::new_uuid_v4();
  if (!generation) return failure("random_unavailable");
  state->generation = *generation;

  const std::string data = options.data_dir.string();
  core::Command command;
  command.program = runtime.file("node").string();
  command.args = {runtime.file("agent-host.mjs").string(),
                  "--stdio",
                  "--principal",
                  state->principal,
                  "--generation",
                  state->generation,
                  "--db-root",
                  data,
                  "--native",
                  runtime.file("ostrel-native-host").string(),
                  "--worker",
                  runtime.file("worker.mjs").string(),
                  "--optional-extensions-bundled",
                  runtime.files.contains("craft-skia.node") ? "true" : "false"};
  // Installed remote packages count only when the bundle has no optional extensions of its own.
  // The press root and digest go together or not at all; the craft root stands alone.
  if (!runtime.optional_extensions && options.installed_remote) {
    const auto& remote = *options.installed_remote;
    if (remote.press_runtime_root && remote.press_resources_digest) {
      command.args.insert(command.args.end(),
                          {"--press-runtime-root", *remote.press_runtime_root,
                           "--press-resources-digest", *remote.press_resources_digest});
    }
    if (remote.craft_runtime_root)
      command.args.insert(command.args.end(), {"--craft-runtime-root", *remote.craft_runtime_root});
  }
  if (real_home) command.args.insert(command.args.end(), {"--real-home", real_home->string()});
  if (real_tmpdir)
    command.args.insert(command.args.end(), {"--real-tmpdir", real_tmpdir->string()});
  // The host sees the data directory as its HOME and TMPDIR. The real ones reach it only as the
  // arguments added above.
  std::vector<core::EnvironmentVariable> environment = {{"PATH", "/usr/bin:/bin"},
                                                        {"HOME", data},
                                                        {"TMPDIR", data},
                                                        {"OSTREL_AGENT_DEBUG_DIAGNOSTICS", "0"}};
  for (const auto& [name, value] : options.kept_environment) environment.push_back({name, value});
  command.environment = std::move(environment);
  command.stdin_mode = core::Stdio::pipe;
  command.stdout_mode = core::Stdio::pipe;
  command.stderr_mode = core::Stdio::null;
  // kill_child() signals the whole group; without a group of its own, the host's children could
  // not be reached that way.
  command.new_process_group = true;
  auto child = core::Child::spawn(command);
  if (!child) return failure("host_unavailable");
  state->stdin_pipe = std::move(child->stdin_pipe());
  core::PipeEnd out = std::move(child->stdout_pipe());
  state->pid = child->pid();
  state->child.emplace(std::move(*child));

  auto digest = agent::worker_digest(runtime.worker_bytes);
  if (!digest) {
    // The host is already running, and returning without this would leave it unsupervised.
    state->kill_child();
    return core::fail(digest.error());
  }
  state->worker_digest = *digest;
  state->files = std::move(runtime.files);
  // Started last, once the fields it and its request threads read are filled in, since these are
  // read without a lock.
  state->reader =
      std::thread([state, out = std::move(out)]() mutable { state->read_lines(std::move(out)); });
  state->window_start = steady_clock::now();
  return std::shared_ptr<Bridge>(new Bridge(std::move(state)));
}

Bridge::Bridge(std::shared_ptr<State> state) : state_(std::move(state)) {}

Bridge::~Bridge() {
  // The kill has to come before the join: it ends the host's output, and the reader leaves its
  // loop only when that output ends or breaks.
  stop_child();
  if (!state_->reader.joinable()) return;
  // True when a callback on the reader thread drops the last share of the Bridge.
  if (state_->reader.get_id() == std::this_thread::get_id()) {
    // The reader cannot wait for itself: the process's reaper joins it.
    core::ThreadOwner::adopt(std::move(state_->reader));
  } else {
    state_->reader.join();
  }
}

Result<Json> Bridge::exchange(const std::string& method, const Json& input, bool gated) {
  auto& s = *state_;
  auto id = core::new_uuid_v4();
  if (!id) return failure("random_unavailable");
  auto text = core::dump_compact(Json{{"input", input}, {"method", method}, {"requestId", *id}});
  if (!text) return failure("protocol_error");
  if (text->size() > kLineLimit) return failure("resource_limit");
  text->push_back('\n');
  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard lock(s.pending_mutex);
    // Until the handshake succeeds, gated calls may fill 255 of the 256 places. The last is kept
    // for the handshake itself, which is not gated; otherwise calls waiting for it could crowd it
    // out.
    const std::size_t limit = gated && !s.gate.ready() ? kPendingLimit - 1 : kPendingLimit;
    if (s.pending.size() >= limit) return failure("resource_limit");
    s.pending.emplace(*id, slot);
  }
  // Each way out after filing must run this, or the slot would count against the limit for good.
  // Erasing an id the reader has already taken does nothing.
  auto forget = [&] {
    std::lock_guard lock(s.pending_mutex);
    s.pending.erase(*id);
  };
  if (gated) {
    if (auto open = s.gate.wait_for(s.ports.gate_wait); !open) {
      forget();
      return core::fail(open.error());
    }
  }
  bool ended = false;
  {
    std::lock_guard lock(s.pending_mutex);
    ended = s.reader_ended;
  }
  // The host is gone once the reader ended: later callers fail at once.
  if (ended || !s.write_line(*text)) {
    forget();
    return failure("host_unavailable");
  }
  // Stands if the wait below runs out. The line was written, so the host may have carried out the
  // request; a caller must not take this for "not done".
  Result<Json> outcome = failure("outcome_unknown");
  {
    std::unique_lock lock(slot->mutex);
    // The value is tested before sleeping, so a reply that arrived between the write and this wait
    // is not missed.
    if (slot->ready.wait_for(lock, s.timeout_for(method), [&] { return slot->value.has_value(); }))
      outcome = std::move(*slot->value);
  }
  forget();
  return outcome;
}

core::Status<std::string> Bridge::initialize_startup() {
  // Not gated: it would otherwise wait at the very gate that only its own reply can settle.
  auto reply = exchange("handshake", handshake_input(state_->generation), false);
  core::Status<std::string> outcome;
  if (!reply) {
    outcome = core::fail(reply.error());
  } else {
    outcome = validate_handshake(*reply, state_->generation);
  }
  // Settled on failure too, and before the host is stopped, so calls waiting at the gate get the
  // handshake's error without waiting for the kill.
  state_->gate.complete(outcome);
  if (!outcome) stop_child();
  return outcome;
}

void Bridge::stop_child() { state_->kill_child(); }

bool Bridge::process_running() {
  std::lock_guard lock(state_->child_mutex);
  if (!state_->child) return false;
  auto status = state_->child->try_wait();
  // Running means the inquiry worked and gave no exit status.
  return status && !status->has_value();
}

HandshakeGate& Bridge::gate() { return state_->gate; }

core::Status<std::string> Bridge::admit_rpc() {
  std::lock_guard lock(state_->rpc_mutex);
  const auto now = steady_clock::now();
  // If a window opens at 0.0 s, 60 calls pass and the 61st is refused, until a call after 1.0 s,
  // say at 1.2 s, opens a new window and counts as its first. Refused calls raise the count but do
  // not extend the window.
  if (now - state_->window_start > std::chrono::seconds(1)) {
    state_->window_start = now;
    state_->window_count = 1;
    return {};
  }
  if (++state_->window_count > kRpcWindowCalls) return failure("resource_limit");
  return {};
}

void Bridge::remove_credential_preview(const std::string& model_service_id) {
  std::lock_guard lock(state_->previews_mutex);
  auto remove = state_->previews.prepare(
      "DELETE FROM credential_previews WHERE principal=?1 AND model_service_id=?2");
  // Best effort: a database error is not reported, and the deletion that led here still counts as
  // successful.
  if (!remove || !remove->bind_all(state_->principal, model_service_id)) return;
  (void)remove->run();
}

Result<Json> Bridge::feed_effect_proof(const std::string& principal, const std::string& generation,
                                       const std::string& worker_digest,
                                       const std::string& effect_id, const std::string& action) {
  // The proof is requested only for the exact host that is running now; a match on principal alone
  // would let an identity from an earlier generation through.
  if (principal != state_->principal || generation != state_->generation ||
      worker_digest != state_->worker_digest)
    return failure("unauthorized");
  // Only these two actions ask for effects that are already retired; any other action sends false.
  const bool allow_retired = action == "reconcile" || action == "cancel";
  return exchange("feed.effectProof",
                  Json{{"effectId", effect_id}, {"allowRetired", allow_retired}}, true);
}

core::Status<std::string> Bridge::bind_remote_package(const std::string& package_id,
                                                      const std::string& operation_id) {
  auto reply = OSTREL_TRY(exchange(
      "distribution.bind", Json{{"packageId", package_id}, {"operationId", operation_id}}, true));
  // The reply must echo both ids. This can be true only for an object, so the value() call below
  // is never made on another type.
  const bool ids = text_member(reply, "packageId", package_id) &&
                   text_member(reply, "operationId", operation_id);
  // Busy is tested before "bound", so a reply that has both is reported as busy. Anything else
  // unclear ends as unconfirmed.
  if (ids && text_member(reply, "reason", "busy")) return failure("REMOTE_PACKAGE_BUSY");
  if (ids && reply.value("bound", Json()) == Json(true)) return {};
  return failure("remote_adapter_bind_unconfirmed");
}

core::Status<std::string> Bridge::prepare_remote_package(const std::string& package_id,
                                                         const std::string& operation_id,
                                                         const InstalledRemote& installation) {
  // An absent root or digest is sent as an explicit null, so the host finds all five keys in each
  // request.
  auto text_or_null = [](const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
  };
  auto reply =
      OSTREL_TRY(exchange("distribution.prepare",
                          Json{{"packageId", package_id},
                               {"operationId", operation_id},
                               {"pressRoot", text_or_null(installation.press_runtime_root)},
                               {"pressDigest", text_or_null(installation.press_resources_digest)},
                               {"craftRoot", text_or_null(installation.craft_runtime_root)}},
                          true));
  if (text_member(reply, "packageId", package_id) &&
      text_member(reply, "operationId", operation_id) &&
      reply.value("prepared", Json()) == Json(true))
    return {};
  return failure("remote_adapter_prepare_unconfirmed");
}

core::Status<std::string> Bridge::invalidate_moved_knowledge_object(const std::string& root_ref,
                                                                    const std::string& object_ref) {
  auto reply = OSTREL_TRY(exchange("knowledge.invalidateMovedObject",
                                   Json{{"rootRef", root_ref}, {"objectRef", object_ref}}, true));
  // Only a literal true confirms the change; a missing member or another value is an error.
  if (reply.is_object() && reply.value("updated", Json()) == Json(true)) return {};
  return failure("context_cleanup_unconfirmed");
}

Result<Json> Bridge::user_mcp_command(AgentRuntime& runtime, const std::string& operation,
                                      const Json& input) {
  auto request_id = core::new_uuid_v4();
  if (!request_id) return failure("random_unavailable");
  // The operation name appears twice: the outer one is fixed, the inner one carries the prefix, so
  // "start" becomes "user-mcp.start". This path uses no pending slot and does not wait at the
  // gate.
  Json request = {
      {"requestId", *request_id},
      {"operation", "user-mcp"},
      {"payload", {{"request", {{"operation", "user-mcp." + operation}, {"input", input}}}}}};
  return runtime.agent_owner_request(
      request, AgentIdentity{state_->principal, state_->generation, state_->worker_digest});
}

const std::string& Bridge::principal() const { return state_->principal; }
const std::string& Bridge::generation() const { return state_->generation; }
const std::string& Bridge::worker_digest() const { return state_->worker_digest; }
const std::filesystem::path& Bridge::data_dir() const { return state_->data_dir; }
// The number stored at launch, unchanged after the host has exited; process_running() tells
// whether it still runs.
pid_t Bridge::pid() const { return state_->pid; }

std::size_t Bridge::pending_count() {
  // Includes gated calls still waiting for the handshake, as they file their slot before the wait.
  std::lock_guard lock(state_->pending_mutex);
  return state_->pending.size();
}

std::optional<std::filesystem::path> Bridge::runtime_file(std::string_view name) const {
  // The map's transparent comparison finds a string_view without building a string. An unknown
  // name gives nullopt, not an error.
  auto it = state_->files.find(name);
  if (it == state_->files.end()) return std::nullopt;
  return it->second;
}

}  // namespace ostrel::desktop::agent
