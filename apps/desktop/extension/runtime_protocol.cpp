/*
 * Holds the stateless rules of the host's wire: framing, deadlines and the sorting of names, keys
 * and error codes. encode_frame() and frame_length() are two halves of one format and must change
 * together. The other functions are plain lookups on their argument.
 */
#include "apps/desktop/extension/runtime_protocol.hpp"

#include <array>
#include <vector>

namespace ostrel::desktop::extension {

Result<std::string> encode_frame(const Json& value) {
  auto body = core::dump_compact(value);
  if (!body) return core::fail(std::string("protocol_error"));
  // The limit check also keeps the cast to 32 bits below lossless.
  if (body->empty() || body->size() > kFrameLimit) return core::fail(std::string("resource_limit"));
  const auto n = static_cast<std::uint32_t>(body->size());
  std::string frame;
  frame.reserve(4 + body->size());
  // Highest byte first: a body of 300 bytes gets the header 00 00 01 2C.
  frame.push_back(static_cast<char>((n >> 24) & 0xFF));
  frame.push_back(static_cast<char>((n >> 16) & 0xFF));
  frame.push_back(static_cast<char>((n >> 8) & 0xFF));
  frame.push_back(static_cast<char>(n & 0xFF));
  frame += *body;
  return frame;
}

std::optional<std::uint32_t> frame_length(const unsigned char header[4]) {
  // Widened before shifting, since a byte of 128 or more shifted by 24 would overflow a signed
  // int.
  const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                          (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (n == 0 || n > kFrameLimit) return std::nullopt;
  return n;
}

std::chrono::seconds response_deadline(std::string_view operation) {
  using std::chrono::seconds;
  if (operation == "handshake") return seconds(90);
  // The exact names must precede the "agent-owner." prefix test, or they would get its 10 seconds.
  if (operation == "agent-owner.user-mcp") return seconds(170);
  if (operation == "agent-owner.invocation") return seconds(75);
  if (operation.starts_with("agent-owner.")) return seconds(10);
  if (operation == "capture.commit" || operation == "capture.preview") return seconds(55);
  if (operation == "distribution.drain") return seconds(600);
  return seconds(30);
}

bool optional_extension_file(std::string_view name) {
  // The slash keeps "craft/" from matching "craft-wechat/", which is why each folder is listed.
  for (std::string_view prefix : {"press/", "craft/", "craft-wechat/", "craft-xiaohongshu/"})
    if (name.size() >= prefix.size() && name.starts_with(prefix)) return true;
  return false;
}

bool renderer_authority(const Json& value) {
  static constexpr std::array<std::string_view, 7> kReserved = {
      "token",        "protocol",     "hostEpoch",         "principalId",
      "schemaDigest", "appDataScope", "sidecarBuildDigest"};
  // The pointers refer into value, which stays unchanged during the walk.
  std::vector<const Json*> stack{&value};
  while (!stack.empty()) {
    const Json* current = stack.back();
    stack.pop_back();
    if (current->is_object()) {
      for (auto it = current->begin(); it != current->end(); ++it) {
        // Keys match exactly, including case; string values are not compared.
        for (auto reserved : kReserved)
          if (it.key() == reserved) return true;
        stack.push_back(&it.value());
      }
    } else if (current->is_array()) {
      for (const auto& element : *current) stack.push_back(&element);
    }
  }
  return false;
}

bool feed_transport_unknown(std::string_view code) {
  return code == "protocol_error" || code == "outcome_unknown" || code == "protocol_conflict" ||
         code == "storage_unavailable" || code == "integrity_unavailable";
}

// Differs from the feed rule: "host_unavailable" counts here, "storage_unavailable" does not.
bool clears_activations(std::string_view code) {
  return code == "outcome_unknown" || code == "protocol_error" || code == "protocol_conflict" ||
         code == "host_unavailable" || code == "LEASE_UNAVAILABLE" ||
         code == "LEASE_RECOVERY_REQUIRED";
}

bool permit_already_released(std::string_view code) { return code == "permit_unknown"; }

}  // namespace ostrel::desktop::extension
