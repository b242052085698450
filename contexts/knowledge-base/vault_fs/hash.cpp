#include "contexts/knowledge-base/vault_fs/hash.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "contexts/knowledge-base/vault_fs/sys_port.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/fd_io.hpp"

namespace ostrel::kb {

std::string content_hash(std::span<const std::uint8_t> bytes) { return core::content_hash(bytes); }
std::string content_hash(std::string_view bytes) { return core::content_hash(bytes); }

namespace {

// Reads the file in chunks of kHashChunk bytes into `chunk`, asking for at
// most budget + 1 bytes in all, and hands each chunk to `take`. Gives the
// byte count, or nothing on a read error. A read that comes back short at
// `known_size` ends the file there: no further read to see its end.
template <class F>
std::optional<std::uint64_t> for_each_chunk_into(std::uint8_t* chunk, int fd, std::uint64_t budget,
                                                 F&& take,
                                                 std::optional<std::uint64_t> known_size = {}) {
  const std::uint64_t limit = budget + 1;
  std::uint64_t count = 0;
  while (count < limit) {
    const std::uint64_t want = std::min<std::uint64_t>(kHashChunk, limit - count);
    const ssize_t n = retry_eintr([&] { return sys().read(fd, chunk, want); });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    take(std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(n)), count);
    count += static_cast<std::uint64_t>(n);
    if (static_cast<std::uint64_t>(n) < want && known_size == count) break;
  }
  return count;
}

}  // namespace

BoundedHash hash_fd_bounded(int fd, std::uint64_t budget) {
  HashScratch scratch;
  return hash_fd_bounded(fd, budget, scratch);
}

BoundedHash hash_fd_bounded(int fd, std::uint64_t budget, HashScratch& scratch,
                            std::optional<std::uint64_t> known_size) {
  BoundedHash out;
  const auto count = for_each_chunk_into(
      scratch.chunk.get(), fd, budget,
      [&](std::span<const std::uint8_t> part, std::uint64_t) { scratch.sha.update(part); },
      known_size);
  out.read_error = !count;
  out.byte_count = count.value_or(0);
  out.hash = scratch.sha.finish_content_hash();
  return out;
}

HashedRead read_hashed_bounded(int fd, std::uint64_t budget, std::uint64_t size_hint, bool hashed) {
  HashedRead out;
  core::Sha256 sha;
  const std::uint64_t limit = budget + 1;
  std::size_t capacity = static_cast<std::size_t>(std::min(size_hint, budget) + 1);
  out.data = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  while (out.size < limit) {
    if (out.size == capacity) {
      const auto grown = static_cast<std::size_t>(std::min<std::uint64_t>(
          std::max<std::uint64_t>(2 * std::uint64_t{capacity}, kHashChunk), limit));
      auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
      std::memcpy(larger.get(), out.data.get(), out.size);
      out.data = std::move(larger);
      capacity = grown;
    }
    const std::size_t want = std::min(kHashChunk, capacity - out.size);
    std::uint8_t* at = out.data.get() + out.size;
    const ssize_t n = retry_eintr([&] { return sys().read(fd, at, want); });
    if (n < 0) {
      out.read_error = true;
      break;
    }
    if (n == 0) break;
    // Hashed while the chunk is still in cache.
    if (hashed) sha.update(std::span<const std::uint8_t>(at, static_cast<std::size_t>(n)));
    out.size += static_cast<std::size_t>(n);
    // A regular file reads short only at its end: one that stops at the
    // size its status gave needs no further read to see that end.
    if (static_cast<std::size_t>(n) < want && out.size == size_hint) break;
  }
  if (hashed) out.hash = sha.finish_content_hash();
  return out;
}

BoundedCompare compare_fd_bounded(int fd, std::span<const std::uint8_t> expected,
                                  std::uint64_t budget) {
  BoundedCompare out;
  bool equal = true;
  auto chunk = std::make_unique_for_overwrite<std::uint8_t[]>(kHashChunk);
  // A read that ends short just at the expected length is the file's end:
  // equal without a further read.
  const auto count = for_each_chunk_into(
      chunk.get(), fd, budget,
      [&](std::span<const std::uint8_t> part, std::uint64_t at) {
        if (equal && (at + part.size() > expected.size() ||
                      std::memcmp(part.data(), expected.data() + at, part.size()) != 0)) {
          equal = false;
        }
      },
      expected.size());
  out.read_error = !count;
  out.byte_count = count.value_or(0);
  out.equal = count && equal && *count == expected.size();
  return out;
}

bool read_fd_bounded(int fd, std::uint64_t budget, std::vector<std::uint8_t>& out) {
  out.clear();
  const std::uint64_t limit = budget + 1;
  // The first page is read on the stack and copied: a file of a few hundred
  // bytes gets no room zero-filled for it.
  constexpr std::size_t kFirst = 4096;
  std::array<std::uint8_t, kFirst> first;
  while (out.size() < std::min<std::uint64_t>(kFirst, limit)) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kFirst - out.size(), limit - out.size()));
    const ssize_t n = retry_eintr([&] { return sys().read(fd, first.data(), want); });
    if (n < 0) return false;
    if (n == 0) return true;
    out.insert(out.end(), first.data(), first.data() + n);
  }
  // Past it, each read's room is zero-filled first: it doubles up to a
  // chunk.
  std::size_t step = std::min<std::size_t>(kHashChunk, 2 * kFirst);
  while (out.size() < limit) {
    const std::size_t have = out.size();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(step, limit - have));
    step = std::min<std::size_t>(kHashChunk, step * 2);
    out.resize(have + want);
    const ssize_t n = retry_eintr([&] { return sys().read(fd, out.data() + have, want); });
    if (n < 0) {
      out.resize(have);
      return false;
    }
    out.resize(have + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return true;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  auto written = core::write_all_with(
      [](int to, const void* data, std::size_t size) { return sys().write(to, data, size); }, fd,
      bytes);
  if (!written) errno = written.error();
  return written.has_value();
}

bool full_sync(int fd) {
  return retry_eintr([&] { return sys().fsync(fd); }) == 0;
}

}  // namespace ostrel::kb
