#pragma once
// What the vault watcher reports: one verified change of a vault path, and
// the callbacks a watch hands its changes to. Light on purpose: the store's
// facade includes it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::kb {

enum class ChangeKind : std::uint8_t { Created = 0, Modified = 1, Removed = 2 };

// "created", "modified", "removed".
std::string_view change_kind_text(ChangeKind kind);

struct VaultChangeEvent {
  std::string rel_path;  // vault-relative, "/"-separated, never empty
  ChangeKind change_kind = ChangeKind::Modified;
  std::optional<std::string> observed_hash;  // content hash read while classifying
  bool operator==(const VaultChangeEvent&) const = default;
};

// Both are called on the watcher's thread, in order; what they throw stays
// with them.
struct WatchCallbacks {
  std::function<void(const VaultChangeEvent&)> on_change;
  // Changes were lost (the system's queue or the watcher's own bound
  // overflowed): which paths changed meanwhile is unknown. May be empty.
  std::function<void()> on_lost;
};

}  // namespace ostrel::kb
