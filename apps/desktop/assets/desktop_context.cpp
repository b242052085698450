/*
 * Assembles the application context from fixed settings, the asset table and the window icon, on a
 * short-lived thread with a stack size of its own. The caller keeps a job on its stack, the thread
 * runs build_context and stores the result in that job, and the caller joins before reading it. A
 * thread that cannot be created aborts the process and a failed build exits it, so
 * configured_context returns only with a complete context.
 */
#include "apps/desktop/assets/desktop_context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace ostrel::desktop {
namespace {

constexpr char kContextThreadName[] = "ostrel-context";  // at most 15 bytes
constexpr std::string_view kFrontendDist = "../dist";
constexpr std::string_view kDevUrl = "http://localhost:5173";
constexpr std::string_view kPackageName = "ostrel-desktop";
constexpr double kMainWidth = 1280;
constexpr double kMainHeight = 800;
constexpr LogicalPosition kWindowButtons{14, 19};

WindowConfig main_window() {
  WindowConfig window;
  window.label = std::string(kMainWindowLabel);
  window.url = "index.html";
  window.title = std::string(kProductName);
  window.width = kMainWidth;
  window.height = kMainHeight;
  window.center = true;
  window.title_bar_style = TitleBarStyle::Overlay;
  window.hidden_title = true;
  window.window_buttons_position = kWindowButtons;
  window.file_drop_enabled = true;
  window.theme = WindowTheme::FollowSystem;
  return window;
}

SecurityConfig security() {
  SecurityConfig s;
  s.csp = std::string(kContentSecurityPolicy);
  s.dev_csp = std::nullopt;
  s.freeze_prototype = false;
  s.csp_modification_allowed = true;
  s.asset_protocol_enabled = false;
  s.pattern = IpcPattern::Direct;
  return s;
}

Configuration configuration() {
  Configuration c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.windows.push_back(main_window());
  c.security = security();
  c.frontend_dist = std::string(kFrontendDist);
  c.dev_url = std::string(kDevUrl);
  c.bundle_icons = {"../public/brand/app-icon.png", "../public/brand/app-icon.icns",
                    "../public/brand/app-icon.ico"};
  return c;
}

// Accepts exactly three runs of decimal digits joined by dots: "1.20.3" gives 1, 20 and 3, while
// "1.2" and "1.2.3-rc" fail.
core::Result<SemanticVersion> parse_version(std::string_view text) {
  SemanticVersion v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t start = pos;
    std::uint64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(text[pos] - '0');
      ++pos;
    }
    // No digit was read, as for the middle part of "1..3".
    if (pos == start) return core::fail("invalid version " + std::string(text));
    *parts[i] = value;
    if (i < 2) {
      if (pos >= text.size() || text[pos] != '.')
        return core::fail("invalid version " + std::string(text));
      ++pos;
    }
  }
  if (pos != text.size()) return core::fail("invalid version " + std::string(text));
  return v;
}

// Carries the input to the thread and the outcome back. The result stays empty until run_inner
// stores one.
struct ThreadJob {
  AssetTable assets;
  RgbaImage icon;
  std::optional<core::Result<ApplicationContext>> result;
};

void* run_inner(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  job->result = build_context(job->assets, job->icon);
  return nullptr;
}

}  // namespace

core::Result<ApplicationContext> build_context(AssetTable assets, RgbaImage default_icon) {
  // Four bytes per pixel, so a 32 by 32 icon needs 4096. The cast comes first so that the whole
  // product is computed at least as wide as size_t.
  if (default_icon.rgba.size() !=
      static_cast<std::size_t>(default_icon.width) * default_icon.height * 4) {
    return core::fail("default window icon has the wrong size");
  }
  auto version = parse_version(kVersion);
  if (!version) return std::unexpected(version.error());
  PackageInfo package{std::string(kProductName), *version, std::string(kPackageName), "", ""};
  // Values are matched by position, so their order must follow the members of ApplicationContext.
  // The IPC pattern is set apart from the one in security(); changing one does not change the
  // other.
  return ApplicationContext{
      configuration(),
      assets,
      default_icon,
      std::nullopt,
      std::nullopt,
      std::move(package),
      IpcPattern::Direct,
      configured_permission_authority(),
      {},
  };
}

ApplicationContext configured_context() {
  return configured_context(embedded_asset_table(), embedded_default_window_icon());
}

ApplicationContext configured_context(AssetTable assets, RgbaImage default_icon) {
  // The table itself is static data; only its descriptor crosses threads.
  ThreadJob job{assets, default_icon, std::nullopt};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStackSize);
  pthread_t thread{};
  // The pthread calls return their error code instead of setting errno, so rc carries the first
  // failure down to strerror. The thread is created only if the stack size was accepted, and the
  // attributes are released either way.
  if (rc == 0) rc = pthread_create(&thread, &attr, run_inner, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::abort();
  }
  // The thread may already have finished, but its handle stays valid until the join. The result is
  // ignored, so a failed naming changes nothing else.
  pthread_setname_np(thread, kContextThreadName);
  // The thread writes into job, a local of this function, so it must end before job is read or
  // goes out of scope.
  pthread_join(thread, nullptr);

  // The first test covers a result that was never stored, the second a build that returned an
  // error.
  if (!job.result || !*job.result) {
    std::fprintf(stderr, "the generated application context failed during creation\n");
    std::exit(kContextFailureExitStatus);
  }
  // One dereference opens the optional, the other the Result inside it.
  return std::move(**job.result);
}

}  // namespace ostrel::desktop
