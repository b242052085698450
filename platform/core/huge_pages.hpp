#pragma once
// Fresh anonymous pages are faulted in one at a time, and on a virtual
// machine each fault is a costly trap. Storage about to be filled with a
// long payload asks for huge pages where the system grants them on request
// (transparent huge pages in "madvise" mode). A hint only: a refusal, or a
// system without them, changes nothing but speed.
#include <cstddef>

namespace ostrel::core {

// The huge-page-aligned part of [data, data + size), when there is one.
void prefer_huge_pages(void* data, std::size_t size);

}  // namespace ostrel::core
