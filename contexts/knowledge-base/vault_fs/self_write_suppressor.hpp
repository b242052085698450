#pragma once
// Remembers, for a short time, the changes the store itself is making in one
// vault, so the vault watcher can leave the file-system events they cause
// unreported. Tokens age on the monotonic clock: a wall clock stepped back
// or forward must neither keep tokens alive nor drop them early.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/guarded.hpp"

namespace ostrel::kb {

enum class StructureKind : std::uint8_t {
  CreateFolder = 0,
  Rename = 1,
  Move = 2,
  Duplicate = 3,
  Remove = 4,
  Restore = 5,
};

inline constexpr std::uint64_t kSuppressTokenLifetimeMs = 800;
inline constexpr std::size_t kSuppressTokenCapacity = 4096;
inline constexpr std::size_t kSuppressPathsPerToken = 4096;

struct SuppressToken {
  std::uint64_t registered_ms = 0;  // monotonic milliseconds
  std::string path;
  std::vector<std::string> matched;
  std::variant<std::string, StructureKind> target;  // content hash or kind
  std::uint64_t id = 0;
};

class SelfWriteSuppressor {
 public:
  using Clock = std::function<std::uint64_t()>;

  // The clock is the monotonic clock unless a test gives its own.
  SelfWriteSuppressor();
  explicit SelfWriteSuppressor(Clock clock);

  // A reading of the suppressor's clock; the watcher stamps a settled burst
  // with one reading and passes it to the consume calls.
  std::uint64_t now() const;

  void register_content(std::string_view path, std::string_view hash);
  std::vector<std::uint64_t> register_structure(std::vector<std::string> paths, StructureKind kind);
  void cancel_structure(const std::vector<std::uint64_t>& ids);
  bool consume_content_if_match(std::string_view path, std::string_view hash, std::uint64_t now);
  bool consume_structure_if_match(std::string_view path, StructureKind kind, std::uint64_t now);

  std::size_t token_count();

 private:
  // Oldest first. While the clock never went back they are also in the
  // order of their stamps, so the expired ones are a prefix and pruning
  // costs what it removes, not what stays.
  struct Tokens {
    std::deque<SuppressToken> list;
    bool ordered = true;
    void push(SuppressToken token);
    void prune(std::uint64_t now);
    void cap();
  };
  core::Guarded<Tokens>::Lock lock();

  Clock clock_;
  core::Guarded<Tokens> tokens_;
  std::atomic<std::uint64_t> next_id_{0};
};

}  // namespace ostrel::kb
