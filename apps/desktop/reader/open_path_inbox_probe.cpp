/*
 * Writes a snapshot of the inbox as a JSON array to a temporary file, then renames it over the
 * probe's file. Any failure ends the write silently.
 */
#include "apps/desktop/reader/open_path_inbox_probe.hpp"

#include <fstream>

#include "apps/desktop/reader/open_path_inbox.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop {

void write_open_path_inbox_probe(webview::Application& app, OpenPathInbox& inbox) {
  auto probe = app.state().try_get<OpenPathInboxProbe>();
  if (!probe) return;
  auto requests = inbox.snapshot();
  if (!requests) return;
  core::OrderedJson doc = core::OrderedJson::array();
  for (const auto& request : *requests)
    doc.push_back({{"paths", request.paths}, {"origin", request.origin}});
  // Written beside and renamed over, so a reader never sees half a file.
  std::filesystem::path temp = probe->file;
  // The suffix keeps the temporary file in the same directory, so the rename stays within one file
  // system.
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << doc.dump();
    if (!out) return;
  }
  std::error_code ignored;
  // If the rename fails, the previous mirror stays in place.
  std::filesystem::rename(temp, probe->file, ignored);
}

}  // namespace ostrel::desktop
