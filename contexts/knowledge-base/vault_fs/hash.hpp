#pragma once
// The store's one fingerprint of file bytes, "sha256:" + 64 lower-case hex,
// and the bounded, chunked reads that feed it.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/digest.hpp"

namespace ostrel::kb {

std::string content_hash(std::span<const std::uint8_t> bytes);
std::string content_hash(std::string_view bytes);

inline constexpr std::size_t kHashChunk = 64 * 1024;

// What a bounded read of a descriptor saw: it asks for at most budget + 1
// bytes and stops there, so `byte_count > budget` means "too large".
struct BoundedHash {
  std::string hash;  // content hash of the bytes read
  std::uint64_t byte_count = 0;
  bool read_error = false;  // a read failed (EINTR is retried)
};

// Hashes the file from its current offset in chunks, never holding more than
// one chunk in memory.
BoundedHash hash_fd_bounded(int fd, std::uint64_t budget);

// What one thread reuses across the files it hashes one after another: the
// digest and the chunk the reads land in, so a folder of small notes costs
// no allocation per file beyond its hash text. Each hash finishes the
// digest, which leaves it ready for the next file.
struct HashScratch {
  core::Sha256 sha;
  std::unique_ptr<std::uint8_t[]> chunk =
      std::make_unique_for_overwrite<std::uint8_t[]>(kHashChunk);
};
// hash_fd_bounded through `scratch`. With `known_size` (the size a status
// call just gave for this descriptor) a read that ends short at that size
// ends the file: a small note costs one read, not two.
BoundedHash hash_fd_bounded(int fd, std::uint64_t budget, HashScratch& scratch,
                            std::optional<std::uint64_t> known_size = std::nullopt);

// A bounded read that keeps the bytes and hashes them as they arrive, so a
// caller that must both hash and later compare them reads the file once.
struct HashedRead {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;  // bytes read; more than budget means "too large"
  std::string hash;      // content hash of the bytes read
  bool read_error = false;

  std::span<const std::uint8_t> bytes() const { return {data.get(), size}; }
};
// `size_hint` (the size from a status query) sizes the buffer up front; a file
// that grows meanwhile is still read to its end or to budget + 1 bytes. A
// read that ends short at `size_hint` ends the file there.
// With `hashed` false the bytes are only kept and `hash` stays empty, for a
// caller that compares them with bytes it holds.
HashedRead read_hashed_bounded(int fd, std::uint64_t budget, std::uint64_t size_hint,
                               bool hashed = true);

// Reads the file from its current offset and compares it with `expected`
// chunk by chunk, asking for at most budget + 1 bytes; a read that ends
// short at the length of `expected` ends the file there.
struct BoundedCompare {
  bool equal = false;
  std::uint64_t byte_count = 0;
  bool read_error = false;
};
BoundedCompare compare_fd_bounded(int fd, std::span<const std::uint8_t> expected,
                                  std::uint64_t budget);

// Reads at most budget + 1 bytes into `out`; false on a read error.
bool read_fd_bounded(int fd, std::uint64_t budget, std::vector<std::uint8_t>& out);

// Writes every byte through the syscall port, resuming after short writes
// and EINTR; false with errno set on error.
bool write_all(int fd, std::span<const std::uint8_t> bytes);

// fsync repeated while interrupted: the flush that new file data needs
// before it is renamed into place.
bool full_sync(int fd);

}  // namespace ostrel::kb
