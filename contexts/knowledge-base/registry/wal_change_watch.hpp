#pragma once
// Whether any connection, in this process or another, may have committed to
// a WAL-mode SQLite database since a moment, told without a lock or a
// system call: every commit (and every restart of the log) rewrites the
// wal-index header at the head of the database's shared-memory file, moving
// its change counter on, before the commit returns. The watch reads that
// header through the mapping the connection itself holds (the VFS's
// xShmMap of region 0, which makes no new descriptor, so no lock of the
// connection is ever dropped by a close of ours).
// Equal headers mean that nothing was committed in between, exactly as
// SQLite itself decides when a read transaction begins; a header caught
// midway through a writer's update (its two copies differ) is no header,
// and the caller asks the database. A connection that is not in WAL mode,
// or whose shared memory is read-only, gives an unbound watch, which never
// answers. Not thread-safe: the connection's owner serialises every call, as
// it does its statements. Valid while the connection stays open.
#include <array>
#include <cstdint>
#include <optional>

#include "platform/core/sqlite.hpp"

namespace ostrel::kb::registry {

class WalChangeWatch {
 public:
  // The twelve 32-bit words of one copy of the wal-index header.
  using Header = std::array<std::uint32_t, 12>;

  WalChangeWatch() = default;
  // Bound to db's main database when it is in WAL mode with its shared
  // memory mapped for writing; else unbound.
  static WalChangeWatch bind(core::Database& db);

  // The header as it stands now; none when unbound, when a writer is
  // midway through it, or before the log was first initialised.
  std::optional<Header> now() const;

 private:
  explicit WalChangeWatch(const volatile std::uint32_t* header) : header_(header) {}
  const volatile std::uint32_t* header_ = nullptr;
};

}  // namespace ostrel::kb::registry
