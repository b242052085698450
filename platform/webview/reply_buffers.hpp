#pragma once
// Storage for large reply texts, handed back once a reply has been written
// and taken again by the next large reply. A listing of megabytes then
// writes into pages already mapped: a fresh buffer per reply costs a page
// fault for every 4 KiB it touches, and the allocator returns the pages to
// the system when the reply is freed, so each reply paid for them again.
// A handful of buffers are kept, none small or huge; safe from any thread.
#include <cstddef>
#include <string>

namespace ostrel::webview {

// Buffers below this capacity are not worth keeping; above the largest, the
// memory goes back to the system.
inline constexpr std::size_t kMinKeptReplyBuffer = 64 * 1024;
inline constexpr std::size_t kMaxKeptReplyBuffer = 64 * 1024 * 1024;
inline constexpr std::size_t kKeptReplyBuffers = 2;

// An empty string, with the capacity of a buffer handed back when one is
// kept (the largest), else a new one.
std::string take_reply_buffer();

// Keeps `buffer`'s storage for a later take_reply_buffer when its capacity
// is worth keeping and there is room; frees it otherwise.
void recycle_reply_buffer(std::string&& buffer);

}  // namespace ostrel::webview
