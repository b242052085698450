#include "contexts/reader/listing_snapshots.hpp"

#include <algorithm>
#include <tuple>

namespace ostrel::reader {
namespace {

// The queue's listed order: pinned first, the latest open first, then the
// history rowid as the queue's index breaks ties.
bool queue_before(const KeptQueueRow& a, const KeptQueueRow& b) {
  if (a.pinned != b.pinned) return a.pinned > b.pinned;
  if (a.last_opened_at != b.last_opened_at) return a.last_opened_at > b.last_opened_at;
  return a.rowid < b.rowid;
}

// A thread listing's order: update time, then id (ids are unique, and
// compare bytewise as SQLite's BINARY collation does).
bool thread_before(const AnnotationRecord& a, const AnnotationRecord& b) {
  return std::tie(a.updated_at, a.annotation_id) < std::tie(b.updated_at, b.annotation_id);
}

void place(QueueSnapshot& queue, const QueueRowChange& change) {
  auto& rows = queue.rows;
  std::erase_if(rows,
                [&](const KeptQueueRow& row) { return row.entry.stable_id == change.stable_id; });
  if (!change.row) return;
  rows.insert(std::upper_bound(rows.begin(), rows.end(), *change.row, queue_before), *change.row);
}

// False when the listing would grow past what is kept.
bool place(ThreadSnapshot& snapshot, const AnnotationRecord& record) {
  auto& rows = snapshot.rows;
  std::erase_if(
      rows, [&](const AnnotationRecord& row) { return row.annotation_id == record.annotation_id; });
  if (rows.size() >= kMaxKeptListingRows) return false;
  rows.insert(std::upper_bound(rows.begin(), rows.end(), record, thread_before), record);
  return true;
}

bool lists(const ThreadSnapshot& snapshot, const ThreadChange& change) {
  return snapshot.scope == change.scope &&
         (!snapshot.stable_id || *snapshot.stable_id == change.record.stable_id);
}

}  // namespace

std::optional<core::ChangeStamp> stamp_before_write(core::Database& db) {
  auto stamp = core::change_stamp(db);
  if (!stamp) return std::nullopt;
  return *stamp;
}

void ListingSnapshots::after_write(core::Database& db,
                                   const std::optional<core::ChangeStamp>& taken_before,
                                   std::span<const QueueRowChange> queue_changes,
                                   const std::optional<ThreadChange>& thread_change) {
  auto taken_after = core::change_stamp(db);
  if (!taken_before || !taken_after) {
    queue.valid = false;
    threads.clear();
    return;
  }
  const core::ChangeStamp& before = *taken_before;
  const core::ChangeStamp& after = *taken_after;
  // Only this connection wrote in between, and only what the changes say.
  const bool alone = after.others == before.others;
  if (queue.valid && queue.stamp == before && alone) {
    for (const auto& change : queue_changes) place(queue, change);
    queue.stamp = after;
  }
  std::erase_if(threads, [&](ThreadSnapshot& snapshot) {
    if (snapshot.stamp != before || !alone) return false;
    if (thread_change && lists(snapshot, *thread_change) &&
        !place(snapshot, thread_change->record)) {
      return true;
    }
    snapshot.stamp = after;
    return false;
  });
}

}  // namespace ostrel::reader
