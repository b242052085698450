/*
 * Starts the runtime host as a child process and exchanges length-prefixed JSON frames with it.
 * launch() checks the bundle, builds the command line, spawns the child, starts the reader thread
 * and then makes its bind and handshake requests through the same call() that later users have.
 * call() files an entry under a fresh correlation id, writes the request and sleeps on a slot; the
 * reader matches the response to the entry and fills that slot. Requests from the host travel the
 * other way and are answered off the reader thread. pending_mutex guards the entries and in_mutex
 * the writes.
 */
#include "apps/desktop/extension/runtime_process.hpp"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/bundle_manifest.hpp"
#include "platform/core/child_process.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/thread_owner.hpp"

namespace ostrel::desktop::extension {
namespace {

using std::chrono::milliseconds;

// launch() looks files up by name without testing for a miss, so a name it uses must stand here.
// The size is part of the type: one entry too many fails to compile, while one too few leaves an
// empty name at the end.
constexpr std::array<std::string_view, 66> kBundleFiles = {
    "tabra-proofread/manifest.json",
    "tabra-proofread/SKILL.md",
    "tabra-format/manifest.json",
    "tabra-format/SKILL.md",
    "tabra-template/manifest.json",
    "tabra-template/SKILL.md",
    "tabra-conversion/manifest.json",
    "tabra-conversion/SKILL.md",
    "tabra-translation/manifest.json",
    "tabra-rewrite/manifest.json",
    "tabra-translation/SKILL.md",
    "tabra-rewrite/SKILL.md",
    "press/manifest.json",
    "press/SKILL.md",
    "press/resources.json",
    "node",
    "vesko-host.mjs",
    "vesko-service.mjs",
    "remote-package-manager.mjs",
    "official-distribution.json",
    "ordinary-worker.mjs",
    "user-resource-provider.mjs",
    "user-mcp-worker.mjs",
    "user-mcp-provider.mjs",
    "ostrel-native-host",
    "feed-owner-worker.mjs",
    "worker.mjs",
    "dsh-worker-module.yaml",
    "note-surface-provider.mjs",
    "reader-surface-provider.mjs",
    "document-graph-provider.mjs",
    "document-graph/manifest.json",
    "canvas-file-editor-provider.mjs",
    "sheet-file-editor-provider.mjs",
    "canvas/manifest.json",
    "canvas/file-editor.json",
    "sheet/manifest.json",
    "sheet/file-editor.json",
    "worktable-surface-provider.mjs",
    "feed-surface-provider.mjs",
    "feed-article-worker.mjs",
    "feed/manifest.json",
    "edgeone-provider.mjs",
    "edgeone/manifest.json",
    "edgeone/README.md",
    "account-management-provider.mjs",
    "account-management/manifest.json",
    "account-management/README.md",
    "web-capture-provider.mjs",
    "quick-note-provider.mjs",
    "web-capture-extractor-worker.mjs",
    "vesko-desktop-v1.schema.json",
    "note/manifest.json",
    "reader/manifest.json",
    "worktable/manifest.json",
    "web-clipper/manifest.json",
    "web-clipper/README.md",
    "craft-wechat/manifest.json",
    "craft-wechat/SKILL.md",
    "craft-wechat/resources/editorial-article.json",
    "craft-xiaohongshu/manifest.json",
    "craft-xiaohongshu/SKILL.md",
    "craft-xiaohongshu/resources/magazine-note.json",
    "craft/manifest.json",
    "craft/SKILL.md",
    "craft/resources/x-build-in-public.json"};

// Pairs a host option with a manifest; launch() passes the folder that holds the manifest, so
// "--note-source-root" is followed by the path of the "note" folder.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kSourceRoots = {{
    {"--note-source-root", "note/manifest.json"},
    {"--reader-source-root", "reader/manifest.json"},
    {"--graph-source-root", "document-graph/manifest.json"},
    {"--canvas-source-root", "canvas/manifest.json"},
    {"--sheet-source-root", "sheet/manifest.json"},
    {"--worktable-source-root", "worktable/manifest.json"},
    {"--feed-source-root", "feed/manifest.json"},
    {"--web-clipper-source-root", "web-clipper/manifest.json"},
    {"--edgeone-source-root", "edgeone/manifest.json"},
    {"--account-management-source-root", "account-management/manifest.json"},
    {"--tabra-proofread-source-root", "tabra-proofread/manifest.json"},
    {"--tabra-rewrite-source-root", "tabra-rewrite/manifest.json"},
    {"--tabra-translation-source-root", "tabra-translation/manifest.json"},
    {"--tabra-conversion-source-root", "tabra-conversion/manifest.json"},
    {"--tabra-template-source-root", "tabra-template/manifest.json"},
    {"--tabra-format-source-root", "tabra-format/manifest.json"},
}};

// Passed only when the bundle itself carries the optional extensions; otherwise launch() may fill
// the same options from the remote packages.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kOptionalRoots = {{
    {"--press-source-root", "press/manifest.json"},
    {"--craft-source-root", "craft/manifest.json"},
    {"--craft-wechat-source-root", "craft-wechat/manifest.json"},
    {"--craft-xiaohongshu-source-root", "craft-xiaohongshu/manifest.json"},
}};

std::uint64_t now_millis() { return static_cast<std::uint64_t>(core::unix_millis()); }

// The single answer of one call, delivered at most once.
struct ResultSlot {
  // Guards value and closed. Code that also needs pending_mutex takes that one first.
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Result<Json>> value;
  // Set by call() once it has given up, so that a late answer is dropped instead of stored for
  // nobody.
  bool closed = false;

  void deliver(Result<Json> result) {
    {
      std::lock_guard lock(mutex);
      // The first answer wins: a response and the reader's final "host_unavailable" cannot
      // overwrite each other.
      if (value || closed) return;
      value = std::move(result);
    }
    // Notifying after the unlock loses no wake-up, because the waiter tests value under the mutex
    // before it sleeps.
    ready.notify_all();
  }
};

// One request awaiting its response, stored under its correlation id. The slot is shared because
// call() and the reader may let go of it in either order.
struct PendingCall {
  std::shared_ptr<ResultSlot> slot;
  std::string operation;
  // Set only for a timed-out "tabra.acquire". Such an entry stays in the map, and counts towards
  // kPendingLimit, until a response, a "cancelled" or the reader's end removes it.
  bool waiter_abandoned = false;
  std::string permit_id;  // "tabra.acquire" only: the id it asked for
};

// What the reader and owner threads share with the process.
struct Shared {
  using Status = core::Status<Error>;
  std::string host_epoch;
  // Separate from pending_mutex, so that a write stalled on a full pipe does not keep the reader
  // from matching responses.
  std::mutex in_mutex;
  core::PipeEnd in;
  std::mutex pending_mutex;
  std::map<std::string, PendingCall> pending;
  // Set before the reader thread starts and not changed afterwards, which is why it is read
  // without a lock.
  OwnerHandler owner;
  // Raised under pending_mutex in the same step that empties the map. call() tests it under that
  // mutex, so no entry can slip in after the final sweep and wait for an answer that will not
  // come.
  std::atomic<bool> reader_stopped{false};
  // The owner requests in service, each holding a share of this state: the
  // last share goes on one of them at the latest.
  core::ThreadOwner owner_requests{"extension owner requests"};

  Status write(const Json& message) {
    // Encoding comes before the lock: a value that cannot be framed leaves the pipe untouched and
    // holds up no other writer.
    auto frame = encode_frame(message);
    if (!frame) return core::fail(frame.error());
    // Held for the whole frame, since bytes of two frames mixed together would ruin the length
    // prefixes for everything after them.
    std::lock_guard lock(in_mutex);
    if (!in.is_open() || !in.write_all(*frame)) return core::fail(std::string("host_unavailable"));
    return {};
  }

  Json envelope(std::string_view kind) const {
    return Json{{"protocol", kProtocol}, {"kind", kind}, {"hostEpoch", host_epoch}};
  }

  // A release without a waiter: its response is dropped by the reader.
  void release_late_permit(const std::string& permit_id) {
    auto correlation = core::new_uuid_v4();
    auto key = core::new_uuid_v4();
    // Best effort: without random ids the release is skipped, and no caller learns of it.
    if (!correlation || !key) return;
    Json message = envelope("request");
    message["correlationId"] = *correlation;
    message["idempotencyKey"] = *key;
    message["deadlineAt"] = now_millis() + 30'000;
    message["method"] = "tabra.release";
    message["input"] = Json{{"permitId", permit_id}};
    (void)write(message);
  }
};

// Fills the whole buffer or fails. A pipe may hand over less than was asked, so a 4-byte header
// can arrive as 1 and then 3 bytes. An error or a read of zero bytes returns false, even halfway
// through a frame.
bool read_exact(core::PipeEnd& pipe, std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    auto got = pipe.read_some(std::span<std::uint8_t>(data + done, size - done));
    if (!got || *got == 0) return false;
    done += *got;
  }
  return true;
}

// Answers one host request. A missing or non-text operation reaches the owner as an empty string
// and a missing input as null, so the owner decides how to refuse them.
void serve_owner_request(std::shared_ptr<Shared> shared, Json request) {
  std::string operation;
  if (auto it = request.find("operation"); it != request.end() && it->is_string())
    operation = it->get<std::string>();
  Json input = nullptr;
  if (auto it = request.find("input"); it != request.end()) input = *it;
  // Calling an empty std::function would throw, hence the test first.
  Result<Json> answer = shared->owner ? shared->owner(operation, input)
                                      : Result<Json>(core::fail(std::string("owner_unavailable")));
  Json response = shared->envelope("owner-response");
  // accept_message has already checked that both fields are present, so these lookups find them.
  response["channelToken"] = request["channelToken"];
  response["correlationId"] = request["correlationId"];
  if (answer) {
    response["result"] = std::move(*answer);
  } else {
    // The error string itself is the code, in the shape that accept_message also expects from the
    // host.
    response["error"] = Json{{"code", answer.error()}};
  }
  (void)shared->write(response);
}

bool is_text(const Json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string();
}

// One frame's worth of handling; false ends the reader.
bool accept_message(const std::shared_ptr<Shared>& shared, const std::string& channel_token,
                    Json message) {
  // Must come first, as the value() lookups below need an object. A missing key reads as null
  // there, which equals none of the expected strings.
  if (!message.is_object()) return false;
  if (message.value("protocol", Json()) != Json(kProtocol)) return false;
  // The epoch is new for each launch, which ties a message to this run of the host.
  if (message.value("hostEpoch", Json()) != Json(shared->host_epoch)) return false;
  const Json kind = message.value("kind", Json());
  if (kind == "owner-request") {
    if (message.value("channelToken", Json()) != Json(channel_token) ||
        !is_text(message, "correlationId"))
      return false;
    auto* owner_requests = &shared->owner_requests;
    // Handed off so that the reader keeps reading: an owner that itself waits in call() needs the
    // reader to deliver its response. A failed start ends the reader, and with it the pending
    // calls.
    if (!owner_requests->start([shared, message = std::move(message)]() mutable {
          serve_owner_request(shared, std::move(message));
        }))
      return false;
    return true;
  }
  if (kind == "cancelled") {
    if (!is_text(message, "correlationId")) return false;
    auto observed = message.find("observed");
    if (observed == message.end() || !observed->is_boolean()) return false;
    // A confirmed cancel of a call nobody waits for frees its slot; an
    // acquire's permit is released in case the host granted it anyway.
    std::string late_permit;
    {
      std::lock_guard lock(shared->pending_mutex);
      auto it = shared->pending.find(message["correlationId"].get<std::string>());
      // An entry whose caller still waits is left alone here; that caller ends with its response
      // or its own timeout.
      if (it != shared->pending.end() && it->second.waiter_abandoned) {
        late_permit = it->second.permit_id;
        shared->pending.erase(it);
      }
    }
    if (!late_permit.empty()) shared->release_late_permit(late_permit);
    return true;
  }
  if (kind == "response") {
    if (!is_text(message, "correlationId")) return false;
    // The default for malformed responses. An "error" field outranks "result":
    // {"error":{"code":"x"}} yields "x", while {"error":{}} or a message with neither field stays
    // "protocol_error".
    Result<Json> result = core::fail(std::string("protocol_error"));
    if (auto error = message.find("error"); error != message.end()) {
      if (error->is_object()) {
        auto code = error->find("code");
        if (code != error->end() && code->is_string())
          result = core::fail(code->get<std::string>());
      }
    } else if (auto value = message.find("result"); value != message.end()) {
      result = std::move(*value);
    }
    std::string late_permit;
    {
      std::lock_guard lock(shared->pending_mutex);
      auto it = shared->pending.find(message["correlationId"].get<std::string>());
      // An unknown id is normal and not a protocol breach: the call may have timed out, or the
      // response may belong to a late permit release, which files no entry.
      if (it == shared->pending.end()) return true;
      PendingCall call = std::move(it->second);
      shared->pending.erase(it);
      // Nobody is left to use the permit granted here, so it has to be given back. An error
      // response granted nothing and needs no release.
      if (call.waiter_abandoned && call.operation == "tabra.acquire") {
        if (result && result->is_object() && is_text(*result, "permitId"))
          late_permit = (*result)["permitId"].get<std::string>();
      } else {
        // Delivered while pending_mutex is still held: if call() then finds its entry gone because
        // of a response, the value is already in the slot.
        call.slot->deliver(std::move(result));
      }
    }
    // Sent after the block above so that the pipe write does not happen under pending_mutex.
    if (!late_permit.empty()) shared->release_late_permit(late_permit);
    return true;
  }
  return false;
}

// Body of the reader thread, which owns the output pipe. There is no way to resynchronise a broken
// stream, so the first bad length, bad JSON or refused message ends the loop for good.
void read_frames(std::shared_ptr<Shared> shared, core::PipeEnd out, std::string channel_token) {
  for (;;) {
    std::uint8_t header[4];
    if (!read_exact(out, header, 4)) break;
    auto length = frame_length(header);
    if (!length) break;
    // The length has been checked against kFrameLimit, so a corrupt header cannot ask for more
    // than 1 MiB.
    std::string body(*length, '\0');
    if (!read_exact(out, reinterpret_cast<std::uint8_t*>(body.data()), body.size())) break;
    auto parsed = core::parse_json(body);
    if (!parsed) break;
    if (!accept_message(shared, channel_token, std::move(*parsed))) break;
  }
  out.close();
  // The entries are swapped out under the lock and answered outside it. Slots already closed by
  // their callers ignore the answer.
  std::map<std::string, PendingCall> left;
  {
    std::lock_guard lock(shared->pending_mutex);
    shared->reader_stopped = true;
    left.swap(shared->pending);
  }
  for (auto& [id, call] : left) call.slot->deliver(core::fail(std::string("host_unavailable")));
}

// Hashes a file in 64 KiB pieces; `unreadable` is the error code for a failed open or read.
Result<std::string> file_digest(const std::filesystem::path& path, const char* unreadable) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return core::fail(std::string(unreadable));
  core::Sha256 hash;
  std::vector<char> buffer(1 << 16);
  std::uint64_t total = 0;
  while (file) {
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and sets the end-of-file state, yet its bytes still
    // count. A file of 100,000 bytes gives 65,536 and then 34,464, and the loop ends after hashing
    // both.
    auto got = static_cast<std::size_t>(file.gcount());
    total += got;
    // A file of exactly the limit is refused too.
    if (total >= core::kDigestInputLimit) return core::fail(std::string("resource_limit"));
    hash.update(std::string_view(buffer.data(), got));
  }
  // bad() singles out a real read error; plain end of file sets other flags.
  if (file.bad()) return core::fail(std::string(unreadable));
  return hash.finish_content_hash();
}

}  // namespace

// Owns the child and the reader thread. The reader holds only Shared, not State, so State can be
// destroyed while the reader still runs and is joined from another thread.
struct VeskoProcess::State {
  std::shared_ptr<Shared> shared;
  // Guards child, which terminate() and exited() may use from different threads.
  std::mutex child_mutex;
  std::optional<core::Child> child;
  std::thread reader;
  std::function<milliseconds(std::string_view)> deadline;
  // Copied at launch, so pid() needs no lock and keeps its value after the child is gone.
  int pid = -1;

  void terminate() {
    std::lock_guard lock(child_mutex);
    if (!child) return;
    (void)child->kill(SIGKILL);
    (void)child->wait();
  }

  ~State() {
    // The order matters: the reader blocks until the host's output ends, so joining before the
    // kill could wait forever. The join is also required, because destroying a joinable
    // std::thread ends the program.
    terminate();
    if (reader.joinable()) reader.join();
  }
};

VeskoProcess::VeskoProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
VeskoProcess::~VeskoProcess() = default;

const std::string& VeskoProcess::host_epoch() const { return state_->shared->host_epoch; }
int VeskoProcess::pid() const { return state_->pid; }
void VeskoProcess::terminate() { state_->terminate(); }

bool VeskoProcess::exited() {
  std::lock_guard lock(state_->child_mutex);
  if (!state_->child) return true;
  auto status = state_->child->try_wait();
  // A failed inquiry and an empty status both give false; only a reported exit status gives true.
  return status && status->has_value();
}

// Includes timed-out acquires whose entries are still kept.
std::size_t VeskoProcess::pending_count() const {
  std::lock_guard lock(state_->shared->pending_mutex);
  return state_->shared->pending.size();
}

// Sends one request and blocks for at most the operation's deadline, apart from the time spent
// writing. The result is the host's answer, an error found before or while sending, or
// "outcome_unknown" after a timeout, when the host may or may not have carried out the operation.
Result<Json> VeskoProcess::call(const std::string& operation, Json input, const std::string& key) {
  auto& shared = *state_->shared;
  auto correlation = core::new_uuid_v4();
  if (!correlation) return core::fail(std::string("random_unavailable"));
  const milliseconds wait =
      state_->deadline ? state_->deadline(operation) : milliseconds(response_deadline(operation));
  const std::uint64_t now = now_millis();
  // Refuses a clock so far ahead that now + wait would wrap and put the deadline in the past.
  if (now > UINT64_MAX - static_cast<std::uint64_t>(wait.count()))
    return core::fail(std::string("clock_unavailable"));
  // Read before input is moved into the message below.
  std::string permit_id;
  if (operation == "tabra.acquire" && input.is_object() && is_text(input, "permitId"))
    permit_id = input["permitId"].get<std::string>();
  Json message = shared.envelope("request");
  message["correlationId"] = *correlation;
  message["idempotencyKey"] = key;
  message["deadlineAt"] = now + static_cast<std::uint64_t>(wait.count());
  message["method"] = operation;
  message["input"] = std::move(input);

  auto slot = std::make_shared<ResultSlot>();
  {
    std::lock_guard lock(shared.pending_mutex);
    // With a limit of 320, a call that finds 320 entries is refused before anything is sent.
    if (shared.pending.size() >= kPendingLimit) return core::fail(std::string("overloaded"));
    if (shared.reader_stopped) return core::fail(std::string("host_unavailable"));
    // Filed before the write: a fast host could answer at once, and the reader drops a response
    // whose id it does not know.
    shared.pending[*correlation] = PendingCall{slot, operation, false, permit_id};
  }
  // Nothing will answer a request that was not fully written, so its entry is taken back.
  if (auto written = shared.write(message); !written) {
    std::lock_guard lock(shared.pending_mutex);
    shared.pending.erase(*correlation);
    return core::fail(written.error());
  }
  {
    std::unique_lock lock(slot->mutex);
    // The predicate covers both a spurious wake-up and an answer that arrived before the wait
    // began.
    slot->ready.wait_for(lock, wait, [&] { return slot->value.has_value(); });
    if (slot->value) return std::move(*slot->value);
  }
  {
    // The wait ran out, but the reader may have acted since, so the state of the entry under
    // pending_mutex decides what happens.
    std::lock_guard lock(shared.pending_mutex);
    auto it = shared.pending.find(*correlation);
    if (operation == "tabra.acquire" && it != shared.pending.end()) {
      // The entry stays so that the reader can recognise a late grant and release its permit.
      // Erasing it would leave the host holding a permit that nobody uses.
      it->second.waiter_abandoned = true;
    } else if (it != shared.pending.end()) {
      shared.pending.erase(it);
    } else {
      // The reader took the entry after the wait ended, so its answer is returned instead of a
      // timeout. If the reader is just stopping, the slot may still be empty and the call goes on
      // to "outcome_unknown".
      std::lock_guard slot_lock(slot->mutex);
      if (slot->value) return std::move(*slot->value);
    }
  }
  {
    std::lock_guard slot_lock(slot->mutex);
    slot->closed = true;
  }
  // Asks the host to stop the work but does not wait. Its "cancelled" reply reaches
  // accept_message, which clears a kept acquire entry.
  Json cancel = shared.envelope("cancel");
  cancel["correlationId"] = *correlation;
  (void)shared.write(cancel);
  return core::fail(std::string("outcome_unknown"));
}

// Runs in order: verify, prepare storage, spawn, start the reader, bind, handshake. Once State
// holds the child, an early return drops State, which kills the host and joins the reader.
Result<std::shared_ptr<VeskoProcess>> VeskoProcess::launch(const LaunchContext& context) {
  auto mark = [&](std::string_view stage) {
    if (context.mark) context.mark(stage);
  };
  if (context.resource_dir.empty()) return core::fail(std::string("bundle_unavailable"));
  auto bundle = core::verify_bundle(
      context.resource_dir / "runtime",
      {.build_version = kBundleVersion,
       .target = kBundleTarget,
       .files = kBundleFiles,
       .optional_file = optional_extension_file,
       .remember_at = context.app_data_dir.empty()
                          ? std::filesystem::path()
                          : context.app_data_dir / "runtime-verified-extension.json"});
  if (!bundle) return core::fail(bundle.error());
  mark("vesko_resources_verified");
  std::error_code ec;

  // Tested only after the bundle check, which can do without the folder, so a bad bundle is
  // reported ahead of missing storage.
  if (context.app_data_dir.empty()) return core::fail(std::string("storage_unavailable"));
  const auto data_dir = context.app_data_dir / "vesko-v1";
  std::filesystem::create_directories(data_dir, ec);
  // create_directories leaves the mode of an existing folder alone, so the owner-only mode is set
  // on each launch.
  if (ec || ::chmod(data_dir.c_str(), 0700) != 0)
    return core::fail(std::string("storage_unavailable"));

  auto epoch = core::new_uuid_v4();
  if (!epoch) return core::fail(std::string("random_unavailable"));
  const auto& files = bundle->files;
  // Precondition: the name is among the verified files. An optional name may be asked for only
  // under optional_present.
  auto file = [&](std::string_view name) { return files.find(name)->second; };
  // Both digests go to the host as arguments and again in the handshake, and its reply must repeat
  // them.
  auto schema_digest = file_digest(file("vesko-desktop-v1.schema.json"), "bundle_unavailable");
  if (!schema_digest) return core::fail(schema_digest.error());
  auto host_digest = file_digest(file("vesko-host.mjs"), "bundle_unavailable");
  if (!host_digest) return core::fail(host_digest.error());

  core::Command command;
  command.program = file("node").string();
  auto& args = command.args;
  args = {file("vesko-host.mjs").string(), "--prioritize-default-startup", "true", "--data-dir",
          data_dir.string()};
  for (auto [option, manifest_name] : kSourceRoots) {
    args.emplace_back(option);
    args.push_back(file(manifest_name).parent_path().string());
  }
  // The press manifest alone stands for the whole optional set.
  const bool optional_present = files.contains("press/manifest.json");
  for (const auto& pair : std::initializer_list<std::pair<const char*, std::string>>{
           {"--agent-worker", file("worker.mjs").string()},
           {"--runtime-manifest", file("dsh-worker-module.yaml").string()},
           {"--bundle", file("vesko-service.mjs").string()},
           {"--host-epoch", *epoch},
           {"--schema-digest", *schema_digest},
           {"--sidecar-build-digest", *host_digest},
           {"--app-data-scope", std::string(kAppDataScope)},
           {"--optional-extensions-bundled", optional_present ? "true" : "false"}}) {
    args.emplace_back(pair.first);
    args.push_back(pair.second);
  }
  if (optional_present) {
    for (auto [option, manifest_name] : kOptionalRoots) {
      args.emplace_back(option);
      args.push_back(file(manifest_name).parent_path().string());
    }
  } else if (context.remote) {
    // The installed remote packages take the optional extensions' place.
    const auto& remote = *context.remote;
    Json roots = Json::array();
    for (const auto& root : remote.source_roots) roots.push_back(root);
    auto text = core::dump_compact(roots);
    if (!text) return core::fail(std::string("bundle_invalid"));
    args.insert(args.end(), {"--remote-source-roots-json", *text});
    if (remote.press_source_root)
      args.insert(args.end(), {"--press-source-root", *remote.press_source_root});
    // The order is fixed by position: craft, xiaohongshu, wechat. With any other count no craft
    // option is passed.
    if (remote.craft_source_roots.size() == 3)
      args.insert(args.end(), {"--craft-source-root", remote.craft_source_roots[0],
                               "--craft-xiaohongshu-source-root", remote.craft_source_roots[1],
                               "--craft-wechat-source-root", remote.craft_source_roots[2]});
  }
  std::vector<core::EnvironmentVariable> env = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", data_dir.string()},
      {"TMPDIR", data_dir.string()},
      {"OSTREL_VESKO_NATIVE_SESSION", context.native_session}};
  // Other account environments are not passed on; the host simply sees no such variable.
  if (context.account_environment && *context.account_environment == "production")
    env.push_back({"OSTREL_ENVIRONMENT", "production"});
  env.insert(env.end(), context.test_environment.begin(), context.test_environment.end());
  command.environment = std::move(env);
  command.stdin_mode = core::Stdio::pipe;
  // Standard output carries frames and nothing else. Stray text such as "Warn" would be read as a
  // length of about 1.47 billion, which is over the limit and ends the reader.
  command.stdout_mode = core::Stdio::pipe;
  command.stderr_mode = core::Stdio::null;

  auto child = core::Child::spawn(command);
  if (!child) return core::fail(std::string("host_unavailable"));
  mark("vesko_process_spawned");
  if (!child->stdin_pipe().is_open() || !child->stdout_pipe().is_open())
    return core::fail(std::string("host_unavailable"));

  auto shared = std::make_shared<Shared>();
  shared->host_epoch = *epoch;
  shared->in = std::move(child->stdin_pipe());
  shared->owner = context.owner;
  if (context.user_mcp) {
    // Captures copies, because the handler outlives this function and perhaps the context. It is
    // installed even when owner is empty, so the empty case is tested again inside.
    shared->owner = [owner = context.owner, user_mcp = context.user_mcp,
                     native_host = file("ostrel-native-host"),
                     data_root = data_dir / kUserMcpDataRoot](const std::string& operation,
                                                              const Json& input) -> Result<Json> {
      if (operation.size() >= 9 && operation.starts_with("user-mcp."))
        return user_mcp(native_host, data_root, operation, input);
      if (!owner) return core::fail(std::string("owner_unavailable"));
      return owner(operation, input);
    };
  }
  auto state = std::make_shared<State>();
  state->shared = shared;
  state->deadline = context.deadline;
  state->pid = child->pid();
  // The output pipe and the pid are taken out before the child is moved into State.
  core::PipeEnd out = std::move(child->stdout_pipe());
  state->child.emplace(std::move(*child));
  auto token = core::new_uuid_v4();
  if (!token) return core::fail(std::string("random_unavailable"));
  // std::thread throws when the system cannot start a thread; this turns that into an ordinary
  // error.
  try {
    state->reader = std::thread(read_frames, shared, std::move(out), *token);
  } catch (...) {
    return core::fail(std::string("host_unavailable"));
  }
  // The constructor is private, so std::make_shared could not call it.
  auto process = std::shared_ptr<VeskoProcess>(new VeskoProcess(state));

  auto bind_key = core::new_uuid_v4();
  if (!bind_key) return core::fail(std::string("random_unavailable"));
  // Gives the host the token that accept_message demands in owner requests. The reader already
  // knows it, so such a request may follow immediately.
  auto bound = process->call("owner-channel.bind", Json{{"token", *token}}, *bind_key);
  if (!bound) return core::fail(bound.error());

  auto handshake_key = core::new_uuid_v4();
  if (!handshake_key) return core::fail(std::string("random_unavailable"));
  auto reply = process->call("handshake",
                             Json{{"protocol", kProtocol},
                                  {"schemaDigest", *schema_digest},
                                  {"sidecarBuildDigest", *host_digest},
                                  {"appDataScope", kAppDataScope}},
                             *handshake_key);
  if (!reply) return core::fail(reply.error());
  const Json expected = {{"protocol", kProtocol},          {"hostEpoch", *epoch},
                         {"schemaDigest", *schema_digest}, {"sidecarBuildDigest", *host_digest},
                         {"appDataScope", kAppDataScope},  {"ready", true}};
  if (!reply->is_object()) return core::fail(std::string("protocol_conflict"));
  // Checks just the expected keys: extra ones in the reply are ignored, while a missing one reads
  // as null and is a conflict.
  for (auto it = expected.begin(); it != expected.end(); ++it) {
    if (reply->value(it.key(), Json()) != it.value())
      return core::fail(std::string("protocol_conflict"));
  }
  mark("vesko_handshake_ready");
  return process;
}

}  // namespace ostrel::desktop::extension
