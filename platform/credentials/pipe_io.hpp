#pragma once
// Whole reads and writes on pipe descriptors, retried across EINTR and short
// transfers. Failures are the errno.
#include <string_view>

#include "platform/core/fd_io.hpp"
#include "platform/core/result.hpp"
#include "platform/credentials/secret.hpp"

namespace ostrel::credentials {

// Reads until end of stream or until `into` is full, whichever comes first;
// nothing past its capacity is ever read. Bytes pass through a stack buffer
// that is zeroed before returning.
core::Status<int> read_to_end(int fd, Secret& into);

using core::write_all;

}  // namespace ostrel::credentials
