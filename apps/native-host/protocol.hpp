#pragma once
// The "runvale-native/v2" (and v1) line protocol: framing, the request
// envelope and its checks, and the two response forms.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/core/json.hpp"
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

struct Request {
  std::string schema_version;
  std::string request_id;
  std::string host_generation;
  std::string operation;
  Json payload;
  bool storage_encoded = false;  // set when the payload arrived compressed
};

// Reads frames from a file descriptor.
class FrameReader {
 public:
  explicit FrameReader(int fd, std::size_t limit = kFrameLimit) : fd_(fd), limit_(limit) {}

  struct EndOfInput {};
  struct ReadFailure {};
  struct FramingFailure {
    std::string code;
  };
  using Frame = std::variant<std::string, EndOfInput, ReadFailure, FramingFailure>;

  Frame read_frame();

 private:
  bool fill();  // false at end of input or on a read failure
  int fd_;
  std::size_t limit_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool eof_ = false;
  bool failed_ = false;
};

bool uuid(std::string_view text);
bool keys(const Json& value, std::initializer_list<std::string_view> names);
bool integer_literal(const Json& value);
bool line_safe(const Json& value, std::size_t max_bytes);

// The five envelope members with their types, or nothing.
std::optional<Request> read_envelope(const Json& value);

// "" when accepted, else the error code.
std::string validate(const Request& request, std::string_view host_generation);

Json error(std::string_view request_id, std::string_view host_generation, std::string_view code);
Json success(const Request& request, Json result);

}  // namespace ostrel::native_host::protocol
