/*
 * Turns a file's status into a comparable stamp and tells whether that stamp is old enough to be
 * reused.
 */
#include "contexts/retrieval/walk_memo.hpp"

#include <sys/stat.h>

namespace ostrel::retrieval {

EntryStamp entry_stamp_of(const struct stat& st) {
  return EntryStamp{
      static_cast<std::uint64_t>(st.st_dev),
      static_cast<std::uint64_t>(st.st_ino),
      static_cast<std::uint32_t>(st.st_mode),
      static_cast<std::uint64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

bool settled(const EntryStamp& stamp, std::int64_t taken_ns) {
  // Strict: with `taken_ns` at 10 s, a change at 8 s is unsettled, as is any future time.
  return stamp.modified_ns < taken_ns - kStampSettleNs &&
         stamp.changed_ns < taken_ns - kStampSettleNs;
}

}  // namespace ostrel::retrieval
