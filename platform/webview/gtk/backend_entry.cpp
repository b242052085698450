// The entry of the GTK backend's module (target ostrel_webview_gtk_module);
// the static library leaves it out, so programs linking the backend in
// define no such symbol.
#include "platform/webview/backend_module.hpp"
#include "platform/webview/gtk/gtk_backend.hpp"

extern "C" __attribute__((visibility("default"))) ostrel::webview::Backend*
ostrel_webview_make_backend() {
  return ostrel::webview::gtk::make_backend().release();
}
