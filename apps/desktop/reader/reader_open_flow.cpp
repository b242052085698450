// Open intents and dropped paths becoming sessions: files the system handed
// over are stored as intents and registered when the UI drains them; a
// dropped path opens only with the authorization the window's drop left.
#include <array>
#include <thread>

#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/shell/reply_codes.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"

namespace ostrel::desktop {
namespace {

using reply_codes::kSessionUnavailable;

namespace fs = std::filesystem;

constexpr std::string_view kNotAuthorized = "reader_drop_not_authorized";

// Codes that say the file itself cannot be opened: its intent is failed so
// it is not offered again. Any other code leaves the intent pending.
constexpr std::array<std::string_view, 9> kFileFaults = {
    "reader_pdf_invalid",       "reader_file_invalid",       "reader_file_too_large",
    "reader_file_unavailable",  "reader_identity_missing",   "reader_permission_denied",
    "reader_identity_conflict", "reader_format_unsupported", "reader_file_size_unsupported"};

bool is_file_fault(std::string_view code) {
  for (auto fault : kFileFaults)
    if (fault == code) return true;
  return false;
}

fs::path canonical_or_given(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  return error ? path : canonical;
}

core::OrderedJson drain_entry(const char* status, core::OrderedJson selection,
                              core::OrderedJson error_code, const std::string& display_name) {
  core::OrderedJson out = core::OrderedJson::object();
  out["status"] = status;
  out["selection"] = std::move(selection);
  out["errorCode"] = std::move(error_code);
  out["displayName"] = display_name;
  return out;
}

}  // namespace

core::Result<std::size_t> ReaderBridge::enqueue_open_paths(const std::vector<std::string>& paths,
                                                           const std::string& origin) {
  std::vector<fs::path> files(paths.begin(), paths.end());
  auto stored = OSTREL_TRY(store_->enqueue_open_paths(files, origin));
  return stored.size();
}

core::Result<core::OrderedJson> ReaderBridge::drain_open_intents(const std::string& digest) {
  auto pending = OSTREL_TRY(store_->pending_intents());
  core::OrderedJson results = core::OrderedJson::array();
  for (const auto& intent : pending) {
    const auto& item = intent.item;
    const std::uint64_t received =
        item.received_at < 0 ? 0 : static_cast<std::uint64_t>(item.received_at);
    auto selection = register_pdf_path_with_context(
        fs::path(intent.locator), digest, item.intent_item_id, item.origin, received, std::nullopt);
    if (selection) {
      results.push_back(drain_entry("success", selection->to_json(), nullptr, item.display_name));
      continue;
    }
    const std::string& failure = selection.error();
    if (is_file_fault(failure)) OSTREL_TRY_VOID(store_->fail_intent(item.intent_item_id, failure));
    results.push_back(drain_entry("error", nullptr, failure, item.display_name));
  }
  return results;
}

core::Result<ReaderPdfSelection> ReaderBridge::accept_authorized_pdf_path(const fs::path& path) {
  const fs::path given = canonical_or_given(path);
  for (int attempt = 1;; ++attempt) {
    const fs::path key = canonical_or_given(given);
    std::optional<std::string> digest;
    {
      auto auth = drop_authorization_.lock();
      if (!auth) return core::fail(std::string(kSessionUnavailable));
      auto found = (*auth)->dropped.find(key);
      std::optional<std::string> dropped_under;
      if (found != (*auth)->dropped.end()) dropped_under = found->second;
      // Every attempt consumes the whole last drop: one drop opens one file.
      (*auth)->dropped.clear();
      if (dropped_under && (*auth)->activation && *(*auth)->activation == *dropped_under)
        digest = std::move(dropped_under);
    }
    if (digest) return register_pdf_path(key, *digest);
    if (attempt >= kDropAcceptAttempts) return core::fail(std::string(kNotAuthorized));
    // The window's drop event and the page's request race; a drop recorded
    // meanwhile is still found.
    std::this_thread::sleep_for(kDropAcceptRetry);
  }
}

}  // namespace ostrel::desktop
