/*
 * Fits the knowledge-base property store, generated-copy reader and revision checks to the
 * interfaces the reader store calls. reader_store_neighbours hands them out as a set of callables,
 * and LocalProperties wraps an opened property store behind the reader's abstract one. Errors from
 * the knowledge-base side are rebuilt as ReaderError, mostly with their message kept. The media
 * check stands apart: it judges an already open descriptor by its status and first bytes.
 */
#include "apps/desktop/reader/reader_neighbours.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "contexts/knowledge-base/properties/local_property_store.hpp"
#include "contexts/knowledge-base/vault_fs/scoped_file.hpp"
#include "contexts/knowledge-base/versions/revision_draft.hpp"
#include "contexts/reader/file_identity.hpp"
#include "platform/core/checked_open.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMediaRefused = "音视频格式不支持，或文件内容与扩展名不一致。";
// Just enough for the longest signature: "WAVE" sits at offset 8 and ends at byte 12, while "ftyp"
// ends at byte 8.
constexpr std::size_t kMediaHead = 12;

class LocalProperties final : public reader::LocalPropertyStore {
 public:
  explicit LocalProperties(kb::properties::LocalPropertyStore store) : store_(std::move(store)) {}
  reader::ReaderStatus initialize(std::string_view stable_id) override {
    auto done = store_.initialize(stable_id);
    if (!done) return core::fail(reader::ReaderError(done.error().message()));
    return {};
  }
  reader::ReaderResult<std::string> read(std::string_view stable_id,
                                         const reader::LocalFileFacts& facts) override {
    // The facts are passed by position, so their order here must follow the fields of the store's
    // own facts type.
    auto snapshot =
        store_.read(stable_id, {facts.file_name, facts.source_hash, facts.source_revision,
                                facts.byte_size, facts.modified_ms, facts.markdown});
    if (!snapshot) return core::fail(reader::ReaderError(snapshot.error().message()));
    return snapshot->to_json_text();
  }
  reader::ReaderStatus patch(std::string_view stable_id, std::uint64_t expected_revision,
                             const std::any& action) override {
    // The pointer form of any_cast gives null for a different type instead of throwing. The action
    // reaches this point untyped, and only an exact PropertyAction is accepted.
    const auto* value = std::any_cast<kb::properties::PropertyAction>(&action);
    if (!value) return core::fail(reader::ReaderError("storage_unavailable"));
    auto done = store_.patch(stable_id, expected_revision, *value);
    if (!done) return core::fail(reader::ReaderError(done.error().message()));
    return {};
  }

 private:
  kb::properties::LocalPropertyStore store_;
};

// Expects a lower-case extension without its dot and a head of at least 12 bytes; with a shorter
// head, substr could throw and head[1] could read past the end. An extension not listed is
// refused.
bool media_signature(std::string_view extension, std::string_view head) {
  if (extension == "mp4" || extension == "m4v" || extension == "mov" || extension == "m4a")
    return head.substr(4, 4) == "ftyp";
  if (extension == "wav") return head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WAVE";
  if (extension == "ogg" || extension == "opus") return head.substr(0, 4) == "OggS";
  if (extension == "flac") return head.substr(0, 4) == "fLaC";
  if (extension == "webm") return head.substr(0, 4) == "\x1A\x45\xDF\xA3";
  const auto first = static_cast<unsigned char>(head[0]);
  const auto second = static_cast<unsigned char>(head[1]);
  // An MPEG sync word is eleven set bits: a full 0xFF, then the top three bits of the next byte.
  // FF FB passes because FB & E0 is E0; FF D8 fails because D8 & E0 is C0.
  const bool sync = first == 0xFF && (second & 0xE0) == 0xE0;
  if (extension == "mp3") return head.substr(0, 3) == "ID3" || sync;
  if (extension == "aac") return sync || head.substr(0, 3) == "ID3";
  return false;
}

}  // namespace

reader::ReaderStatus check_media_file(int fd, const std::string& path, std::uint64_t limit) {
  // Closes the descriptor on every return path, so the caller must not close it again. The raw fd
  // stays usable below while `owned` lives.
  core::UniqueFd owned(fd);
  struct stat st {};
  // The test for a size of zero or less comes before the cast, which would turn a negative size
  // into a huge one. A file of exactly `limit` bytes is accepted.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<std::uint64_t>(st.st_size) > limit)
    return core::fail(reader::ReaderError(kMediaRefused));
  std::string head(kMediaHead, '\0');
  // pread leaves the descriptor's offset where it was. Below, n is compared as a signed number so
  // that an error of -1 counts as too short; a 10-byte file passes the size test above but is
  // refused there.
  const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  const auto extension = reader::path_extension(fs::path(path));
  if (n < static_cast<ssize_t>(kMediaHead) || !extension ||
      !media_signature(reader::ascii_lower(*extension), head))
    return core::fail(reader::ReaderError(kMediaRefused));
  return {};
}

reader::ReaderNeighbours reader_store_neighbours() {
  reader::ReaderNeighbours n;
  n.open_property_store =
      [](const fs::path& dir) -> reader::ReaderResult<std::unique_ptr<reader::LocalPropertyStore>> {
    auto store = kb::properties::LocalPropertyStore::open(dir.string());
    if (!store) return core::fail(reader::ReaderError(store.error().message()));
    // Ownership of the opened store moves into the adapter, and from there to the caller through
    // the abstract type.
    return std::unique_ptr<reader::LocalPropertyStore>(
        std::make_unique<LocalProperties>(std::move(*store)));
  };
  n.open_media_file = check_media_file;
  n.read_generated_copy = [](std::string_view path) -> reader::ReaderResult<reader::GeneratedCopy> {
    auto copy = kb::read_generated_copy(path);
    if (!copy) return core::fail(reader::ReaderError(copy.error().message()));
    return reader::GeneratedCopy{std::move(copy->bytes),
                                 {copy->snapshot.platform_key, copy->snapshot.fingerprint,
                                  copy->snapshot.byte_size, copy->snapshot.modified_ms}};
  };
  n.validate_draft = [](const reader::RevisionDraft& draft) -> reader::ReaderStatus {
    // The draft is dumped and parsed again to get the JSON type that decode takes. Parsing and
    // decoding failures share one fixed text; only validate_state's message is passed on.
    auto parsed = core::parse_json(draft.value.dump());
    if (!parsed) return core::fail(reader::ReaderError("invalid revision draft"));
    auto decoded = kb::versions::decode(*parsed);
    if (!decoded) return core::fail(reader::ReaderError("invalid revision draft"));
    auto valid = kb::versions::validate_state(*decoded);
    if (!valid) return core::fail(reader::ReaderError(valid.error().message()));
    return {};
  };
  return n;
}

}  // namespace ostrel::desktop
