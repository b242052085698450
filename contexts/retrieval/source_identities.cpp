/*
 * Remembers file digests between runs so that unchanged files need not be read again. Loading
 * reads the record whole, checks its sum, and fills a `RecordedFiles` whose rows are views into
 * the loaded bytes, so those bytes must outlive every row. A digest lookup tries the caller's
 * place in the walk first and falls back to a hash table over the rows. Saving merges the recorded
 * rows with the in-memory map, writes them in walk order and renames the result into place.
 */
#include "contexts/retrieval/source_identities.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "contexts/retrieval/byte_record.hpp"
#include "platform/core/fd_io.hpp"
#include "platform/core/fnv.hpp"
#include "platform/core/huge_pages.hpp"

namespace ostrel::retrieval {

namespace {

constexpr std::string_view kMagic = "OSTRLSI\n";
constexpr std::size_t kDigestChars = 64;
// A path longer than this is not one a vault holds; such bytes are torn.
constexpr std::uint32_t kMaxPathBytes = 1 << 16;

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  // Sized once: at 100,000 notes the file holds about 18 MB.
  struct stat st {};
  // The size is only a hint for the reservation: the loop below reads until end of file, so a
  // failed stat or a file that grows still gives the bytes actually read.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    text.reserve(static_cast<std::size_t>(st.st_size));
    core::prefer_huge_pages(text.data(), text.capacity());
  }
  char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

// A strict order, as `std::sort` needs: equal paths give false both ways. The count of slashes
// after the shared start decides first, so "a/z.md" (none left) comes before "a/b/c.md" (one
// left).
bool walk_order_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  // Past the shared start: fewer segments first.
  const auto rest_a = std::count(a.begin() + static_cast<std::ptrdiff_t>(i), a.end(), '/');
  const auto rest_b = std::count(b.begin() + static_cast<std::ptrdiff_t>(i), b.end(), '/');
  if (rest_a != rest_b) return rest_a < rest_b;
  if (i == n) return a.size() < b.size();
  // Segment by segment: where one segment ends first it is the lesser.
  if (a[i] == '/') return true;
  // Slashes are tested before bytes are compared because '-' (0x2D) sorts below '/' (0x2F): "a/x"
  // must come before "a-b/x", as folder "a" ends first.
  if (b[i] == '/') return false;
  // Compared unsigned, so that UTF-8 bytes from 0x80 up sort after ASCII even where char is
  // signed.
  return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
}

void RecordedFiles::reserve(std::size_t files) {
  files_.reserve(files);
  core::prefer_huge_pages(files_.data(), files_.capacity() * sizeof(File));
}

std::size_t RecordedFiles::size() const { return count_; }

// Linear probing: gives the slot that holds the path, or the empty slot where it belongs. The
// table must not be empty, its size must be a power of two for the mask, and a free slot must
// remain or the search for an absent path would not end.
std::size_t RecordedFiles::slot_of(std::string_view rel_path) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = std::hash<std::string_view>{}(rel_path)&mask;
  while (slots_[at] != 0 && files_[slots_[at] - 1].rel_path != rel_path) at = (at + 1) & mask;
  return at;
}

void RecordedFiles::index() const {
  // Lookups are const and may come from several threads, so the table is built under `call_once`.
  // It doubles from 16 until at most half full: 100 files give 256 slots, since 128 is less than
  // 200.
  std::call_once(indexed_, [this] {
    if (!slots_.empty()) return;
    std::size_t size = 16;
    while (size < files_.size() * 2) size *= 2;
    slots_.assign(size, 0);
    // Each path once: the files are in walk order whenever this runs first.
    for (std::size_t i = 0; i < files_.size(); ++i) {
      slots_[slot_of(files_[i].rel_path)] = static_cast<std::uint32_t>(i + 1);
    }
  });
}

void RecordedFiles::grow() {
  std::vector<std::uint32_t> old = std::move(slots_);
  slots_.assign(std::max<std::size_t>(16, old.size() * 2), 0);
  // Row numbers stay valid because the rows do not move; only the slots change, as the larger mask
  // sends paths elsewhere.
  for (std::uint32_t index : old) {
    if (index != 0) slots_[slot_of(files_[index - 1].rel_path)] = index;
  }
}

// While paths keep ascending and no table exists, a row is just appended and counted. The first
// path that does not ascend, an equal one included, builds the table from the earlier rows, and
// later adds keep it up to date. Adding "b", "a", "b" leaves three rows but a count of 2.
void RecordedFiles::add(const File& file) {
  if (in_walk_order_ && !files_.empty() &&
      !walk_order_less(files_.back().rel_path, file.rel_path)) {
    // Out of order, so perhaps a path again: looked up by the table from now on.
    index();
    in_walk_order_ = false;
  }
  files_.push_back(file);
  if (slots_.empty()) {
    ++count_;
    return;
  }
  // Replaced rows count here too, so the table stays at most half full and probing always meets an
  // empty slot.
  if (files_.size() * 2 > slots_.size()) grow();
  const std::size_t at = slot_of(file.rel_path);
  if (slots_[at] != 0) {
    // The old row is blanked rather than erased, since erasing would shift the rows that other
    // slots number; `each` skips it by its null data.
    files_[slots_[at] - 1].rel_path = std::string_view();
  } else {
    ++count_;
  }
  // The size after the append is the new row's index plus one, which keeps 0 free to mean an empty
  // slot.
  slots_[at] = static_cast<std::uint32_t>(files_.size());
}

const RecordedFiles::File* RecordedFiles::find(std::string_view rel_path) const {
  index();
  const std::uint32_t index = slots_[slot_of(rel_path)];
  return index == 0 ? nullptr : &files_[index - 1];
}

const RecordedFiles::File* RecordedFiles::find_at(std::size_t place,
                                                  std::string_view rel_path) const {
  // The path is compared as well, so a wrong or outdated place costs a table lookup and never
  // gives another file's row.
  if (in_walk_order_ && place < files_.size() && files_[place].rel_path == rel_path) {
    return &files_[place];
  }
  return find(rel_path);
}

std::size_t SourceIdentities::file_count() const {
  return files.size() + (recorded ? recorded->size() : 0);
}

// The view returned points into the record's bytes or into a string of the map, so it lasts only
// as long as that storage stays unchanged. A recorded row with another stamp does not end the
// search: `files` is still asked.
std::optional<std::string_view> SourceIdentities::digest_of(
    std::string_view rel_path, const EntryStamp& stamp, std::optional<std::size_t> place) const {
  if (recorded) {
    const auto* file = place ? recorded->find_at(*place, rel_path) : recorded->find(rel_path);
    if (file && file->stamp == stamp) return file->content_sha256;
  }
  if (files.empty()) return std::nullopt;
  auto it = files.find(std::string(rel_path));
  if (it == files.end() || !(it->second.stamp == stamp)) return std::nullopt;
  return std::string_view(it->second.content_sha256);
}

std::unordered_map<std::string, KnownSource> SourceIdentities::all_files() const {
  auto out = files;
  if (recorded) {
    out.reserve(out.size() + recorded->size());
    recorded->each([&](const RecordedFiles::File& file) {
      // On a path held in both forms, the recorded entry wins.
      out.insert_or_assign(std::string(file.rel_path),
                           KnownSource{file.stamp, std::string(file.content_sha256)});
    });
  }
  return out;
}

bool SourceIdentities::same_files(const SourceIdentities& other) const {
  if (!recorded && !other.recorded) return files == other.files;
  // Compared as maps, so row order and replaced rows make no difference; vault id and metadata are
  // left out.
  return all_files() == other.all_files();
}

std::string encode_source_identities(const SourceIdentities& identities) {
  std::string out;
  out.reserve(64 + identities.files.size() * 160);
  out.append(kMagic);
  put_value<std::uint32_t>(out, kSourceIdentitiesVersion);
  put_text(out, identities.vault_instance_id);
  put_value<std::uint8_t>(out, identities.metadata ? 1 : 0);
  if (identities.metadata) {
    put_stamp(out, identities.metadata->stamp);
    put_value<std::uint32_t>(out, identities.metadata->version);
  }
  std::unordered_map<std::string, KnownSource> merged;
  if (identities.recorded) merged = identities.all_files();
  const auto& files = identities.recorded ? merged : identities.files;
  // Taken after the merge, so that the count equals the number of rows written below.
  put_value<std::uint64_t>(out, files.size());
  // In walk order, so that the next walk finds each file at its place.
  std::vector<const std::pair<const std::string, KnownSource>*> ordered;
  ordered.reserve(files.size());
  for (const auto& file : files) ordered.push_back(&file);
  std::sort(ordered.begin(), ordered.end(),
            [](const auto* a, const auto* b) { return walk_order_less(a->first, b->first); });
  for (const auto* file : ordered) {
    put_text(out, file->first);
    put_stamp(out, file->second.stamp);
    put_text(out, file->second.content_sha256);
  }
  // Goes last, as the sum covers every byte before it, magic and version included.
  put_value<std::uint64_t>(out, core::fnv1a64(std::string_view(out)));
  return out;
}

std::optional<SourceIdentities> decode_source_identities(std::string&& owned) {
  // The bytes move into their final home before any view is taken; views made earlier could
  // dangle, since moving a short string copies its characters.
  auto recorded = std::make_shared<RecordedFiles>(std::move(owned));
  const std::string_view bytes = recorded->bytes();
  // Sixteen bytes at least, 8 of magic and 8 of sum, so the subtraction below cannot wrap.
  if (bytes.size() < kMagic.size() + sizeof(std::uint64_t) || !bytes.starts_with(kMagic)) {
    return std::nullopt;
  }
  auto body = bytes.substr(0, bytes.size() - sizeof(std::uint64_t));
  std::uint64_t sum = 0;
  std::memcpy(&sum, bytes.data() + body.size(), sizeof sum);
  if (sum != core::fnv1a64(body)) return std::nullopt;
  ByteCursor in{body.substr(kMagic.size())};
  const auto version = in.take<std::uint32_t>();
  if ((version != kSourceIdentitiesVersion && version != 1) || !in.ok) return std::nullopt;
  SourceIdentities out;
  out.vault_instance_id = std::string(in.take_text(kMaxPathBytes));
  // Version 1 has no flag byte here; reading one would shift every later field.
  if (version >= 2) {
    const auto vouched = in.take<std::uint8_t>();
    if (vouched > 1) return std::nullopt;
    if (vouched == 1) {
      auto stamp = take_stamp(in);
      out.metadata = VouchedMetadata{stamp, in.take<std::uint32_t>()};
    }
  }
  auto count = in.take<std::uint64_t>();
  if (!in.ok) return std::nullopt;
  // Each entry takes more than 64 bytes: a count beyond that is torn.
  if (count > in.rest.size() / 64) return std::nullopt;
  // With 6,400 bytes left, a count above 100 has already been refused, so a torn count cannot ask
  // for a huge reservation.
  recorded->reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count && in.ok; ++i) {
    RecordedFiles::File file;
    file.rel_path = in.take_text(kMaxPathBytes);
    file.stamp = take_stamp(in);
    file.content_sha256 = in.take_text(kMaxPathBytes);
    if (!in.ok || file.content_sha256.size() != kDigestChars) return std::nullopt;
    recorded->add(file);
  }
  // Bytes left over after the last row mean that the count and the contents disagree, so the
  // record is refused.
  if (!in.ok || !in.rest.empty()) return std::nullopt;
  out.recorded = std::move(recorded);
  return out;
}

std::optional<SourceIdentities> decode_source_identities(std::string_view bytes) {
  // The temporary string selects the overload that takes ownership, so the rows view this copy and
  // not the caller's bytes.
  return decode_source_identities(std::string(bytes));
}

std::optional<SourceIdentities> read_source_identities(const std::filesystem::path& index_dir) {
  auto bytes = read_whole(index_dir / kSourceIdentitiesFile);
  if (!bytes) return std::nullopt;
  return decode_source_identities(std::move(*bytes));
}

SourceIdentities source_identities_of(std::optional<SourceIdentities> read,
                                      std::string_view vault_instance_id) {
  if (!read || read->vault_instance_id != vault_instance_id) {
    // A record of another vault is dropped whole, metadata included; the empty one carries the id
    // asked for, ready to be filled and saved.
    return SourceIdentities{std::string(vault_instance_id), {}};
  }
  return std::move(*read);
}

SourceIdentities load_source_identities(const std::filesystem::path& index_dir,
                                        std::string_view vault_instance_id) {
  return source_identities_of(read_source_identities(index_dir), vault_instance_id);
}

bool save_source_identities(const std::filesystem::path& index_dir,
                            const SourceIdentities& identities) {
  const auto target = index_dir / kSourceIdentitiesFile;
  auto temporary = target;
  // A sibling in the same directory keeps the rename on one file system. The unlink clears a
  // leftover of the same name, which would make `O_EXCL` fail.
  temporary += ".tmp-" + std::to_string(::getpid());
  (void)::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = static_cast<bool>(
      core::write_all(fd, std::string_view(encode_source_identities(identities))));
  // Close stands first in the condition so that the descriptor is released even after a failed
  // write; an error reported only at close also counts as a failure.
  written = ::close(fd) == 0 && written;
  // The rename is tried only after a full write, so on failure the earlier record stays as it was
  // and just the temporary is removed.
  if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
    (void)::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace ostrel::retrieval
