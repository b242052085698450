// Clipboard, opener and file dialogs of the GTK backend, called from pool
// threads of a running application as command bodies would.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/webview/gtk/gtk_backend.hpp"
#include "platform/webview/gtk/gtk_services.hpp"
#include "platform/webview/gtk/main_loop.hpp"
#include "platform/webview/gtk/tests/gtk_test_support.hpp"

namespace ostrel::webview::gtk {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// A path that can't be opened gives an empty string, not an error, so callers can poll a log that
// doesn't exist yet or a /proc entry that has just vanished.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits until the log holds `lines` lines (the handler runs as a child).
std::string wait_for_lines(const fs::path& log, std::size_t lines) {
  // A minute: only a handler that never runs takes that long.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 50 ms. Only finished lines count, since newlines are what is counted. When time
  // runs out the caller gets whatever is there, so a failed check shows the partial log.
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = read_file(log);
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return read_file(log);
}

// Children of this process that have exited but were never reaped.
int zombie_children() {
  int zombies = 0;
  // The kernel lists children under the thread that started them, so each thread's list is read,
  // not just the main one's.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::istringstream children(read_file(task.path() / "children"));
    pid_t child = 0;
    while (children >> child) {
      std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
      // The state letter follows the command name, which stands in parentheses and may itself hold
      // spaces or parentheses. Searching from the end finds the real closing one: in "42 (a) b) Z
      // 1" the last ')' is followed by a space and then 'Z', at close + 2.
      auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
        ++zombies;
    }
  }
  return zombies;
}

// A default handler for web links and folders that writes what it is given
// to a log: stands in for the browser and the file manager.
fs::path install_recording_handler(const fs::path& scratch) {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  // The empty path tells the test that no handler was installed. It then skips the link and folder
  // steps and reports the missing variables as a failure.
  if (!data_home || !config_home) return {};
  fs::path log = scratch / "opened.log";
  fs::path script = scratch / "record.sh";
  // Each launch appends one line holding its first argument, so the number of lines equals the
  // number of launches. The temporary stream closes at the end of the statement, so the script is
  // complete on disk before anything runs it.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
  chmod(script.c_str(), 0755);
  fs::create_directories(fs::path(data_home) / "applications");
  std::ofstream(fs::path(data_home) / "applications" / "ostrel-test-opener.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/https;inode/directory;text/plain;\n";
  fs::create_directories(config_home);
  // The desktop entry only says which types the handler can take. This list makes it the default
  // for them.
  std::ofstream(fs::path(config_home) / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=ostrel-test-opener.desktop\n"
         "inode/directory=ostrel-test-opener.desktop\ntext/plain=ostrel-test-opener.desktop\n";
  return log;
}

// Answers the first file chooser on the main loop: accepts what it shows, or
// cancels.
core::Status<> answer_dialog(bool accept) {
  // A minute: only a chooser that never shows takes that long.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // GTK may only be used from the main thread, so each look at the windows is one short call
    // there, and the sleep between looks happens on the calling thread, leaving the loop free to
    // draw the chooser.
    auto answered = call_on_main([&]() -> bool {
      GListModel* toplevels = gtk_window_get_toplevels();
      for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* window = GTK_WIDGET(g_list_model_get_item(toplevels, i));
        // The list model returned a new reference. The toplevel list still holds the window, so
        // dropping ours at once means no return path below can leak it.
        g_object_unref(window);
        if (!GTK_IS_FILE_CHOOSER_DIALOG(window)) continue;
        if (!gtk_widget_get_mapped(window)) return false;
        // Answer once the chooser has loaded its folder, as a user would.
        GFile* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(window));
        if (!f) return false;
        g_object_unref(f);
        gtk_dialog_response(GTK_DIALOG(window), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        return true;
      }
      return false;
    });
    // A failed call to the main loop ends the wait at once. Only a chooser that isn't ready is
    // tried again.
    if (!answered) return core::fail(answered.error());
    if (*answered) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return core::fail("no file chooser appeared");
}

// Filled in while the worker runs and read by the test body after joining it, so the fields need
// no lock.
struct ServiceResults {
  core::Status<> plain_write;
  std::string plain_read;
  core::Status<> html_write;
  bool html_formats = false;
  std::string html_text;
  core::Status<> bad_utf8 = {};
  core::Status<> url_open;
  core::Status<> reveal;
  core::Status<> relative_path;
  core::Status<> missing_path;
  core::Status<> bad_url;
  core::Result<DialogChoice> cancelled = DialogChoice();
  core::Result<DialogChoice> chosen = DialogChoice();
  std::string first_opened;
  int failed_opens = 0;
  std::size_t opened_lines = 0;
  // Stays -1 if the count was never taken, which can't be mistaken for a good result of 0.
  int zombies = -1;
};

TEST(GtkServices, ClipboardOpenerAndDialogsFromPoolThreads) {
  fs::path scratch =
      fs::temp_directory_path() / ("ostrel-gtk-services-" + std::to_string(getpid()));
  fs::create_directories(scratch);
  fs::path log = install_recording_handler(scratch);
  fs::path note = scratch / "folder" / "note.txt";
  fs::create_directories(note.parent_path());
  std::ofstream(note) << "text";

  ServiceResults out;
  std::thread worker;
  std::unique_ptr<Watchdog> watchdog;

  AppSpec spec;
  spec.identifier = unique_app_id("services");
  spec.single_instance = false;
  spec.windows = {WindowConfig{"main", "/index.html", "main", 320, 240}};
  spec.assets = asset_table({{"/index.html", {"text/html", "<p>services</p>", ""}}});
  // Starts the worker and returns without waiting for it, because the worker's calls into the main
  // loop can only finish once that loop is free to run them.
  spec.setup = [&](const AppHandle& app) -> core::Status<> {
    watchdog = std::make_unique<Watchdog>(app, 120);
    // The handle is captured by value because the parameter is gone once setup returns, while the
    // worker goes on using it.
    worker = std::thread([&, app] {
      Clipboard& clipboard = app->clipboard();
      out.plain_write = clipboard.write_text("plain \u00fc");
      out.plain_read =
          call_on_main([] {
            GdkClipboard* cb = gdk_display_get_clipboard(gdk_display_get_default());
            GValue value = G_VALUE_INIT;
            g_value_init(&value, G_TYPE_STRING);
            std::string text;
            // The content provider is only present while this process owns the clipboard, so the
            // text can be read directly, without an asynchronous clipboard read.
            if (gdk_clipboard_get_content(cb) &&
                gdk_content_provider_get_value(gdk_clipboard_get_content(cb), &value, nullptr))
              text = g_value_get_string(&value);
            g_value_unset(&value);
            return text;
          }).value_or("no loop");
      out.html_write = clipboard.write_html("<b>bold</b>", "bold");
      (void)call_on_main([&] {
        GdkClipboard* cb = gdk_display_get_clipboard(gdk_display_get_default());
        GdkContentFormats* formats = gdk_clipboard_get_formats(cb);
        out.html_formats =
            gdk_content_formats_contain_mime_type(formats, "text/html") &&
            gdk_content_formats_contain_mime_type(formats, "text/plain;charset=utf-8");
        GValue value = G_VALUE_INIT;
        g_value_init(&value, G_TYPE_STRING);
        if (gdk_clipboard_get_content(cb) &&
            gdk_content_provider_get_value(gdk_clipboard_get_content(cb), &value, nullptr))
          out.html_text = g_value_get_string(&value);
        g_value_unset(&value);
      });
      // The byte 0xff never occurs in valid UTF-8, so this write has to be refused.
      out.bad_utf8 = clipboard.write_text(std::string("bad \xff"));

      Opener& opener = app->opener();
      if (!log.empty()) {
        out.url_open = opener.open_url("https://example.org/a?b=1");
        // Handlers are separate processes that may finish in any order. Waiting for the link's
        // line before revealing the note fixes the order of the first two lines.
        wait_for_lines(log, 1);
        out.reveal = opener.reveal_path(note.string());
        out.first_opened = wait_for_lines(log, 2);
        // Every launched handler is reaped: no zombie per opened link.
        for (int i = 0; i < 50; ++i) {
          if (!opener.open_url("https://example.org/" + std::to_string(i))) ++out.failed_opens;
        }
        // One link, one folder and 50 more links make 52 lines.
        std::string all = wait_for_lines(log, 52);
        out.opened_lines = static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n'));
        const auto reaped_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // A handler that has just exited is briefly a zombie until it is reaped, so the count is
        // repeated until it reaches 0 or the time is up. The last count is kept.
        while ((out.zombies = zombie_children()) != 0 &&
               std::chrono::steady_clock::now() < reaped_by) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
      out.relative_path = opener.open_path("relative/file.txt");
      out.missing_path = opener.open_path((scratch / "missing.txt").string());
      out.bad_url = opener.open_url("no scheme here");

      DialogService& dialogs = app->dialogs();
      // The answering thread starts first because open_file holds this thread until the dialog is
      // answered. It is joined before the save dialog opens, so it can't cancel that one by
      // mistake.
      std::thread answer([] { (void)answer_dialog(false); });
      out.cancelled = dialogs.open_file({"Pick", {}, scratch.string(), false, "main"});
      answer.join();
      // The proposed file name and folder are what an accepted save returns.
      std::thread pick([] { (void)answer_dialog(true); });
      out.chosen = dialogs.save_file(
          {"Save", {{"Text", {"txt"}}}, (scratch / "out.txt").string(), false, std::nullopt});
      pick.join();
      // Closing the windows is what lets run() return on the main thread.
      close_all_later(app);
    });
    return {};
  };

  std::vector<std::string> argv{"ostrel-test"};
  auto result = make_backend()->run(std::move(spec), argv);
  // Joining comes before any result is read. It also has to precede the asserts, since leaving the
  // test with a joinable thread would terminate the process. If setup never ran, there is nothing
  // to join.
  if (worker.joinable()) worker.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(watchdog->fired());

  EXPECT_TRUE(out.plain_write) << out.plain_write.error();
  EXPECT_EQ(out.plain_read, "plain \u00fc");
  EXPECT_TRUE(out.html_write) << out.html_write.error();
  EXPECT_TRUE(out.html_formats);
  EXPECT_EQ(out.html_text, "bold");
  EXPECT_FALSE(out.bad_utf8);

  if (log.empty()) {
    ADD_FAILURE() << "XDG_DATA_HOME and XDG_CONFIG_HOME must be set (run under run_gtk_tests.sh)";
  } else {
    EXPECT_TRUE(out.url_open) << out.url_open.error();
    EXPECT_TRUE(out.reveal) << out.reveal.error();
    // No file manager on the test bus: reveal falls back to the folder
    // (GIO hands local files to %u as paths).
    EXPECT_EQ(out.first_opened, "https://example.org/a?b=1\n" + note.parent_path().string() + "\n");
    EXPECT_EQ(out.failed_opens, 0);
    EXPECT_EQ(out.opened_lines, 52u);
    EXPECT_EQ(out.zombies, 0);
  }
  EXPECT_FALSE(out.relative_path);
  EXPECT_FALSE(out.missing_path);
  EXPECT_FALSE(out.bad_url);

  ASSERT_TRUE(out.cancelled) << out.cancelled.error();
  // Cancelling is a successful call with no choice, not an error.
  EXPECT_EQ(*out.cancelled, std::nullopt);
  ASSERT_TRUE(out.chosen) << out.chosen.error();
  EXPECT_EQ(*out.chosen,
            (std::optional<std::vector<std::string>>(std::vector{(scratch / "out.txt").string()})));
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace ostrel::webview::gtk
