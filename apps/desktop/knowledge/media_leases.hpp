#pragma once
// MediaLeases: the media sources the UI may stream through "ostrel-media",
// by lease id (a UUID version 4). A lease names a vault document or
// attachment, or a reader session, with the media revision it had when
// leased; it holds no open file. The table is created at start-up and lives
// in memory only.
//
// A page that reloads loses its lease ids, so the main page's reload drops
// every lease; and at the limit of 64 the least recently used lease gives
// way to the new one, so leaked ids can never lock media out.
//
// Lock order: a vault's store lock, then this table's lock; never the other
// way. The table's lock is held only to copy, insert or remove one lease.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/guarded.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::knowledge {

inline constexpr std::size_t kMaxMediaLeases = 64;

struct Lease {
  std::string recent_id;
  std::string stable_id;
  std::string rel_path;
  std::string revision;
  std::optional<std::string> reader_session_id;

  bool is_reader() const { return reader_session_id.has_value(); }
};

class MediaLeases {
 public:
  // The new lease's id; "random_unavailable" when no id can be made, a
  // poisoned table as "lease_table_unavailable".
  core::Result<std::string> create(Lease lease);
  // A copy of the lease, which becomes the most recently used.
  std::optional<Lease> find(std::string_view id);
  void remove(std::string_view id);
  void clear();
  std::size_t size();

 private:
  struct Table {
    std::map<std::string, Lease, std::less<>> leases;
    std::list<std::string> recency;  // least recently used first
  };
  core::Guarded<Table> table_;
};

}  // namespace ostrel::desktop::knowledge
