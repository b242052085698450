#pragma once
// The "runvale-native/v2" (and v1) line protocol: framing, the request
// envelope and its checks, and the two response forms.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "apps/native-host/error_code.hpp"
#include "platform/core/json.hpp"
#include "platform/core/line_reader.hpp"
#include "platform/core/result.hpp"
#include "platform/storage/database.hpp"

namespace ostrel::native_host::protocol {

using core::Json;

inline constexpr std::string_view kSchemaV1 = "runvale-native/v1";
inline constexpr std::string_view kSchemaV2 = "runvale-native/v2";
inline constexpr std::string_view kBuildVersion = "0.1.0";
inline constexpr std::size_t kFrameLimit = 16777216;  // bytes before the line feed
inline constexpr std::uint64_t kMaxSafeInteger = storage::kMaxSafeInteger;
inline constexpr std::size_t kMaxRequiredFeatures = 3;
inline constexpr std::size_t kMaxBatchStatements = 256;
inline constexpr std::size_t kMaxSecretBytes = 8192;
inline constexpr std::size_t kMaxQueryText = 4096;
inline constexpr std::size_t kMaxRootText = 4096;
inline constexpr std::size_t kMaxSnapshotText = 256;

inline constexpr std::string_view kFeatureServiceProbe = "service-probe/v1-draft";
inline constexpr std::string_view kFeatureModelDiscovery = "model-discovery/v1-draft";
inline constexpr std::string_view kFeatureFilesystemEffects = "filesystem-effects/v1";

// Marks a request answered without its worker (by the watchdog). Work still
// running for it may finish within a grace period, so that its answer is
// journaled; past that it is stopped.
class Abandonment {
 public:
  void mark() {
    std::int64_t expected = 0;
    at_.compare_exchange_strong(expected, now_ticks());
  }
  // Marked, and the grace has passed since both the mark and `since`.
  bool overdue(std::chrono::steady_clock::time_point since, std::chrono::milliseconds grace) const {
    std::int64_t at = at_.load(std::memory_order_relaxed);
    if (at == 0) return false;
    std::int64_t from = std::max(at, since.time_since_epoch().count());
    auto elapsed = std::chrono::steady_clock::duration(now_ticks() - from);
    return elapsed >= grace;
  }

 private:
  static std::int64_t now_ticks() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
  }
  std::atomic<std::int64_t> at_{0};
};

struct Request {
  std::string schema_version;
  std::string request_id;
  std::string host_generation;
  std::string operation;
  Json payload;
  bool storage_encoded = false;            // set when the payload arrived compressed
  std::shared_ptr<Abandonment> abandoned;  // shared with the dispatcher's entry
  // When the watchdog answers for the request if its worker has not.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// Reads frames from a file descriptor. Every byte it hands on is zeroed in
// its own buffers at once (a line may carry a secret); the caller zeroes the
// frames it is given.
class FrameReader {
 public:
  explicit FrameReader(int fd, std::size_t limit = kFrameLimit)
      : lines_(fd, limit, kReadChunk, core::LineReader::Wipe::on) {}

  struct EndOfInput {};
  struct ReadFailure {};
  struct FramingFailure {
    ErrorCode code;
  };
  using Frame = std::variant<std::string, EndOfInput, ReadFailure, FramingFailure>;

  Frame read_frame();

 private:
  static constexpr std::size_t kReadChunk = 1 << 20;
  core::LineReader lines_;
};

bool uuid(std::string_view text);
bool keys(const Json& value, std::initializer_list<std::string_view> names);
bool integer_literal(const Json& value);
bool line_safe(const Json& value, std::size_t max_bytes);

// The five envelope members with their types, or nothing.
std::optional<Request> read_envelope(const Json& value);

core::Status<ErrorCode> validate(const Request& request, std::string_view host_generation);

Json error(std::string_view request_id, std::string_view host_generation, ErrorCode code);
Json success(const Request& request, Json result);

}  // namespace ostrel::native_host::protocol
