#pragma once
// What every window test of the web UI starts from: the real program with
// the page's test driver on (test commands, the driver's step folder), ended
// with the test; real input through xdotool; the program's windows as the X
// server lists them (its main window, a dialog it opens).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/desktop/gui/tests/gui_program.hpp"
#include "apps/desktop/gui/tests/page_driver.hpp"
#include "apps/desktop/gui/tests/x_windows.hpp"

namespace ostrel::desktop::testing {

class DrivenProgram {
 public:
  DrivenProgram() = default;
  DrivenProgram(const DrivenProgram&) = delete;
  DrivenProgram& operator=(const DrivenProgram&) = delete;
  ~DrivenProgram() { stop(); }

  // Starts the program, with `args` on its command line, whose page takes
  // its steps from `driver_dir` (made here); the environment is the test's
  // own, as the program inherits it.
  ::testing::AssertionResult start(const fs::path& driver_dir, std::vector<std::string> args = {}) {
    fs::create_directories(driver_dir);
    // The page's own storage lives under XDG_DATA_HOME: one folder per test
    // (kept across the test's restarts), so no test starts from what an
    // earlier one left in the page's settings.
    const fs::path web_data = driver_dir.parent_path() / "xdg-data";
    fs::create_directories(web_data);
    if (!saved_data_home_) {
      const char* before = ::getenv("XDG_DATA_HOME");
      saved_data_home_ = before ? std::string(before) : std::string();
    }
    ::setenv("XDG_DATA_HOME", web_data.c_str(), 1);
    ::setenv("OSTREL_TEST_COMMANDS", "1", 1);
    ::setenv("OSTREL_TEST_UI_DRIVER_DIR", driver_dir.c_str(), 1);
    auto child = core::Child::spawn(desktop_command(std::move(args)));
    if (!child) return ::testing::AssertionFailure() << child.error().message();
    child_.emplace(std::move(*child));
    return ::testing::AssertionSuccess();
  }
  // Ends it (a program that already ended is only reaped).
  void stop() {
    ::unsetenv("OSTREL_TEST_COMMANDS");
    ::unsetenv("OSTREL_TEST_UI_DRIVER_DIR");
    if (saved_data_home_) {
      if (saved_data_home_->empty()) ::unsetenv("XDG_DATA_HOME");
      else ::setenv("XDG_DATA_HOME", saved_data_home_->c_str(), 1);
      saved_data_home_.reset();
    }
    if (!child_) return;
    (void)child_->kill();
    (void)child_->wait();
    child_.reset();
  }
  // Waits for the program to end on its own; true once it has.
  bool ended_within(std::chrono::milliseconds limit) {
    if (!child_) return false;
    auto status = child_->wait_for(limit);
    if (!status || !*status) return false;
    child_.reset();
    return true;
  }
  pid_t pid() const { return child_ ? child_->pid() : -1; }

 private:
  std::optional<core::Child> child_;
  std::optional<std::string> saved_data_home_;
};

// Real input: xdotool sends the events to the X server as a person's keys
// and pointer would.
inline void xdo(std::vector<std::string> args) {
  core::Command c;
  c.program = "xdotool";
  c.search_path = true;
  c.args = std::move(args);
  run_to_end(c);
}

// The program's first mapped window once there is one (0 if none came).
inline Window main_window(XSession& x, pid_t pid) {
  Window main = 0;
  const bool came = eventually([&] {
    auto windows = x.windows_of(pid);
    if (!windows.empty()) main = windows.front();
    return main != 0;
  });
  return came ? main : 0;
}

// A window the program maps beyond the `shown` it had (a dialog), once it
// is viewable (0 if none came).
inline Window new_window(XSession& x, pid_t pid, std::size_t shown) {
  Window opened = 0;
  const bool came = eventually([&] {
    auto windows = x.windows_of(pid);
    if (windows.size() > shown) opened = windows.back();
    return opened != 0 && x.viewable(opened);
  });
  return came ? opened : 0;
}

// A window the program maps that was not among `before`, once it is
// viewable (0 if none came). Unlike a count, a tooltip that went away
// meanwhile does not hide the new window, and one that came meanwhile is
// not taken for it.
inline Window new_window_since(XSession& x, pid_t pid, const std::vector<Window>& before) {
  Window opened = 0;
  const bool came = eventually([&] {
    for (Window w : x.windows_of(pid))
      if (std::ranges::find(before, w) == before.end() && x.viewable(w) && !x.override_redirect(w))
        opened = w;
    return opened != 0;
  });
  return came ? opened : 0;
}

// Clicks `button` and answers the window it opens (a dialog) once that is
// viewable (0 if none came).
inline Window window_opened_by(PageDriver& page, XSession& x, pid_t pid,
                               const std::string& button) {
  const std::size_t shown = x.windows_of(pid).size();
  page.click(button);
  return new_window(x, pid, shown);
}

inline bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Real keys for ASCII text, into what holds the focus (or `window`).
// xdotool types a character outside the keymap by remapping a spare
// keycode for it, and a loaded X server can deliver the key before the new
// mapping: such text goes through type_into instead.
inline void type_keys(const std::string& text, Window window = 0, int delay_ms = 20) {
  if (!is_ascii(text)) {
    ADD_FAILURE() << "real keys type ASCII only: \"" << text << "\" (use type_into)";
    return;
  }
  std::vector<std::string> args{"type"};
  if (window != 0) args.insert(args.end(), {"--window", std::to_string(window)});
  args.insert(args.end(), {"--delay", std::to_string(delay_ms), text});
  xdo(std::move(args));
}

// Waits for `selector` to hold the focus a real click gave it: keys sent
// before it does would go elsewhere.
inline void wait_for_focus(PageDriver& page, const std::string& selector) {
  page.ok({{"action", "focused"}, {"selector", selector}, {"timeoutMs", 60000}});
}

// Types `text` into the field `selector` once it holds the focus (a real
// click gave it), in place of its text when `replace`. ASCII goes through
// real keys; other text is committed by the page as an input method
// commits it (see type_keys), so no character depends on a remapped key.
inline void type_into(PageDriver& page, const std::string& selector, const std::string& text,
                      bool replace = false) {
  if (!is_ascii(text)) {
    page.ok({{"action", "insert-text"},
             {"selector", selector},
             {"value", text},
             {"replace", replace},
             {"timeoutMs", 60000}});
    return;
  }
  wait_for_focus(page, selector);
  if (replace) xdo({"key", "ctrl+a", "BackSpace"});
  if (!text.empty()) type_keys(text);
}

// Types `text` over the text of the field `selector` (an input or a text
// area), as type_into does, and returns once the field holds all of it.
// The web view passes keys and pointer events to the page in queues of
// their own, so on a loaded machine a click sent after the keys reaches
// the page before the last of them: a click that acts on what was typed
// follows this. The bound only keeps a page that hangs from hanging the test.
inline void type_value(PageDriver& page, const std::string& selector, const std::string& text) {
  type_into(page, selector, text, true);
  Json value;
  EXPECT_TRUE(eventually(
      [&] {
        value = page.ok({{"action", "prop"}, {"selector", selector}, {"name", "value"}});
        return value == text || value.is_null();
      },
      std::chrono::seconds(120)))
      << selector << " holds " << value.dump() << ", not \"" << text << "\"";
  EXPECT_EQ(value, text) << selector;
}

// Types `path` into a file dialog's location field with real keys.
inline void type_location(Window dialog, const std::string& path) {
  const std::string id = std::to_string(dialog);
  xdo({"windowfocus", "--sync", id});
  xdo({"key", "--window", id, "ctrl+l"});
  type_keys(path, dialog, 10);
}

// Accepts what was typed into an open file dialog with Return. A Return the
// dialog took before the typed path settled leaves it open: it is pressed
// again, as a person would.
inline void accept_file_dialog(XSession& x, Window dialog) {
  const std::string id = std::to_string(dialog);
  xdo({"key", "--window", id, "Return"});
  for (int again = 0;
       again < 3 && !eventually([&] { return !x.viewable(dialog); }, std::chrono::seconds(10));
       ++again)
    xdo({"key", "--window", id, "Return"});
}

// Answers an open file dialog with `path`, typed with real keys.
inline void answer_file_dialog(XSession& x, Window dialog, const std::string& path) {
  type_location(dialog, path);
  accept_file_dialog(x, dialog);
}

// Closes an open dialog unanswered with Escape, given to it once it holds
// the focus. A key the dialog took before it was ready to act on it leaves
// it open: it is pressed again, as a person would. True once it is gone.
inline bool dismiss_dialog(XSession& x, Window dialog) {
  const std::string id = std::to_string(dialog);
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (!x.viewable(dialog)) return true;
    xdo({"windowfocus", "--sync", id});
    xdo({"key", "--window", id, "Escape"});
    if (eventually([&] { return !x.viewable(dialog); }, std::chrono::seconds(10))) return true;
  }
  return !x.viewable(dialog);
}

// Moves the program's main window to the screen's corner, so the page's
// coordinates are the pointer's, and gives it the size w×h.
inline void fit_window(XSession& x, PageDriver& page, pid_t pid, int w, int h) {
  const Window main = main_window(x, pid);
  EXPECT_NE(main, 0u);
  const std::string id = std::to_string(main);
  xdo({"windowmove", id, "0", "0"});
  xdo({"windowfocus", id});
  xdo({"windowsize", id, std::to_string(w), std::to_string(h)});
  EXPECT_TRUE(eventually([&] {
    Json r = page.ok({{"action", "rect"}, {"selector", "body"}});
    // The window's own frame (drawn by GTK without a window manager) takes a few pixels.
    return r.is_object() && r["innerWidth"].get<double>() > w - 80 &&
           r["innerWidth"].get<double>() <= w;
  })) << "the window takes "
      << w << "×" << h;
}

// Ctrl and a real click on a piece of the editor's text (a [[link]]).
inline void ctrl_click_text(PageDriver& page, const std::string& text) {
  // The editor measures text only once it has drawn it: ask again after
  // each painted frame.
  Json at;
  for (int frames = 0; frames < 1000 && !at.is_object(); ++frames) {
    Json r = page.step({{"action", "editor-coords"}, {"value", text}});
    if (r.contains("ok")) at = r["ok"];
    else page.frame();
  }
  ASSERT_TRUE(at.is_object()) << text;
  xdo({"mousemove", std::to_string(static_cast<int>(at["x"].get<double>())),
       std::to_string(static_cast<int>(at["y"].get<double>())), "keydown", "ctrl", "click", "1",
       "keyup", "ctrl"});
}

// The middle of an element, in the window's (and so the pointer's) pixels.
inline std::pair<int, int> middle_of(PageDriver& page, const std::string& selector) {
  Json r = page.ok({{"action", "rect"}, {"selector", selector}});
  EXPECT_TRUE(r.is_object()) << selector;
  if (!r.is_object()) return {0, 0};
  return {static_cast<int>(r["left"].get<double>() + r["width"].get<double>() / 2),
          static_cast<int>(r["top"].get<double>() + r["height"].get<double>() / 2)};
}

// Clicks the middle of an element with the real pointer once it is laid
// out: one in a pane that an earlier click shows may still be hidden, and a
// click at nothing is lost.
inline void real_click(PageDriver& page, const std::string& selector) {
  Json r;
  const bool shown = eventually([&] {
    r = page.ok({{"action", "rect"}, {"selector", selector}});
    return !r.is_object() || (r["width"].get<double>() > 0 && r["height"].get<double>() > 0);
  });
  if (!r.is_object()) return;
  EXPECT_TRUE(shown) << selector << " is never shown";
  if (!shown) return;
  const int cx = static_cast<int>(r["left"].get<double>() + r["width"].get<double>() / 2);
  const int cy = static_cast<int>(r["top"].get<double>() + r["height"].get<double>() / 2);
  xdo({"mousemove", std::to_string(cx), std::to_string(cy), "click", "1"});
}

// The first word of the reader's drawn page picked by a real double click.
inline void double_click_first_word(PageDriver& page) {
  const Json word = page.ok({{"action", "rect"}, {"selector", "#reader-pages .textLayer span"}});
  ASSERT_TRUE(word.is_object());
  xdo({"mousemove", std::to_string(static_cast<int>(word["left"].get<double>() + 8)),
       std::to_string(
           static_cast<int>(word["top"].get<double>() + word["height"].get<double>() / 2)),
       "click", "--repeat", "2", "1"});
}

// A real click on `button` inside `holder` that shows only while the pointer
// is over the holder (a tree row's menu button): the pointer goes there
// first, and the click follows once the page has seen it arrive.
inline void real_click_on_hover(PageDriver& page, const std::string& holder,
                                const std::string& button) {
  const auto [cx, cy] = middle_of(page, holder + " " + button);
  if (cx == 0 && cy == 0) return;
  xdo({"mousemove", std::to_string(cx), std::to_string(cy)});
  page.wait(holder + ":hover " + button);
  real_click(page, holder + " " + button);
}

// A real drag: the button held from one point to another, each step its
// own event, so the page sees the pointer move.
inline void real_drag(std::pair<int, int> from, std::pair<int, int> to, int steps = 5) {
  xdo({"mousemove", std::to_string(from.first), std::to_string(from.second)});
  xdo({"mousedown", "1"});
  for (int step = 1; step <= steps; ++step) {
    const int x = from.first + (to.first - from.first) * step / steps;
    const int y = from.second + (to.second - from.second) * step / steps;
    xdo({"mousemove", std::to_string(x), std::to_string(y)});
  }
  xdo({"mouseup", "1"});
}

// Settings › 模型: an OpenAI key saved (the loopback provider answers for
// it), its model the default.
inline void add_openai_model(PageDriver& page, const std::string& secret) {
  page.click(".nav-item[data-workspace=\"settings\"]");
  page.wait(".settings-tab[data-section=\"models\"].current");
  page.ok({{"action", "choose"}, {"selector", ".models-kind"}, {"value", "openai"}});
  page.fill(".models-key", secret);
  page.click(".models-save");
  page.wait(".models-profile.default", "gpt-4o-mini");
}

// A [[link]] of the open note followed with Ctrl and a real click, its line
// (reached with `line_key`) holding the cursor so the link is drawn as
// typed: the note `name` opens, and no dialog offers to make it anew.
inline void follow_link(PageDriver& page, const std::string& line_key, const std::string& text,
                        const std::string& name) {
  real_click(page, "#editor .cm-content");
  wait_for_focus(page, "#editor .cm-content");
  xdo({"key", line_key});
  ctrl_click_text(page, text);
  page.wait("#doc-path .crumb.current", name);
  EXPECT_EQ(page.count(".dialog"), 0);
}

// The quick switcher's first hit for `name` (the note at `rel`), opened with
// Enter into its tab.
inline void switch_to_note(PageDriver& page, const std::string& name, const std::string& rel) {
  page.key("p", true);
  page.fill("#quick-input", name);
  page.wait(".quick-item.active[data-path=\"" + rel + "\"]");
  page.key("Enter", false, false, "#quick-input");
  page.wait("#tabs .tab.active[data-path=\"" + rel + "\"]");
}

// The set-up most window tests share: fresh folders, the program started
// with the page's driver on (unless `start_at_set_up` is false) and ended
// with the test, and the first start's Home vault.
class WindowTest : public ::testing::Test {
 protected:
  explicit WindowTest(bool start_at_set_up = true) : start_at_set_up_(start_at_set_up) {}
  void SetUp() override {
    ASSERT_NE(x_.display(), nullptr);
    driver_dir_ = folders_.data().parent_path() / "driver";
    if (start_at_set_up_) {
      ASSERT_TRUE(program_.start(driver_dir_));
    }
  }
  void TearDown() override { program_.stop(); }
  fs::path vault() const { return folders_.home() / "Documents" / "Ostrel"; }
  // A folder for the test's own files, beside the program's data.
  fs::path scratch() const {
    const fs::path dir = folders_.data().parent_path() / "scratch";
    fs::create_directories(dir);
    return dir;
  }
  // First start: the Home vault confirmed, the help centre shown, then the
  // empty Home vault opened from the vault list.
  static void accept_home(PageDriver& page) {
    confirm_home(page);
    page.wait(".tree-empty");
  }
  // The same, in a window of w×h at the screen's corner that real clicks reach.
  void open_home(PageDriver& page, int w = 1280, int h = 800) {
    accept_home(page);
    fit_window(x_, page, program_.pid(), w, h);
  }
  // The workspace shown by a real click on its item in the side bar.
  static void show(PageDriver& page, const std::string& workspace) {
    real_click(page, ".nav-item[data-workspace=\"" + workspace + "\"]");
    page.wait(workspace == "knowledge"
                  ? std::string("#knowledge-columns:not([hidden])")
                  : ".ws-pane[data-workspace=\"" + workspace + "\"]:not([hidden])");
  }
  // The words typed over the search box's text, after a real click on it.
  static void search_for(PageDriver& page, const std::string& words) {
    real_click(page, "#search-input");
    type_into(page, "#search-input", words, true);
    // Keys the X server gave elsewhere would read as a search that found nothing.
    EXPECT_TRUE(eventually([&] {
      return page.ok({{"action", "prop"}, {"selector", "#search-input"}, {"name", "value"}}) ==
             words;
    })) << "the search box does not hold \""
        << words << "\"";
  }
  // The one hit of `word` (ASCII) in the open PDF, found with Ctrl+F on page
  // `at`, highlighted, and the annotations exported into a note.
  static void export_highlight_of(PageDriver& page, const std::string& word, int at) {
    xdo({"key", "ctrl+f"});
    page.wait("#reader-find:not([hidden])");
    type_keys(word);
    page.wait("#reader-find-count", "1 / 1");
    page.wait("#reader[data-rendered-page='" + std::to_string(at) + "']");
    real_click(page, "#reader-find-highlight");
    page.wait("#reader-annotations .reader-annotation[data-page=\"" + std::to_string(at) + "\"]",
              word);
    real_click(page, "#reader-export");
    page.wait(".toast-text", "已导出");
  }
  // How many pixels of the element `selector` the X server shows dark: a
  // drawn page of text has some, a blank one none.
  std::size_t dark_pixels(PageDriver& page, const std::string& selector) {
    const Json r = page.ok({{"action", "rect"}, {"selector", selector}});
    if (!r.is_object()) return 0;
    const int left = static_cast<int>(r["left"].get<double>());
    const int top = static_cast<int>(r["top"].get<double>());
    const int w = std::min(static_cast<int>(r["width"].get<double>()),
                           static_cast<int>(r["innerWidth"].get<double>()) - left);
    const int h = std::min(static_cast<int>(r["height"].get<double>()),
                           static_cast<int>(r["innerHeight"].get<double>()) - top);
    if (w <= 0 || h <= 0 || left < 0 || top < 0) return 0;
    XImage* image = XGetImage(x_.display(), x_.root(), left, top, static_cast<unsigned>(w),
                              static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (!image) return 0;
    std::size_t dark = 0;
    for (int y = 0; y < h; ++y)
      for (int xx = 0; xx < w; ++xx) {
        const unsigned long p = XGetPixel(image, xx, y);
        const unsigned long sum =
            ((p & image->red_mask) >> 16) + ((p & image->green_mask) >> 8) + (p & image->blue_mask);
        if (sum < 3 * 100) ++dark;
      }
    XDestroyImage(image);
    return dark;
  }

  ProgramFolders folders_;
  XSession x_;
  fs::path driver_dir_;
  DrivenProgram program_;

 private:
  bool start_at_set_up_;
};

}  // namespace ostrel::desktop::testing
