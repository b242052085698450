#pragma once
// Whole writes on a descriptor, retried across EINTR and short writes.
// Failures are the errno.
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/core/result.hpp"

namespace ostrel::core {

Status<int> write_all(int fd, std::span<const std::uint8_t> bytes);
Status<int> write_all(int fd, std::string_view bytes);

}  // namespace ostrel::core
