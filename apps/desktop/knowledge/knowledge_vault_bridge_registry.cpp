// The bridge's registry half: the lazily opened vault registry and the
// operations on the list of vaults and the Home vault.
#include <chrono>

#include "apps/desktop/knowledge/knowledge_vault_bridge.hpp"
#include "apps/desktop/knowledge/store_failure.hpp"
#include "contexts/knowledge-base/registry/folder_identity_port.hpp"
#include "contexts/knowledge-base/registry/home_vault.hpp"
#include "contexts/knowledge-base/registry/registry.hpp"
#include "contexts/knowledge-base/registry/starter/starter_installer.hpp"

#if OSTREL_HAVE_DOCUMENT_STORE
#include "contexts/knowledge-base/moves/cross_vault_move.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#endif

namespace ostrel::desktop::knowledge {
namespace {

namespace reg = ostrel::kb::registry;

VaultFailure internal(std::string_view message) { return VaultFailure{"internal", std::string(message), std::nullopt}; }

// The built-in help vault handed to the registry: key "ostrel-help-v1",
// titled "Ostrel 帮助中心", landing on "由此开始/从这里开始.md".
const reg::starter::StarterSpec& starter_bundle() {
  static const reg::starter::StarterSpec bundle = reg::starter::help_center_spec();
  return bundle;
}

}  // namespace

std::string envelope(const VaultFailure& failure) {
  core::OrderedJson out;
  out["code"] = failure.code;
  out["message"] = failure.message;
  if (failure.path) out["path"] = *failure.path;
  auto text = core::dump_compact(out);
  if (!text) return R"({"code":"internal","message":"the host could not serialize this failure"})";
  return std::move(*text);
}

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

std::shared_ptr<KnowledgeVaultBridge> KnowledgeVaultBridge::create(std::filesystem::path app_data_dir,
                                                                   std::filesystem::path home_dir) {
  return std::shared_ptr<KnowledgeVaultBridge>(new KnowledgeVaultBridge(std::move(app_data_dir), std::move(home_dir)));
}

KnowledgeVaultBridge::KnowledgeVaultBridge(std::filesystem::path app_data_dir, std::filesystem::path home_dir)
    : identities_(std::make_unique<kb::registry::FolderIdentityPort>()),
      app_data_dir_(std::move(app_data_dir)),
      home_dir_(std::move(home_dir)),
      index_root_(app_data_dir_ / "retrieval-indexes") {}

KnowledgeVaultBridge::~KnowledgeVaultBridge() = default;

VaultResult<KnowledgeVaultBridge::Registry*> KnowledgeVaultBridge::registry() {
  if (auto* ready = registry_.load(std::memory_order_acquire)) return ready;
  std::unique_lock init(registry_init_lock_, std::try_to_lock);
  if (!init.owns_lock()) init.lock();
  if (auto* ready = registry_.load(std::memory_order_acquire)) return ready;
  auto opened = reg::VaultRegistry::open(app_data_dir_, *identities_);
  if (!opened) return core::fail(from_store(opened.error()));
  registry_cell_ = std::make_unique<Registry>(std::make_unique<reg::VaultRegistry>(std::move(*opened)));
  registry_.store(registry_cell_.get(), std::memory_order_release);
  if (!registry_.load()) return core::fail(internal(kRegistryUnavailable));
  return registry_cell_.get();
}

namespace {

// Runs fn on the locked registry; a poisoned registry mutex is a fault of
// the blocking work, reported by the command frame.
template <class Fn>
auto with_registry(VaultResult<core::Guarded<std::unique_ptr<reg::VaultRegistry>>*> cell, Fn&& fn)
    -> decltype(fn(std::declval<reg::VaultRegistry&>())) {
  if (!cell) return core::fail(cell.error());
  auto lock = (*cell)->lock();
  if (!lock) throw std::runtime_error("vault registry mutex poisoned");
  return fn(***lock);
}

template <class T>
VaultResult<T> lift(kb::StoreResult<T> result) {
  if (!result) return core::fail(from_store(result.error()));
  return std::move(*result);
}

}  // namespace

VaultResult<core::OrderedJson> KnowledgeVaultBridge::list_recent() {
  return with_registry(registry(), [](reg::VaultRegistry& r) -> VaultResult<core::OrderedJson> {
    auto listed = OSTREL_TRY(lift(r.list_recent()));
    core::OrderedJson out = core::OrderedJson::array();
    for (const auto& entry : listed) out.push_back(reg::to_json(entry));
    return out;
  });
}

VaultResult<std::filesystem::path> KnowledgeVaultBridge::vault_root(std::string_view recent_id) {
  return with_registry(registry(), [&](reg::VaultRegistry& r) { return lift(r.resolve_root(recent_id)); });
}

VaultResult<std::pair<std::filesystem::path, std::string>> KnowledgeVaultBridge::resolve_vault(
    std::string_view recent_id) {
  return with_registry(registry(), [&](reg::VaultRegistry& r) { return lift(r.resolve_vault(recent_id)); });
}

void KnowledgeVaultBridge::drop_cached(std::string_view recent_id) {
  SharedStore removed;
  {
    auto stores = stores_.lock();
    if (!stores) throw std::runtime_error("store cache poisoned");
    auto it = (*stores)->find(recent_id);
    if (it != (*stores)->end()) {
      removed = std::move(it->second);
      (*stores)->erase(it);
    }
  }
  // The removed store (and its watch) ends when its last holder lets go.
}

VaultResult<core::OrderedJson> KnowledgeVaultBridge::register_vault(const std::filesystem::path& root) {
  std::lock_guard membership(membership_lock_);
  auto entry = OSTREL_TRY(with_registry(
      registry(), [&](reg::VaultRegistry& r) { return lift(r.register_vault(root, now_ms())); }));
  drop_cached(entry.recent_id);
  return reg::to_json(entry);
}

VaultResult<std::optional<core::OrderedJson>> KnowledgeVaultBridge::rename_vault(std::string_view recent_id,
                                                                                 std::string_view display_name) {
  auto entry = OSTREL_TRY(with_registry(
      registry(), [&](reg::VaultRegistry& r) { return lift(r.rename(recent_id, display_name)); }));
  if (!entry) return std::optional<core::OrderedJson>{};
  return std::optional<core::OrderedJson>(reg::to_json(*entry));
}

VaultResult<std::monostate> KnowledgeVaultBridge::forget(std::string_view recent_id) {
  std::lock_guard membership(membership_lock_);
  auto listed = OSTREL_TRY(list_recent());
  OSTREL_TRY_VOID(refuse_during_cross_vault_move(listed));
  OSTREL_TRY(with_registry(registry(), [&](reg::VaultRegistry& r) -> VaultResult<std::monostate> {
    auto done = r.forget(recent_id);
    if (!done) return core::fail(from_store(done.error()));
    return std::monostate{};
  }));
  drop_cached(recent_id);
  return std::monostate{};
}

// No vault may leave the list while any listed vault awaits the recovery of
// a cross-vault move: the move's other side may be the vault being forgotten.
core::Status<VaultFailure> KnowledgeVaultBridge::refuse_during_cross_vault_move(const core::OrderedJson& listed) {
#if OSTREL_HAVE_DOCUMENT_STORE
  for (const auto& entry : listed) {
    auto store = store_for(entry["recentId"].get<std::string>());
    if (!store) continue;
    auto pending = [&] {
      auto lock = (*store)->lock();
      if (!lock) throw std::runtime_error("vault store poisoned");
      return kb::cross_vault_move::pending_operation((**lock)->scope());
    }();
    if (!pending) return core::fail(from_store(pending.error()));
    if (*pending) return core::fail(VaultFailure{"write-failed", std::string(kForgetDuringMove), std::nullopt});
  }
#else
  (void)listed;
#endif
  return {};
}

VaultResult<core::OrderedJson> KnowledgeVaultBridge::home_state() {
  return with_registry(registry(), [&](reg::VaultRegistry& r) -> VaultResult<core::OrderedJson> {
    auto state = OSTREL_TRY(lift(reg::ensure_home(r, home_dir_, now_ms())));
    return reg::to_json(state);
  });
}

VaultResult<core::OrderedJson> KnowledgeVaultBridge::confirm_home(const std::optional<std::filesystem::path>& root) {
  auto receipt = OSTREL_TRY(with_registry(
      registry(), [&](reg::VaultRegistry& r) { return lift(reg::confirm_home(r, home_dir_, root, now_ms())); }));
  drop_cached(receipt.vault.recent_id);
  return reg::to_json(receipt);
}

VaultResult<core::OrderedJson> KnowledgeVaultBridge::create_fresh_home() {
  return with_registry(registry(), [&](reg::VaultRegistry& r) -> VaultResult<core::OrderedJson> {
    auto receipt = OSTREL_TRY(lift(reg::create_fresh_home(r, home_dir_, now_ms())));
    return reg::to_json(receipt);
  });
}

VaultResult<std::optional<core::OrderedJson>> KnowledgeVaultBridge::initial_vault() {
  return with_registry(registry(), [&](reg::VaultRegistry& r) -> VaultResult<std::optional<core::OrderedJson>> {
    auto receipt = OSTREL_TRY(lift(reg::starter::initial_content(r, starter_bundle(), now_ms())));
    if (!receipt) return std::optional<core::OrderedJson>{};
    return std::optional<core::OrderedJson>(reg::to_json(*receipt));
  });
}

std::size_t KnowledgeVaultBridge::cached_store_count() {
  auto stores = stores_.lock();
  return stores ? (*stores)->size() : 0;
}

}  // namespace ostrel::desktop::knowledge
