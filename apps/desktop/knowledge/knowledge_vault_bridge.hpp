#pragma once
// KnowledgeVaultBridge: the desktop program's single owner of vaults: the
// vault registry (opened on first use), one DocumentStore per open vault and
// the per-vault open locks.
//
// Lock order: a vault's open lock, then the registry-init lock and the
// registry mutex (each only around one registry call), then the map mutexes
// (one lookup or insertion each, never held while another lock is awaited),
// then a vault's store mutex (held by a command for all its store work).
// No code holds a map mutex while taking a store mutex.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/guarded.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::kb {
class DocumentStore;
namespace registry {
class FolderIdentityPort;
class VaultRegistry;
}  // namespace registry
}  // namespace ostrel::kb

namespace ostrel::desktop::knowledge {

// A store error as the UI receives it: {code, message, path?}.
struct VaultFailure {
  std::string code;
  std::string message;
  std::optional<std::string> path;
};
// The compact JSON text of the failure, keys "code", "message", "path".
std::string envelope(const VaultFailure& failure);

template <class T>
using VaultResult = core::Result<T, VaultFailure>;

using SharedStore = std::shared_ptr<core::Guarded<std::unique_ptr<kb::DocumentStore>>>;

inline constexpr std::string_view kRegistryUnavailable = "vault registry initialization unavailable";
inline constexpr std::string_view kForgetDuringMove = "有跨库移动等待恢复；处理后再移除知识库";

class KnowledgeVaultBridge {
 public:
  // Touches nothing on disk; never fails.
  static std::shared_ptr<KnowledgeVaultBridge> create(std::filesystem::path app_data_dir,
                                                      std::filesystem::path home_dir);
  ~KnowledgeVaultBridge();

  const std::filesystem::path& app_data_dir() const { return app_data_dir_; }
  const std::filesystem::path& home_dir() const { return home_dir_; }
  const std::filesystem::path& index_root() const { return index_root_; }

  // Registry operations (each under the registry mutex). JSON results are
  // the records as the UI receives them.
  VaultResult<core::OrderedJson> list_recent();
  VaultResult<std::filesystem::path> vault_root(std::string_view recent_id);
  VaultResult<core::OrderedJson> register_vault(const std::filesystem::path& root);
  VaultResult<std::optional<core::OrderedJson>> rename_vault(std::string_view recent_id,
                                                             std::string_view display_name);
  VaultResult<std::monostate> forget(std::string_view recent_id);
  VaultResult<core::OrderedJson> home_state();
  VaultResult<core::OrderedJson> confirm_home(const std::optional<std::filesystem::path>& root);
  VaultResult<core::OrderedJson> create_fresh_home();
  // The built-in help vault: written once, answered as a StarterVaultReceipt
  // on a first install while it is listed, else null.
  VaultResult<std::optional<core::OrderedJson>> initial_vault();

  // Stores.
  VaultResult<SharedStore> store_for(std::string_view recent_id);
  VaultResult<std::pair<std::string, SharedStore>> store_entry_in_scope(
      std::string_view stable_id, const std::optional<std::string>& recent_id);
  VaultResult<std::pair<std::string, SharedStore>> store_entry_holding(std::string_view stable_id);

  // Number of cached stores (tests).
  std::size_t cached_store_count();

 private:
  KnowledgeVaultBridge(std::filesystem::path app_data_dir, std::filesystem::path home_dir);

  using Registry = core::Guarded<std::unique_ptr<kb::registry::VaultRegistry>>;
  VaultResult<Registry*> registry();
  VaultResult<std::pair<std::filesystem::path, std::string>> resolve_vault(std::string_view recent_id);
  std::vector<std::string> recent_ids(VaultResult<core::OrderedJson>& listed);
  void drop_cached(std::string_view recent_id);
  core::Status<VaultFailure> refuse_during_cross_vault_move(const core::OrderedJson& listed);

  std::mutex membership_lock_;
  std::unique_ptr<kb::registry::FolderIdentityPort> identities_;
  std::unique_ptr<Registry> registry_cell_;  // filled once, under registry_init_lock_
  std::atomic<Registry*> registry_{nullptr};
  std::mutex registry_init_lock_;
  std::filesystem::path app_data_dir_;
  std::filesystem::path home_dir_;
  std::filesystem::path index_root_;
  core::Guarded<std::map<std::string, SharedStore, std::less<>>> stores_;
  core::Guarded<std::map<std::string, std::shared_ptr<std::mutex>, std::less<>>> open_locks_;
};

// Unix milliseconds of now (0 before the epoch).
std::int64_t now_ms();

}  // namespace ostrel::desktop::knowledge
