#pragma once
// DatasetBridge: the desktop's one owner of the dataset library. It holds
// the library handle, and the activation of the dataset surface that the
// extension runtime pushes, each behind its own lock, taken in the order
// activation, store. Dataset commands run only under a live activation: a
// command captures the activation's digest when it arrives and its body
// runs only if that activation still stands, holding the activation lock to
// its end, so an activation change waits for the running body and bodies
// run one at a time. A third lock, taken after those two, holds the
// pending outside SQLite candidate that a picker inspected and an import
// consumes; it lives in memory only. The inspection itself holds none of
// the three. The agent's context reads take the activation lock
// only to read it, before and after their store work, never while holding
// the store lock.
//
// A holder that unwinds marks its lock broken; bodies then answer
// "DATASET_HOST_UNAVAILABLE", context reads "source_unavailable".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/ports/context_sources.hpp"
#include "contexts/dataset/external.hpp"
#include "contexts/dataset/library.hpp"
#include "platform/core/guarded.hpp"

namespace ostrel::desktop::datasets {

using Json = dataset::Json;
using dataset::DatasetError;
using dataset::DatasetErrorCode;
template <class T>
using Result = dataset::Result<T>;
using Status = dataset::Status;

struct DatasetActivation {
  std::string digest;           // opaque, compared byte for byte
  std::uint64_t expires_at_ms;  // Unix milliseconds; live while now < this
  friend bool operator==(const DatasetActivation&, const DatasetActivation&) = default;
};

// Unix milliseconds now; nothing when the clock reads before the epoch.
using MillisClock = std::function<std::optional<std::uint64_t>()>;
std::optional<std::uint64_t> system_now_ms();

class DatasetBridge final : public DatasetContext {
 public:
  // Touches nothing on disk.
  explicit DatasetBridge(const std::filesystem::path& app_data_dir,
                         MillisClock clock = system_now_ms);

  // Replaces the activation; waits for a running command body. No value
  // drops the pending candidate too.
  void set_activation(std::optional<DatasetActivation> value);
  // The live activation, or "DATASET_NOT_ACTIVE".
  Result<DatasetActivation> active_digest();

  // A command body's answer: compact JSON text, or an error text.
  using StoreBody = std::function<Result<std::string>(const dataset::DatasetStore& store)>;
  using PlainBody = std::function<Result<std::string>()>;
  // The generation check against `digest` ("DATASET_GENERATION_RETIRED",
  // "DATASET_HOST_UNAVAILABLE"), then the body under the activation lock,
  // and for run_with_store the store lock too.
  Result<std::string> run_with_store(const std::string& digest, const StoreBody& body);
  Result<std::string> run_plain(const std::string& digest, const PlainBody& body);

  // Inspects the outside SQLite file at `path` and makes it the pending
  // candidate, replacing an older one; answers its preview (wrapped: as
  // {"kind":"sqlite","preview":…}). The activation is checked before and
  // again when the candidate is stored, but no lock is held while the file
  // is read: an inspection may run to its deadline, and the other commands
  // do not wait for it. A failure leaves the older candidate pending.
  Result<std::string> inspect_candidate(const std::string& digest,
                                        const std::filesystem::path& path, bool wrapped);

  // Lends the pending candidate slot to `body` under the candidate lock;
  // "DATASET_HOST_UNAVAILABLE" when that lock is broken.
  using CandidateBody =
      std::function<Result<std::string>(std::optional<dataset::ExternalCandidate>& slot)>;
  Result<std::string> with_candidate(const CandidateBody& body);

  // The agent's reads over the active dataset. Their failures are the
  // agent's texts: a dataset error's text, or "scope_denied",
  // "source_unavailable", "source_stale".
  core::Status<> context_identity(std::string_view dataset_id, std::string_view object_ref,
                                  std::optional<std::string_view> parent_ref,
                                  std::string_view kind) override;
  core::Result<Json> context_scope(std::string_view dataset_id, std::string_view object_id,
                                   std::string_view operation, const Json& input) override;
  // {"complete", "text"} of the record's current state.
  core::Result<Json> context_record(std::string_view dataset_id, std::string_view object_id,
                                    std::string_view record_id) override;

  // Marks the store lock broken, as a holder that unwound would.
  void break_store_lock_for_test();

 private:
  template <class Fn>
  Result<std::string> run(const std::string& digest, bool with_store, Fn&& body);
  template <class Fn>
  auto guarded_read(Fn&& read) -> core::Result<
      typename decltype(read(std::declval<const dataset::DatasetStore&>()))::value_type>;

  static constexpr core::LockRank kActivationRank{"dataset bridge", 1, "activation"};
  static constexpr core::LockRank kStoreRank{"dataset bridge", 2, "library store"};
  static constexpr core::LockRank kCandidateRank{"dataset bridge", 3, "outside candidate"};
  MillisClock clock_;
  std::filesystem::path library_root_;  // fixed at construction
  core::Guarded<std::optional<DatasetActivation>> activation_{kActivationRank};
  core::Guarded<dataset::DatasetStore> store_;  // ranked kStoreRank where made
  core::Guarded<std::optional<dataset::ExternalCandidate>> candidate_{kCandidateRank};
};

}  // namespace ostrel::desktop::datasets
