// The feed surface in the real program and a real window: a subscription
// made by URL lists its signals, an article opens in its sandboxed frame,
// triage from the list lands in the store, and a hostile article (script,
// event handlers, a javascript: frame, even when a store holds them raw)
// runs nothing: the page checks that no script of it touched the document.
// The screens are kept as PNG files in the build tree.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "apps/desktop/agent/tests/agent_fixture.hpp"
#include "apps/desktop/extension/tests/runtime_fixture.hpp"
#include "apps/desktop/feeds/tests/feeds_support.hpp"
#include "apps/desktop/gui/tests/gui_program.hpp"
#include "apps/desktop/gui/tests/x_windows.hpp"

namespace ostrel::desktop::feeds {
namespace {

namespace fs = std::filesystem;
using core::Json;

void write_file(const fs::path& p, const std::string& text) {
  const fs::path temp = p.string() + ".test-tmp";
  std::ofstream(temp, std::ios::binary | std::ios::trunc) << text;
  fs::rename(temp, p);
}

// One step at a time through "<dir>/step-<n>.json" and "<dir>/reply-<n>.json".
class Page {
 public:
  explicit Page(fs::path dir) : dir_(std::move(dir)) {}
  Json ok(const Json& step) {
    if (failed_) return Json();
    const std::string n = std::to_string(next_++);
    write_file(dir_ / ("step-" + n + ".json"), step.dump());
    auto reply = desktop::testing::wait_for_json(dir_ / ("reply-" + n + ".json"),
                                                 [](const Json&) { return true; });
    failed_ = !reply || !reply->contains("ok");
    EXPECT_FALSE(failed_) << step.dump() << " -> " << (reply ? reply->dump() : "none");
    return reply && reply->contains("ok") ? (*reply)["ok"] : Json();
  }
  void click(const std::string& selector) {
    ok({{"action", "click"}, {"selector", selector}, {"timeoutMs", 30000}});
  }
  void fill(const std::string& selector, const std::string& value) {
    ok({{"action", "fill"}, {"selector", selector}, {"value", value}});
  }
  Json wait(const std::string& selector, const std::string& text = {}) {
    Json step{{"action", "wait"}, {"selector", selector}, {"timeoutMs", 60000}};
    if (!text.empty()) step["text"] = text;
    return ok(step);
  }
  Json attr(const std::string& selector, const std::string& name) {
    return ok({{"action", "attr"}, {"selector", selector}, {"name", name}});
  }
  Json count(const std::string& selector) {
    return ok({{"action", "count"}, {"selector", selector}});
  }
  void frame() { ok({{"action", "frame"}}); }
  void finish() { write_file(dir_ / "done", ""); }

 private:
  fs::path dir_;
  int next_ = 0;
  bool failed_ = false;
};

bool screenshot(desktop::testing::XSession& x, const std::string& name) {
  const fs::path dir =
      fs::path(OSTREL_BINARY_DIR) / "apps" / "desktop" / "feeds" / "ui-screenshots";
  fs::create_directories(dir);
  XWindowAttributes attrs{};
  XGetWindowAttributes(x.display(), x.root(), &attrs);
  const int w = std::min(attrs.width, 1280), hgt = std::min(attrs.height, 800);
  XImage* image = XGetImage(x.display(), x.root(), 0, 0, static_cast<unsigned>(w),
                            static_cast<unsigned>(hgt), AllPlanes, ZPixmap);
  if (!image) return false;
  std::vector<guchar> rgb(static_cast<std::size_t>(w) * static_cast<std::size_t>(hgt) * 3);
  for (int y = 0; y < hgt; ++y)
    for (int xx = 0; xx < w; ++xx) {
      const unsigned long p = XGetPixel(image, xx, y);
      guchar* out = &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                          static_cast<std::size_t>(xx)) *
                         3];
      out[0] = static_cast<guchar>((p & image->red_mask) >> 16);
      out[1] = static_cast<guchar>((p & image->green_mask) >> 8);
      out[2] = static_cast<guchar>(p & image->blue_mask);
    }
  XDestroyImage(image);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, w, hgt,
                                               w * 3, nullptr, nullptr);
  const gboolean saved =
      gdk_pixbuf_save(pixbuf, (dir / (name + ".png")).c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved == TRUE;
}

TEST(FeedsWindow, SubscriptionsAndAnArticleShowAndAHostileFeedRunsNothing) {
  extension::testing::TempDir dir;
  desktop::testing::make_install_tree(dir.path());
  extension::testing::make_bundle(dir.path() / "lib" / "ostrel");
  agent::testing::make_runtime(dir.path() / "lib" / "ostrel");
  testing::FeedServer server;
  ASSERT_TRUE(server.listening());
  const fs::path data = dir.path() / "data";
  const fs::path store = data / "feed" / "feed.sqlite";
  const fs::path driver = dir.path() / "driver";
  fs::create_directories(driver);

  core::Command command;
  command.program = (dir.path() / "bin" / "ostrel-desktop").string();
  command.environment = std::vector<core::EnvironmentVariable>{
      {"OSTREL_APP_DATA_DIR", data.string()},
      {"HOME", (dir.path() / "home").string()},
      {"PATH", "/usr/bin:/bin"},
      {"OSTREL_TEST_COMMANDS", "1"},
      {"OSTREL_TEST_UI_DRIVER_DIR", driver.string()},
      {"OSTREL_TEST_CONNECT_TO", "feeds.example:80:127.0.0.1:" + std::to_string(server.port)}};
  for (const char* keep :
       {"DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
        "XDG_CACHE_HOME", "DBUS_SESSION_BUS_ADDRESS", "GDK_BACKEND",
        "WEBKIT_DISABLE_COMPOSITING_MODE", "LIBGL_ALWAYS_SOFTWARE", "NO_AT_BRIDGE"})
    if (const char* value = ::getenv(keep)) command.environment->push_back({keep, value});
  auto program = core::Child::spawn(command);
  ASSERT_TRUE(program) << program.error().message();
  Page page(driver);
  desktop::testing::XSession x;
  ASSERT_NE(x.display(), nullptr);

  page.click("#welcome [data-value=\"accept-proposal\"]");
  page.click("#open-feeds");
  page.wait("#feeds[data-subscriptions=\"0\"]");
  page.fill("#feed-url", "http://feeds.example/news.xml");
  page.click("#feed-subscribe");
  page.wait("#feeds[data-signals=\"2\"] .fd-signal", "First light");
  page.wait("#feed-subscriptions .fd-sub", "http://feeds.example/news.xml");
  page.click(".fd-signal[data-status=\"unseen\"] .fd-signal-title");
  page.wait("#feed-article iframe.feed-article-frame");
  page.frame();
  EXPECT_EQ(page.attr("#feed-article iframe", "sandbox"), "");
  EXPECT_TRUE(screenshot(x, "feeds-01-article"));

  // Later from the list lands in the store.
  page.click(".fd-signal .fd-action[data-action=\"later\"]");
  page.wait(".fd-signal[data-status=\"later\"]");
  EXPECT_EQ(testing::sqlite(store, "SELECT COUNT(*) FROM signals WHERE status='later'").out, "1\n");
  page.click("#feed-undo");
  page.wait("#feed-status", "已撤销");
  page.wait("#feeds[data-signals=\"2\"] .fd-signal[data-status=\"unseen\"]");

  // The hostile feed's markup never reaches the store as markup; a store
  // that holds it raw anyway (written by another build) still runs nothing.
  page.fill("#feed-url", "http://feeds.example/hostile.xml");
  page.click("#feed-subscribe");
  page.wait("#feeds[data-signals=\"1\"] .fd-signal", "Innocent title");
  const std::string raw =
      "<p>Raw</p><script>parent.document.documentElement.dataset.pwned=''4''</script>"
      "<img src=x onerror=\"parent.document.documentElement.dataset.pwned=''5''\">"
      "<a href=\"javascript:parent.document.documentElement.dataset.pwned=''6''\">x</a>";
  ASSERT_EQ(testing::sqlite(store,
                            "UPDATE signals SET content='" + raw + "' WHERE title='Innocent title'")
                .code,
            0);
  page.click(".fd-signal .fd-signal-title");
  page.wait("#feed-article iframe.feed-article-frame[title=\"Innocent title\"]");
  page.frame();
  page.frame();
  const Json srcdoc = page.attr("#feed-article iframe", "srcdoc");
  ASSERT_TRUE(srcdoc.is_string());
  const std::string doc = srcdoc.get<std::string>();
  EXPECT_NE(doc.find("Raw"), std::string::npos);
  EXPECT_EQ(doc.find("<script"), std::string::npos);
  EXPECT_EQ(doc.find("onerror"), std::string::npos);
  EXPECT_EQ(doc.find("javascript:"), std::string::npos);
  EXPECT_EQ(page.attr("#feed-article iframe", "sandbox"), "");
  // Checked from the page: nothing wrote the marker.
  EXPECT_EQ(page.attr("html", "data-pwned"), Json());
  EXPECT_TRUE(screenshot(x, "feeds-02-hostile"));

  page.finish();
  (void)program->kill();
  (void)program->wait();
}

}  // namespace
}  // namespace ostrel::desktop::feeds
