#pragma once
// The system services on GTK: file dialogs (GtkFileChooserNative on the main
// loop, awaited by pool threads), the clipboard (GdkClipboard) and the opener
// (GIO's default handlers and the FileManager1 D-Bus interface).
#include <gtk/gtk.h>

#include <functional>
#include <string_view>

#include "platform/webview/services.hpp"

namespace ostrel::webview::gtk {

inline constexpr std::string_view kDialogOnMainThreadText =
    "file dialogs wait for the user and cannot run on the main thread";

// Finds the GtkWindow of a window label on the main thread (nullptr: none).
using WindowLookup = std::function<GtkWindow*(std::string_view label)>;

class GtkDialogService final : public DialogService {
 public:
  explicit GtkDialogService(WindowLookup lookup) : lookup_(std::move(lookup)) {}
  core::Result<DialogChoice> open_file(const FileDialogOptions& options) override;
  core::Result<DialogChoice> open_folder(const FileDialogOptions& options) override;
  core::Result<DialogChoice> save_file(const FileDialogOptions& options) override;

 private:
  core::Result<DialogChoice> run(DialogKind kind, const FileDialogOptions& options);
  WindowLookup lookup_;
};

class GtkClipboard final : public Clipboard {
 public:
  core::Status<> write_text(const std::string& text) override;
  core::Status<> write_html(const std::string& html, const std::string& alt_text) override;
};

class GtkOpener final : public Opener {
 public:
  core::Status<> open_url(const std::string& url) override;
  core::Status<> open_path(const std::string& path) override;
  core::Status<> reveal_path(const std::string& path) override;
};

}  // namespace ostrel::webview::gtk
