/*
 * Guards the dataset library for two kinds of caller. Command bodies go through run(), which
 * compares the caller's digest with the current activation and keeps the activation lock until the
 * body returns. The agent's reads go through guarded_read(), which holds only the store lock
 * during the work and looks at the activation before and after it. An outside database is
 * inspected between two run_plain() calls, so the slow part holds no lock. Exceptions are turned
 * into error answers at these entries.
 */
#include "apps/desktop/datasets/dataset_bridge.hpp"

#include <chrono>
#include <type_traits>

#include "contexts/dataset/context_reads.hpp"
#include "platform/core/clock.hpp"

namespace ostrel::desktop::datasets {
namespace {

std::unexpected<DatasetError> fail(DatasetErrorCode code) {
  return std::unexpected<DatasetError>(code);
}

// A refusal of the agent's context reads; its texts are the agent's own.
std::unexpected<std::string> refuse(const char* reason) {
  return std::unexpected(std::string(reason));
}

}  // namespace

// A negative reading would wrap to a huge unsigned number, so it becomes nothing, which the checks
// below treat like an expired activation.
std::optional<std::uint64_t> system_now_ms() {
  const std::int64_t ms = core::unix_millis();
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

// The root is taken from a short-lived store and kept apart, so that inspect_candidate can use it
// without the store lock.
DatasetBridge::DatasetBridge(const std::filesystem::path& app_data_dir, MillisClock clock)
    : clock_(std::move(clock)),
      library_root_(dataset::DatasetStore(app_data_dir).root()),
      store_(kStoreRank, std::in_place, app_data_dir) {}

void DatasetBridge::set_activation(std::optional<DatasetActivation> value) {
  // A broken lock still takes the new value: the runtime's view of the
  // surface is the truth, and bodies refuse to run under a broken lock anyway.
  const bool cleared = !value.has_value();
  if (auto guard = activation_.lock()) **guard = std::move(value);
  // Only clearing drops the candidate; one activation replacing another leaves it pending. The
  // activation guard ended with the if statement above, so the two locks are not held together
  // here.
  if (cleared)
    if (auto slot = candidate_.lock()) (**slot).reset();
}

// Takes the candidate lock alone and checks no activation. A caller that needs the check calls
// this from inside a run_plain or run_with_store body, as inspect_candidate does, which also keeps
// the lock order.
Result<std::string> DatasetBridge::with_candidate(const CandidateBody& body) {
  try {
    auto slot = candidate_.lock();
    if (!slot) return fail(DatasetErrorCode::HostUnavailable);
    return body(**slot);
  } catch (...) {
    return fail(DatasetErrorCode::HostUnavailable);
  }
}

Result<std::string> DatasetBridge::inspect_candidate(const std::string& digest,
                                                     const std::filesystem::path& path,
                                                     bool wrapped) {
  // The empty body is there for its checks only: a retired digest is refused before the file is
  // touched, and the activation lock is free again when this returns.
  auto admitted = run_plain(digest, [] { return Result<std::string>(std::string()); });
  if (!admitted) return admitted;
  auto candidate = dataset::inspect_external(library_root_, path);
  if (!candidate) return std::unexpected(candidate.error());
  auto preview = dataset::external::preview_text(candidate->preview);
  if (!preview) return std::unexpected(preview.error());
  // Kept only under the activation it was asked under; a candidate not kept
  // removes its private copy as it goes.
  auto stored = run_plain(digest, [&] {
    return with_candidate([&](std::optional<dataset::ExternalCandidate>& slot) {
      slot = std::move(*candidate);
      return Result<std::string>(std::string());
    });
  });
  if (!stored) return stored;
  if (!wrapped) return std::move(*preview);
  // The preview is pasted in unescaped, so it has to be JSON text already.
  return R"({"kind":"sqlite","preview":)" + *preview + "}";
}

// Answers a copy, so the lock is held only briefly and the activation may change right after. The
// expiry itself is already too late: with expires_at_ms 1000, 999 is live and 1000 is not. A
// broken lock or a clock without a reading also counts as not active.
Result<DatasetActivation> DatasetBridge::active_digest() {
  auto guard = activation_.lock();
  if (!guard || !(**guard).has_value()) return fail(DatasetErrorCode::NotActive);
  // The guard result, the guard and the optional are opened in turn, which is safe only after the
  // checks above.
  const DatasetActivation& current = ***guard;
  auto now = clock_();
  if (!now || *now >= current.expires_at_ms) return fail(DatasetErrorCode::NotActive);
  return current;
}

// Compares the digest and reads the clock once, before the body; a body that starts in time may
// finish after the expiry. The store lock is taken second, and only on request, so plain bodies do
// not hold up the agent's reads.
template <class Fn>
Result<std::string> DatasetBridge::run(const std::string& digest, bool with_store, Fn&& body) {
  // An exception leaving a body unwinds through the held guards, which marks
  // those locks broken for every later body.
  try {
    auto activation = activation_.lock();
    if (!activation) return fail(DatasetErrorCode::HostUnavailable);
    const auto& current = **activation;
    auto now = clock_();
    if (!current || current->digest != digest || !now || *now >= current->expires_at_ms)
      return fail(DatasetErrorCode::GenerationRetired);
    // The null store reaches only run_plain's wrapper, which ignores it. run_with_store always
    // asks for the store, so its dereference holds.
    if (!with_store) return body(nullptr);
    auto store = store_.lock();
    if (!store) return fail(DatasetErrorCode::HostUnavailable);
    return body(&**store);
  } catch (...) {
    return fail(DatasetErrorCode::HostUnavailable);
  }
}

Result<std::string> DatasetBridge::run_with_store(const std::string& digest,
                                                  const StoreBody& body) {
  return run(digest, true, [&](const dataset::DatasetStore* store) { return body(*store); });
}

Result<std::string> DatasetBridge::run_plain(const std::string& digest, const PlainBody& body) {
  return run(digest, false, [&](const dataset::DatasetStore*) { return body(); });
}

// Reads the store between two looks at the activation and drops the result if the digest changed:
// "a" before and "b" after gives "source_unavailable". A renewed expiry under the same digest
// passes.
template <class Fn>
auto DatasetBridge::guarded_read(Fn&& read) -> core::Result<
    typename decltype(read(std::declval<const dataset::DatasetStore&>()))::value_type> {
  auto before = active_digest();
  if (!before) return std::unexpected(before.error().text());
  // Starts as an error because the value has to outlive the try block and its type may have no
  // default; the read replaces it.
  decltype(read(std::declval<const dataset::DatasetStore&>())) result =
      std::unexpected(DatasetError(DatasetErrorCode::HostUnavailable));
  try {
    auto store = store_.lock();
    if (!store) return refuse("source_unavailable");
    result = read(**store);
  } catch (...) {
    return refuse("source_unavailable");
  }
  if (!result) return std::unexpected(result.error().text());
  // The store guard is gone by now, and must be: commands lock the activation first and the store
  // second, so waiting here with the store held could deadlock with one.
  auto after = active_digest();
  if (!after) return std::unexpected(after.error().text());
  if (after->digest != before->digest) return refuse("source_unavailable");
  // A void result has no value to move out, so the branch is chosen at compile time.
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// For a table, object_ref names the table itself. For a record, parent_ref names the table and
// object_ref the record, hence the swapped arguments and the refusal without a parent.
core::Status<> DatasetBridge::context_identity(std::string_view dataset_id,
                                               std::string_view object_ref,
                                               std::optional<std::string_view> parent_ref,
                                               std::string_view kind) {
  if (kind == "table") {
    return guarded_read([&](const dataset::DatasetStore& store) {
      return dataset::context::identity(store, dataset_id, object_ref, std::nullopt);
    });
  }
  if (kind == "record") {
    if (!parent_ref) return refuse("scope_denied");
    return guarded_read([&](const dataset::DatasetStore& store) {
      return dataset::context::identity(store, dataset_id, *parent_ref, object_ref);
    });
  }
  return refuse("scope_denied");
}

core::Result<Json> DatasetBridge::context_scope(std::string_view dataset_id,
                                                std::string_view object_id,
                                                std::string_view operation, const Json& input) {
  if (operation == "readObject") {
    // Only an identity this table handed out, at a revision given as text.
    const Json* identity = nullptr;
    // Both pointers look into the caller's input, which stays alive for the whole call.
    const Json* revision = nullptr;
    if (input.is_object()) {
      if (auto it = input.find("identity"); it != input.end() && it->is_object()) identity = &*it;
      if (auto it = input.find("revision"); it != input.end() && it->is_string()) revision = &*it;
    }
    // Null for a missing identity, a missing member or one that is not text, so the single test
    // below covers all of these.
    auto text_member = [&](const char* key) -> const std::string* {
      if (!identity) return nullptr;
      auto it = identity->find(key);
      return it != identity->end() && it->is_string() ? &it->get_ref<const std::string&>()
                                                      : nullptr;
    };
    const std::string* owner = text_member("ownerRef");
    const std::string* root = text_member("rootRef");
    const std::string* kind = text_member("kind");
    const std::string* record = text_member("objectRef");
    // The rootRef must be the one computed for this very dataset and table, so an identity from
    // another table is refused before the store is locked. Whether the record exists is left to
    // the read.
    if (!owner || *owner != "dataset" || !root ||
        *root != dataset::context::root_ref(dataset_id, object_id) || !kind || *kind != "record" ||
        !record || !revision)
      return refuse("scope_denied");
    const std::string expected = revision->get<std::string>();
    return guarded_read([&](const dataset::DatasetStore& store) {
      return dataset::context::record(store, dataset_id, object_id, *record, expected);
    });
  }
  if (operation == "enumerate") {
    // A cursor that is not text is treated as absent, not refused.
    std::optional<std::string> cursor;
    if (input.is_object())
      if (auto it = input.find("cursor"); it != input.end() && it->is_string())
        cursor = it->get<std::string>();
    return guarded_read([&](const dataset::DatasetStore& store) {
      return dataset::context::records_page(store, dataset_id, object_id, cursor);
    });
  }
  if (operation == "aggregate") {
    // Stays null when the input has no such member; judging the request is left to the aggregate
    // call.
    Json request = nullptr;
    if (input.is_object())
      if (auto it = input.find("aggregate"); it != input.end()) request = *it;
    return guarded_read([&](const dataset::DatasetStore& store) {
      return dataset::context::aggregate(store, dataset_id, object_id, request);
    });
  }
  return refuse("scope_denied");
}

// Reads the record with no expected revision, unlike readObject, then joins the segment texts with
// line breaks. Segments without text are skipped and leave no blank line: "a", one without text,
// "b" gives "a" and "b" on two lines.
core::Result<Json> DatasetBridge::context_record(std::string_view dataset_id,
                                                 std::string_view object_id,
                                                 std::string_view record_id) {
  auto read = guarded_read([&](const dataset::DatasetStore& store) {
    return dataset::context::record(store, dataset_id, object_id, record_id, std::nullopt);
  });
  if (!read) return read;
  auto segments = read->find("segments");
  if (segments == read->end() || !segments->is_array()) return refuse("source_stale");
  std::string text;
  // A flag and not a test for empty text, because a first segment that is an empty string still
  // needs the break after it.
  bool first = true;
  for (const Json& segment : *segments) {
    if (!segment.is_object()) continue;
    auto it = segment.find("text");
    if (it == segment.end() || !it->is_string()) continue;
    if (!first) text += '\n';
    text += it->get_ref<const std::string&>();
    first = false;
  }
  // An answer that does not say whether it is complete is reported as incomplete.
  return Json{{"complete", read->value("complete", false)}, {"text", std::move(text)}};
}

void DatasetBridge::break_store_lock_for_test() {
  if (auto store = store_.lock()) store->poison();
}

}  // namespace ostrel::desktop::datasets
