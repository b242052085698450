#include "contexts/archive/zip_reader.hpp"

#include <zip.h>

namespace ostrel::archive {
namespace {

constexpr std::uint8_t kOsDos = 0;
constexpr std::uint8_t kOsUnix = 3;
constexpr std::uint32_t kDosDirectory = 0x10;
constexpr std::uint32_t kDirectoryMode = 0040755;
constexpr std::uint32_t kRegularMode = 0100644;

}  // namespace

void EntryStream::Close::operator()(zip_file* file) const { zip_fclose(file); }
void ZipReader::Discard::operator()(zip* archive) const { zip_discard(archive); }

std::optional<std::size_t> EntryStream::read(std::span<std::uint8_t> out) {
  const zip_int64_t n = zip_fread(file_.get(), out.data(), out.size());
  if (n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

std::optional<ZipReader> ZipReader::open(std::span<const std::uint8_t> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return std::nullopt;
  }
  // Not ZIP_CHECKCONS: it refuses sound archives whose local headers carry
  // other extra fields than their central records (bsdtar's, with data
  // descriptors). The structure is pinned by our own scan beforehand.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    zip_source_free(source);
    return std::nullopt;
  }
  return ZipReader(archive);
}

std::uint64_t ZipReader::entry_count() const {
  const zip_int64_t n = zip_get_num_entries(archive_.get(), 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::optional<ReaderEntry> ZipReader::entry(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_.get(), index, 0, &st) != 0) return std::nullopt;
  constexpr zip_uint64_t kNeeded =
      ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  if ((st.valid & kNeeded) != kNeeded) return std::nullopt;
  const char* name = zip_get_name(archive_.get(), index, ZIP_FL_ENC_GUESS);
  if (name == nullptr) return std::nullopt;
  ReaderEntry entry;
  entry.name = name;
  entry.encrypted = st.encryption_method != ZIP_EM_NONE;
  entry.method = st.comp_method;
  entry.compressed_size = st.comp_size;
  entry.size = st.size;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive_.get(), index, 0, &system, &attributes) == 0 &&
      attributes != 0) {
    if ((attributes >> 16) != 0) {
      entry.unix_mode = attributes >> 16;
    } else if (system == kOsDos) {
      entry.unix_mode = (attributes & kDosDirectory) ? kDirectoryMode : kRegularMode;
    } else if (system == kOsUnix) {
      entry.unix_mode = 0;
    }
  }
  return entry;
}

std::optional<EntryStream> ZipReader::open_entry(std::uint64_t index) const {
  zip_file_t* file = zip_fopen_index(archive_.get(), index, 0);
  if (file == nullptr) return std::nullopt;
  return EntryStream(file);
}

}  // namespace ostrel::archive
