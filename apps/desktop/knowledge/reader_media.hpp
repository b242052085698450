#pragma once
// A reader session's file opened for streaming: the session's path opened
// without following links or blocking, its media revision and status
// compared with the session's record, the media checks of a vault file, and
// the session checked to be current still. Errors are the reader's codes.
#include <string>
#include <utility>

#include "contexts/knowledge-base/attachments/video_assets.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop {
class ReaderSessionFiles;
}

namespace ostrel::desktop::knowledge {

core::Result<std::pair<kb::video_assets::OpenedMedia, std::string>> open_media_session(
    ReaderSessionFiles& reader, const std::string& session_id);

}  // namespace ostrel::desktop::knowledge
