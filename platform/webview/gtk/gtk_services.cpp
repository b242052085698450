/*
 * Shows file dialogs, fills the clipboard and opens URLs, files and folders with the desktop's
 * handlers. A file dialog is posted to the main loop while the calling thread waits on a future,
 * which the response handler fulfils. Clipboard writes and launches instead use call_on_main and
 * return its failure or the work's own status. Input is checked on the calling thread first, so
 * bad text, URLs or paths fail without reaching the main loop.
 */
#include "platform/webview/gtk/gtk_services.hpp"

#include <future>
#include <memory>

#include "platform/webview/gtk/main_loop.hpp"

namespace ostrel::webview::gtk {
namespace {

// Consumes the error: the text is copied out before the GError is freed, so callers must not touch
// it afterwards. A null error, or one without a message, gives the fallback.
std::string take_error(GError* error, std::string_view fallback) {
  std::string text = error && error->message ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return text;
}

// Links the waiting thread to the main loop. Once the dialog is posted, on_dialog_response is what
// deletes it.
struct DialogRun {
  std::promise<DialogChoice> promise;
  GtkFileChooserNative* dialog = nullptr;
};

void on_dialog_response(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* run = static_cast<DialogRun*>(data);
  // Any response other than accept leaves this default value, which is how a cancelled dialog is
  // reported.
  DialogChoice choice;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths;
    GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (guint i = 0; i < g_list_model_get_n_items(files); ++i) {
      auto* file = G_FILE(g_list_model_get_item(files, i));
      // A file without a local path, such as one on some remote mounts, yields null and is
      // skipped, so an accepted dialog can still return fewer paths than were picked.
      if (char* path = g_file_get_path(file)) {
        paths.emplace_back(path);
        g_free(path);
      }
      g_object_unref(file);
    }
    g_object_unref(files);
    choice = std::move(paths);
  }
  // The future's shared state outlives the promise, so run can be deleted below even if the
  // waiting thread has not yet read the choice.
  run->promise.set_value(std::move(choice));
  gtk_native_dialog_destroy(dialog);
  // A native chooser belongs to whoever created it; destroying the dialog does not drop that
  // reference.
  g_object_unref(run->dialog);
  delete run;
}

// Presets the chooser before it is shown. A default path that is a directory becomes the starting
// folder; any other path matters only when saving, where it is split into folder and file name.
void apply_options(GtkFileChooser* chooser, DialogKind kind, const FileDialogOptions& options) {
  for (const auto& filter : options.filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& ext : filter.extensions) gtk_file_filter_add_suffix(f, ext.c_str());
    gtk_file_chooser_add_filter(chooser, f);
    g_object_unref(f);
  }
  if (kind == DialogKind::open_file)
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  if (!options.default_path || options.default_path->empty()) return;
  const std::string& path = *options.default_path;
  if (kind == DialogKind::save_file && !g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    char* dir = g_path_get_dirname(path.c_str());
    char* name = g_path_get_basename(path.c_str());
    // For "report.pdf" the directory part is ".", so the dialog starts in the working directory
    // with that name filled in. If the folder does not exist, only the name is preset.
    if (g_file_test(dir, G_FILE_TEST_IS_DIR)) {
      GFile* folder = g_file_new_for_path(dir);
      gtk_file_chooser_set_current_folder(chooser, folder, nullptr);
      g_object_unref(folder);
    }
    gtk_file_chooser_set_current_name(chooser, name);
    g_free(dir);
    g_free(name);
    return;
  }
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    GFile* folder = g_file_new_for_path(path.c_str());
    gtk_file_chooser_set_current_folder(chooser, folder, nullptr);
    g_object_unref(folder);
  }
}

// Runs launcher on the main loop, where GIO's launch context is set up.
core::Status<> launch_uri(const std::string& uri) {
  auto launched = call_on_main([&uri]() -> core::Status<> {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
      return core::fail(take_error(error, "no application can open this"));
    return {};
  });
  if (!launched) return core::fail(launched.error());
  return *launched;
}

}  // namespace

core::Result<DialogChoice> GtkDialogService::open_file(const FileDialogOptions& options) {
  return run(DialogKind::open_file, options);
}
core::Result<DialogChoice> GtkDialogService::open_folder(const FileDialogOptions& options) {
  return run(DialogKind::open_folder, options);
}
core::Result<DialogChoice> GtkDialogService::save_file(const FileDialogOptions& options) {
  return run(DialogKind::save_file, options);
}

core::Result<DialogChoice> GtkDialogService::run(DialogKind kind,
                                                 const FileDialogOptions& options) {
  // Waiting here would block the very loop that has to deliver the response.
  if (on_main_thread()) return core::fail(std::string(kDialogOnMainThreadText));
  auto* run = new DialogRun;
  auto future = run->promise.get_future();
  // options is captured by copy, since the closure runs later on another thread; run is a plain
  // pointer that the response handler takes over.
  bool posted = post_to_main([this, run, kind, options] {
    GtkFileChooserAction action = kind == DialogKind::open_folder
                                      ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                  : kind == DialogKind::save_file ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWindow* parent = options.parent_window ? lookup_(*options.parent_window) : nullptr;
    run->dialog =
        gtk_file_chooser_native_new(options.title.c_str(), parent, action, nullptr, nullptr);
    apply_options(GTK_FILE_CHOOSER(run->dialog), kind, options);
    // Modality blocks input to the parent, so it is set only when a parent window was found.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(run->dialog), parent != nullptr);
    g_signal_connect(run->dialog, "response", G_CALLBACK(on_dialog_response), run);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(run->dialog));
  });
  if (!posted) {
    // The closure was not accepted, so no response handler will free the record.
    delete run;
    return core::fail(std::string(kLoopStoppedText));
  }
  // The user may take as long as they like; only the loop ending stops us.
  while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    // Checked about every 200 ms, because a loop that has ended can no longer deliver a response
    // and the wait would not finish.
    if (!main_loop_running()) return core::fail(std::string(kLoopStoppedText));
  }
  return future.get();
}

core::Status<> GtkClipboard::write_text(const std::string& text) {
  // With an explicit length this also rejects embedded NUL bytes, at which the C string passed to
  // GDK below would be cut.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return core::fail("clipboard text is not valid UTF-8");
  auto done = call_on_main([&text]() -> core::Status<> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return core::fail("no display for the clipboard");
    gdk_clipboard_set_text(gdk_display_get_clipboard(display), text.c_str());
    return {};
  });
  if (!done) return core::fail(done.error());
  return *done;
}

core::Status<> GtkClipboard::write_html(const std::string& html, const std::string& alt_text) {
  for (const std::string* s : {&html, &alt_text})
    if (!g_utf8_validate(s->data(), static_cast<gssize>(s->size()), nullptr))
      return core::fail("clipboard text is not valid UTF-8");
  auto done = call_on_main([&]() -> core::Status<> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return core::fail("no display for the clipboard");
    GBytes* html_bytes = g_bytes_new(html.data(), html.size());
    GBytes* text_bytes = g_bytes_new(alt_text.data(), alt_text.size());
    // The same content in three forms: HTML for rich editors, and the alternative text both as a
    // MIME type and as a GLib string, which GDK can convert for plain-text targets.
    GdkContentProvider* parts[] = {
        gdk_content_provider_new_for_bytes("text/html", html_bytes),
        gdk_content_provider_new_for_bytes("text/plain;charset=utf-8", text_bytes),
        gdk_content_provider_new_typed(G_TYPE_STRING, alt_text.c_str()),
    };
    // The union takes over the references to the three parts, so only the union itself is released
    // below.
    GdkContentProvider* provider = gdk_content_provider_new_union(parts, G_N_ELEMENTS(parts));
    gboolean ok = gdk_clipboard_set_content(gdk_display_get_clipboard(display), provider);
    g_object_unref(provider);
    g_bytes_unref(html_bytes);
    g_bytes_unref(text_bytes);
    if (!ok) return core::fail("the clipboard refused the content");
    return {};
  });
  if (!done) return core::fail(done.error());
  return *done;
}

core::Status<> GtkOpener::open_url(const std::string& url) {
  GError* error = nullptr;
  // Parsed only to validate: a text without a scheme, such as "example.org", is refused. The URL
  // is then launched as given, not rebuilt from the parsed form.
  GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, &error);
  if (!parsed) return core::fail("invalid URL: " + take_error(error, "unparsable"));
  g_uri_unref(parsed);
  return launch_uri(url);
}

namespace {

// The file: URI of an existing absolute path.
core::Result<std::string> existing_file_uri(const std::string& path) {
  if (!g_path_is_absolute(path.c_str())) return core::fail("path must be absolute");
  if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) return core::fail("no such file: " + path);
  GError* error = nullptr;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) return core::fail(take_error(error, "path cannot be a URI"));
  std::string text = uri;
  g_free(uri);
  return text;
}

}  // namespace

core::Status<> GtkOpener::open_path(const std::string& path) {
  auto uri = existing_file_uri(path);
  if (!uri) return core::fail(uri.error());
  return launch_uri(*uri);
}

// Asks the desktop's file manager to show the item selected, and falls back to opening the parent
// folder: for "/tmp/a.txt" that is "/tmp". Since the D-Bus call is synchronous, the calling thread
// can wait up to 5 seconds for the reply.
core::Status<> GtkOpener::reveal_path(const std::string& path) {
  auto file_uri = existing_file_uri(path);
  if (!file_uri) return core::fail(file_uri.error());
  const char* uri = file_uri->c_str();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool shown = false;
  if (bus) {
    const char* uris[] = {uri, nullptr};
    // Errors are not collected: a missing service, a refusal and a timeout all give a null reply
    // and lead to the fallback. The call consumes the floating parameter tuple.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) {
      shown = true;
      g_variant_unref(reply);
    }
    g_object_unref(bus);
  }
  if (shown) return {};
  // No file manager on the bus: open the folder that holds the file.
  char* parent = g_path_get_dirname(path.c_str());
  std::string folder = parent;
  g_free(parent);
  return open_path(folder);
}

}  // namespace ostrel::webview::gtk
