#pragma once
// The rows of the store's last listings, answered again while no row of the
// database has changed (core::ChangeStamp, taken under the connection lock
// before each listing): a repeated listing of a long reading queue or of a
// document's thousands of threads reads nothing from SQLite. Any change, by
// this connection or another, drops them all. Availability is never kept
// here: it is asked of FileAvailability on every listing.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "contexts/reader/records.hpp"
#include "platform/core/sqlite_change_stamp.hpp"

namespace ostrel::reader {

// Bounds what is kept: a few thread listings (the open documents), none
// longer than this many rows.
inline constexpr std::size_t kMaxKeptThreadListings = 4;
inline constexpr std::size_t kMaxKeptListingRows = 50'000;

struct QueueSnapshot {
  bool valid = false;
  core::ChangeStamp stamp;
  std::vector<ReadingQueueEntry> rows;
  std::vector<std::string> locators;
};

struct ThreadSnapshot {
  core::ChangeStamp stamp;
  std::optional<std::string> stable_id;
  std::string scope;
  std::vector<AnnotationRecord> rows;
};

struct ListingSnapshots {
  QueueSnapshot queue;
  std::vector<ThreadSnapshot> threads;
};

}  // namespace ostrel::reader
