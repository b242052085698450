/*
 * Loads and stores the session inside a versioned JSON wrapper. Reading turns each problem it
 * detects into null, while writing answers with a sentence for the check that failed; both use
 * kMaxFileBytes as their limit.
 */
#include "apps/desktop/shell/window_session.hpp"

#include "platform/core/small_file.hpp"

namespace ostrel::desktop::window_session {

core::Json read(const std::filesystem::path& app_data_dir) {
  auto bytes = core::read_small_file(app_data_dir / kFileName, kMaxFileBytes);
  // Two layers are tested: the read can fail, or succeed without any bytes to return.
  if (!bytes || !*bytes) return nullptr;
  auto doc = core::parse_json(**bytes);
  if (!doc || !doc->is_object()) return nullptr;
  auto version = doc->find("version");
  auto session = doc->find("session");
  if (version == doc->end() || *version != kVersion || session == doc->end() ||
      !session->is_object())
    return nullptr;
  return std::move(*session);
}

core::Status<> write(const std::filesystem::path& app_data_dir, const core::Json& session) {
  if (!session.is_object()) return core::fail(std::string(text::kNotAnObject));
  auto encoded = core::dump_compact(core::Json{{"session", session}, {"version", kVersion}});
  if (!encoded) return core::fail(std::string(text::kNotAnObject));
  // The limit applies to the encoded text including the wrapper, so the session itself has to be
  // slightly smaller.
  if (encoded->size() > kMaxFileBytes) return core::fail(std::string(text::kTooLarge));
  if (!core::replace_small_file(app_data_dir / kFileName, *encoded))
    return core::fail(std::string(text::kWriteFailed));
  return {};
}

}  // namespace ostrel::desktop::window_session
