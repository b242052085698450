#include "platform/webview/backend_module.hpp"

#include <dlfcn.h>

#include <string>

#include "platform/webview/app_spec.hpp"

namespace ostrel::webview {

core::Result<std::unique_ptr<Backend>> load_backend_module(const std::filesystem::path& file) {
  const std::string where = "cannot load the graphical backend: ";
  // Global, as if linked in: the toolkit's own plugins find what it loaded.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    // The loader's reason names the file.
    const char* reason = ::dlerror();
    return core::fail(where + (reason ? reason : file.string() + ": unknown error"));
  }
  // Never closed: the toolkit keeps threads and handlers that point into it.
  auto entry = reinterpret_cast<BackendModuleEntry>(::dlsym(handle, kBackendModuleEntry));
  if (entry == nullptr) return core::fail(where + file.string() + ": no " + kBackendModuleEntry);
  std::unique_ptr<Backend> backend(entry());
  if (!backend) return core::fail(where + file.string() + ": it made no backend");
  return backend;
}

}  // namespace ostrel::webview
