/*
 * Has a document rendered and measured in a separate window, and makes the requesting thread wait
 * for the outcome. request puts a Slot in a shared table and opens the window; the page there
 * fetches its job with take, reports stages with progress and ends with complete, which wakes the
 * request through the slot's mailbox. A probe needs one window, while a verify measures the source
 * first and then opens a second window for the candidate, both under one deadline. The page calls
 * have to arrive on other threads than the waiting request, and they are matched to a slot by
 * window label.
 */
#include "apps/desktop/tasks/tabra_verifier.hpp"

#include <array>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "apps/desktop/shell/reply_codes.hpp"
#include "apps/desktop/tasks/task_steps.hpp"
#include "platform/core/guarded.hpp"
#include "platform/core/naming_ids.hpp"
#include "platform/webview/uri_scheme.hpp"

namespace ostrel::desktop::tasks::tabra_verifier {
namespace {

using reply_codes::kUnauthorized;

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUnavailable = "visual_verifier_unavailable";
constexpr std::string_view kProtocol = "protocol_error";
constexpr std::string_view kFailed = "visual_verification_failed";
constexpr std::string_view kTimeout = "visual_verification_timeout";
constexpr std::string_view kCancelled = "visual_verification_cancelled";
// Counts requests, not windows: a verify holds one slot through both of its phases.
constexpr std::size_t kJobLimit = 2;
constexpr std::uint64_t kCountBound = 1'000'000;
constexpr std::uint64_t kTextBound = 536'870'912;

// The order is the protocol: Slot::stage is an index into this list and only grows. The host
// itself sets 0 to 2, and pages may report from 3 (runtime_import) on, so inserting or moving an
// entry means changing the index checks in run_window, take and progress.
constexpr std::array<std::string_view, 14> kStages = {
    "window_create",      "navigation",      "entry_loaded", "runtime_import",   "source_render",
    "source_fonts",       "source_geometry", "source_done",  "candidate_render", "candidate_fonts",
    "candidate_geometry", "candidate_done",  "compare",      "digests"};

// One value per phase: the first one sent wins until the phase takes it.
struct Mailbox {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Result<Json>> value;

  void send(Result<Json> v) {
    std::lock_guard lock(mutex);
    // A later value is dropped, so a cancel that comes after a result does not replace it, nor a
    // result a cancel.
    if (!value) value = std::move(v);
    ready.notify_all();
  }
  std::optional<Result<Json>> receive(Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    // The predicate covers a value sent before the wait began and spurious wakeups. After a
    // timeout the value is still looked at, so one that arrives just at the deadline counts.
    ready.wait_until(lock, deadline, [&] { return value.has_value(); });
    auto out = std::move(value);
    // Moving out of an optional leaves it engaged, so without the reset the next phase would at
    // once receive a moved-from value and its own send would be ignored.
    value.reset();
    return out;
  }
};

// One running request, keyed in the table by its request id with the label prefix. The key stays
// the same throughout, while window_label changes when a verify moves on to the candidate; taken
// and completed describe the current window only.
struct Slot {
  std::shared_ptr<Mailbox> mailbox;
  std::string window_label;
  Clock::time_point started;
  Json job;
  bool taken = false;
  std::string action;
  std::size_t stage = 0;
  // Empty for a probe, otherwise "source" and then "candidate".
  std::optional<std::string> expected_side;
  bool completed = false;
};

// Never destroyed: a host request may still be waiting on its window, and
// then clear its slot, while the program's statics are torn down at exit.
core::Guarded<std::map<std::string, Slot>>& slots() {
  static auto* table = new core::Guarded<std::map<std::string, Slot>>();
  return *table;
}

// Writes one JSON line to stderr, and drops the record if it cannot be serialised. The calls are
// made inside a slots().with body, so records come out in the order the slots change; this
// function must not enter the table itself.
void log(const std::string& key, const Slot& slot, std::string_view status,
         const std::optional<std::string>& reason, const std::optional<Json>& facts) {
  Json record = Json::object();
  record["action"] = slot.action;
  record["elapsedMs"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - slot.started).count();
  record["event"] = "tabra_visual";
  record["facts"] = facts ? *facts : Json();
  record["reason"] = reason ? Json(*reason) : Json();
  record["requestId"] =
      key.starts_with(kLabelPrefix) ? key.substr(kLabelPrefix.size()) : std::string("unknown");
  record["stage"] = std::string(kStages[slot.stage]);
  record["status"] = std::string(status);
  auto text = core::dump_compact(record);
  if (text) std::fprintf(stderr, "%s\n", text->c_str());
}

bool bounded_u32(const Json& v, std::uint64_t bound) {
  // A non-negative count may be stored as a signed integer, so both forms are taken. Negative
  // numbers and floats are refused, even a float such as 2.0.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
    return false;
  const auto n = v.get<std::uint64_t>();
  return n <= std::numeric_limits<std::uint32_t>::max() && n <= bound;
}

bool digest_shape(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  // "sha256:" is 7 characters and the digest 64 hex digits, which makes 71. Upper-case hex is
  // refused.
  if (s.size() != 71 || !s.starts_with("sha256:")) return false;
  for (std::size_t i = 7; i < s.size(); ++i)
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  return true;
}

// Exactly the keys given, the counts bounded.
bool measured(const Json& v, bool with_digests) {
  // Three counts, textLength and invalidGeometry make 5; textKey and sourceDigest bring it to 7.
  // Since each of these keys is also required below, an equal size means there are no others.
  const std::size_t keys = with_digests ? 7 : 5;
  if (!v.is_object() || v.size() != keys) return false;
  for (const char* k : {"pages", "overflowCount", "emptyPageCount"})
    if (!v.contains(k) || !bounded_u32(v.at(k), kCountBound)) return false;
  if (!v.contains("textLength") || !bounded_u32(v.at("textLength"), kTextBound)) return false;
  if (!v.contains("invalidGeometry") || !v.at("invalidGeometry").is_boolean()) return false;
  if (with_digests && (!v.contains("textKey") || !digest_shape(v.at("textKey")) ||
                       !v.contains("sourceDigest") || !digest_shape(v.at("sourceDigest"))))
    return false;
  return true;
}

// Takes the measurement out of a source result, or fails unless the status, the verifier and the
// full seven-key shape agree. The value default turns a missing field into null, which matches
// neither string.
Result<Json> source_measurement(const Json& result) {
  if (!result.is_object() || result.value("status", Json()) != "measured" ||
      result.value("verifier", Json()) != "ostrel-docx-render-v1" ||
      !result.contains("sourceMeasurement") || !measured(result.at("sourceMeasurement"), true))
    return code(kFailed);
  return result.at("sourceMeasurement");
}

// The coarse check for results from either side and from probes: an error needs only its code,
// while other results must name the verifier and have at most 10 top-level keys. What those keys
// hold is checked further only for the source side.
bool acceptable_result(const Json& result) {
  if (!result.is_object()) return false;
  if (result.value("error", Json()) == "visual_verification_failed") return true;
  return result.value("verifier", Json()) == "ostrel-docx-render-v1" && result.size() <= 10;
}

// Finds a request by its current window, so a window that has been replaced or closed out of the
// table no longer matches. A linear search is enough for at most two slots.
std::optional<std::string> active_key(const std::map<std::string, Slot>& table,
                                      const std::string& label) {
  for (const auto& [key, slot] : table)
    if (slot.window_label == label) return key;
  return std::nullopt;
}

// Removes the job and its window whenever the request ends.
class RequestCleanup {
 public:
  RequestCleanup(const WindowPort& windows, std::string key)
      : windows_(windows), key_(std::move(key)) {}
  // Reads the label from the slot because it may by now be the candidate's. After a cancel the
  // slot is gone and nothing is left to do. The window is closed outside the table lock, and may
  // already have been closed by run_window, so close has to accept a repeated label.
  ~RequestCleanup() {
    std::optional<std::string> label;
    (void)slots().with([&](auto& table) {
      auto found = table.find(key_);
      if (found == table.end()) return;
      label = found->second.window_label;
      table.erase(found);
    });
    if (label && windows_.close) windows_.close(*label);
  }
  RequestCleanup(const RequestCleanup&) = delete;
  RequestCleanup& operator=(const RequestCleanup&) = delete;

 private:
  const WindowPort& windows_;
  std::string key_;
};

// Opens one window and waits for its single result. The slot must already carry this label, or the
// page's take would be refused.
Result<Json> run_window(const WindowPort& windows, const std::string& key, const std::string& label,
                        Mailbox& mailbox, Clock::time_point deadline) {
  if (Clock::now() >= deadline) return code(kTimeout);
  if (!windows.open || !windows.open(label)) return code(kUnavailable);
  struct WindowCleanup {
    const WindowPort& windows;
    const std::string& label;
    ~WindowCleanup() {
      if (windows.close) windows.close(label);
    }
  } cleanup{windows, label};
  // Only the first window moves the stage from 0 to 1; the candidate's window finds it further on
  // and leaves it. A missing slot means a cancel, whose value is already in the mailbox and ends
  // the wait below at once.
  auto marked = slots().with([&](auto& table) {
    auto found = table.find(key);
    if (found != table.end() && found->second.stage == 0) {
      found->second.stage = 1;
      log(key, found->second, "progress", std::nullopt, std::nullopt);
    }
  });
  if (!marked) return code(kUnavailable);
  auto value = mailbox.receive(deadline);
  if (!value) return code(kTimeout);
  return std::move(*value);
}

Result<Json> run_phases(const WindowPort& windows, const std::string& key, const Json& original,
                        bool verify, Mailbox& mailbox, Clock::time_point deadline) {
  // run_window destroys its window on return: the first window is gone
  // before the candidate's is built.
  const Json first = OSTREL_TRY(run_window(windows, key, key, mailbox, deadline));
  if (!verify) return first;
  const Json measurement = OSTREL_TRY(source_measurement(first));
  if (Clock::now() >= deadline) return code(kTimeout);
  std::string label = std::string(kLabelPrefix) + core::random_uuid_v4();
  // Turns the slot over to the candidate in one step under the lock, so no page call sees a new
  // label with the old job or flags.
  auto moved = slots().with([&](auto& table) -> core::Status<> {
    auto found = table.find(key);
    // A cancel that arrived after the source result was sent could not replace it in the mailbox;
    // the missing slot is what reveals it here.
    if (found == table.end()) return code(kCancelled);
    Slot& slot = found->second;
    if (!slot.completed || !slot.taken || slot.expected_side != "source")
      return code(kUnauthorized);
    Json job = original;
    job["measurementSide"] = "candidate";
    job["sourceMeasurement"] = measurement;
    // From here on the source window's label matches no slot, so late calls from it are refused.
    slot.window_label = label;
    slot.job = std::move(job);
    slot.taken = false;
    slot.completed = false;
    slot.expected_side = "candidate";
    return {};
  });
  if (!moved) return code(kUnavailable);
  OSTREL_TRY_VOID(*moved);
  return run_window(windows, key, label, mailbox, deadline);
}

}  // namespace

bool is_verifier_label(std::string_view label) { return label.starts_with(kLabelPrefix); }

bool navigation_allowed(std::string_view url) {
  // An exact match: a query, a fragment or another path on the same origin is refused.
  return url == std::string(webview::kAppOrigin) + std::string(kPage);
}

std::size_t pending_jobs() {
  auto n = slots().with([](auto& table) { return table.size(); });
  return n ? *n : 0;
}

// Blocks until the page answers, the request is cancelled or the deadline passes. A cancel comes
// in as a separate call with the same requestId.
Result<Json> request(const WindowPort& windows, const Json& req, Deadlines deadlines) {
  if (!req.is_object() || !req.contains("requestId") || !req.at("requestId").is_string() ||
      !tabra_uuid(req.at("requestId").get<std::string>()))
    return code(kProtocol);
  // Also serves as the label of the first window.
  const std::string key = std::string(kLabelPrefix) + req.at("requestId").get<std::string>();
  const std::string action =
      req.value("action", Json()).is_string() ? req.at("action").get<std::string>() : std::string();
  // Handled before the other checks, as it needs only the id. It answers cancelled even when no
  // such request exists, so repeating it does no harm.
  if (action == "cancel") {
    std::optional<std::string> label;
    auto removed = slots().with([&](auto& table) {
      auto found = table.find(key);
      if (found == table.end()) return;
      log(key, found->second, "failed", std::string(kCancelled), std::nullopt);
      found->second.mailbox->send(code(kCancelled));
      label = found->second.window_label;
      table.erase(found);
    });
    if (!removed) return code(kUnavailable);
    if (label && windows.close) windows.close(*label);
    return Json{{"cancelled", true}};
  }
  if (action != "verify" && action != "probe") return code(kProtocol);
  auto text = core::dump_compact(req);
  if (!text || text->size() > kRequestLimit) return code(kProtocol);
  const bool verify = action == "verify";
  if (verify) {
    const Json kind = req.value("kind", Json());
    if (kind != "format" && kind != "revision" && kind != "proofread" && kind != "translation")
      return code(kProtocol);
    if (!req.contains("source") || !req.at("source").is_string() || !req.contains("candidate") ||
        !req.at("candidate").is_string())
      return code(kProtocol);
  }
  Json original = req;
  // These two fields are set by the host alone; erasing them keeps a caller from supplying its own
  // source measurement or side.
  original.erase("sourceMeasurement");
  original.erase("measurementSide");
  Json job = original;
  if (verify) job["measurementSide"] = "source";
  auto mailbox = std::make_shared<Mailbox>();
  // Set once for the whole request: time spent on the source is taken from the candidate.
  const auto deadline = Clock::now() + (verify ? deadlines.verify : deadlines.probe);

  auto inserted = slots().with([&](auto& table) -> core::Status<> {
    // Limit and duplicate check share the lock with the insertion, so two requests arriving
    // together cannot both take the last place.
    if (table.size() >= kJobLimit || table.contains(key)) return code("visual_verifier_busy");
    Slot slot{mailbox,
              key,
              Clock::now(),
              job,
              false,
              action,
              0,
              verify ? std::optional<std::string>("source") : std::nullopt,
              false};
    log(key, slot, "started", std::nullopt, std::nullopt);
    table.emplace(key, std::move(slot));
    return {};
  });
  if (!inserted) return code(kUnavailable);
  OSTREL_TRY_VOID(*inserted);
  // Built only after the insertion succeeded; otherwise a request refused as a duplicate would
  // remove the slot of the one already running.
  RequestCleanup cleanup(windows, key);

  auto result = run_phases(windows, key, original, verify, *mailbox, deadline);
  if (!result) {
    auto logged = slots().with([&](auto& table) {
      auto found = table.find(key);
      // After a cancel the slot is gone and the cancel has logged the failure itself, so nothing
      // is written twice.
      if (found != table.end()) log(key, found->second, "failed", result.error(), std::nullopt);
    });
    if (!logged) return code(kUnavailable);
  }
  return result;
}

// Hands the job to the window that carries this label, once per phase; a second take is refused,
// so a reloaded page cannot start over.
Result<Json> take(const std::string& label) {
  auto taken = slots().with([&](auto& table) -> Result<Json> {
    const auto key = active_key(table, label);
    if (!key) return code(kUnauthorized);
    Slot& slot = table.at(*key);
    if (slot.taken) return code(kUnauthorized);
    slot.taken = true;
    // Applies to the first window; the stage is not reset for the candidate, so it never goes
    // back.
    if (slot.stage < 2) {
      slot.stage = 2;
      log(*key, slot, "progress", std::nullopt, std::nullopt);
    }
    // Overwrites whatever the request sent under this key.
    slot.job["geometryDiagnostics"] = false;
    return slot.job;
  });
  if (!taken) return code(kUnavailable);
  return std::move(*taken);
}

core::Status<> progress(const std::string& label, const std::string& stage,
                        const std::optional<Json>& facts) {
  auto done = slots().with([&](auto& table) -> core::Status<> {
    const auto key = active_key(table, label);
    if (!key) return code(kUnauthorized);
    Slot& slot = table.at(*key);
    if (slot.completed) return code(kUnauthorized);
    std::size_t index = 0;
    while (index < kStages.size() && kStages[index] != stage) ++index;
    if (index < 3 || index >= kStages.size()) return code(kProtocol);
    // Stages may be skipped but not repeated or reversed, across both windows: once source_done
    // (7) is recorded, the next report must be candidate_render (8) or later.
    if (!slot.taken || index <= slot.stage) return code(kUnauthorized);
    // Facts are the five-key measurement without digests, and are accepted only with the stage
    // that ends a side.
    if (facts &&
        (!measured(*facts, false) || (stage != "source_done" && stage != "candidate_done")))
      return code(kProtocol);
    slot.stage = index;
    log(*key, slot, "progress", std::nullopt, facts);
    return {};
  });
  if (!done) return code(kUnavailable);
  return *done;
}

core::Status<> complete(const std::string& label, const Json& result) {
  auto text = core::dump_compact(result);
  if (!text || text->size() > kResultLimit || !acceptable_result(result)) return code(kProtocol);
  auto done = slots().with([&](auto& table) -> core::Status<> {
    const auto key = active_key(table, label);
    if (!key) return code(kUnauthorized);
    Slot& slot = table.at(*key);
    if (!slot.taken || slot.completed) return code(kUnauthorized);
    const bool error = result.contains("error") && result.at("error").is_string();
    // Checked before the slot is marked completed: a malformed source measurement is refused to
    // the page, while the slot stays open and the request goes on waiting until another result, a
    // cancel or the deadline.
    if (slot.expected_side == "source" && !error) OSTREL_TRY_VOID(source_measurement(result));
    // Set before the send and under the table lock, so run_phases, woken by the mailbox, finds it
    // true when it next enters the table.
    slot.completed = true;
    if (error) {
      slot.mailbox->send(code(kFailed));
      log(*key, slot, "failed", std::string(kFailed), std::nullopt);
    } else {
      slot.mailbox->send(result);
      // A source result is only half of a verify, so "completed" is logged for the candidate or a
      // probe.
      if (slot.expected_side != "source") log(*key, slot, "completed", std::nullopt, std::nullopt);
    }
    return {};
  });
  if (!done) return code(kUnavailable);
  return *done;
}

}  // namespace ostrel::desktop::tasks::tabra_verifier
