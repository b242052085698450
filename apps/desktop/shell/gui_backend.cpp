#include "apps/desktop/shell/gui_backend.hpp"

// The one place the GTK backend is hooked in: CMake defines
// OSTREL_HAVE_GTK_BACKEND when the ostrel_webview_gtk target exists.
#if defined(OSTREL_HAVE_GTK_BACKEND)
#include "platform/webview/gtk/gtk_backend.hpp"
#endif

namespace ostrel::desktop {

std::unique_ptr<webview::Backend> make_gui_backend() {
#if defined(OSTREL_HAVE_GTK_BACKEND)
  return webview::gtk::make_backend();
#else
  return nullptr;
#endif
}

}  // namespace ostrel::desktop
