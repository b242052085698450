#pragma once
// The crash-recovery snapshot a file editor (canvas, sheet) hands in, kept
// per document identity and editor kind:
//
//   .ostrel/file-editor-recovery/{stableId}/{editorId}/latest.json
//   .ostrel/file-editor-recovery/{stableId}/{editorId}/{hex}.json
//
// `latest.json` is the record read and dismissed; `{hex}.json` is the
// content-addressed copy of that record (hex: its recoveryRef's digits),
// published first. Copies of earlier records are removed once a newer
// `latest.json` stands and on dismiss, so repeated preserves of up to
// 64 MiB each cannot fill the disk.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"

namespace ostrel::kb::versions {

inline constexpr std::string_view kRecoveryRoot = ".ostrel/file-editor-recovery";
inline constexpr std::string_view kLatest = "latest.json";
inline constexpr std::uint64_t kRecoveryBudget = 64ull * 1024 * 1024;
inline constexpr std::string_view kInconsistent = "file editor recovery is inconsistent";
inline constexpr std::string_view kRecoveryOverBudget = "file editor recovery exceeds size budget";
inline constexpr std::string_view kNewerRetained = "a newer file editor recovery is retained";

struct FileEditorRecovery {
  std::uint32_t version = 1;
  std::string editor_id;
  std::string base_hash;
  std::string snapshot;  // JSON text

  friend bool operator==(const FileEditorRecovery&, const FileEditorRecovery&) = default;
};

struct FileEditorRecoveryReceipt {
  std::string recovery_ref;  // content hash of the canonical bytes
  FileEditorRecovery state;
};

StoreError invalid();

// ".ostrel/file-editor-recovery/{stableId}/{editorId}" for a UUID and
// "canvas" or "sheet".
StoreResult<std::string> directory(std::string_view stable_id, std::string_view editor_id);

// The validated record's canonical bytes: compact, keys in declared order.
StoreResult<std::string> encode(const FileEditorRecovery& recovery);

StoreResult<FileEditorRecoveryReceipt> preserve(const VaultScope& scope, std::string_view stable_id,
                                                const FileEditorRecovery& recovery);
StoreResult<std::optional<FileEditorRecoveryReceipt>> read(const VaultScope& scope,
                                                           std::string_view stable_id,
                                                           std::string_view editor_id);
StoreStatus dismiss(const VaultScope& scope, std::string_view stable_id, std::string_view editor_id,
                    std::string_view recovery_ref);

// Test seam: the durable steps of a preserve, where a crash test stops.
enum class PreserveStep { CopyPublished, LatestPublished };
using PreserveStepHook = void (*)(PreserveStep step);
void set_preserve_step_hook(PreserveStepHook hook);

}  // namespace ostrel::kb::versions
