/*
 * Turns a reader session into an opened media file and its revision. A snapshot of the session
 * supplies the path and the expected values, the open descriptor is compared with them, and the
 * session is checked again at the end.
 */
#include "apps/desktop/knowledge/reader_media.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "apps/desktop/ports/reader_session_files.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"

namespace ostrel::desktop::knowledge {

namespace va = kb::video_assets;

core::Result<std::pair<va::OpenedMedia, std::string>> open_media_session(
    ReaderSessionFiles& reader, const std::string& session_id) {
  auto session = reader.session_snapshot(session_id);
  if (!session) return core::fail(std::move(session).error());
  // O_NOFOLLOW refuses a link only as the last component. O_NONBLOCK keeps the open from waiting
  // when the path is a FIFO without a writer.
  const int fd = ::open(session->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return core::fail(std::string("reader_file_unavailable"));
  kb::FileFd file(fd);
  auto revision = va::media_revision(file.get());
  // A session that recorded no media revision is refused as changed too.
  if (!revision || !session->media_revision || *revision != *session->media_revision)
    return core::fail(std::string("reader_file_changed"));
  // The status is taken from the descriptor, not the path, so it describes the very file that will
  // be streamed.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return core::fail(std::string("reader_file_unavailable"));
  const auto modified = kb::timespec_millis(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (static_cast<std::uint64_t>(st.st_size) != session->byte_size || !modified ||
      *modified != session->modified_ms) {
    return core::fail(std::string("reader_file_changed"));
  }
  auto opened = va::open_media_file(std::move(file), session->path.native(), va::kStreamLimit);
  if (!opened) return core::fail(std::string("reader_format_unsupported"));
  // Checked last against the snapshot taken at the start, since the session may have moved on
  // while the file was being examined.
  if (auto current = reader.ensure_session_current(session_id, *session); !current)
    return core::fail(std::move(current).error());
  return std::pair{std::move(*opened), std::move(*revision)};
}

}  // namespace ostrel::desktop::knowledge
