#pragma once
// The rows of the store's last listings, answered again while no row of the
// database has changed (core::ChangeStamp, taken under the connection lock
// before each listing): a repeated listing of a long reading queue or of a
// document's thousands of threads reads nothing from SQLite.
//
// A write by the store itself keeps them: under the same lock it takes the
// stamp before it writes and after it commits, reads back the rows it
// changed, and `ListingSnapshots::write_through` puts those rows in their
// listed places and moves every kept stamp on, provided the kept rows were
// current before the write and no other connection committed in between.
// Anything else (another connection's commit, a failed or rolled-back
// write, a write that does not say what it changed) leaves the stamps
// behind, so the next listing reads its rows again, into the kept ones so
// their texts keep their capacity. Availability is never kept here: it is
// asked of FileAvailability on every listing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/reader/records.hpp"
#include "platform/core/sqlite_change_stamp.hpp"

namespace ostrel::reader {

// Bounds what is kept: a few thread listings (the open documents), none
// longer than this many rows.
inline constexpr std::size_t kMaxKeptThreadListings = 4;
inline constexpr std::size_t kMaxKeptListingRows = 50'000;

// One queued file as listed, with its place in the queue's order as the
// queue's index holds it: pinned and last_opened_at as stored, then the
// history rowid.
struct KeptQueueRow {
  ReadingQueueEntry entry;
  std::string locator;
  std::int64_t pinned = 0;
  std::int64_t last_opened_at = 0;
  std::int64_t rowid = 0;
};

struct QueueSnapshot {
  bool valid = false;
  core::ChangeStamp stamp;
  std::vector<KeptQueueRow> rows;
};

struct ThreadSnapshot {
  core::ChangeStamp stamp;
  std::optional<std::string> stable_id;
  std::string scope;
  std::vector<AnnotationRecord> rows;
};

// What a write changed: the queue row of a file (its row as now listed, or
// none when it is not queued), or one thread of a scope.
struct QueueRowChange {
  std::string stable_id;
  std::optional<KeptQueueRow> row;
};

struct ThreadChange {
  std::string scope;
  AnnotationRecord record;
};

struct ListingSnapshots {
  QueueSnapshot queue;
  std::vector<ThreadSnapshot> threads;

  // After a committed write whose changes to listed rows are exactly
  // `queue_changes` and `thread_change` (empty or absent when the write
  // touched none of its listing's rows), still under the connection lock.
  // Kept rows whose stamp is not `before` stay stale; when the stamp taken
  // now shows another connection's commit, or cannot be taken, all do.
  void after_write(core::Database& db, const std::optional<core::ChangeStamp>& before,
                   std::span<const QueueRowChange> queue_changes,
                   const std::optional<ThreadChange>& thread_change);
};

// The stamp a write takes under the connection lock before it writes; none
// when it cannot be read, which leaves every kept row stale after the write.
std::optional<core::ChangeStamp> stamp_before_write(core::Database& db);

// The file's queue row as a listing now reads it, or none when it is not
// queued: what a write of the file's history or identity changed in the
// listing, read inside that write's transaction.
ReaderResult<QueueRowChange> queue_row_of(core::Database& db, std::string_view stable_id);

}  // namespace ostrel::reader
