#pragma once
// A file's bytes mapped read-only into this process, for a file that is only
// ever replaced whole (by a rename), never written in place: its pages are
// then the file system's cached pages, neither zeroed nor copied.
//
// Invariant: reading the mapping never faults the process. Should another
// program cut the file while it is mapped, the pages turn into zeros (a
// SIGBUS on them is answered by mapping zero pages over the whole range)
// and the mapping no longer holds. It holds only while no such fault came
// and the file keeps the size and modification time it had when it was
// mapped, so a write in place ends it too; map only a file whose time has
// settled (walk_memo.hpp), or a write within the same tick would not show.
// Bytes read while it holds (checked after the reading) are the file's as
// it was mapped.
#include <cstddef>
#include <memory>

#include "contexts/retrieval/vault_source.hpp"

namespace ostrel::retrieval {

class GuardedMapping {
 public:
  // The first `size` bytes of the regular file open at `fd` (which is
  // duplicated, not taken); null when it cannot be mapped or too many
  // mappings are live.
  static std::shared_ptr<GuardedMapping> map(int fd, std::size_t size);
  GuardedMapping(const GuardedMapping&) = delete;
  GuardedMapping& operator=(const GuardedMapping&) = delete;
  ~GuardedMapping();

  const char* data() const { return at_; }
  std::size_t size() const { return size_; }
  // No page of it was lost and the file's status is the one it was mapped at.
  bool holds() const;

 private:
  GuardedMapping(const char* at, std::size_t size, int fd, std::size_t slot, EntryStamp status)
      : at_(at), size_(size), fd_(fd), slot_(slot), status_(status) {}
  const char* at_;
  std::size_t size_;
  int fd_;
  std::size_t slot_;
  EntryStamp status_;
};

}  // namespace ostrel::retrieval
