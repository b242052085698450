/*
 * Checks and reads files by path for the reader, returning reply codes for what it refuses.
 * Validation goes from the cheapest test to the dearest: extension, file type, size, and for PDFs
 * the opening bytes. It ends in a measure of size and modification time, which a caller can take
 * before and after a bounded read to notice a change. The read itself does not judge a length
 * mismatch; comparing the result with the expected size is up to the caller.
 */
#include "apps/desktop/reader/reader_file_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "apps/desktop/shell/reply_codes.hpp"
#include "contexts/knowledge-base/attachments/video_assets.hpp"
#include "contexts/reader/file_identity.hpp"
#include "platform/core/checked_open.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop {
namespace {

using reply_codes::kFormatUnsupported;
using reply_codes::kSizeUnsupported;

namespace fs = std::filesystem;

constexpr std::string_view kUnavailable = "reader_file_unavailable";
constexpr std::string_view kPdfInvalid = "reader_pdf_invalid";
constexpr std::string_view kPdfMagic = "%PDF-";

core::Result<FileMeasure> fail_code(std::string_view code) { return core::fail(std::string(code)); }

// The first five bytes, read through a descriptor opened without blocking so
// that a FIFO put in the file's place cannot hang the caller; none when they
// cannot be read.
std::optional<std::string> pdf_head(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  core::UniqueFd owned(fd);
  std::string head(kPdfMagic.size(), '\0');
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until the head is full. A file
  // that ends sooner gives none, and validate_pdf then reports a 3-byte pdf as unavailable, not as
  // invalid.
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return head;
}

}  // namespace

// Takes every format the reader supports, not just PDF. A path with no extension, or one that is
// not valid UTF-8, skips the format test and is judged by type and size alone.
core::Result<FileMeasure> validate_pdf(const fs::path& path) {
  std::optional<std::string> extension = reader::path_extension(path);
  if (extension && core::is_valid_utf8(*extension)) {
    *extension = reader::ascii_lower(*extension);
    if (!reader::reader_supported_extension(*extension)) return fail_code(kFormatUnsupported);
  } else {
    extension.reset();
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail_code(kUnavailable);
  // stat follows links, so a link to a regular file passes. Folders, FIFOs and devices stop here
  // with the size code.
  if (!S_ISREG(st.st_mode)) return fail_code(kSizeUnsupported);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const bool markdown = extension && (*extension == "md" || *extension == "markdown");
  // An empty Markdown file is a valid document; for other formats zero bytes cannot be shown.
  if (size == 0 && !markdown) return fail_code(kSizeUnsupported);
  const std::uint64_t limit =
      reader::media_extension(path.native()) ? kReaderMediaLimit : kReaderFileLimit;
  if (size > limit) return fail_code(kSizeUnsupported);
  if (extension && *extension == "pdf") {
    auto head = pdf_head(path);
    if (!head) return fail_code(kUnavailable);
    if (*head != kPdfMagic) return fail_code(kPdfInvalid);
  }
  auto modified = reader::modified_ms(st);
  if (!modified) return core::fail(std::move(modified).error());
  return FileMeasure{size, *modified};
}

core::Result<std::string> media_revision(int fd) {
  // One form for every lease of a file, whichever area opened it.
  auto revision = kb::video_assets::media_revision(fd);
  if (!revision) return core::fail(std::string("媒体不可用。"));
  return std::move(*revision);
}

core::Result<std::vector<std::uint8_t>> read_file_bounded(const fs::path& path,
                                                          std::uint64_t expected,
                                                          std::uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return core::fail(std::string(kUnavailable));
  core::UniqueFd owned(fd);
  // One byte beyond the expected size at most, so a file that grew shows as
  // a length mismatch whatever it grew to.
  const std::uint64_t cap = std::min(expected + 1, limit);
  // Allocated in full up front, so memory is bounded by the cap and not by the file. With 10 bytes
  // expected and a limit of 100, the cap is 11: an unchanged file returns 10 bytes, a grown one
  // 11.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(cap));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(std::string(kUnavailable));
    // An early end is no error here; a file that shrank comes back shorter than expected.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace ostrel::desktop
