#pragma once
// Answers requests on the application's own URI scheme from the asset table:
// path fallbacks for the single-page UI, content types, and the per-page
// Content-Security-Policy with fresh nonces. Free of any webview type so each
// backend's scheme handler can call it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/desktop/assets/asset_table.hpp"

namespace ostrel::desktop {

struct ApplicationContext;

// Markers a page writes where a fresh nonce belongs, e.g.
// <script nonce="__OSTREL_SCRIPT_NONCE__">. Each occurrence gets its own nonce.
inline constexpr std::string_view kScriptNoncePlaceholder = "__OSTREL_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__OSTREL_STYLE_NONCE__";

inline constexpr std::string_view kEntryPage = "index.html";
inline constexpr std::string_view kCspHeader = "Content-Security-Policy";
inline constexpr std::string_view kContentTypeHeader = "Content-Type";

inline constexpr int kStatusOk = 200;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusServerError = 500;

struct AssetResponse {
  int status = kStatusNotFound;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
  // The table path that answered ("/index.html"), empty when none did.
  std::string served_path;

  // The value of a header, nothing when absent (names compare exactly).
  std::optional<std::string_view> header(std::string_view name) const;
};

// A fresh 64-bit random number per call, nothing when no entropy is available.
using NonceSource = std::function<std::optional<std::uint64_t>()>;

// Numbers from the system random device.
std::optional<std::uint64_t> system_nonce();

// Drops one trailing "/", percent-decodes, drops one leading "/"; empty
// becomes "index.html". The result has no leading "/".
std::string normalize_request_path(std::string_view request_path);

// Serves `request_path` (the URI path, without query or fragment): tries the
// path, path + ".html", path + "/index.html", then "index.html". HTML pages
// get their nonces filled in and a Content-Security-Policy header. 404 when
// nothing answers; 500 when a page needs nonces and no entropy is available.
AssetResponse serve_asset(const AssetTable& table, std::string_view policy,
                          std::string_view request_path, const NonceSource& nonces = system_nonce);
AssetResponse serve_asset(const ApplicationContext& context, std::string_view request_path);

// The policy for one page: `policy` with the nonces added to script-src and
// style-src, and the page's script hashes (table-wide, then its own inline
// ones) added to script-src.
std::string page_policy(const AssetTable& table, std::string_view policy, std::string_view page,
                        const std::vector<std::string>& script_nonces,
                        const std::vector<std::string>& style_nonces);

}  // namespace ostrel::desktop
