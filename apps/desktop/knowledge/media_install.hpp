#pragma once
// The media and attachment part of the vault area: the media lease table
// (application state for the program's life), the "ostrel-media" scheme
// served on the blocking pool, the attachment, preview, canvas, media and
// system-action commands, and the lease drop when the main page reloads.
#include "apps/desktop/shell/installation.hpp"

namespace ostrel::desktop::knowledge {

core::Status<> install_media(Installation& installation);

}  // namespace ostrel::desktop::knowledge
