/*
 * Prints the webview found for a label, into a PDF file or through a dialog. GTK and WebKit work
 * goes through call_on_main, whose outer result tells whether the work ran and whose inner status
 * is the work's own answer. A PDF job returns once started and reports its outcome later, through
 * a heap record shared by its signal handlers. Labels with a dialog are kept under a mutex, apart
 * from the main-loop work.
 */
#include "platform/webview/gtk/gtk_printing.hpp"

#include "platform/webview/gtk/main_loop.hpp"

namespace ostrel::webview::gtk {
namespace {

constexpr const char* kFilePrinter = "Print to File";

// Lives from the start of a PDF job to its finished signal: print_failed_cb writes the failure,
// print_finished_cb reports it and deletes the record.
struct PdfRun {
  std::function<void(core::Status<>)> done;
  std::string failure;
  bool failed = false;
};

// Only records the failure. WebKit emits finished after failed, so reporting here too would call
// done twice. The message is copied because the GError stays with the signal's emitter.
void print_failed_cb(WebKitPrintOperation*, GError* error, gpointer data) {
  auto* run = static_cast<PdfRun*>(data);
  run->failed = true;
  run->failure = error && error->message ? error->message : "printing failed";
}

void print_finished_cb(WebKitPrintOperation* operation, gpointer data) {
  auto* run = static_cast<PdfRun*>(data);
  // Both handlers carry run as their data, so this removes the pair before run is freed.
  g_signal_handlers_disconnect_by_data(operation, data);
  auto done = std::move(run->done);
  core::Status<> outcome;
  if (run->failed) outcome = core::fail(std::move(run->failure));
  delete run;
  g_object_unref(operation);
  // Called last, with the record and the operation already released, so done may start another
  // job.
  if (done) done(std::move(outcome));
}

GtkPageSetup* page_setup_of(const PdfPrintJob& job) {
  GtkPageSetup* setup = gtk_page_setup_new();
  GtkPaperSize* paper = gtk_paper_size_new_custom("ostrel-page", "ostrel-page", job.page_width,
                                                  job.page_height, GTK_UNIT_POINTS);
  gtk_page_setup_set_paper_size(setup, paper);
  // The page setup keeps its own copy of the paper size.
  gtk_paper_size_free(paper);
  gtk_page_setup_set_orientation(setup, GTK_PAGE_ORIENTATION_PORTRAIT);
  gtk_page_setup_set_top_margin(setup, job.margin, GTK_UNIT_POINTS);
  gtk_page_setup_set_bottom_margin(setup, job.margin, GTK_UNIT_POINTS);
  gtk_page_setup_set_left_margin(setup, job.margin, GTK_UNIT_POINTS);
  gtk_page_setup_set_right_margin(setup, job.margin, GTK_UNIT_POINTS);
  return setup;
}

GtkPrintSettings* file_settings_of(const PdfPrintJob& job, const std::string& uri) {
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, kFilePrinter);
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri.c_str());
  gtk_print_settings_set_print_pages(settings, GTK_PRINT_PAGES_RANGES);
  // GTK counts pages from 0 and includes both ends: a last_page of 3 gives 0 to 2, the first three
  // pages.
  GtkPageRange range{0, job.last_page - 1};
  gtk_print_settings_set_page_ranges(settings, &range, 1);
  gtk_print_settings_set_n_copies(settings, 1);
  return settings;
}

}  // namespace

core::Status<> GtkPrinting::create_private_window(const WindowConfig& config) {
  auto done = call_on_main([&] { return host_.create_private_window(config); });
  if (!done) return core::fail(done.error());
  return *done;
}

core::Status<> GtkPrinting::print_to_pdf(std::string_view label, const PdfPrintJob& job,
                                         std::function<void(core::Status<>)> done) {
  char* uri = g_filename_to_uri(job.output_path.c_str(), nullptr, nullptr);
  if (!uri) return core::fail(std::string("the output path cannot be a file URI"));
  std::string output_uri = uri;
  g_free(uri);
  auto started = call_on_main([&]() -> core::Status<> {
    WebKitWebView* webview = host_.webview(label);
    if (!webview) return core::fail("no webview labelled " + std::string(label));
    WebKitPrintOperation* operation = webkit_print_operation_new(webview);
    GtkPrintSettings* settings = file_settings_of(job, output_uri);
    GtkPageSetup* setup = page_setup_of(job);
    webkit_print_operation_set_print_settings(operation, settings);
    webkit_print_operation_set_page_setup(operation, setup);
    g_object_unref(settings);
    g_object_unref(setup);
    // done is taken only once a webview was found; for an unknown label the returned failure is
    // the sole report and done is not called.
    auto* run = new PdfRun{std::move(done), {}, false};
    g_signal_connect(operation, "failed", G_CALLBACK(print_failed_cb), run);
    g_signal_connect(operation, "finished", G_CALLBACK(print_finished_cb), run);
    webkit_print_operation_print(operation);
    return {};
  });
  if (!started) return core::fail(started.error());
  return *started;
}

core::Status<> GtkPrinting::show_print_dialog(std::string_view label) {
  auto shown = call_on_main([&]() -> core::Status<> {
    WebKitWebView* webview = host_.webview(label);
    if (!webview) return core::fail("no webview labelled " + std::string(label));
    GtkWindow* parent = host_.window(label);
    {
      std::lock_guard lock(mutex_);
      // Entered before the idle is queued, so print_dialog_open already answers true while the
      // dialog is still waiting to appear.
      dialogs_.insert(std::string(label));
    }
    // The dialog runs from an idle of its own so this call returns at once;
    // run_dialog keeps the loop turning until the user closes it.
    struct DialogRun {
      GtkPrinting* self;
      std::string label;
      WebKitWebView* webview;
      GtkWindow* parent;
    };
    // The extra reference keeps the webview alive until the idle has run, even if its window lets
    // go of it meanwhile.
    auto* run =
        new DialogRun{this, std::string(label), WEBKIT_WEB_VIEW(g_object_ref(webview)), parent};
    g_idle_add_once(
        [](gpointer data) {
          auto* dialog = static_cast<DialogRun*>(data);
          WebKitPrintOperation* operation = webkit_print_operation_new(dialog->webview);
          (void)webkit_print_operation_run_dialog(operation, dialog->parent);
          g_object_unref(operation);
          g_object_unref(dialog->webview);
          {
            std::lock_guard lock(dialog->self->mutex_);
            auto it = dialog->self->dialogs_.find(dialog->label);
            // Erasing by iterator removes one entry; erasing by key would also drop the entry of a
            // second dialog open for the same label.
            if (it != dialog->self->dialogs_.end()) dialog->self->dialogs_.erase(it);
          }
          delete dialog;
        },
        run);
    return {};
  });
  if (!shown) return core::fail(shown.error());
  return *shown;
}

core::Result<bool> GtkPrinting::print_dialog_open(std::string_view label) {
  std::lock_guard lock(mutex_);
  return dialogs_.contains(label);
}

}  // namespace ostrel::webview::gtk
