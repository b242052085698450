/*
 * Turns an xlsx package into a list of named byte strings and back, with libzip working in memory.
 * unpack opens the bytes read-only, checks sizes and names entry by entry, and returns the parts
 * only if all of them were read. pack adds the parts to an archive over a growing buffer, lets
 * closing the archive do the compression, then reads the buffer back. Library failures become
 * PatchError values whose text is copied before the object that holds it is freed.
 */
#include "contexts/tabra/package.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <zip.h>

#include "platform/core/text.hpp"

namespace ostrel::tabra::xlsx {

namespace {

std::string error_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  return text;
}

// A read archive has nothing to write, so it is discarded rather than closed.
struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using EntryFile = std::unique_ptr<zip_file_t, FileCloser>;

PatchError archive_error(zip_t* z) { return PatchError::zip(zip_strerror(z)); }

}  // namespace

// The pointer leads into the vector, so appending a part can leave it dangling.
const Part* find_part(const Parts& parts, std::string_view name) {
  auto it = std::find_if(parts.begin(), parts.end(), [&](const Part& p) { return p.name == name; });
  return it == parts.end() ? nullptr : &*it;
}

Part* find_part(Parts& parts, std::string_view name) {
  auto it = std::find_if(parts.begin(), parts.end(), [&](const Part& p) { return p.name == name; });
  return it == parts.end() ? nullptr : &*it;
}

PatchResult<Parts> unpack(std::string_view package) {
  zip_error_t error;
  zip_error_init(&error);
  // The buffer is neither copied nor freed by libzip, so package must stay alive as long as the
  // archive.
  zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  if (!source) {
    auto text = error_text(&error);
    zip_error_fini(&error);
    return core::fail(PatchError::zip(text));
  }
  Archive archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    // A failed open leaves the source with the caller; a successful one hands it to the archive.
    zip_source_free(source);
    // The consistency check refuses a name met twice in the central directory.
    auto text = zip_error_code_zip(&error) == ZIP_ER_EXISTS ? std::string("duplicate package part")
                                                            : error_text(&error);
    zip_error_fini(&error);
    return core::fail(PatchError::zip(text));
  }
  zip_error_fini(&error);

  Parts parts;
  std::uint64_t total = 0;
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &st) != 0) {
      return core::fail(archive_error(archive.get()));
    }
    EntryFile file(zip_fopen_index(archive.get(), index, 0));
    if (!file) return core::fail(archive_error(archive.get()));
    std::string name = st.name ? st.name : "";
    // The declared size gives an early refusal; the read loop below counts the real bytes, since
    // the header need not match them.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kEntryBudget) {
      return core::fail(
          PatchError::zip(fmt::format("entry {} too large ({} bytes)", name, st.size)));
    }
    if (find_part(parts, name)) return core::fail(PatchError::zip("duplicate package part"));
    std::string bytes;
    char buffer[1 << 16];
    while (true) {
      // One byte beyond the budget is allowed in, so an oversized entry ends at kEntryBudget + 1
      // bytes and is told apart from one that fits exactly.
      auto room = kEntryBudget + 1 - bytes.size();
      auto want = static_cast<zip_uint64_t>(std::min<std::uint64_t>(sizeof buffer, room));
      if (want == 0) break;
      zip_int64_t got = zip_fread(file.get(), buffer, want);
      if (got < 0) return core::fail(PatchError::zip(zip_file_strerror(file.get())));
      if (got == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    if (bytes.size() > kEntryBudget)
      return core::fail(PatchError::zip("entry exceeds decoded byte budget"));
    // The sum sticks at the maximum instead of wrapping back below the budget.
    total = total > std::numeric_limits<std::uint64_t>::max() - bytes.size()
                ? std::numeric_limits<std::uint64_t>::max()
                : total + bytes.size();
    if (total > kTotalBudget)
      return core::fail(PatchError::zip("total uncompressed size too large"));
    parts.push_back({std::move(name), std::move(bytes)});
  }
  return parts;
}

PatchResult<std::string> pack(const Parts& parts) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* sink = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!sink) {
    auto text = error_text(&error);
    zip_error_fini(&error);
    return core::fail(PatchError::zip(text));
  }
  zip_t* archive = zip_open_from_source(sink, ZIP_TRUNCATE, &error);
  if (!archive) {
    zip_source_free(sink);
    auto text = error_text(&error);
    zip_error_fini(&error);
    return core::fail(PatchError::zip(text));
  }
  zip_error_fini(&error);
  // The sink outlives the archive so its bytes can be read after closing.
  zip_source_keep(sink);
  // Takes a finished error because discarding the archive frees its message. The second free drops
  // the reference kept above.
  auto abandon = [&](PatchError e) {
    zip_discard(archive);
    zip_source_free(sink);
    return core::fail(std::move(e));
  };

  for (const auto& part : parts) {
    // libzip keeps a pointer to the part's bytes and reads them in zip_close, so parts must not
    // change before then.
    zip_source_t* data = zip_source_buffer(archive, part.bytes.data(), part.bytes.size(), 0);
    if (!data) return abandon(archive_error(archive));
    zip_int64_t index = zip_file_add(archive, part.name.c_str(), data, ZIP_FL_ENC_RAW);
    if (index < 0) {
      zip_source_free(data);
      return abandon(archive_error(archive));
    }
    auto at = static_cast<zip_uint64_t>(index);
    // DOS date 0x0021 is year 0 (1980), month 1 in bits 5 to 8, day 1. The Unix mode goes in the
    // upper 16 bits of the attributes.
    if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(archive, at, 0, 0x0021, 0) != 0 ||
        zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0) {
      return abandon(archive_error(archive));
    }
  }
  // A failed close leaves the archive open, so abandon still has to discard it.
  if (zip_close(archive) != 0) {
    auto e = archive_error(archive);
    return abandon(std::move(e));
  }

  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(sink, &st) != 0 || zip_source_open(sink) != 0) {
    PatchError e = PatchError::zip(zip_error_strerror(zip_source_error(sink)));
    zip_source_free(sink);
    return core::fail(std::move(e));
  }
  out.resize(static_cast<std::size_t>(st.size));
  zip_int64_t got = zip_source_read(sink, out.data(), st.size);
  zip_source_close(sink);
  zip_source_free(sink);
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size)
    return core::fail(PatchError::zip("short read of new archive"));
  return out;
}

}  // namespace ostrel::tabra::xlsx
