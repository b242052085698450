/*
 * Finds the graphical backend's module relative to the running program, or reports that none was
 * built.
 */
#include "apps/desktop/shell/gui_backend.hpp"

#include "apps/desktop/shell/app_paths.hpp"
#include "platform/webview/backend_module.hpp"

namespace ostrel::desktop {

core::Result<std::unique_ptr<webview::Backend>> make_gui_backend() {
  // CMake defines OSTREL_HAVE_GTK_BACKEND when it builds the module.
#if defined(OSTREL_HAVE_GTK_BACKEND)
  const auto resources = resource_dir();
  // With an empty path, the join below would yield a bare file name, unrelated to the program's
  // location.
  if (resources.empty())
    return core::fail(
        std::string("cannot load the graphical backend: the program's own path is unreadable"));
  return webview::load_backend_module(resources.parent_path() / webview::kGtkBackendModuleFile);
#else
  // A success holding null, so callers must test the pointer too.
  return std::unique_ptr<webview::Backend>();
#endif
}

}  // namespace ostrel::desktop
