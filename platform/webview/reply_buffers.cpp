#include "platform/webview/reply_buffers.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

namespace ostrel::webview {
namespace {

struct Kept {
  std::mutex mutex;
  std::array<std::string, kKeptReplyBuffers> buffers;
  std::size_t count = 0;
};

// Never destroyed: a command body on a pool thread may still be building
// its reply while the program's statics are torn down at exit.
Kept& kept() {
  static auto* instance = new Kept();
  return *instance;
}

}  // namespace

std::string take_reply_buffer() {
  Kept& pool = kept();
  std::string out;
  {
    std::lock_guard lock(pool.mutex);
    if (pool.count == 0) return out;
    auto* begin = pool.buffers.data();
    auto* largest = std::max_element(begin, begin + pool.count, [](const auto& a, const auto& b) {
      return a.capacity() < b.capacity();
    });
    out = std::move(*largest);
    std::string* last = begin + --pool.count;
    if (largest != last) *largest = std::move(*last);
  }
  out.clear();
  return out;
}

void recycle_reply_buffer(std::string&& buffer) {
  const std::size_t capacity = buffer.capacity();
  if (capacity < kMinKeptReplyBuffer || capacity > kMaxKeptReplyBuffer) return;
  std::string dropped;
  Kept& pool = kept();
  std::lock_guard lock(pool.mutex);
  if (pool.count < kKeptReplyBuffers) {
    pool.buffers[pool.count++] = std::move(buffer);
    return;
  }
  // Full: the smallest kept one makes room for a larger one.
  auto* begin = pool.buffers.data();
  auto* smallest = std::min_element(begin, begin + pool.count, [](const auto& a, const auto& b) {
    return a.capacity() < b.capacity();
  });
  if (smallest->capacity() >= capacity) return;
  dropped = std::exchange(*smallest, std::move(buffer));
}

}  // namespace ostrel::webview
