#pragma once
// A vault's custom sibling order: ".ostrel/navigation-order.json", a map from
// folder ("" for the root) to its children's vault paths in the order the
// user arranged them. Read without a lock (the writer replaces the file by
// rename); every write and every relocation after a rename or move holds an
// exclusive flock on ".ostrel/navigation-order.lock", taken without waiting:
// another holder answers "navigation order busy; retry" at once. Writes carry
// the revision the UI last read and refuse when it moved on.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb {

struct Held;

inline constexpr std::string_view kNavigationOrderPath = ".ostrel/navigation-order.json";
inline constexpr std::string_view kNavigationLockPath = ".ostrel/navigation-order.lock";
inline constexpr std::uint64_t kNavigationOrderMaxBytes = 1024 * 1024;
inline constexpr std::size_t kNavigationMaxFolders = 10'000;
inline constexpr std::size_t kNavigationMaxChildren = 20'000;
inline constexpr std::size_t kNavigationMaxRevision = 64;
inline constexpr std::string_view kNavigationBusy = "navigation order busy; retry";
inline constexpr std::string_view kNavigationStale = "排序已被其他窗口修改，请刷新后重试。";
inline constexpr std::string_view kNavigationFolderChanged = "目录已变化，请刷新后重新排序。";

struct NavigationOrder {
  std::uint32_t version = 1;
  std::string revision;
  std::map<std::string, std::vector<std::string>, std::less<>> folders;  // byte order

  bool operator==(const NavigationOrder&) const = default;
  core::OrderedJson to_json() const;
};

// config-corrupt with no path.
StoreError invalid(std::string message);
// The strict file form: exactly the three keys, no duplicates, the types.
StoreResult<NavigationOrder> parse_navigation_order(std::string_view bytes);
StoreStatus validate(const NavigationOrder& order);
// The stored children merged with the requested ones (requested children
// take the places of stored ones they name, the rest are appended).
std::vector<std::string> merge_children(const std::vector<std::string>& stored,
                                        const std::vector<std::string>& requested);

// The held lock file; closing it releases the lock. `folder` is the
// private folder it was opened in, where the order file is read under it.
struct NavigationLock {
  OwnedFd file;
  // The ".ostrel" folder the lock file was opened in: its own descriptor,
  // or the caller's, which outlives the lock.
  FolderRef app;
  const DirFd& folder() const { return app; }
};

StoreResult<NavigationOrder> read_navigation_order(const VaultScope& scope);
// The same read from the folder the lock was taken in.
StoreResult<NavigationOrder> read_navigation_order(const NavigationLock& lock);
StoreResult<NavigationLock> navigation_lock(const VaultScope& scope);
// The same in `app`, the vault's open ".ostrel" folder, when given.
StoreResult<NavigationLock> navigation_lock(const VaultScope& scope, const DirFd* app);
// Validates, sets a fresh revision and replaces the file.
StoreStatus persist_navigation_order(const VaultScope& scope, NavigationOrder& order);

StoreResult<NavigationOrder> write_navigation_order(Held& held, std::string_view folder,
                                                    const std::vector<std::string>& children,
                                                    std::string_view expected_revision);
// Follows a rename or move that already happened on disk; a failure is the
// warning text, never an error.
std::optional<std::string> relocate_navigation_order(Held& held, std::string_view from,
                                                     std::string_view to);

}  // namespace ostrel::kb
