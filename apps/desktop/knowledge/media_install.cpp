#include "apps/desktop/knowledge/media_install.hpp"

#include <functional>
#include <memory>

#include "apps/desktop/knowledge/attachment_commands.hpp"
#include "apps/desktop/knowledge/media_leases.hpp"
#include "apps/desktop/knowledge/system_actions.hpp"
#include "apps/desktop/knowledge/video.hpp"
#include "apps/desktop/knowledge/video_stream.hpp"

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
  using Serve = std::function<wv::SchemeResponse(const wv::SchemeRequest&)>;
  auto on_pool = [pool = installation.pool](Serve body) -> wv::SchemeHandler {
    return
        [pool, body = std::move(body)](wv::SchemeRequest request, wv::SchemeResponder responder) {
          auto shared = std::make_shared<wv::SchemeResponder>(std::move(responder));
          auto held = std::make_shared<wv::SchemeRequest>(std::move(request));
          const bool posted = pool && pool->post([body, shared, held] {
            try {
              shared->respond(body(*held));
            } catch (...) {
              shared->respond(response(500));
            }
          });
          if (!posted) shared->respond(response(503));
        };
  };
  auto state = installation.spec.state;
  wv::SchemeRegistration media;
  media.scheme = std::string(kMediaScheme);
  media.handler = on_pool([state](const wv::SchemeRequest& request) {
    return serve(*state, request.webview_label, request);
  });
  // The main page's <video> and <audio> load "http://ostrel-media.localhost/{leaseId}".
  media.http_handler = on_pool([state](const wv::SchemeRequest& request) {
    return stream(state, request.webview_label, request);
  });
  media.http_label = "main";
  installation.spec.schemes.push_back(std::move(media));

  // The page that held the lease ids is gone: none of them can be released.
  installation.spec.page_loaded.push_back(
      [leases](const wv::AppHandle& /*app*/, const wv::WebviewInfo& webview) {
        if (webview.label == "main") leases->clear();
      });
  return {};
}

}  // namespace ostrel::desktop::knowledge
