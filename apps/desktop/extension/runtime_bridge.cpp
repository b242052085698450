/*
 * Holds the link to one Vesko host process and turns the desktop's requests into calls on it. Most
 * requests go through `call_fresh`, which makes a new key, to `call`, which takes the process from
 * the slot, releases abandoned permits, sends the operation and passes a good reply to
 * `update_activations`, which tells the ports which surfaces are active. The slot, guarded by
 * `slot_mutex_`, moves through not started, starting, running and failed, and must be marked
 * starting before a launch. A retried start and a replacement of a dead host draw on the same
 * single restart, `restart_used_`. Permits whose release is not yet confirmed stay in
 * `abandoned_permits_`, under their own mutex, until a flush settles them.
 */
#include "apps/desktop/extension/runtime_bridge.hpp"

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "apps/desktop/extension/remote_distribution.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/invariant.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::desktop::extension {
namespace {

// The three ids that together pick one entry out of a reply's application list. The views point at
// string literals, so the constants below own nothing.
struct Application {
  std::string_view surface, package_id, contribution_id;
};
constexpr Application kReader{"reader", "ostrel.reader", "ostrel.reader.surface.reader"};
constexpr Application kWorktable{"worktable", "ostrel.worktable",
                                 "ostrel.worktable.surface.worktable"};
constexpr Application kFeed{"feed", "ostrel.feed", "ostrel.feed.surface.feed"};
constexpr Application kNote{"note", "ostrel.note", "ostrel.note.surface.note"};

// Lets a reply that wraps its state and one that is the state be read alike:
// `{"snapshot":{"applications":[]}}` and `{"applications":[]}` lead to the same list.
const Json& activation_view(const Json& reply) {
  if (reply.is_object()) {
    if (auto it = reply.find("snapshot"); it != reply.end()) return *it;
  }
  // Callers pass a reply they hold for the whole use of the view.
  return reply;  // NOLINT(bugprone-return-const-ref-from-parameter)
}

// Null means that the key is absent or `object` is no object. A key holding JSON null still gives
// a pointer, which is why callers that accept both test `is_null()` as well. The pointer refers
// into `object` and must not outlive it.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json* text_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value && value->is_string() ? value : nullptr;
}

// An empty array is still a list, so callers can tell "no applications" from a reply that says
// nothing about them, which gives null.
const Json* applications(const Json& reply) {
  const Json* list = member(activation_view(reply), "applications");
  return list && list->is_array() ? list : nullptr;
}

// Walks entry, `activeTuple`, `leaseExpiresAt` and gives up with no value at the first step that
// is missing or of the wrong type. A null entry is allowed, so a failed lookup can be passed
// straight in.
std::optional<std::uint64_t> lease_of(const Json* entry) {
  if (!entry) return std::nullopt;
  const Json* tuple = member(*entry, "activeTuple");
  if (!tuple) return std::nullopt;
  const Json* lease = text_member(*tuple, "leaseExpiresAt");
  if (!lease) return std::nullopt;
  return utc_millis(lease->get_ref<const std::string&>());
}

// Matches on the same three ids, in the same order, as `application_activation_digest`, so a lease
// read from this entry belongs to the entry that the activation text came from.
const Json* first_entry(const Json& reply, const Application& app) {
  const Json* list = applications(reply);
  if (!list) return nullptr;
  for (const auto& entry : *list) {
    const Json* package = text_member(entry, "packageId");
    const Json* contribution = text_member(entry, "contributionId");
    const Json* surface = text_member(entry, "surfaceId");
    if (package && contribution && surface && *package == app.package_id &&
        *contribution == app.contribution_id && *surface == app.surface)
      return &entry;
  }
  return nullptr;
}

// A whole non-negative number (parsed text gives unsigned, built values may
// be signed).
bool u64_number(const Json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// Both ends are included and bytes are counted, not characters: with 1 and 512 an empty text and
// one of 513 bytes are refused, and a two-byte UTF-8 letter counts twice.
bool within_bytes(const std::string& text, std::size_t low, std::size_t high) {
  return text.size() >= low && text.size() <= high;
}

// A failed fresh id keeps its own code.
Result<std::string> fresh_key() {
  auto key = core::new_uuid_v4();
  if (!key) return core::fail(std::string("random_unavailable"));
  return *key;
}

}  // namespace

// Describes one application's activation as a text that changes whenever its source digest,
// binding generation, fence token or host epoch changes. Without an application list the default
// update is returned; with a list, a missing entry or an incomplete tuple means inactive. The text
// is the compact JSON itself, not a hash of it.
ActivationUpdate application_activation_digest(const Json& reply, std::string_view package_id,
                                               std::string_view contribution_id,
                                               std::string_view surface_id) {
  const Json* list = applications(reply);
  if (!list) return {};
  const Json* match = nullptr;
  // The first entry with all three ids decides. A later duplicate is not looked at, even when the
  // first one turns out to have no usable tuple.
  for (const auto& entry : *list) {
    const Json* package = text_member(entry, "packageId");
    const Json* contribution = text_member(entry, "contributionId");
    const Json* surface = text_member(entry, "surfaceId");
    if (package && contribution && surface && *package == package_id &&
        *contribution == contribution_id && *surface == surface_id) {
      match = &entry;
      break;
    }
  }
  if (!match) return {ActivationKind::inactive, {}};
  const Json* tuple = member(*match, "activeTuple");
  if (!tuple || !tuple->is_object()) return {ActivationKind::inactive, {}};
  const Json* source = text_member(*tuple, "sourceDigest");
  const Json* generation = member(*tuple, "bindingGeneration");
  const Json* fence = text_member(*tuple, "fenceToken");
  const Json* epoch = text_member(*tuple, "hostEpoch");
  if (!source || !generation || !u64_number(*generation) || !fence || !epoch)
    return {ActivationKind::inactive, {}};
  // An array keeps the field borders that plain joining would lose: "a","bc" and "ab","c" stay
  // different. A result looks like
  // `["ostrel.reader","ostrel.reader.surface.reader","reader","d1",7,"f1","e1"]`. Changing the
  // order or the set of fields changes every activation text.
  Json text = Json::array({std::string(package_id), std::string(contribution_id),
                           std::string(surface_id), *source, *generation, *fence, *epoch});
  auto dumped = core::dump_compact(text);
  if (!dumped) return {ActivationKind::inactive, {}};
  return {ActivationKind::active, std::move(*dumped)};
}

// Only builds the bridge; the host is launched later by `start_in_background`. The object must be
// owned by a `shared_ptr` because `maintain_on_focus` calls `shared_from_this`. If no id can be
// made, the session id is left empty and the bridge is still returned.
std::shared_ptr<VeskoBridge> VeskoBridge::launch(BridgePorts ports) {
  auto session = core::new_uuid_v4();
  return std::shared_ptr<VeskoBridge>(
      new VeskoBridge(std::move(ports), session ? *session : std::string()));
}

VeskoBridge::VeskoBridge(BridgePorts ports, std::string native_session)
    : ports_(std::move(ports)), native_session_id_(std::move(native_session)) {}

void VeskoBridge::set_slot(Slot slot) {
  std::lock_guard lock(slot_mutex_);
  // Only the start that marked the slot starting settles it: two starts
  // at once would each launch a host.
  OSTREL_ASSERT(std::holds_alternative<Starting>(slot_));
  slot_ = std::move(slot);
}

// Returns a copy, so callers inspect it without holding the lock. The copy can be out of date by
// the next line, but a running slot's `shared_ptr` keeps the process object alive for as long as
// the caller uses it.
VeskoBridge::Slot VeskoBridge::slot() const {
  std::lock_guard lock(slot_mutex_);
  return slot_;
}

std::shared_ptr<VeskoProcess> VeskoBridge::running_process() const {
  auto current = slot();
  if (auto* running = std::get_if<Running>(&current)) return running->process;
  return nullptr;
}

std::size_t VeskoBridge::abandoned_permit_count() const {
  std::lock_guard lock(permits_mutex_);
  return abandoned_permits_.size();
}

void VeskoBridge::log(std::string_view line) const {
  if (ports_.log) ports_.log(line);
}

// Leaves the feed out, since a rejected call may have to clear these two while the feed is only
// suspended.
void VeskoBridge::clear_reader_and_dataset() {
  if (ports_.reader_activation) ports_.reader_activation(std::nullopt);
  if (ports_.dataset_activation) ports_.dataset_activation(std::nullopt);
}

void VeskoBridge::clear_all_activations() {
  clear_reader_and_dataset();
  if (ports_.feed && ports_.feed->activation) ports_.feed->activation(std::nullopt);
}

// Passes on what a reply says about the reader, the dataset and the feed. A reply with no
// information changes none of them, so replies of unrelated operations can be passed in too. The
// reader needs only its activation text, the dataset also a lease, and the feed has a third
// outcome, suspension, for when its lease is gone but its extension is still in order.
void VeskoBridge::update_activations(const Json& reply) {
  auto reader = application_activation_digest(reply, kReader.package_id, kReader.contribution_id,
                                              kReader.surface);
  if (ports_.reader_activation) {
    if (reader.kind == ActivationKind::inactive) ports_.reader_activation(std::nullopt);
    if (reader.kind == ActivationKind::active) ports_.reader_activation(reader.text);
  }
  auto dataset = application_activation_digest(reply, kWorktable.package_id,
                                               kWorktable.contribution_id, kWorktable.surface);
  if (ports_.dataset_activation) {
    if (dataset.kind == ActivationKind::inactive) ports_.dataset_activation(std::nullopt);
    if (dataset.kind == ActivationKind::active) {
      auto lease = lease_of(first_entry(reply, kWorktable));
      if (lease) {
        // The dataset's activation carries its expiry, so an active entry without a readable lease
        // has to be reported as none.
        ports_.dataset_activation(LeasedActivation{dataset.text, *lease});
      } else {
        ports_.dataset_activation(std::nullopt);
      }
    }
  }
  if (!ports_.feed) return;
  auto feed =
      application_activation_digest(reply, kFeed.package_id, kFeed.contribution_id, kFeed.surface);
  // Must come before the extension check below: a reply without an application list would
  // otherwise end in suspending or clearing a feed it says nothing about.
  if (feed.kind == ActivationKind::no_information) return;
  if (feed.kind == ActivationKind::active) {
    const Json* entry = nullptr;
    // The list cannot be null here, as an active result is only reached through an entry of it.
    for (const auto& candidate : *applications(reply)) {
      const Json* package = text_member(candidate, "packageId");
      if (package && *package == kFeed.package_id) {
        entry = &candidate;
        break;
      }
    }
    // An active feed whose lease cannot be read does not return here; it falls through and is
    // judged by its extension entry, like an inactive one.
    if (auto lease = lease_of(entry)) {
      if (ports_.feed->activation) ports_.feed->activation(LeasedActivation{feed.text, *lease});
      return;
    }
  }
  // Decides between suspending and clearing a feed that has no usable lease. An extension that is
  // installed, enabled, active and granted, with no removal under way, and whose reason is absent,
  // null or one of the two lease codes, is only suspended. With reason "LEASE_UNAVAILABLE" the
  // feed is suspended; with any other reason, or a non-null `removalIntent`, its activation is
  // cleared.
  const Json* extensions = member(activation_view(reply), "extensions");
  bool alive = false;
  if (extensions && extensions->is_array()) {
    for (const auto& ext : *extensions) {
      // Compares JSON values, so "installed" must be the boolean true and not the text "true". A
      // missing key never matches.
      auto is = [&](const char* key, const Json& expected) {
        const Json* value = member(ext, key);
        return value && *value == expected;
      };
      const Json* removal = member(ext, "removalIntent");
      const Json* reason = member(ext, "reason");
      const bool reason_ok = !reason || reason->is_null() || *reason == "LEASE_RECOVERY_REQUIRED" ||
                             *reason == "LEASE_UNAVAILABLE";
      if (is("id", "ostrel.feed.surface.feed") && is("installed", true) &&
          is("desiredState", "enabled") && is("lifecycleState", "active") &&
          is("permissionState", "granted") && (!removal || removal->is_null()) && reason_ok) {
        alive = true;
        break;
      }
    }
  }
  if (alive) {
    if (ports_.feed->suspend) ports_.feed->suspend();
  } else if (ports_.feed->activation) {
    ports_.feed->activation(std::nullopt);
  }
}

// Launches the host for a slot not yet started or, with `retry`, for one that failed as
// "host_unavailable". The test and the move to starting happen under one lock, so of two callers
// at once only one launches and the other returns. The launch itself runs on the calling thread.
void VeskoBridge::start_in_background(bool retry) {
  {
    std::lock_guard lock(slot_mutex_);
    bool go = false;
    if (!retry && std::holds_alternative<NotStarted>(slot_)) go = true;
    if (retry) {
      auto* failed = std::get_if<Failed>(&slot_);
      bool expected = false;
      // The exchange stands last so that the restart is spent only on a failure it may be used
      // for. A slot that failed with "random_unavailable", for example, leaves it unspent.
      if (failed && failed->reason == "host_unavailable" &&
          restart_used_.compare_exchange_strong(expected, true))
        go = true;
    }
    if (!go) return;
    slot_ = Starting{};
  }
  // Runs without `slot_mutex_`, so that others who read the slot meanwhile see it starting at once
  // and do not wait for the launch to end.
  auto launched =
      ports_.launch
          ? ports_.launch(native_session_id_)
          : Result<std::shared_ptr<VeskoProcess>>(core::fail(std::string("host_unavailable")));
  if (!launched) {
    log("Vesko started unavailable: " + launched.error());
    clear_all_activations();
    set_slot(Failed{launched.error()});
    return;
  }
  auto process = *launched;
  // Done before the slot is set running, so no request reaches the new host ahead of the pending
  // releases. On failure the process is terminated and the slot keeps the flush's own code;
  // `reconcile_health` retries only if that code is "host_unavailable".
  if (auto flushed = flush_abandoned_tabra_permits(process); !flushed) {
    process->terminate();
    set_slot(Failed{flushed.error()});
    return;
  }
  set_slot(Running{process});
  // Comes after the slot is set, so a callback that makes a call in turn finds the host running.
  if (ports_.host_ready) ports_.host_ready();
}

// Gives the caller a host to use in place of `failed`, or "host_unavailable". If two calls fail on
// the host of epoch A, the first to get here marks the slot starting and launches epoch B. The
// second is refused if it arrives during the launch, and is handed B if it arrives afterwards.
Result<std::shared_ptr<VeskoProcess>> VeskoBridge::replace_after_failure(
    const std::shared_ptr<VeskoProcess>& failed) {
  {
    std::lock_guard lock(slot_mutex_);
    auto* running = std::get_if<Running>(&slot_);
    if (!running) return core::fail(std::string("host_unavailable"));
    // Another caller has already replaced the host. This test stands before the exchange so that
    // taking over that replacement does not use up the restart.
    if (running->process->host_epoch() != failed->host_epoch()) return running->process;
    bool expected = false;
    if (!restart_used_.compare_exchange_strong(expected, true))
      return core::fail(std::string("host_unavailable"));
    slot_ = Starting{};
  }
  // The old process is ended before the new one is launched, and outside the lock, since the slot
  // already reads starting and keeps other launches out.
  failed->terminate();
  auto launched =
      ports_.launch
          ? ports_.launch(native_session_id_)
          : Result<std::shared_ptr<VeskoProcess>>(core::fail(std::string("host_unavailable")));
  if (!launched) {
    log("Vesko restart unavailable: " + launched.error());
    set_slot(Failed{launched.error()});
    return core::fail(std::string("host_unavailable"));
  }
  auto process = *launched;
  if (auto flushed = flush_abandoned_tabra_permits(process); !flushed) {
    process->terminate();
    set_slot(Failed{flushed.error()});
    return core::fail(std::string("host_unavailable"));
  }
  set_slot(Running{process});
  return process;
}

// Releases the permits recorded for this host and drops those of others. It stops at the first
// failure, but each settled permit is erased as it goes, so the next flush carries on with the
// rest.
core::Status<Error> VeskoBridge::flush_abandoned_tabra_permits(
    const std::shared_ptr<VeskoProcess>& process) {
  std::vector<std::pair<std::string, std::string>> ids;
  {
    std::lock_guard lock(permits_mutex_);
    // Works on a copy so that `permits_mutex_` is not held during the calls to the host. A permit
    // recorded meanwhile waits for the next flush.
    ids.assign(abandoned_permits_.begin(), abandoned_permits_.end());
  }
  for (const auto& [id, epoch] : ids) {
    // A permit of an earlier host died with it; this host never knew it.
    if (epoch != process->host_epoch()) {
      std::lock_guard lock(permits_mutex_);
      abandoned_permits_.erase(id);
      continue;
    }
    auto key = fresh_key();
    if (!key) return core::fail(key.error());
    // Asks the process directly and not through `call`: at start-up and during a replacement the
    // slot is still starting, and `call` would refuse.
    auto released = process->call("tabra.release", Json{{"permitId", id}}, *key);
    // A permit the host has already released counts as done; otherwise its entry would stay and
    // fail every later flush.
    if (!released && !permit_already_released(released.error()))
      return core::fail(released.error());
    std::lock_guard lock(permits_mutex_);
    abandoned_permits_.erase(id);
  }
  return {};
}

// Sends one operation and applies what the outcome means for the activations. If the host turns
// out to be gone, it is replaced and the operation is sent once more with the same key. Until the
// host runs, "snapshot" gets "host_starting", which tells its caller to expect a host, and other
// operations get "host_unavailable".
Result<Json> VeskoBridge::call(const std::string& operation, Json input, const std::string& key) {
  std::shared_ptr<VeskoProcess> process;
  {
    auto current = slot();
    if (std::holds_alternative<NotStarted>(current) || std::holds_alternative<Starting>(current))
      return core::fail(
          std::string(operation == "snapshot" ? "host_starting" : "host_unavailable"));
    if (std::holds_alternative<Failed>(current)) return core::fail(std::string("host_unavailable"));
    process = std::get<Running>(current).process;
  }
  // A release must skip the flush. `release_tabra_permit` records the permit before it calls, so
  // the flush would release that same permit first and the call would then ask for it again.
  if (operation != "tabra.release") {
    if (auto flushed = flush_abandoned_tabra_permits(process); !flushed)
      return core::fail(flushed.error());
  }
  if (operation == "snapshot" && ports_.mark) ports_.mark("first_current_projection_dispatch");
  // `input` is copied here, not moved, because the retry below may need it whole.
  auto result = process->call(operation, input, key);
  if (result) {
    if (operation == "snapshot" && ports_.mark) ports_.mark("first_projection_reply_received");
    update_activations(*result);
    return result;
  }
  const std::string error = result.error();
  if (error == "host_unavailable") {
    // Cleared before the replacement is tried, so the ports do not keep activations of a dead host
    // during the launch or after a failed one. A successful retry sets them again from its reply.
    clear_all_activations();
    auto replacement = replace_after_failure(process);
    if (!replacement) return core::fail(replacement.error());
    // A release belongs to the host that granted the permit; the
    // replacement never held it, so it is not asked again.
    if (operation == "tabra.release") return core::fail(error);
    // A failure of this second attempt is returned as it is, without another replacement, so one
    // request cannot restart hosts in a loop.
    auto retried = (*replacement)->call(operation, std::move(input), key);
    if (retried) update_activations(*retried);
    return retried;
  }
  // From here on the host did answer or may still be alive, so it is kept. The error decides
  // separately whether the reader and dataset are cleared and whether the feed is suspended.
  if (clears_activations(error)) clear_reader_and_dataset();
  const bool transport_unknown = feed_transport_unknown(error);
  if (transport_unknown && ports_.feed && ports_.feed->suspend) ports_.feed->suspend();
  log("Vesko RPC rejected: method=" + operation +
      "; feedTransportUnknown=" + (transport_unknown ? "true" : "false"));
  return core::fail(error);
}

// Moves the bridge one step towards a working host and can be called again and again. A host that
// has exited is replaced, a live one gets its pending file editor effects reconciled, a failed or
// unstarted slot is started, and a slot that is starting is left to the caller that is launching.
void VeskoBridge::reconcile_health() {
  auto current = slot();
  if (auto* running = std::get_if<Running>(&current)) {
    if (running->process->exited()) {
      clear_all_activations();
      (void)replace_after_failure(running->process);
    } else if (ports_.reconcile_file_editor_effects) {
      if (auto status = ports_.reconcile_file_editor_effects(); !status)
        log("File editor recovery remains pending: " + status.error());
    }
    return;
  }
  if (auto* failed = std::get_if<Failed>(&current)) {
    // Repeated checks do not launch repeatedly: once the restart is spent, `start_in_background`
    // returns without doing anything.
    if (failed->reason == "host_unavailable") start_in_background(true);
    return;
  }
  if (std::holds_alternative<NotStarted>(current)) start_in_background(false);
}

// Runs at most one maintenance call at a time; a focus that comes while one is running is dropped,
// not queued. The slot is tested before the flag is taken, so that early return cannot leave the
// flag set.
void VeskoBridge::maintain_on_focus() {
  if (!std::holds_alternative<Running>(slot())) return;
  if (maintenance_running_.exchange(true)) return;
  // The worker holds its own reference, so the bridge outlives the call even if its other owners
  // let go. The flag is reset both at the end of the work and when the worker could not be
  // started, or no maintenance would run again.
  auto self = shared_from_this();
  if (!maintenance_.start([self] {
        if (auto key = fresh_key()) (void)self->call("lifecycle.maintain", Json::object(), *key);
        self->maintenance_running_ = false;
      }))
    maintenance_running_ = false;
}

// Every request made this way gets its own key, while a retry inside `call` reuses it. Without a
// key nothing is sent.
Result<Json> VeskoBridge::call_fresh(const std::string& operation, Json input) {
  auto key = fresh_key();
  if (!key) return core::fail(key.error());
  return call(operation, std::move(input), *key);
}

// Returns the text that stands for a surface's current activation. "knowledge" has a fixed text
// and needs no host; an unknown surface is refused before the host is asked. For the others a new
// snapshot is taken, and the entry must be active with an unexpired lease.
Result<std::string> VeskoBridge::context_activation(std::string_view surface) {
  if (surface == "knowledge") return std::string("knowledge-embedded/v1");
  const Application* app = nullptr;
  for (const Application* candidate : {&kNote, &kFeed, &kReader, &kWorktable})
    if (candidate->surface == surface) app = candidate;
  if (!app) return core::fail(std::string("scope_denied"));
  auto reply = call_fresh("snapshot", Json::object());
  if (!reply) return core::fail(reply.error());
  auto update =
      application_activation_digest(*reply, app->package_id, app->contribution_id, app->surface);
  if (update.kind != ActivationKind::active) return core::fail(std::string("source_unavailable"));
  const Json* entry = nullptr;
  for (const auto& candidate : *applications(*reply)) {
    const Json* id = text_member(candidate, "surfaceId");
    if (id && *id == surface) {
      entry = &candidate;
      break;
    }
  }
  auto lease = lease_of(entry);
  const auto now = core::unix_millis();
  // A negative clock value is refused before the cast would turn it into a huge unsigned number.
  // The expiry moment itself is already too late: with a lease of 1000, a time of 999 passes and
  // 1000 does not.
  if (!lease || now < 0 || static_cast<std::uint64_t>(now) >= *lease)
    return core::fail(std::string("source_unavailable"));
  return update.text;
}

// The permit id is chosen here, not by the host, so that it can be given back even when the reply
// is lost. Anything but a reply echoing the same id triggers a release, whose result can be
// ignored because an unconfirmed release stays recorded for the next flush.
Result<std::string> VeskoBridge::acquire_tabra_permit(const std::string& fence) {
  auto permit = fresh_key();
  if (!permit) return core::fail(permit.error());
  auto reply = call_fresh("tabra.acquire", Json{{"fence", fence}, {"permitId", *permit}});
  if (reply) {
    const Json* echoed = text_member(*reply, "permitId");
    if (echoed && *echoed == *permit) return *permit;
  }
  (void)release_tabra_permit(*permit);
  if (!reply) return core::fail(reply.error());
  return core::fail(std::string("tabra_capability_unavailable"));
}

// Records the permit as abandoned, asks for the release and erases the record only once the host
// confirms. This order means a failed call loses nothing: the flush before a later operation tries
// again. The epoch stored with it lets that flush drop the permit if the host has changed by then.
core::Status<Error> VeskoBridge::release_tabra_permit(const std::string& permit_id) {
  std::string epoch;
  if (auto process = running_process()) epoch = process->host_epoch();
  {
    std::lock_guard lock(permits_mutex_);
    abandoned_permits_[permit_id] = epoch;
  }
  auto released = call_fresh("tabra.release", Json{{"permitId", permit_id}});
  if (!released && !permit_already_released(released.error())) return core::fail(released.error());
  std::lock_guard lock(permits_mutex_);
  abandoned_permits_.erase(permit_id);
  return {};
}

namespace {

// Builds the fence "epoch:generation:token" from an authorization reply, so epoch "e1", generation
// 7 and token "t1" give "e1:7:t1". A failed call keeps its own error; a reply of the wrong shape
// or for another capability gives `unavailable`. With `allow_empty` an empty epoch or token is
// accepted, but both must still be present as text.
Result<std::string> fence_from(const Result<Json>& reply, std::string_view capability,
                               bool allow_empty, const char* unavailable) {
  if (!reply) return core::fail(reply.error());
  const Json* authorization = member(*reply, "authorization");
  const Json* epoch = text_member(*reply, "hostEpoch");
  if (!authorization || !epoch) return core::fail(std::string(unavailable));
  const Json* id = text_member(*authorization, "capabilityId");
  const Json* generation = member(*authorization, "generation");
  const Json* token = text_member(*authorization, "fenceToken");
  if (!id || *id != capability || !generation || !u64_number(*generation) || !token)
    return core::fail(std::string(unavailable));
  const auto& epoch_text = epoch->get_ref<const std::string&>();
  const auto& token_text = token->get_ref<const std::string&>();
  if (!allow_empty && (epoch_text.empty() || token_text.empty()))
    return core::fail(std::string(unavailable));
  return epoch_text + ":" + std::to_string(generation->get<std::uint64_t>()) + ":" + token_text;
}

}  // namespace

Result<std::string> VeskoBridge::authorize_tabra_fence() {
  return fence_from(call_fresh("tabra.authorize", Json::object()), "tabra.docx.operation", false,
                    "tabra_capability_unavailable");
}

// Makes the same check as `authorize_tabra_fence` for callers that need only the yes or no.
core::Status<Error> VeskoBridge::authorize_tabra() {
  auto fence = authorize_tabra_fence();
  if (!fence) return core::fail(fence.error());
  return {};
}

Result<std::string> VeskoBridge::authorize_conversion() {
  return fence_from(call_fresh("tabra.conversionAuthorize", Json::object()),
                    "tabra.conversion.operation", true, "CONVERSION_UNAVAILABLE");
}

// Both ids must parse as UUIDs and the operation must be "issue" or "final"; otherwise
// "protocol_error" is returned and nothing reaches the host.
Result<Json> VeskoBridge::conversion_agent(const std::string& principal_id,
                                           const std::string& host_generation,
                                           const std::string& operation, Json input) {
  if (!core::parse_uuid(principal_id) || !core::parse_uuid(host_generation) ||
      (operation != "issue" && operation != "final"))
    return core::fail(std::string("protocol_error"));
  return call_fresh("tabra.conversionAgent", Json{{"principalId", principal_id},
                                                  {"hostGeneration", host_generation},
                                                  {"operation", operation},
                                                  {"input", std::move(input)}});
}

Result<Json> VeskoBridge::issue_tabra_agent(const std::string& consumer, const Json& request) {
  if (!core::parse_uuid(consumer)) return core::fail(std::string("protocol_error"));
  Json input{{"consumerId", "agent-host:" + consumer}};
  // Copies only these five members, each of which must be text, so anything else in `request` is
  // not passed on.
  for (const char* key : {"scopeRef", "snapshotDigest", "toolVersion", "inputDigest", "effectId"}) {
    const Json* value = text_member(request, key);
    if (!value) return core::fail(std::string("protocol_error"));
    input[key] = *value;
  }
  if (!within_bytes(input["scopeRef"].get<std::string>(), 1, 512))
    return core::fail(std::string("protocol_error"));
  return call_fresh("tabra.agentIssue", std::move(input));
}

// The consumer id is prefixed and the scope limited to 1 to 512 bytes exactly as in
// `issue_tabra_agent`, so both calls name the consumer in the same way. The handle is passed on
// without being read.
Result<Json> VeskoBridge::final_tabra_agent(const std::string& consumer,
                                            const std::string& scope_ref, Json opaque_handle) {
  if (!core::parse_uuid(consumer) || !within_bytes(scope_ref, 1, 512))
    return core::fail(std::string("protocol_error"));
  return call_fresh("tabra.agentFinal", Json{{"consumerId", "agent-host:" + consumer},
                                             {"scopeRef", scope_ref},
                                             {"opaqueHandle", std::move(opaque_handle)}});
}

Result<Json> VeskoBridge::tabra_agent_snapshot(const std::string& consumer,
                                               const std::string& scope_ref) {
  if (!core::parse_uuid(consumer) || !within_bytes(scope_ref, 1, 512))
    return core::fail(std::string("protocol_error"));
  return call_fresh("tabra.agentSnapshot",
                    Json{{"consumerId", "agent-host:" + consumer}, {"scopeRef", scope_ref}});
}

core::Status<Error> VeskoBridge::observe_tabra_verifier(bool ready) {
  auto reply = call_fresh("tabra.observeVerifier", Json{{"ready", ready}});
  if (!reply) return core::fail(reply.error());
  return {};
}

core::Status<Error> VeskoBridge::observe_tabra_agent_runtime(bool ready) {
  auto reply = call_fresh("tabra.observeAgentRuntime", Json{{"ready", ready}});
  if (!reply) return core::fail(reply.error());
  return {};
}

// Polls the slot every 100 ms and blocks the calling thread meanwhile. The limit is reached after
// 100 sleeps, about ten seconds. It only waits and launches nothing itself, so a slot that nobody
// starts also ends in "host_unavailable"; a failed slot returns its reason at once.
core::Status<Error> VeskoBridge::await_owner_startup() {
  for (int attempt = 0;; ++attempt) {
    auto current = slot();
    if (std::holds_alternative<Running>(current)) return {};
    if (auto* failed = std::get_if<Failed>(&current)) return core::fail(failed->reason);
    if (attempt == 100) return core::fail(std::string("host_unavailable"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Checks a request, adds the identity given by the caller of this method and forwards it as
// "agent-owner." plus the operation. "feed-target" is the exception: a port answers it, and
// neither the host nor the identity is used.
Result<Json> VeskoBridge::agent_owner_request(const Json& request, const AgentIdentity& identity) {
  static constexpr std::array<std::string_view, 9> kOperations = {
      "skill",    "events",    "context",    "runtime",    "snapshot",
      "user-mcp", "connector", "invocation", "feed-target"};
  const Json* operation = text_member(request, "operation");
  bool known = false;
  if (operation)
    for (auto name : kOperations) known = known || *operation == name;
  const Json* payload_in = member(request, "payload");
  // With exactly three members, and "operation", "requestId" and "payload" all found, there is no
  // room for an unknown one. `known` also implies that `operation` is not null.
  if (!known || request.size() != 3 || !text_member(request, "requestId") || !payload_in ||
      !payload_in->is_object())
    return core::fail(std::string("protocol_error"));
  Json payload = *payload_in;
  // These names are filled in from `identity` below. A payload that brings its own is refused, not
  // overwritten, so an attempt to speak for someone else shows up as "unauthorized".
  for (const char* reserved : {"principalId", "hostGeneration", "workerDigest"})
    if (payload.contains(reserved)) return core::fail(std::string("unauthorized"));
  const std::string name = operation->get<std::string>();
  if (name == "feed-target") {
    const Json* recent = text_member(payload, "recentId");
    if (payload.size() != 1 || !recent) return core::fail(std::string("protocol_error"));
    if (!ports_.feed || !ports_.feed->target_proof)
      return core::fail(std::string("owner_unavailable"));
    return ports_.feed->target_proof(recent->get<std::string>());
  }
  if (name == "invocation") {
    // Points into the `payload` copy, so the proof written through it at the end of this block is
    // part of what is sent. The proof is requested for this identity, effect and operation, and a
    // request that already carries one is refused.
    Json* inner = payload.contains("request") ? &payload["request"] : nullptr;
    if (!inner || !inner->is_object() || !text_member(*inner, "operation") ||
        !member(*inner, "input") || !(*inner)["input"].is_object())
      return core::fail(std::string("protocol_error"));
    Json& input = (*inner)["input"];
    if (input.contains("approvalProof")) return core::fail(std::string("unauthorized"));
    const Json* effect = text_member(input, "effectId");
    if (!effect) return core::fail(std::string("protocol_error"));
    if (!ports_.feed_effect_proof) return core::fail(std::string("host_unavailable"));
    auto proof = ports_.feed_effect_proof(identity, effect->get<std::string>(),
                                          (*inner)["operation"].get<std::string>());
    if (!proof) return core::fail(proof.error());
    input["approvalProof"] = std::move(*proof);
  }
  payload["principalId"] = identity.principal_id;
  payload["hostGeneration"] = identity.host_generation;
  payload["workerDigest"] = identity.worker_digest;
  // Waits only after all checks have passed, so a malformed request fails at once and not after up
  // to ten seconds.
  if (auto up = await_owner_startup(); !up) return core::fail(up.error());
  return call_fresh("agent-owner." + name, std::move(payload));
}

Result<Json> VeskoBridge::file_editor_owner(const std::string& method, const Json& payload) {
  static constexpr std::array<std::string_view, 7> kMethods = {
      "open", "close", "issue", "enter", "settle", "recover", "recoveryInventory"};
  bool known = false;
  for (auto name : kMethods) known = known || method == name;
  if (!known) return core::fail(std::string("method_denied"));
  if (!payload.is_object()) return core::fail(std::string("file_editor_request_invalid"));
  Json input = payload;
  // Written after the copy, so it replaces any session id in the payload. It is the same id that
  // the launch port was given.
  input["nativeSessionId"] = native_session_id_;
  return call_fresh("file-editor." + method, std::move(input));
}

Result<Json> VeskoBridge::feed_extract(const std::string& verb, Json input) {
  // The verb becomes part of the operation name, so the fixed list keeps callers from reaching
  // other operations this way.
  if (verb != "start" && verb != "chunk" && verb != "read" && verb != "finish" && verb != "drop")
    return core::fail(std::string("feed_extract_operation_denied"));
  return call_fresh("feed.extract." + verb, std::move(input));
}

namespace {

// The object `name` of a confirmation, with its "packageId" (and
// "operationId" when one is given) matching.
const Json* confirmation(const Json& result, const char* name, const std::string& package_id,
                         const std::string* operation_id) {
  if (!result.is_object()) return nullptr;
  auto it = result.find(name);
  if (it == result.end() || !it->is_object()) return nullptr;
  // A missing key reads as null, which never equals a text, so an absent id and a wrong one are
  // refused alike.
  if (it->value("packageId", Json()) != Json(package_id)) return nullptr;
  if (operation_id && it->value("operationId", Json()) != Json(*operation_id)) return nullptr;
  return &*it;
}

}  // namespace

// A reply without an error is not enough: it must hold a "preparation" naming this package and
// this operation, with "prepared" exactly true. A late answer about another operation is therefore
// not taken as this one's.
core::Status<Error> VeskoBridge::prepare_remote_package(
    const std::string& package_id, const std::string& operation_id,
    const std::vector<std::string>& source_roots) {
  auto result = call_fresh("distribution.prepare", Json{{"packageId", package_id},
                                                        {"operationId", operation_id},
                                                        {"sourceRoots", source_roots}});
  if (!result) return core::fail(result.error());
  auto confirmed = confirmation(*result, "preparation", package_id, &operation_id);
  if (!confirmed || confirmed->value("prepared", Json()) != Json(true))
    return core::fail(std::string("remote_prepare_unconfirmed"));
  return {};
}

// Has no operation id to match, so the confirmation is tied to the package alone. "objectIds" must
// be an array of texts, possibly empty; it is only checked and not handed back.
core::Status<Error> VeskoBridge::drain_remote_package(const std::string& package_id) {
  if (!valid_package_id(package_id)) return core::fail(std::string("remote_selection_invalid"));
  auto result = call_fresh("distribution.drain", Json{{"packageId", package_id}});
  if (!result) return core::fail(result.error());
  auto confirmed = confirmation(*result, "drain", package_id, nullptr);
  if (!confirmed || confirmed->value("drained", Json()) != Json(true))
    return core::fail(std::string("remote_drain_unconfirmed"));
  auto objects = confirmed->find("objectIds");
  if (objects == confirmed->end() || !objects->is_array())
    return core::fail(std::string("remote_drain_unconfirmed"));
  for (const auto& object : *objects)
    if (!object.is_string()) return core::fail(std::string("remote_drain_unconfirmed"));
  return {};
}

// Succeeds only with "installed" true for this package and operation and a text "revision", which
// is returned. Without the revision the admission counts as unconfirmed.
Result<std::string> VeskoBridge::admit_remote_package(const std::string& package_id,
                                                      const std::string& operation_id) {
  auto result = call_fresh("distribution.admit",
                           Json{{"packageId", package_id}, {"operationId", operation_id}});
  if (!result) return core::fail(result.error());
  auto confirmed = confirmation(*result, "admission", package_id, &operation_id);
  if (!confirmed || confirmed->value("installed", Json()) != Json(true))
    return core::fail(std::string("remote_admission_unconfirmed"));
  auto revision = confirmed->find("revision");
  if (revision == confirmed->end() || !revision->is_string())
    return core::fail(std::string("remote_admission_unconfirmed"));
  return revision->get<std::string>();
}

}  // namespace ostrel::desktop::extension
