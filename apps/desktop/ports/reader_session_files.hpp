#pragma once
// A reader session's file as the other areas reach it. Areas meet only
// through the ports of this folder, which include no area; app/ hands each
// area the other's implementation. The reader (ReaderBridge) implements this
// one and is managed under it.
//
// `session_snapshot` answers a session's record as it stands; a caller that
// opens the file from it checks the file against the record, and then asks
// `ensure_session_current` whether the session still holds that record.
// Failures are the reader's codes: the session missing or retired, the
// file changed.
//
// ReaderSessionSnapshots is the one home of `session_snapshot` for every
// port that offers it (this one and the tasks' ReaderSessions): each
// derives from it virtually, so the reader implements the call once.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/core/result.hpp"

namespace ostrel::desktop {

struct PdfSession {
  std::optional<std::string> media_revision;
  std::string stable_id;
  std::filesystem::path path;
  std::uint64_t byte_size = 0;
  std::uint64_t modified_ms = 0;
  std::string fingerprint;  // "sha256:…" of the bytes at registration
  std::string activation;
  std::optional<std::string> agent_revision;
  friend bool operator==(const PdfSession&, const PdfSession&) = default;
};

class ReaderSessionSnapshots {
 public:
  virtual ~ReaderSessionSnapshots() = default;
  virtual core::Result<PdfSession> session_snapshot(const std::string& session_id) = 0;
};

class ReaderSessionFiles : public virtual ReaderSessionSnapshots {
 public:
  ~ReaderSessionFiles() override = default;
  virtual core::Status<> ensure_session_current(const std::string& session_id,
                                                const PdfSession& expected) = 0;
};

}  // namespace ostrel::desktop
