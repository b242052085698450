#pragma once
// A graphical backend built as a module of its own, loaded into the program
// at run time, so a run that opens no window never maps the toolkit's
// libraries. The module resolves everything outside the backend against the
// program, which exports its symbols: one copy of every singleton and
// registry, the program's.
//
//   auto backend = ostrel::webview::load_backend_module(dir / kGtkBackendModuleFile);
//   if (!backend) ... backend.error() names the file and the reason
//
// The module defines kBackendModuleEntry with C linkage; it returns a new
// backend (nullptr: none), which the caller owns. The module stays loaded
// for the life of the process.
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/core/result.hpp"

namespace ostrel::webview {

class Backend;  // app_spec.hpp

// The GTK backend's module, as built and installed beside the resources
// (<prefix>/lib/ostrel).
inline constexpr std::string_view kGtkBackendModuleFile = "ostrel-webview-gtk.so";

inline constexpr char kBackendModuleEntry[] = "ostrel_webview_make_backend";
using BackendModuleEntry = Backend* (*)();

// Loads the module at `file` with every symbol bound at once (a missing one
// fails here, not at its first call) and makes its backend.
core::Result<std::unique_ptr<Backend>> load_backend_module(const std::filesystem::path& file);

}  // namespace ostrel::webview
