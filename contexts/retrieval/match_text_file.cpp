#include "contexts/retrieval/match_text_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "contexts/knowledge-base/vault_fs/sys_port.hpp"
#include "contexts/retrieval/byte_record.hpp"
#include "contexts/retrieval/guarded_mapping.hpp"
#include "contexts/retrieval/walk_memo.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/fd_io.hpp"
#include "platform/core/fnv.hpp"
#include "platform/core/parallel_for.hpp"

namespace ostrel::retrieval {

namespace {

// Layout: a 64-byte header (magic, format, body bytes, entries), the body
// (vault id and stored state, each a u32 length and its bytes, then per
// entry its id, the seven texts' u32 lengths and their bytes), and a
// 32-byte checksum: the SHA-256 of the header followed by the SHA-256 of
// every 4 MiB piece of the body, so that a load checks the pieces on
// several threads.
constexpr std::string_view kMagic = "OSTRLMT\n";
constexpr std::size_t kHeaderBytes = 64;
constexpr std::size_t kChecksumBytes = 32;
constexpr std::size_t kPiece = 4 << 20;
constexpr std::size_t kTexts = 7;

std::array<std::string_view, kTexts> texts_of(const MatchText& t) {
  return {t.stable_id,    t.rel_path,       t.name,        t.sort_key,
          t.lowered_name, t.lowered_parent, t.lowered_body};
}

std::string header_of(std::uint64_t body_bytes, std::uint64_t entries) {
  std::string out(kMagic);
  put_value<std::uint32_t>(out, kMatchTextFormat);
  put_value<std::uint32_t>(out, 0);
  put_value<std::uint64_t>(out, body_bytes);
  put_value<std::uint64_t>(out, entries);
  out.resize(kHeaderBytes, '\0');
  return out;
}

// Streams the body through pieces of kPiece bytes, each hashed as it is
// written out.
class PieceWriter {
 public:
  explicit PieceWriter(int fd) : fd_(fd) { buffer_.reserve(kPiece); }
  bool ok() const { return ok_; }
  void append(std::string_view bytes) {
    while (ok_ && !bytes.empty()) {
      const std::size_t room = kPiece - buffer_.size();
      const std::size_t take = std::min(room, bytes.size());
      buffer_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (buffer_.size() == kPiece) flush();
    }
  }
  template <class T>
  void append_value(T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    append(std::string_view(bytes, sizeof(T)));
  }
  // The digests of the pieces, in order, after the last is written.
  std::string finish() {
    if (!buffer_.empty()) flush();
    return std::move(digests_);
  }

 private:
  void flush() {
    core::Sha256 sha;
    sha.update(buffer_);
    auto digest = sha.finish();
    digests_.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(buffer_.data()), buffer_.size());
    ok_ = ok_ && static_cast<bool>(core::write_all_with(
                     [](int fd, const void* b, std::size_t n) { return kb::sys().write(fd, b, n); },
                     fd_, bytes));
    buffer_.clear();
  }
  int fd_;
  bool ok_ = true;
  std::string buffer_;
  std::string digests_;
};

std::array<std::uint8_t, 32> checksum_of(std::string_view header, std::string_view piece_digests) {
  core::Sha256 sha;
  sha.update(header);
  sha.update(piece_digests);
  return sha.finish();
}

// The bytes of a file not yet settled, in this process's own memory, asked
// for in huge pages: the reads' first touch then faults once a 2 MiB page,
// not once a 4 KiB page.
class OwnedBytes {
 public:
  static std::shared_ptr<OwnedBytes> of(std::size_t size) {
    void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return nullptr;
    (void)::madvise(at, size, MADV_HUGEPAGE);
    return std::shared_ptr<OwnedBytes>(new OwnedBytes(static_cast<char*>(at), size));
  }
  OwnedBytes(const OwnedBytes&) = delete;
  OwnedBytes& operator=(const OwnedBytes&) = delete;
  ~OwnedBytes() { ::munmap(at_, size_); }
  char* get() const { return at_; }

 private:
  OwnedBytes(char* at, std::size_t size) : at_(at), size_(size) {}
  char* at_;
  std::size_t size_;
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) (void)kb::sys().close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Hashes the body's pieces on several threads, each read in first from `fd`
// (after the first, which the caller read) unless the body is mapped;
// true when every piece was read whole and (when hashed) the checksum over
// the header and the digests holds.
bool pieces_holding(int fd, std::string_view header, std::span<const char> body, char* read_into,
                    std::string_view checksum, bool hash) {
  const std::size_t pieces = (body.size() + kPiece - 1) / kPiece;
  std::string digests(pieces * 32, '\0');
  std::atomic<bool> whole = true;
  core::parallel_for(pieces, 1, core::parallel_workers(),
                     [&](std::size_t begin, std::size_t end, std::size_t) {
                       for (std::size_t i = begin; i < end && whole; ++i) {
                         auto piece = body.subspan(i * kPiece);
                         piece = piece.first(std::min(piece.size(), kPiece));
                         if (i > 0 && read_into &&
                             !kb::read_whole_at(fd, read_into + i * kPiece, piece.size(),
                                                kHeaderBytes + i * kPiece)) {
                           whole = false;
                           return;
                         }
                         if (!hash) continue;
                         core::Sha256 sha;
                         sha.update(std::string_view(piece.data(), piece.size()));
                         auto digest = sha.finish();
                         std::memcpy(digests.data() + 32 * i, digest.data(), digest.size());
                       }
                     });
  if (!whole) return false;
  if (!hash) return true;
  auto expected = checksum_of(header, digests);
  return std::memcmp(expected.data(), checksum.data(), expected.size()) == 0;
}

constexpr std::string_view kCheckMagic = "OSTRLMC\n";
constexpr std::uint32_t kCheckFormat = 1;

// Whether the checked record vouches for a file of `status` ending in
// `checksum`.
bool checked_before(const std::filesystem::path& index_dir, const EntryStamp& status,
                    std::string_view checksum) {
  auto& sys = kb::sys();
  const auto path = index_dir / kMatchTextCheckedFile;
  Descriptor fd(sys.openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
  if (fd.get() < 0) return false;
  const std::string expected = encode_match_text_check(status, checksum);
  // One byte more than a whole record, so a longer file does not match.
  std::string bytes(expected.size() + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = sys.read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == expected.size() && std::string_view(bytes.data(), got) == expected;
}

// Records that a file of `status` held `checksum`; a status that has not
// settled is not recorded. Not synced: a lost record costs one hashing.
void record_checked(const std::filesystem::path& index_dir, const EntryStamp& status,
                    std::string_view checksum) {
  if (!settled(status, core::wall_clock_ns())) return;
  auto& sys = kb::sys();
  const auto target = index_dir / kMatchTextCheckedFile;
  // Named as the save's temporaries are, so a save sweeps one left behind.
  auto temporary = index_dir / kMatchTextFile;
  temporary += ".tmp-checked-" + std::to_string(::getpid());
  (void)sys.unlinkat(AT_FDCWD, temporary.c_str(), 0);
  int fd = sys.openat(AT_FDCWD, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string bytes = encode_match_text_check(status, checksum);
  bool written = static_cast<bool>(core::write_all_with(
      [&](int f, const void* b, std::size_t n) { return sys.write(f, b, n); }, fd,
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  written = sys.close(fd) == 0 && written;
  if (!written || sys.renameat(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str()) != 0) {
    (void)sys.unlinkat(AT_FDCWD, temporary.c_str(), 0);
  }
}

}  // namespace

std::string encode_match_text_check(const EntryStamp& status, std::string_view checksum) {
  std::string out(kCheckMagic);
  put_value<std::uint32_t>(out, kCheckFormat);
  put_stamp(out, status);
  put_text(out, checksum);
  put_value<std::uint64_t>(out, core::fnv1a64(std::string_view(out)));
  return out;
}

bool save_match_texts(const std::filesystem::path& index_dir, std::string_view vault_instance_id,
                      std::string_view stored_state, const MatchCache& cache) {
  std::uint64_t body_bytes = 4 + vault_instance_id.size() + 4 + stored_state.size();
  cache.each([&](DocId, const MatchText& text) {
    body_bytes += sizeof(std::int64_t) + kTexts * sizeof(std::uint32_t);
    for (auto part : texts_of(text)) body_bytes += part.size();
  });
  const std::string header = header_of(body_bytes, cache.size());

  const auto target = index_dir / kMatchTextFile;
  auto temporary = target;
  temporary += ".tmp-" + std::to_string(::getpid());
  auto& sys = kb::sys();
  // A writer killed half-way left its temporary: the next save sweeps it.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(index_dir, ec)) {
    if (entry.path().filename().string().starts_with(std::string(kMatchTextFile) + ".tmp-")) {
      (void)sys.unlinkat(AT_FDCWD, entry.path().c_str(), 0);
    }
  }
  int fd = sys.openat(AT_FDCWD, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  auto write = [&](std::string_view bytes) {
    return static_cast<bool>(core::write_all_with(
        [&](int f, const void* b, std::size_t n) { return sys.write(f, b, n); }, fd,
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  };
  bool written = write(header);
  std::string digests;
  if (written) {
    PieceWriter body(fd);
    std::string start;
    put_text(start, vault_instance_id);
    put_text(start, stored_state);
    body.append(start);
    cache.each([&](DocId id, const MatchText& text) {
      const auto parts = texts_of(text);
      body.append_value<std::int64_t>(id);
      for (auto part : parts)
        body.append_value<std::uint32_t>(static_cast<std::uint32_t>(part.size()));
      for (auto part : parts) body.append(part);
    });
    digests = body.finish();
    written = body.ok();
  }
  if (written) {
    auto checksum = checksum_of(header, digests);
    written =
        write(std::string_view(reinterpret_cast<const char*>(checksum.data()), checksum.size()));
  }
  written = sys.close(fd) == 0 && written;
  if (!written || sys.renameat(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str()) != 0) {
    (void)sys.unlinkat(AT_FDCWD, temporary.c_str(), 0);
    return false;
  }
  return true;
}

namespace {

// What a load is for, checked on the header and the first piece before the
// rest is read and hashed.
struct Wanted {
  std::string_view vault_instance_id;
  std::string_view stored_state;
  std::uint64_t documents = 0;
};

std::optional<SavedMatchTexts> read_match_file(const std::filesystem::path& index_dir,
                                               std::uint64_t budget, const Wanted* wanted) {
  auto& sys = kb::sys();
  const auto path = index_dir / kMatchTextFile;
  Descriptor fd(sys.openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, 0));
  struct stat st {};
  if (fd.get() < 0 || sys.fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < static_cast<off_t>(kHeaderBytes + kChecksumBytes)) {
    return std::nullopt;
  }
  const auto file_bytes = static_cast<std::size_t>(st.st_size);
  const EntryStamp status = entry_stamp_of(st);
  // A settled file is mapped: its pages are the file system's, neither
  // zeroed nor copied, and the cache answers only while the mapping holds.
  // One changed within the times' granularity is read into memory the cache
  // owns, since a change after the read would not show in its status.
  std::shared_ptr<GuardedMapping> mapped;
  if (settled(status, core::wall_clock_ns())) mapped = GuardedMapping::map(fd.get(), file_bytes);
  // A file too large to hold loads as nothing.
  std::shared_ptr<OwnedBytes> owned = mapped ? nullptr : OwnedBytes::of(file_bytes);
  if (!mapped && !owned) return std::nullopt;
  const char* bytes = mapped ? mapped->data() : owned->get();
  // Reads [offset, offset + size) into the owned bytes; a mapping has them.
  auto fetch = [&](std::size_t size, std::size_t offset) {
    return mapped || kb::read_whole_at(fd.get(), owned->get() + offset, size, offset);
  };
  if (!fetch(kHeaderBytes, 0)) return std::nullopt;
  const std::string_view header(bytes, kHeaderBytes);
  ByteCursor head{header.substr(kMagic.size())};
  if (!header.starts_with(kMagic) || head.take<std::uint32_t>() != kMatchTextFormat) {
    return std::nullopt;
  }
  (void)head.take<std::uint32_t>();
  const auto body_bytes = head.take<std::uint64_t>();
  const auto entries = head.take<std::uint64_t>();
  if (!head.ok || body_bytes != file_bytes - kHeaderBytes - kChecksumBytes ||
      (wanted && entries != wanted->documents)) {
    return std::nullopt;
  }
  const std::span<const char> body(bytes + kHeaderBytes, static_cast<std::size_t>(body_bytes));
  // An id and a state longer than a piece load as nothing.
  const std::size_t first = std::min(body.size(), kPiece);
  if (!fetch(first, kHeaderBytes)) return std::nullopt;
  ByteCursor at{std::string_view(body.data(), first)};
  SavedMatchTexts saved;
  saved.vault_instance_id = std::string(at.take_text());
  saved.stored_state = std::string(at.take_text());
  if (!at.ok || (wanted && (saved.vault_instance_id != wanted->vault_instance_id ||
                            saved.stored_state != wanted->stored_state))) {
    return std::nullopt;
  }
  at.rest = std::string_view(body.data(), body.size()).substr(first - at.rest.size());
  const std::size_t checksum_offset = kHeaderBytes + body.size();
  const std::string_view checksum(bytes + checksum_offset, kChecksumBytes);
  // One byte past the end must not be there: a file that grew is refused.
  char past = 0;
  if (!fetch(kChecksumBytes, checksum_offset) ||
      sys.pread(fd.get(), &past, 1, static_cast<off_t>(file_bytes)) != 0) {
    return std::nullopt;
  }
  const bool checked = checked_before(index_dir, status, checksum);
  if (!pieces_holding(fd.get(), header, body, owned ? owned->get() + kHeaderBytes : nullptr,
                      checksum, !checked)) {
    return std::nullopt;
  }
  if (!checked) {
    // Recorded only for a status the file kept while it was read.
    struct stat after {};
    if (sys.fstat(fd.get(), &after) == 0 && entry_stamp_of(after) == status &&
        (!mapped || mapped->holds())) {
      record_checked(index_dir, status, checksum);
    }
  }

  auto cache = std::make_unique<MatchCache>(budget);
  cache->reserve(static_cast<std::size_t>(entries));
  // Each entry is inserted kAhead entries after it was read, its table
  // slots asked for meanwhile: a load of every document is otherwise one
  // cache miss after another.
  constexpr std::size_t kAhead = 16;
  std::array<std::pair<DocId, MatchText>, kAhead> pending;
  auto insert = [&](std::pair<DocId, MatchText>& entry) {
    if (!cache->fits(entry.second)) return false;
    cache->insert(entry.first, std::move(entry.second));
    return true;
  };
  for (std::uint64_t i = 0; i < entries; ++i) {
    const auto id = at.take<std::int64_t>();
    std::array<std::uint32_t, kTexts> sizes{};
    for (auto& size : sizes) size = at.take<std::uint32_t>();
    std::array<std::string_view, kTexts> parts;
    for (std::size_t p = 0; p < kTexts; ++p) parts[p] = at.take_bytes(sizes[p]);
    if (!at.ok) return std::nullopt;
    auto& slot = pending[i % kAhead];
    if (i >= kAhead && !insert(slot)) return std::nullopt;
    slot = {id, MatchText::viewing(MatchParts{parts[0], parts[1], parts[2], parts[3], parts[4],
                                              parts[5], parts[6]})};
    cache->prefetch(slot.second);
  }
  for (std::uint64_t i = entries < kAhead ? 0 : entries - kAhead; i < entries; ++i) {
    if (!insert(pending[i % kAhead])) return std::nullopt;
  }
  if (!at.rest.empty() || cache->size() != entries) return std::nullopt;
  if (mapped) {
    // What was read above came from the file as it was checked.
    if (!mapped->holds()) return std::nullopt;
    const GuardedMapping* mapping = mapped.get();
    cache->keep_backing(std::move(mapped), [mapping] { return mapping->holds(); });
  } else {
    cache->keep_backing(std::move(owned));
  }
  saved.cache = std::move(cache);
  return saved;
}

}  // namespace

std::unique_ptr<MatchCache> load_match_texts(const std::filesystem::path& index_dir,
                                             std::string_view vault_instance_id,
                                             std::string_view stored_state, std::uint64_t documents,
                                             std::uint64_t budget) {
  if (stored_state.empty()) return nullptr;
  const Wanted wanted{vault_instance_id, stored_state, documents};
  auto saved = read_match_file(index_dir, budget, &wanted);
  return saved ? std::move(saved->cache) : nullptr;
}

std::optional<SavedMatchTexts> read_saved_match_texts(const std::filesystem::path& index_dir,
                                                      std::uint64_t budget) {
  return read_match_file(index_dir, budget, nullptr);
}

std::unique_ptr<MatchCache> match_texts_for(SavedMatchTexts saved,
                                            std::string_view vault_instance_id,
                                            std::string_view stored_state,
                                            std::uint64_t documents) {
  if (stored_state.empty() || saved.vault_instance_id != vault_instance_id ||
      saved.stored_state != stored_state || !saved.cache || saved.cache->size() != documents) {
    return nullptr;
  }
  return std::move(saved.cache);
}

}  // namespace ostrel::retrieval
