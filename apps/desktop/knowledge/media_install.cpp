#include "apps/desktop/knowledge/media_install.hpp"

#include <memory>

#include "apps/desktop/knowledge/attachment_commands.hpp"
#include "apps/desktop/knowledge/media_leases.hpp"
#include "apps/desktop/knowledge/system_actions.hpp"
#include "apps/desktop/knowledge/video.hpp"

namespace ostrel::desktop::knowledge {

namespace wv = ostrel::webview;

core::Status<> install_media(Installation& installation) {
  OSTREL_TRY_VOID(register_attachment_commands(installation.commands));
  OSTREL_TRY_VOID(register_video_commands(installation.commands));
  OSTREL_TRY_VOID(register_system_actions(installation.commands));
  auto leases = std::make_shared<MediaLeases>();
  installation.spec.state->manage(leases);

  // Each request runs on the pool: a range read of a large file must not
  // hold the main loop. A pool that refuses the task answers 503.
  installation.spec.schemes.push_back(wv::SchemeRegistration{
      std::string(kMediaScheme), [state = installation.spec.state, pool = installation.pool](
                                     wv::SchemeRequest request, wv::SchemeResponder responder) {
        auto shared = std::make_shared<wv::SchemeResponder>(std::move(responder));
        auto held = std::make_shared<wv::SchemeRequest>(std::move(request));
        const bool posted = pool && pool->post([state, shared, held] {
          try {
            shared->respond(serve(*state, held->webview_label, *held));
          } catch (...) {
            shared->respond(response(500));
          }
        });
        if (!posted) shared->respond(response(503));
      }});

  // The page that held the lease ids is gone: none of them can be released.
  installation.spec.page_loaded.push_back(
      [leases](const wv::AppHandle& /*app*/, const wv::WebviewInfo& webview) {
        if (webview.label == "main") leases->clear();
      });
  return {};
}

}  // namespace ostrel::desktop::knowledge
