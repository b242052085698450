#pragma once
// Printing a webview: to a PDF file without any dialog (hidden helper
// windows that lay documents out), or through the system's print dialog.
// Backends put a PrintService into the application's managed state; a
// program without one cannot print. Calls may come from any thread.
#include <functional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/webview/types.hpp"

namespace ostrel::webview {

struct PdfPrintJob {
  std::string output_path;      // the PDF file to create
  double page_width = 595.276;  // points
  double page_height = 841.89;
  double margin = 56.693;  // all four sides, points
  int last_page = 101;     // pages 1 to last_page
};

class PrintService {
 public:
  virtual ~PrintService() = default;
  // A hidden webview window for laying out documents: not shown, not
  // focused, no file drops, website data kept only in memory.
  virtual core::Status<> create_private_window(const WindowConfig& config) = 0;
  // Starts printing the window's page into job.output_path; done runs once,
  // on any thread, when the file is written or printing failed. An error
  // here means nothing was started and done never runs.
  virtual core::Status<> print_to_pdf(std::string_view label, const PdfPrintJob& job,
                                      std::function<void(core::Status<>)> done) = 0;
  // Opens the system print dialog for the window's page and returns at once.
  virtual core::Status<> show_print_dialog(std::string_view label) = 0;
  // Whether a print dialog is open on the window.
  virtual core::Result<bool> print_dialog_open(std::string_view label) = 0;
};

}  // namespace ostrel::webview
