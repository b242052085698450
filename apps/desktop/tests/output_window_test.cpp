// Document output on the real GTK backend, under a virtual display and a
// private session bus (ctest runs these through run_gtk_tests.sh; without
// a display they skip): the conversion page of the embedded UI in its
// hidden window, checked with pdfinfo, pdftotext and qpdf; the busy, cancel
// and time-out cases against that window; rich text and paths on the
// clipboard read back with xclip; a reveal reaching a file manager on the
// session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "apps/desktop/assets/asset_server.hpp"
#include "apps/desktop/assets/desktop_context.hpp"
#include "apps/desktop/output/conversion_pdf.hpp"
#include "apps/desktop/output/editor_document_output.hpp"
#include "apps/desktop/reader/file_actions.hpp"
#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/tests/program_runner.hpp"
#include "contexts/reader/tests/reader_test_support.hpp"
#include "platform/core/base64.hpp"
#include "platform/webview/dispatcher.hpp"
#include "platform/webview/executor.hpp"
#include "platform/webview/gtk/gtk_backend.hpp"
#include "platform/webview/gtk/main_loop.hpp"
#include "platform/webview/ipc.hpp"
#include "platform/webview/printing.hpp"

namespace ostrel::desktop::output {
namespace {

namespace fs = std::filesystem;
namespace wv = ostrel::webview;
using reader::testing::make_pdf;
using reader::testing::TempDir;
using reader::testing::write_file;

// Checks document output end to end in one test that runs the GTK backend with the conversion and
// editor output commands registered. The backend's setup callback starts a worker thread, because
// conversion requests block while the main loop has to keep turning to serve them. The worker goes
// through the cases in order, stores the outcomes in a shared Results and finally closes the
// windows so that the backend can return. The test thread then joins the worker and only
// afterwards judges the outcomes, reading PDFs with external tools and the reveal from a fake file
// manager on the session bus.
std::string tool(const std::vector<std::string>& argv) {
  // The arguments go to posix_spawn without a PATH search, so argv[0] has to be a full path.
  // DISPLAY is among the variables the child keeps, which xclip needs.
  auto result = desktop::testing::run_program(argv, "", {});
  // A failure shows up in the returned text: exit status 3 appends "[exit 3]", and a child that
  // did not start or was ended by a signal gives "[exit -1]". Callers search for "[exit" instead
  // of handling a status.
  return result.out + (result.status == 0 ? "" : "[exit " + std::to_string(result.status) + "]");
}

bool has_tools() {
  for (const char* name : {"/usr/bin/pdfinfo", "/usr/bin/pdftotext", "/usr/bin/qpdf",
                           "/usr/bin/xclip", "/usr/bin/python3"})
    if (!fs::exists(name)) return false;
  return true;
}

// The document travels inside JSON, so its bytes are base64 text; a raw docx archive would not be
// a valid JSON string. pdf_file undoes the same encoding on the reply.
core::Json render_input(const std::string& id, const std::string& format, std::string_view bytes) {
  return core::Json{{"requestId", id},
                    {"action", "render"},
                    {"format", format},
                    {"bytes", core::base64_encode(bytes)}};
}

// The PDF of a finished render, written out for the tools.
fs::path pdf_file(const core::Result<core::Json>& result, const fs::path& path) {
  // An empty path stands for a failed render or undecodable bytes. The callers assert the render
  // first, so there an empty path can only mean bad base64, and it surfaces as failed tool output.
  if (!result) return {};
  auto bytes = core::base64_decode((*result)["bytes"].get<std::string>());
  if (!bytes) return {};
  write_file(path, std::string(bytes->begin(), bytes->end()));
  return path;
}

// A file manager on the session bus that records what it was asked to show.
struct FakeFileManager {
  // Guards shown, which the D-Bus callback appends to and the test reads at the end.
  std::mutex mutex;
  std::vector<std::string> shown;
  guint owner = 0;
  guint object = 0;
  GDBusNodeInfo* info = nullptr;
};

// Records the URIs of ShowItems and answers any call with an empty reply, so the caller is not
// left waiting for the bus time-out. The method's second argument, a string, is ignored.
void file_manager_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* fm = static_cast<FakeFileManager*>(data);
  if (std::string_view(method) == "ShowItems") {
    // This returns a new reference to the array, which is why it is released after the loop.
    GVariant* uris = g_variant_get_child_value(parameters, 0);
    std::lock_guard lock(fm->mutex);
    for (gsize i = 0; i < g_variant_n_children(uris); ++i) {
      const char* uri = nullptr;
      // The "&s" format borrows the string from the variant instead of copying it; emplace_back
      // makes the copy that outlives the unref below.
      g_variant_get_child(uris, i, "&s", &uri);
      fm->shown.emplace_back(uri);
    }
    g_variant_unref(uris);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The property getter and setter stay null because the interface declares no properties.
const GDBusInterfaceVTable kFileManagerVTable = {file_manager_call, nullptr, nullptr, {}};

// Has to run before the backend starts: GDBus delivers the calls through the main context of the
// registering thread, so they are answered once the loop turns. The object is registered before
// the name is requested, so a caller that finds the name also finds the object. Without a session
// bus nothing is registered, shown stays empty and the last expectation of the test fails.
void own_file_manager(FakeFileManager& fm) {
  fm.info = g_dbus_node_info_new_for_xml(
      "<node><interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/>"
      "</method></interface></node>",
      nullptr);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  fm.object = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                                fm.info->interfaces[0], &kFileManagerVTable, &fm,
                                                nullptr, nullptr);
  fm.owner =
      g_bus_own_name_on_connection(bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                   nullptr, nullptr, nullptr, nullptr);
  // Drops only the reference taken by g_bus_get_sync; the name ownership holds its own on the
  // connection.
  g_object_unref(bus);
}

// Written by the worker and read by the test thread after the join, so it needs no lock. The
// renders start out as "not run" failures, so a step that was never reached cannot pass for a
// success.
struct Results {
  core::Result<core::Json> html = core::fail(std::string("not run"));
  core::Result<core::Json> docx = core::fail(std::string("not run"));
  std::string busy;
  std::string cancelled;
  bool cancelled_window_gone = false;
  std::string timed_out;
  bool timed_out_window_gone = false;
  core::Result<core::Json> after = core::fail(std::string("not run"));
  core::Status<> copied;
  std::string html_read;
  std::string path_read;
  std::string reveal;
  // Three separate observations: the print service reported the dialog open, a mapped dialog
  // widget was found and answered, and the service reported it closed again.
  bool dialog_seen_open = false;
  bool dialog_found = false;
  bool dialog_gone = false;
};

// The print dialog on the main loop, once it is mapped; answered with
// cancel as a user would.
bool cancel_print_dialog() {
  // GTK may only be used from its main thread, while the caller is the worker; the lambda is
  // handed over and its answer awaited. False means no dialog is ready yet, and the caller polls
  // again.
  auto answered = wv::gtk::call_on_main([]() -> bool {
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
      auto* window = GTK_WIDGET(g_list_model_get_item(toplevels, i));
      // The list model hands out a new reference. It can be dropped at once because GTK keeps its
      // toplevels alive and nothing in this callback destroys the window before it is used.
      g_object_unref(window);
      if (std::string_view(G_OBJECT_TYPE_NAME(window)) != "GtkPrintUnixDialog" ||
          !gtk_widget_get_mapped(window))
        continue;
      // Answering may change the live list of toplevels, so the loop is left right after it.
      gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_CANCEL);
      return true;
    }
    return false;
  });
  return answered && *answered;
}

TEST(OutputWindow, ConversionClipboardAndRevealOnTheRealBackend) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run through run_gtk_tests.sh)";
  if (!has_tools()) GTEST_SKIP() << "pdfinfo, pdftotext, qpdf, xclip or python3 missing";
  TempDir dir;
  const fs::path docx = dir / "letter.docx";
  // Writes a minimal docx: a content types entry and a body with one Heading1 paragraph and one
  // plain paragraph. The script's output is dropped, so the existence check below is what notices
  // a failure.
  tool({"/usr/bin/python3", "-c",
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
        "z.writestr('[Content_Types].xml', '<Types/>')\n"
        "z.writestr('word/document.xml', '<w:document xmlns:w=\"http://schemas.openxmlformats."
        "org/wordprocessingml/2006/main\"><w:body><w:p><w:pPr><w:pStyle w:val=\"Heading1\"/>"
        "</w:pPr><w:r><w:t>Docx heading</w:t></w:r></w:p><w:p><w:r><w:t>Docx body text</w:t>"
        "</w:r></w:p></w:body></w:document>')\n"
        "z.close()\n",
        docx.string()});
  ASSERT_TRUE(fs::exists(docx));
  const std::string docx_bytes = reader::testing::read_file(docx);
  const fs::path reader_file = dir / "shown.pdf";
  write_file(reader_file, make_pdf("shown"));
  auto store = reader::testing::open_store(dir / "data");
  auto bridge = std::make_shared<ReaderBridge>(store);
  bridge->set_activation("digest");
  auto selection = bridge->register_pdf_path(reader_file, "digest");
  ASSERT_TRUE(selection) << selection.error();

  FakeFileManager fm;
  own_file_manager(fm);

  auto pool = wv::make_thread_pool();
  auto table = std::make_shared<wv::CommandTable>();
  ASSERT_TRUE(register_conversion_commands(*table));
  ASSERT_TRUE(register_editor_output_commands(*table));
  auto context = std::make_shared<ApplicationContext>(configured_context());
  wv::AppSpec spec;
  // The process id keeps test processes running at the same time from sharing an application
  // identifier.
  spec.identifier = "com.ostrel.outputtest.p" + std::to_string(getpid());
  spec.single_instance = false;
  spec.windows = {wv::WindowConfig{"main", "/tabra-verifier.html", "main", 320, 240}};
  // The shared pointer is captured by value, so the context lives as long as the callback that
  // serves from it.
  spec.assets = [context](const wv::AssetRequest& request) {
    AssetResponse served = serve_asset(*context, request.path);
    return wv::AssetResponse{served.status, std::move(served.headers), std::move(served.body)};
  };
  spec.allow_navigation = [](const wv::WebviewInfo& view, std::string_view url) {
    // The label tells the two kinds of window apart: a conversion window carries the prefix plus
    // its request id and has its own navigation rule, while the others may only stay on the
    // application's origin.
    if (view.label.starts_with(kConversionLabelPrefix)) return conversion_navigation_allowed(url);
    return wv::is_app_origin(wv::origin_of(url));
  };
  spec.invoke = wv::Dispatcher(table, pool).handler();

  Results out;
  // Declared outside the setup callback so that it can be joined after run returns.
  std::thread worker;
  // The forced break makes exactly two pages, and the script would leave visible text in the PDF
  // if it ran.
  const std::string html =
      "<html><head><title>t</title><style>p{font-size:30px}</style>"
      "<script>document.write('script ran')</script></head><body><h1>Hello conversion</h1>"
      "<p>first page</p><p style='break-before:page'>second page</p></body></html>";
  // Returns at once and leaves the waiting to the worker; blocking here would hold up the loop
  // that the requests depend on.
  spec.setup = [&](const wv::AppHandle& app) -> core::Status<> {
    worker = std::thread([&, app] {
      // Two ids, because the window label is built from the id: the waits below can look for
      // precisely the window they mean.
      const std::string a = "11111111-1111-4111-8111-111111111111";
      const std::string b = "22222222-2222-4222-8222-222222222222";
      out.html = conversion_pdf_request(app, render_input(a, "html", html));
      out.docx = conversion_pdf_request(app, render_input(a, "docx", docx_bytes));

      // Busy while one runs; the one running is left to finish.
      auto running = std::async(std::launch::async, [&] {
        return conversion_pdf_request(app, render_input(a, "html", html));
      });
      const auto shown_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // The second request must not be sent before the first has its window; otherwise it could
      // win the race and be the one that runs.
      while (!app->webview(std::string(kConversionLabelPrefix) + a) &&
             std::chrono::steady_clock::now() < shown_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Sent under the other id while the first still runs. The get() that follows waits for the
      // first to end, so that the cancel case does not itself meet a busy converter.
      auto second = conversion_pdf_request(app, render_input(b, "html", html));
      out.busy = second ? "pdf" : second.error();
      (void)running.get();

      // Cancelled from the host while the window loads.
      auto cancelled = std::async(std::launch::async, [&] {
        return conversion_pdf_request(app, render_input(b, "html", html));
      });
      const auto loading_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!app->webview(std::string(kConversionLabelPrefix) + b) &&
             std::chrono::steady_clock::now() < loading_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      (void)conversion_pdf_request(app, {{"requestId", b}, {"action", "cancel"}});
      auto c = cancelled.get();
      out.cancelled = c ? "pdf" : c.error();
      // Looked up without a wait, so the window has to be gone by the time the cancelled request
      // returns.
      out.cancelled_window_gone = !app->webview(std::string(kConversionLabelPrefix) + b);

      // A wait far too short for any page: the time-out, then a render
      // that goes through again.
      auto t = conversion_pdf_request(
          app, render_input(a, "html", html),
          ConversionTimes{std::chrono::milliseconds(1), std::chrono::milliseconds(55'000)});
      out.timed_out = t ? "pdf" : t.error();
      out.timed_out_window_gone = !app->webview(std::string(kConversionLabelPrefix) + a);
      // Uses the id that was cancelled earlier, so it also shows that a cancel does not stick to
      // its id.
      out.after = conversion_pdf_request(app, render_input(b, "html", "<p>again</p>"));

      out.copied = app->clipboard().write_html("<b>rich</b> text", "rich text");
      // On X11 the owner of the clipboard serves its content on request, so this works only while
      // the backend's loop is running.
      out.html_read = tool({"/usr/bin/xclip", "-o", "-selection", "clipboard", "-t", "text/html"});
      const ReaderFileRequest request{selection->stable_id, selection->revision_hint,
                                      selection->session_id};
      const FileActionPorts ports{app->clipboard(), app->opener()};
      (void)reader_file_action(*bridge, nullptr, ports, request, "copy-absolute", std::nullopt);
      out.path_read = tool({"/usr/bin/xclip", "-o", "-selection", "clipboard"});
      auto revealed = reader_file_action(*bridge, nullptr, ports, request, "reveal", std::nullopt);
      out.reveal = revealed ? "ok" : revealed.error();

      // The print dialog of the editor's print: open while shown, closed
      // once the user cancels it.
      auto printing = app->state().try_get<wv::PrintService>();
      // If the service is missing or refuses to show the dialog, the three flags stay false and
      // the expectations at the end fail.
      if (printing && printing->show_print_dialog("main")) {
        // A minute for each: only a dialog that never shows or never goes.
        const auto found_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!out.dialog_found && std::chrono::steady_clock::now() < found_by) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          // Once seen, open stays true. A query that fails counts as not open yet.
          out.dialog_seen_open =
              out.dialog_seen_open || printing->print_dialog_open("main").value_or(false);
          if (out.dialog_seen_open) out.dialog_found = cancel_print_dialog();
        }
        const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!out.dialog_gone && std::chrono::steady_clock::now() < gone_by) {
          // Here a failed query counts as still open, so only a definite answer ends the wait.
          out.dialog_gone = !printing->print_dialog_open("main").value_or(true);
          if (!out.dialog_gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      // Has to come last: with the windows closed the loop ends, and everything above needs it.
      for (const auto& view : app->webviews()) (void)app->close_window(view.window_label);
    });
    return {};
  };
  auto backend = wv::gtk::make_backend({.executor = pool});
  auto status = backend->run(std::move(spec), std::vector<std::string>{"output-test"});
  // Comes before any assertion, because a failed ASSERT returns from the test and destroying a
  // joinable thread would terminate the process. The worker is not joinable if setup never ran.
  if (worker.joinable()) worker.join();
  pool->shutdown();
  ASSERT_TRUE(status) << status.error();

  ASSERT_TRUE(out.html) << out.html.error();
  const fs::path html_pdf = pdf_file(out.html, dir / "html.pdf");
  const std::string info = tool({"/usr/bin/pdfinfo", html_pdf.string()});
  EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
  // Skia writes the A4 media box in whole points.
  EXPECT_NE(info.find("Page size:       595 x 842 pts (A4)"), std::string::npos) << info;
  // The "-" sends the extracted text to standard output, where tool collects it.
  const std::string text = tool({"/usr/bin/pdftotext", html_pdf.string(), "-"});
  EXPECT_NE(text.find("Hello conversion"), std::string::npos) << text;
  EXPECT_NE(text.find("second page"), std::string::npos) << text;
  EXPECT_EQ(text.find("script ran"), std::string::npos) << "the document's script ran";
  // qpdf reports problems through its exit status, so a missing "[exit" marker means the check
  // passed.
  EXPECT_EQ(tool({"/usr/bin/qpdf", "--check", html_pdf.string()}).find("[exit"), std::string::npos);

  ASSERT_TRUE(out.docx) << out.docx.error();
  const fs::path docx_pdf = pdf_file(out.docx, dir / "docx.pdf");
  const std::string docx_text = tool({"/usr/bin/pdftotext", docx_pdf.string(), "-"});
  EXPECT_NE(docx_text.find("Docx heading"), std::string::npos) << docx_text;
  EXPECT_NE(docx_text.find("Docx body text"), std::string::npos) << docx_text;
  EXPECT_EQ(tool({"/usr/bin/qpdf", "--check", docx_pdf.string()}).find("[exit"), std::string::npos);

  struct Case {
    const char* what;
    std::string got;
    std::string want;
  };
  // A render that succeeded is reduced to "pdf", so an unexpected success in the first three rows
  // shows up as a plain mismatch.
  const Case cases[] = {{"busy", out.busy, "CONVERSION_PDF_BUSY"},
                        {"cancel", out.cancelled, "CONVERSION_CANCELLED"},
                        {"time-out", out.timed_out, "CONVERSION_PDF_TIMEOUT"},
                        {"after the time-out", out.after ? "pdf" : out.after.error(), "pdf"}};
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_TRUE(out.cancelled_window_gone);
  EXPECT_TRUE(out.timed_out_window_gone);

  EXPECT_TRUE(out.copied);
  EXPECT_EQ(out.html_read, "<b>rich</b> text");
  EXPECT_EQ(out.path_read, reader_file.string());
  EXPECT_EQ(out.reveal, "ok");
  EXPECT_TRUE(out.dialog_seen_open);
  EXPECT_TRUE(out.dialog_found);
  EXPECT_TRUE(out.dialog_gone);
  std::lock_guard lock(fm.mutex);
  EXPECT_EQ(fm.shown, std::vector<std::string>{"file://" + reader_file.string()});
}

}  // namespace
}  // namespace ostrel::desktop::output
