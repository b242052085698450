#pragma once
// Drives the web UI of the real program through its DOM: the driver inside
// the page fetches each step from the test (test commands only) and answers
// with what it found; screenshots of the test display are kept as PNG files
// in the build tree.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/gui/tests/gui_program.hpp"
#include "apps/desktop/gui/tests/x_windows.hpp"

namespace ostrel::desktop::testing {

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Files under `root` whose bytes hold `needle`.
inline std::vector<fs::path> files_holding(const fs::path& root, const std::string& needle) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    if (read_file(it->path()).find(needle) != std::string::npos) found.push_back(it->path());
  }
  return found;
}

inline void write_file(const fs::path& p, const std::string& text) {
  const fs::path temp = p.string() + ".test-tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(temp, p);
}

// How long the page waits within a step, and what follows a failed step.
struct PageOptions {
  // A wait step's limit: only a hang reaches it (a PDF's first page took
  // over 45 s to draw beside a loaded machine); below the 150 s a reply may take.
  int wait_ms = 120000;
  int click_ms = 0;  // how long a click waits for its element (0: the page's own limit)
  // After a failed step the rest fail at once: the page is gone or stuck.
  bool stop_after_failure = false;
};

// One step at a time through "<dir>/step-<n>.json" and "<dir>/reply-<n>.json".
class PageDriver {
 public:
  explicit PageDriver(fs::path dir, PageOptions options = {})
      : dir_(std::move(dir)), options_(options) {}

  Json step(const Json& s) {
    const std::string n = std::to_string(next_++);
    write_file(dir_ / ("step-" + n + ".json"), s.dump());
    const fs::path reply = dir_ / ("reply-" + n + ".json");
    // A step that names a longer limit of its own is answered after it.
    std::chrono::milliseconds limit = std::chrono::seconds(150);
    if (s.contains("timeoutMs") && s["timeoutMs"].is_number_integer())
      limit = std::max(
          limit, std::chrono::milliseconds(s["timeoutMs"].get<int>()) + std::chrono::seconds(30));
    auto doc = wait_for_json(
        reply, [](const Json&) { return true; }, limit);
    if (!doc) return Json{{"error", "no reply to " + s.dump()}};
    return *doc;
  }
  // The step's answer; a failed step fails the test with the page's message.
  Json ok(const Json& s) {
    if (failed_) return Json();
    Json r = step(s);
    const bool answered = r.contains("ok");
    EXPECT_TRUE(answered) << s.dump() << " -> " << r.dump();
    failed_ = !answered && options_.stop_after_failure;
    return answered ? r["ok"] : Json();
  }
  void click(const std::string& selector) {
    Json s{{"action", "click"}, {"selector", selector}};
    if (options_.click_ms > 0) s["timeoutMs"] = options_.click_ms;
    ok(s);
  }
  void fill(const std::string& selector, const std::string& value) {
    ok({{"action", "fill"}, {"selector", selector}, {"value", value}});
  }
  std::string wait(const std::string& selector, const std::string& text = {}) {
    Json s{{"action", "wait"}, {"selector", selector}, {"timeoutMs", options_.wait_ms}};
    if (!text.empty()) s["text"] = text;
    Json r = ok(s);
    return r.is_string() ? r.get<std::string>() : std::string();
  }
  std::string text(const std::string& selector) {
    Json r = ok({{"action", "text"}, {"selector", selector}});
    return r.is_string() ? r.get<std::string>() : std::string();
  }
  Json attr(const std::string& selector, const std::string& name) {
    return ok({{"action", "attr"}, {"selector", selector}, {"name", name}});
  }
  int count(const std::string& selector) {
    Json r = ok({{"action", "count"}, {"selector", selector}});
    return r.is_number() ? r.get<int>() : -1;
  }
  void key(const std::string& key, bool ctrl, bool shift = false,
           const std::string& selector = {}) {
    Json s{{"action", "key"}, {"key", key}, {"ctrl", ctrl}, {"shift", shift}};
    if (!selector.empty()) s["selector"] = selector;
    ok(s);
  }
  void type(const std::string& value) { ok({{"action", "editor-type"}, {"value", value}}); }
  std::string editor_text() {
    Json r = ok({{"action", "editor-text"}});
    return r.is_string() ? r.get<std::string>() : std::string();
  }
  // The next frame painted.
  void frame() { ok({{"action", "frame"}}); }
  // Painted and settled (dialogs fade in), ready for a screenshot.
  void settle() {
    frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // The page loaded again, as the web view's own reload does; its driver goes
  // on with the next step once the page has started again.
  void reload() { ok({{"action", "reload"}}); }
  void finish() { write_file(dir_ / "done", ""); }
  // The tree's drawn rows top to bottom: row elements are reused where they
  // stand in the page, so the page's order is not the screen's.
  std::vector<Json> tree_rows() {
    Json listed = ok({{"action", "tree-rows"}});
    std::vector<Json> rows(listed.begin(), listed.end());
    std::ranges::stable_sort(
        rows, {}, [](const Json& row) { return std::stod(row["top"].get<std::string>()); });
    return rows;
  }

 private:
  fs::path dir_;
  PageOptions options_;
  int next_ = 0;
  bool failed_ = false;
};

// First start: the Home vault offered and confirmed. The window opens the
// help centre at its first page; the Home vault is then picked from the
// vault list, as a person about to write their own notes would, and is the
// vault open when this returns (its listing may still be on the way).
inline void confirm_home(PageDriver& page) {
  page.click("#welcome [data-value=\"accept-proposal\"]");
  page.wait(".vault-name", "Ostrel 帮助中心");
  page.wait("#doc-path .crumb.current", "从这里开始");
  page.click("#vault-switch");
  page.wait("#vaults .vault-item.current", "Ostrel 帮助中心");
  page.click("#vaults .vault-item:not(.current) .vault-open");
  EXPECT_TRUE(eventually([&] { return page.text(".vault-name") == "Ostrel"; }))
      << "the Home vault opened";
}

// The screen as the X server holds it, written as PNG.
inline bool screenshot(PageDriver& page, XSession& x, const std::string& name, int width = 1280,
                       int height = 800) {
  page.settle();
  const fs::path dir = fs::path(OSTREL_UI_SCREENSHOT_DIR);
  fs::create_directories(dir);
  XWindowAttributes attrs{};
  XGetWindowAttributes(x.display(), x.root(), &attrs);
  const int w = std::min(attrs.width, width);
  const int h = std::min(attrs.height, height);
  XImage* image = XGetImage(x.display(), x.root(), 0, 0, static_cast<unsigned>(w),
                            static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (!image) return false;
  std::vector<guchar> rgb(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  for (int y = 0; y < h; ++y) {
    for (int xx = 0; xx < w; ++xx) {
      const unsigned long p = XGetPixel(image, xx, y);
      auto* out = &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                        static_cast<std::size_t>(xx)) *
                       3];
      out[0] = static_cast<guchar>((p & image->red_mask) >> 16);
      out[1] = static_cast<guchar>((p & image->green_mask) >> 8);
      out[2] = static_cast<guchar>(p & image->blue_mask);
    }
  }
  XDestroyImage(image);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, w, h,
                                               w * 3, nullptr, nullptr);
  const std::string file = (dir / (name + ".png")).string();
  const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved == TRUE;
}

}  // namespace ostrel::desktop::testing
