#pragma once
// ZipBridge: the ZIP viewer's session table. A session is one opened
// archive, shared by the table and by every read or export running on it.
// At most 8 sessions are open, holding at most 256 MiB of archives together.
//
// Cancellation is cooperative: an operation reads the session's generation
// when it starts (its epoch) and checks it at every probe; a cancel adds 1
// (so everything started before fails with "zip_cancelled" at its next
// probe), a close also sets the cancelled flag first. The export lock
// serialises a session's exports and lets a cancel wait for a running one.
//
// The table mutex is held only for lookups, inserts and removals. Sessions
// belong to the page that opened them: when the main webview loads a new
// page (a reload), every session is closed, since the page lost their ids.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "contexts/archive/zip_browser.hpp"
#include "platform/core/guarded.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop {

inline constexpr std::size_t kZipSessionLimit = 8;
inline constexpr std::size_t kZipSessionBytesLimit = 268'435'456;  // 256 MiB

inline constexpr std::string_view kZipUnavailable = "zip_unavailable";
inline constexpr std::string_view kZipClosed = "zip_closed";
inline constexpr std::string_view kZipSessionLimitText = "zip_session_limit";

class ZipSession {
 public:
  explicit ZipSession(archive::Archive archive) : archive_(std::move(archive)) {}

  const archive::Archive& archive() const { return archive_; }
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // cancelled when the session is closed or was cancelled after epoch.
  archive::ZipStatus check(std::uint64_t epoch) const;
  // The probe of an operation that started at epoch.
  archive::Probe probe(std::uint64_t epoch) const;
  // Sets the cancelled flag (release) when closing, then adds 1 to the
  // generation (acquire-release).
  void cancel(bool close);
  // Held by an export for its whole run.
  core::Guarded<bool>& export_lock() { return export_lock_; }

 private:
  archive::Archive archive_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> cancelled_{false};
  core::Guarded<bool> export_lock_;
};

struct ZipOpened {
  std::string session_id;
  std::vector<archive::Entry> entries;
};

class ZipBridge {
 public:
  // Inserts a session for an archive already opened; "zip_session_limit"
  // when 8 are open or the bytes would pass 256 MiB (the archive is then
  // dropped), "zip_unavailable" when the table lock is unusable.
  core::Result<ZipOpened> insert(archive::Archive archive);
  // A new reference; "zip_closed" for an unknown id.
  core::Result<std::shared_ptr<ZipSession>> get(std::string_view session_id);
  // With close, the session leaves the table. Null for an unknown id.
  core::Result<std::shared_ptr<ZipSession>> take(std::string_view session_id, bool close);
  // Closes every session (the page that knew their ids is gone).
  core::Status<> close_all();

  std::size_t size();

 private:
  using Table = std::unordered_map<std::string, std::shared_ptr<ZipSession>>;
  core::Guarded<Table> table_;
};

}  // namespace ostrel::desktop
