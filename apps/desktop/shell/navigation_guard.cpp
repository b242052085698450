#include "apps/desktop/shell/navigation_guard.hpp"

#include <algorithm>
#include <cctype>

#include "platform/webview/ipc.hpp"

namespace ostrel::desktop {

bool allow_navigation(const webview::WebviewInfo&, std::string_view url) {
  // Leading C0 controls and spaces are stripped by URL parsers, so they
  // must not hide the scheme from this check.
  auto start = std::find_if(url.begin(), url.end(), [](unsigned char c) { return c > 0x20; });
  std::string_view rest(start, url.end());
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char c : rest.substr(0, colon)) {
    if (c == '\t' || c == '\n' || c == '\r') continue;  // removed by URL parsing
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (scheme == "file") return false;
  // App windows stay on the app's own pages: a foreign page in one would
  // inherit the IPC surface. Outside links go through open_external_url.
  // A srcdoc frame holds a document the page wrote itself (the feed
  // reader's sandboxed article frame), never a foreign page.
  if (rest == "about:blank" || rest == "about:srcdoc") return true;
  return webview::is_app_origin(webview::origin_of(rest));
}

}  // namespace ostrel::desktop
