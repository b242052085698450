#pragma once
// The media road for players that cannot take a short range: WebKitGTK's
// GStreamer source asks for the whole file, or for "bytes={start}-" after a
// seek, and treats the end of the answer as the end of the media. `stream`
// answers such a request with the span asked for, read as a run of
// `serve` answers of at most 1 MiB each, so every part is checked against
// the lease exactly as the scheme checks it (a part that answers anything
// but its 206 ends the body short) and no more than one part is held at once.
//
// Everything else is `serve`'s own answer: HEAD, refusals (403, 404, 405,
// 409, 416), a whole small file and a range of at most 1 MiB. A GET without
// a usable Range on a file over 1 MiB, which the scheme refuses with 400, is
// the whole file here (200).
#include <memory>
#include <string>

#include "platform/webview/managed_state.hpp"
#include "platform/webview/uri_scheme.hpp"

namespace ostrel::desktop::knowledge {

webview::SchemeResponse stream(std::shared_ptr<webview::StateRegistry> state,
                               const std::string& label, const webview::SchemeRequest& request);

}  // namespace ostrel::desktop::knowledge
