/*
 * Loads and saves the extraction cache file and supplies helpers for naming, hashing and filtering
 * extractable files. Both save_cache overloads produce text pieces for write_through_temp, which
 * fills a temporary file and renames it over the cache. load_cache goes the other way: it reads
 * under a size limit, parses, drops entries of other versions and clears their in-memory flag.
 * Loading answers trouble with an empty cache, whereas saving reports it as invalid().
 */
#include "contexts/retrieval/extraction_cache.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "contexts/retrieval/lower_case.hpp"
#include "contexts/retrieval/record_json.hpp"
#include "platform/core/digest.hpp"

namespace ostrel::retrieval::extraction {

namespace {

// Writes the pieces in order, as many per call as the system takes.
bool write_all(int fd, std::vector<std::string_view> pieces) {
  std::vector<iovec> vectors;
  vectors.reserve(pieces.size());
  for (auto piece : pieces) {
    // iovec has no const form, but writev only reads the bytes. The pieces are views, so their
    // text must stay alive until the write ends.
    if (!piece.empty()) vectors.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
  }
  std::size_t next = 0;
  while (next < vectors.size()) {
    // One writev call accepts at most IOV_MAX vectors; the outer loop sends the rest.
    int count = static_cast<int>(std::min<std::size_t>(vectors.size() - next, IOV_MAX));
    ssize_t n = ::writev(fd, vectors.data() + next, count);
    if (n < 0) {
      // Nothing was written by an interrupted call, so the same vectors are sent again.
      if (errno == EINTR) continue;
      return false;
    }
    // A call may write only part of the data. With pieces of 10 and 5 bytes and 12 written, the
    // first is passed over, and the second moves on by 2 and keeps 3 bytes for the next call.
    auto left = static_cast<std::size_t>(n);
    while (next < vectors.size() && left >= vectors[next].iov_len) {
      left -= vectors[next].iov_len;
      ++next;
    }
    if (left > 0) {
      vectors[next].iov_base = static_cast<char*>(vectors[next].iov_base) + left;
      vectors[next].iov_len -= left;
    }
  }
  return true;
}

RetrievalStatus write_through_temp(const std::filesystem::path& index_dir,
                                   std::vector<std::string_view> pieces) {
  auto path = cache_path(index_dir);
  auto temp = cache_temp_path(index_dir);
  std::error_code ec;
  // A bare file name has no parent to create.
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return core::fail(invalid());
  }
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return core::fail(invalid());
  bool ok = write_all(fd, std::move(pieces));
  // close stands first in the expression so that the descriptor is released even after a failed
  // write; an error from close fails the save too.
  ok = (::close(fd) == 0) && ok;
  if (!ok) return core::fail(invalid());
  // The rename comes only after a complete write, so a failed write leaves the earlier cache file
  // in place.
  if (::rename(temp.c_str(), path.c_str()) != 0) return core::fail(invalid());
  return {};
}

}  // namespace

bool supported(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  // Asked of every name a walk lists: compared in place, not lower-cased
  // into a string of its own.
  if (ext.size() < 3 || ext.size() > 4) return false;
  // Four bytes suffice because longer extensions were turned away above.
  char lowered[4];
  for (std::size_t i = 0; i < ext.size(); ++i) {
    const char c = ext[i];
    // Only ASCII capitals are shifted: "Report.DOCX" gives "docx", and other bytes stay as they
    // are.
    lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  const std::string_view l(lowered, ext.size());
  return l == "docx" || l == "xlsx" || l == "pptx" || l == "txt" || l == "pdf" || l == "csv";
}

std::string hash(std::span<const std::uint8_t> bytes) {
  core::Sha256 sha;
  sha.update(bytes);
  return sha.finish_hex();
}

RetrievalError invalid() {
  return RetrievalError::make(RetrievalErrorCode::InvalidExtraction,
                              "invalid or stale extraction result");
}

std::filesystem::path cache_path(const std::filesystem::path& index_dir) {
  auto path = index_dir;
  // replace_extension supplies the dot: "data/index" becomes "data/index.extractions.json".
  path.replace_extension("extractions.json");
  return path;
}

std::filesystem::path cache_temp_path(const std::filesystem::path& index_dir) {
  auto path = cache_path(index_dir);
  // Appends to the file name instead of adding a path component, which keeps the temporary file in
  // the directory of its rename target.
  path += ".tmp";
  return path;
}

ExtractionCache load_cache(const std::filesystem::path& index_dir) {
  auto path = cache_path(index_dir);
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kCacheFileLimit) return {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  // The spare byte reveals growth: a file of exactly the limit that gains a byte after the size
  // check yields limit + 1 bytes and is refused below.
  text.resize(static_cast<std::size_t>(size) + 1);
  std::size_t got = 0;
  bool failed = false;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A file that grew past the limit between the size check and the read is
  // refused as well.
  if (failed || got > kCacheFileLimit) return {};
  // Cuts off the spare byte, and more if the file shrank since its size was taken.
  text.resize(got);
  auto cache = read_cache_text(text);
  if (!cache) return {};
  std::erase_if(*cache,
                [](const auto& item) { return item.second.version != kCachedExtractionVersion; });
  // walk_extractions projects a valid entry only while this flag is false, so loaded text gets put
  // into the index.
  for (auto& [_, entry] : *cache) entry.projected = false;
  return std::move(*cache);
}

RetrievalStatus save_cache(const std::filesystem::path& index_dir, const ExtractionCache& cache) {
  std::string text = cache_json(cache);
  // The piece is a view of the local text, which lives until the write has returned.
  return write_through_temp(index_dir, {text});
}

RetrievalStatus save_cache(const std::filesystem::path& index_dir, ExtractionStore& store) {
  return write_through_temp(index_dir, store.pieces());
}

}  // namespace ostrel::retrieval::extraction
