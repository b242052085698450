#pragma once
// With OSTREL_TEST_COMMANDS=1 the open-path inbox is mirrored, whole, into
// this file of the application-data directory after every change, so a test
// of the real program sees what reached it:
// [{"paths": [text], "origin": text}], oldest first.
#include <filesystem>
#include <string_view>

#include "platform/webview/application.hpp"

namespace ostrel::desktop {

class OpenPathInbox;

inline constexpr std::string_view kOpenPathInboxProbeFile = "test-open-path-inbox.json";

struct OpenPathInboxProbe {
  std::filesystem::path file;
};

// Does nothing unless an OpenPathInboxProbe is managed; never reports.
void write_open_path_inbox_probe(webview::Application& app, OpenPathInbox& inbox);

}  // namespace ostrel::desktop
