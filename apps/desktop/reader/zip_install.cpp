#include "apps/desktop/reader/zip_install.hpp"

#include "apps/desktop/reader/workbook_commands.hpp"
#include "apps/desktop/reader/zip_bridge.hpp"
#include "apps/desktop/reader/zip_commands.hpp"
#include "apps/desktop/shell/application_assembly.hpp"

namespace ostrel::desktop {

core::Status<> install_zip(Installation& installation) {
  auto bridge = std::make_shared<ZipBridge>();
  installation.spec.state->manage(bridge);
  // The page holds the only copies of the session ids: once it is gone,
  // nothing could ever close its sessions, and eight of them would lock
  // the viewer until restart.
  installation.spec.page_loaded.push_back(
      [weak = std::weak_ptr<ZipBridge>(bridge)](const webview::AppHandle&,
                                                const webview::WebviewInfo& webview) {
        if (webview.label != kMainWindow) return;
        if (auto live = weak.lock()) (void)live->close_all();
      });
  OSTREL_TRY_VOID(register_zip_commands(installation.commands));
  OSTREL_TRY_VOID(register_workbook_commands(installation.commands));
  return {};
}

}  // namespace ostrel::desktop
