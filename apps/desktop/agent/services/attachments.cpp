/*
 * Keeps attachment files in a private stage directory, with an in-memory table saying which
 * conversation owns each one and how far it has got. A stage begins either as a whole file copied
 * by `stage_file` or as chunks appended by `upload`, and it counts as complete once its digest is
 * set. Reading and committing need a complete stage that has not expired. The bytes lie in
 * `<ref>.bin`; a `<ref>.json` beside them makes the cleanup paths leave them alone, and
 * `<ref>.reader.json` names the original. The table is not saved, so a new `Stages` starts empty
 * and sweeps leftovers.
 */
#include "apps/desktop/agent/services/attachments.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include "platform/core/digest.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/protected_names.hpp"
#include "platform/core/text.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::desktop::agent::attachments {
namespace {

namespace fs = std::filesystem;

// Lower case without the dot, because `accepted_extension` lowers the name's ending before it
// looks here.
constexpr std::array<std::string_view, 12> kExtensions = {
    "txt", "md", "markdown", "pdf", "docx", "pptx", "xlsx", "csv", "png", "jpg", "jpeg", "webp"};

std::unexpected<std::string> failure(const char* code) { return core::fail(std::string(code)); }

// Accepts just the 36-character lower-case UUID layout, with dashes at 8, 13, 18 and 23. No slash
// or dot can pass, which is what lets a reference become a file name. The version digits are not
// checked.
bool canonical_ref(std::string_view ref) {
  if (ref.size() != 36) return false;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    const char c = ref[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// `lstat` looks at the link itself instead of its target. A path that does not exist gives false,
// so callers go on and meet the absence later.
bool link_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// `replace_extension` adds the missing dot, so "json" turns `<ref>.bin` into `<ref>.json` and
// "reader.json" turns it into `<ref>.reader.json`.
fs::path sibling(const fs::path& bin, std::string_view suffix) {
  fs::path out = bin;
  out.replace_extension(suffix);
  return out;
}

// The comparison is strict: a stage exactly as old as the lifetime is still usable.
bool expired(const AttachmentStage& stage, Clock::time_point now) {
  return now - stage.created > kStageLifetime;
}

// One `write` may take fewer bytes than asked, so the loop goes on from where it stopped: after 4
// of 10 bytes it offers the other 6. On false, part of the data may already be in the file.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to `limit` bytes from the start of the descriptor.
Result<std::vector<std::uint8_t>> read_window(int fd, std::size_t limit) {
  std::vector<std::uint8_t> out;
  // The first allocation is capped at 1 MiB however large the limit is; bigger files grow the
  // vector as they are read.
  out.reserve(std::min<std::size_t>(limit, 1 << 20));
  std::array<std::uint8_t, 65536> chunk{};
  while (out.size() < limit) {
    const std::size_t want = std::min(chunk.size(), limit - out.size());
    const ssize_t n = ::read(fd, chunk.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("storage_unavailable");
    }
    // The file ended before the limit. Callers pass their maximum plus one, so a result longer
    // than the maximum shows that the file is too large.
    if (n == 0) break;
    out.insert(out.end(), chunk.begin(), chunk.begin() + n);
  }
  return out;
}

using Fd = core::UniqueFd;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

core::Json StagedObject::to_json() const {
  return core::Json{{"name", name}, {"size", size}, {"sourceRef", source_ref}};
}

// Judges the text after the last dot: "Report.PDF" passes as "pdf", and "a.tar.gz" fails as "gz".
// With the flag set, a name without a dot is itself taken as the extension, so "pdf" passes;
// without it such a name is refused.
bool accepted_extension(std::string_view name, bool whole_name_without_dot) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos && !whole_name_without_dot) return false;
  const std::string extension =
      lower_ascii(dot == std::string_view::npos ? name : name.substr(dot + 1));
  return std::find(kExtensions.begin(), kExtensions.end(), extension) != kExtensions.end();
}

// Builds the `.bin` path for a reference, and refuses when the stage directory itself is a link.
// It does not say whether the file exists.
Result<fs::path> checked_path(const fs::path& data_dir, std::string_view source_ref) {
  if (!canonical_ref(source_ref)) return failure("scope_denied");
  const fs::path dir = data_dir / std::string(kStageDirectory);
  if (link_at(dir)) return failure("scope_denied");
  return dir / (std::string(source_ref) + ".bin");
}

Result<core::UniqueFd> open_snapshot(const fs::path& path) {
  auto fd = core::open_regular_at(AT_FDCWD, path.string());
  if (!fd) return failure("scope_denied");
  return std::move(*fd);
}

core::Status<std::string> record_original(const fs::path& data_dir, std::string_view source_ref,
                                          std::string_view conversation_id,
                                          std::string_view reader_id) {
  auto bin = OSTREL_TRY(checked_path(data_dir, source_ref));
  // Keys in written order: conversationId, readerId.
  std::string body = "{\"conversationId\":";
  bool ok = core::append_json_string(body, conversation_id);
  body += ",\"readerId\":";
  ok = ok && core::append_json_string(body, reader_id);
  body += "}";
  if (!ok) return failure("protocol_error");
  const fs::path path = sibling(bin, "reader.json");
  // `O_EXCL` allows one record per stage: a second call for the same reference fails and leaves
  // the first record as it was.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failure("storage_unavailable");
  ok = write_all(fd, reinterpret_cast<const std::uint8_t*>(body.data()), body.size()) &&
       ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) return failure("storage_unavailable");
  return {};
}

Result<std::optional<std::string>> original_id(const fs::path& data_dir,
                                               std::string_view conversation_id,
                                               std::string_view source_ref) {
  // The reference becomes a path only once it is checked.
  auto bin = OSTREL_TRY(checked_path(data_dir, source_ref));
  const fs::path path = sibling(bin, "reader.json");
  struct stat st {};
  // No record is a normal answer, an empty optional, because files the reader does not know are
  // staged without one. Another `lstat` error is a real failure.
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? Result<std::optional<std::string>>(std::nullopt)
                           : failure("storage_unavailable");
  auto owned = open_snapshot(path);
  if (!owned) return failure("scope_denied");
  // Asking for one byte more than allowed tells a record of exactly the maximum size from one that
  // is too long.
  auto bytes = read_window(owned->get(), kMaxOriginalRecordBytes + 1);
  if (!bytes) return failure("storage_unavailable");
  if (bytes->size() > kMaxOriginalRecordBytes) return failure("scope_denied");
  auto parsed = core::parse_json(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed || !parsed->is_object()) return failure("storage_unavailable");
  // A valid reference is not enough: the record must name the conversation that asks, or the
  // identity is not given out.
  auto conversation = parsed->find("conversationId");
  if (conversation == parsed->end() || !conversation->is_string() ||
      conversation->get_ref<const std::string&>() != conversation_id)
    return failure("scope_denied");
  auto reader = parsed->find("readerId");
  if (reader == parsed->end() || !reader->is_string() ||
      !core::is_uuid_text(reader->get_ref<const std::string&>()))
    return failure("scope_denied");
  return std::optional<std::string>(reader->get<std::string>());
}

// The table is empty at this point, so a `.bin` without its `.json` has no entry that could lead
// to it, and it is removed. Names that are not canonical references are left alone, and so are
// `.reader.json` records, whose extension is `.json`. If the directory is missing, the loop does
// not run.
Stages::Stages(fs::path data_dir) : data_dir_(std::move(data_dir)) {
  const fs::path dir = data_dir_ / std::string(kStageDirectory);
  if (link_at(dir)) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const fs::path& path = entry.path();
    if (path.extension() != ".bin" || !canonical_ref(path.stem().string())) continue;
    if (fs::exists(sibling(path, "json"), ec)) continue;
    fs::remove(path, ec);
  }
}

void Stages::prune_expired(Table& table, Clock::time_point now) {
  for (auto it = table.begin(); it != table.end();) {
    if (!expired(it->second, now)) {
      ++it;
      continue;
    }
    // An expired entry always leaves the table, but its bytes go only if it was neither committed
    // nor given a `.json`. A committed file may already be in the host's hands.
    if (!it->second.committed) {
      auto bin = checked_path(data_dir_, it->first);
      std::error_code ec;
      if (bin && !fs::exists(sibling(*bin, "json"), ec)) fs::remove(*bin, ec);
    }
    // `erase` returns the next valid iterator, which is why the loop header does not advance.
    it = table.erase(it);
  }
}

Result<fs::path> Stages::prepare_directory() {
  const fs::path dir = data_dir_ / std::string(kStageDirectory);
  if (link_at(dir)) return failure("scope_denied");
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The mode is set on each call, because `create_directories` leaves an existing directory's
  // permissions unchanged.
  if (ec || ::chmod(dir.c_str(), 0700) != 0) return failure("storage_unavailable");
  return dir;
}

// Sums the sizes of whatever lies in the directory, records included, and not just of files in the
// table. Entries that cannot be examined, or a missing directory, add nothing.
std::uint64_t Stages::directory_bytes() {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_dir_ / std::string(kStageDirectory), ec)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

// Checks the path, copies the file into memory, and only then locks the table to write the copy
// out, so a slow source file does not hold up other stages.
Result<StagedObject> Stages::stage_file(const std::string& conversation_id, const fs::path& picked,
                                        Clock::time_point now) {
  if (!picked.is_absolute()) return failure("scope_denied");
  // Refuses a link at any level of the path. For /home/u/a.pdf it tests the file, /home/u, /home
  // and /; the parent of / is / itself, which is where the loop has to stop.
  for (fs::path at = picked; !at.empty(); at = at.parent_path()) {
    if (link_at(at)) return failure("scope_denied");
    if (at == at.parent_path()) break;
  }
  char* resolved = ::realpath(picked.c_str(), nullptr);
  if (resolved == nullptr) return failure("scope_denied");
  const fs::path canonical(resolved);
  ::free(resolved);
  char* data_resolved = ::realpath(data_dir_.c_str(), nullptr);
  if (data_resolved != nullptr) {
    const std::string data(data_resolved);
    ::free(data_resolved);
    const std::string text = canonical.string();
    // The added slash keeps the match to whole components: with the data directory /x/data,
    // /x/data/f is refused but /x/data2/f is not.
    if (text == data || text.starts_with(data + "/")) return failure("scope_denied");
  }
  for (const auto& component : canonical) {
    const std::string part = component.string();
    if (!core::is_valid_utf8(part)) continue;
    if (core::is_protected_name(part)) return failure("scope_denied");
  }
  const std::string name = canonical.filename().string();
  // The explicit length is needed because the set begins with a null character, which would
  // otherwise end the string at once.
  if (!core::is_valid_utf8(name) || name.empty() || name.size() > kMaxNameBytes ||
      name.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
    return failure("scope_denied");
  if (!accepted_extension(name, false)) return failure("protocol_error");
  auto owned = open_snapshot(canonical);
  if (!owned) return failure("scope_denied");
  struct stat st {};
  if (::fstat(owned->get(), &st) != 0) return failure("scope_denied");
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (length < 1 || length > kMaxAttachmentBytes) return failure("resource_limit");
  auto bytes = OSTREL_TRY(read_window(owned->get(), kMaxAttachmentBytes + 1));
  // The size was taken before reading. A file that grew or shrank in between gives a different
  // count and is refused rather than staged in a mixed state.
  if (bytes.size() != length) return failure("revision_conflict");

  // The table stays locked from here to the insert, so two stagings at once cannot both claim the
  // last slot or the same free room.
  auto table = table_.lock();
  if (!table) return failure("host_unavailable");
  prune_expired(**table, now);
  if ((*table)->size() >= kStageLimit) return failure("resource_limit");
  auto source_ref = core::new_uuid_v4();
  if (!source_ref) return failure("random_unavailable");
  OSTREL_TRY(prepare_directory());
  if (directory_bytes() + length > kDirectoryBudget) return failure("resource_limit");
  const fs::path bin = OSTREL_TRY(checked_path(data_dir_, *source_ref));
  const int out = ::open(bin.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return failure("storage_unavailable");
  const bool ok = write_all(out, bytes.data(), bytes.size()) && ::fsync(out) == 0;
  ::close(out);
  // No table entry exists yet, so a half-written file has to be removed here; otherwise it would
  // use up the budget until the next sweep.
  if (!ok) {
    std::error_code ec;
    fs::remove(bin, ec);
    return failure("storage_unavailable");
  }
  auto digest = core::digest(bytes);
  if (!digest) return failure("storage_unavailable");
  (**table)[*source_ref] = AttachmentStage{conversation_id, name, *digest, now, length, false};
  return StagedObject{*source_ref, name, length};
}

core::Status<std::string> check_upload(std::string_view caller, const UploadChunk& chunk) {
  // The order matters for unsigned arithmetic: `offset > size` is ruled out before `size - offset`
  // is computed. With size 100 and offset 90, at most 10 bytes pass; at offset 100 no chunk can,
  // since empty ones are refused.
  if (caller != "main" || chunk.conversation_id.empty() || chunk.conversation_id.size() > 256 ||
      chunk.name.empty() || chunk.name.size() > kMaxNameBytes ||
      chunk.name.find_first_of(std::string_view("\0\n\r/\\", 5)) != std::string::npos ||
      chunk.size < 1 || chunk.size > kMaxAttachmentBytes || chunk.bytes.empty() ||
      chunk.offset > chunk.size || chunk.bytes.size() > kChunkBytes ||
      chunk.bytes.size() > chunk.size - chunk.offset)
    return failure("resource_limit");
  if (!accepted_extension(chunk.name, true)) return failure("protocol_error");
  return {};
}

// Appends one chunk, creating the stage first when the chunk has no reference. It relies on
// `check_upload` having passed the chunk. The table stays locked throughout, so chunks are written
// one at a time.
Result<StagedObject> Stages::upload(const UploadChunk& chunk, Clock::time_point now) {
  auto table = table_.lock();
  if (!table) return failure("host_unavailable");
  std::string source_ref;
  if (!chunk.source_ref) {
    // Expired stages are dropped first, so dead ones never block uploads.
    prune_expired(**table, now);
    if (chunk.offset != 0 || (*table)->size() >= kStageLimit) return failure("resource_limit");
    auto minted = core::new_uuid_v4();
    if (!minted) return failure("random_unavailable");
    source_ref = *minted;
    auto dir = prepare_directory();
    if (!dir) return failure("storage_unavailable");
    // Unfinished uploads reserve their full declared size. One declared as 100 bytes with 40 on
    // disk counts 40 in the directory and 100 here, so the estimate can run high but does not miss
    // bytes still to come.
    std::uint64_t pending = 0;
    for (const auto& [ref, stage] : **table)
      if (stage.digest.empty()) pending += stage.size;
    if (directory_bytes() + pending + chunk.size > kDirectoryBudget)
      return failure("resource_limit");
    const fs::path bin = OSTREL_TRY(checked_path(data_dir_, source_ref));
    // Creates the file empty, so the shared code below finds size 0 and accepts offset 0, just as
    // it does for later chunks.
    const int fd = ::open(bin.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return failure("storage_unavailable");
    ::close(fd);
    (**table)[source_ref] =
        AttachmentStage{chunk.conversation_id, chunk.name, "", now, chunk.size, false};
  } else {
    source_ref = *chunk.source_ref;
  }
  auto it = (*table)->find(source_ref);
  if (it == (*table)->end()) return failure("scope_denied");
  AttachmentStage& stage = it->second;
  // A later chunk must repeat the conversation, name and size of the first. A set digest means the
  // upload is already finished, and nothing may be appended after that.
  if (stage.conversation_id != chunk.conversation_id || stage.name != chunk.name ||
      stage.size != chunk.size || !stage.digest.empty() || stage.committed || expired(stage, now))
    return failure("scope_denied");
  const fs::path bin = OSTREL_TRY(checked_path(data_dir_, source_ref));
  const int fd = ::open(bin.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failure("storage_unavailable");
  Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure("storage_unavailable");
  // The file's own length is the record of progress. With 100 bytes stored, only offset 100 is
  // accepted, so a repeated or skipped chunk is refused instead of corrupting the content.
  if (static_cast<std::uint64_t>(st.st_size) != chunk.offset) return failure("revision_conflict");
  if (!write_all(fd, chunk.bytes.data(), chunk.bytes.size()) || ::fsync(fd) != 0)
    return failure("storage_unavailable");
  // The last chunk completes the stage. The digest is taken over the bytes read back from disk,
  // and setting it is what opens the stage to `read_chunk` and `begin_commit`.
  if (chunk.offset + chunk.bytes.size() == chunk.size) {
    auto reading = open_snapshot(bin);
    if (!reading) return failure("scope_denied");
    auto bytes = read_window(reading->get(), kMaxAttachmentBytes + 1);
    if (!bytes) return failure("storage_unavailable");
    if (bytes->size() != chunk.size) return failure("revision_conflict");
    auto digest = core::digest(*bytes);
    if (!digest) return failure("storage_unavailable");
    stage.digest = *digest;
  }
  return StagedObject{source_ref, chunk.name, chunk.size};
}

Result<std::vector<std::uint8_t>> Stages::read_chunk(const std::string& conversation_id,
                                                     const std::string& source_ref,
                                                     std::uint64_t offset, Clock::time_point now) {
  auto table = table_.lock();
  if (!table) return failure("host_unavailable");
  auto it = (*table)->find(source_ref);
  if (it == (*table)->end()) return failure("scope_denied");
  const AttachmentStage& stage = it->second;
  if (stage.digest.empty() || stage.conversation_id != conversation_id || offset > stage.size ||
      expired(stage, now))
    return failure("scope_denied");
  const fs::path bin = OSTREL_TRY(checked_path(data_dir_, source_ref));
  const Fd owned = OSTREL_TRY(open_snapshot(bin));
  const int fd = owned.get();
  // The last window is shorter, and an offset equal to the size gives an empty result, which tells
  // the reader it has reached the end.
  const std::uint64_t want = std::min<std::uint64_t>(kChunkBytes, stage.size - offset);
  std::vector<std::uint8_t> out(want);
  std::size_t done = 0;
  while (done < want) {
    const ssize_t n =
        ::pread(fd, out.data() + done, want - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the file is shorter than its table entry says, so it is an error here and
    // not a normal end.
    if (n <= 0) return failure("storage_unavailable");
    done += static_cast<std::size_t>(n);
  }
  return out;
}

core::Status<std::string> Stages::discard(const std::string& conversation_id,
                                          const std::string& source_ref) {
  auto table = table_.lock();
  if (!table) return failure("host_unavailable");
  auto it = (*table)->find(source_ref);
  // An unknown reference succeeds, so discarding twice does no harm.
  if (it == (*table)->end()) return {};
  if (it->second.conversation_id != conversation_id) return failure("scope_denied");
  const fs::path bin = OSTREL_TRY(checked_path(data_dir_, source_ref));
  std::error_code ec;
  // With a `.json` beside the bytes, only the table entry is dropped and the files stay.
  if (fs::exists(sibling(bin, "json"), ec)) {
    (*table)->erase(it);
    return {};
  }
  // A committed stage keeps both its entry and its file, yet the caller sees success.
  if (it->second.committed) return {};
  // `remove` returns false without an error when the file is already gone; that passes, and the
  // entry is erased as usual.
  if (!fs::remove(bin, ec) && ec) return failure("storage_unavailable");
  (*table)->erase(it);
  return {};
}

// An already committed stage is accepted again, so a commit whose outcome stayed open can be
// retried under the same reference until the stage expires.
Result<AttachmentStage> Stages::begin_commit(const std::string& conversation_id,
                                             const std::string& source_ref, Clock::time_point now) {
  auto table = table_.lock();
  if (!table) return failure("host_unavailable");
  auto it = (*table)->find(source_ref);
  if (it == (*table)->end() || it->second.digest.empty() ||
      it->second.conversation_id != conversation_id || expired(it->second, now))
    return failure("scope_denied");
  it->second.committed = true;
  return it->second;
}

core::Status<std::string> Stages::clear_commit(const std::string& source_ref) {
  auto table = table_.lock();
  if (!table) return failure("host_unavailable");
  // The entry may have been pruned during the host exchange, so a missing one is not an error.
  if (auto it = (*table)->find(source_ref); it != (*table)->end()) it->second.committed = false;
  return {};
}

std::size_t Stages::count() {
  auto table = table_.lock();
  // Zero can also mean that the table could not be locked.
  return table ? (*table)->size() : 0;
}

}  // namespace ostrel::desktop::agent::attachments
