#pragma once
// Publishing a new file in a directory: the bytes go to a temporary sibling
// (exclusive create, mode 0600), are flushed, and the temporary is then
// hard-linked to the final name and removed. The final name so appears only
// with every byte behind it and never replaces anything; a writer killed on
// the way leaves at most its temporary, which the next publication in that
// directory removes once the writer that made it is gone.
//
// Temporary names are the prefix, the writer's process id, "-" and the wall
// clock in nanoseconds.
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace ostrel::native_host::native_fs {

enum class PublishFailure {
  exists,       // the final name is taken; nothing was written under it
  not_created,  // the temporary could not be created (errno kept)
  not_written,  // writing, flushing or linking failed (errno kept)
};

struct PublishError {
  PublishFailure failure;
  int error = 0;  // errno of the failing call
};

// Publishes `bytes` as `name` in `directory`; on success the name is
// flushed to stable storage too. No failure leaves the temporary behind or
// a name that the call made.
core::Status<PublishError> publish_new(int directory, const std::string& name,
                                       std::string_view bytes, std::string_view temp_prefix);

// Removes the temporaries of `temp_prefix` in `directory` whose writer is no
// longer running (regular files only; at most kSweepNames names are read).
inline constexpr std::size_t kSweepNames = 65536;
void sweep_dead_temporaries(int directory, std::string_view temp_prefix);

}  // namespace ostrel::native_host::native_fs
