#include "contexts/knowledge-base/registry/wal_change_watch.hpp"

#include <sqlite3.h>

#include <atomic>
#include <string>

namespace ostrel::kb::registry {
namespace {

// The wal-index is mapped in regions of this size (the file format's).
constexpr int kWalIndexRegion = 32 * 1024;
// Word 3 holds the "initialised" byte first (little or big end alike, the
// byte at offset 12 is the flag).
constexpr std::size_t kIsInitByte = 12;

bool in_wal_mode(core::Database& db) {
  auto mode = db.prepare("PRAGMA journal_mode");
  if (!mode) return false;
  auto row = mode->step();
  return row && *row && mode->column_text(0) == "wal";
}

}  // namespace

WalChangeWatch WalChangeWatch::bind(core::Database& db) {
  if (!db.is_open() || !in_wal_mode(db)) return {};
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_FILE_POINTER,
                           static_cast<void*>(&file)) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
      file->pMethods->xShmMap == nullptr) {
    return {};
  }
  // Region 0 is mapped already once the connection has read in WAL mode;
  // with no extension asked for, this only hands back that mapping.
  void volatile* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, kWalIndexRegion, 0, &region) != SQLITE_OK ||
      region == nullptr) {
    return {};
  }
  return WalChangeWatch(static_cast<const volatile std::uint32_t*>(region));
}

std::optional<WalChangeWatch::Header> WalChangeWatch::now() const {
  if (header_ == nullptr) return std::nullopt;
  // A writer updates the second copy, then the first: read in the other
  // order, the two agree only when no update was midway.
  Header first{};
  Header second{};
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = header_[i];
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = header_[first.size() + i];
  if (first != second) return std::nullopt;
  if (reinterpret_cast<const unsigned char*>(first.data())[kIsInitByte] == 0) return std::nullopt;
  return first;
}

}  // namespace ostrel::kb::registry
