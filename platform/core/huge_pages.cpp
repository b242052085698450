#include "platform/core/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace ostrel::core {

void prefer_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20U;
  // Below two huge pages an aligned one rarely fits; not worth a call.
  if (size < 2 * kHuge) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (start + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace ostrel::core
