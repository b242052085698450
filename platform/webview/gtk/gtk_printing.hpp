#pragma once
// The print service on GTK: WebKitPrintOperation into a PDF file through
// GTK's "Print to File" printer, with our page size and margins, or the
// print dialog. Every GTK and WebKit call runs on the main loop.
#include <webkit/webkit.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/webview/printing.hpp"

namespace ostrel::webview::gtk {

// What the service needs of the application, on the main loop.
struct PrintHost {
  std::function<WebKitWebView*(std::string_view label)> webview;  // nullptr: none
  std::function<GtkWindow*(std::string_view label)> window;
  std::function<core::Status<>(const WindowConfig& config)> create_private_window;
};

class GtkPrinting final : public PrintService {
 public:
  explicit GtkPrinting(PrintHost host) : host_(std::move(host)) {}
  core::Status<> create_private_window(const WindowConfig& config) override;
  core::Status<> print_to_pdf(std::string_view label, const PdfPrintJob& job,
                              std::function<void(core::Status<>)> done) override;
  core::Status<> show_print_dialog(std::string_view label) override;
  core::Result<bool> print_dialog_open(std::string_view label) override;

 private:
  PrintHost host_;
  std::mutex mutex_;
  std::multiset<std::string, std::less<>> dialogs_;  // labels with an open dialog
};

}  // namespace ostrel::webview::gtk
