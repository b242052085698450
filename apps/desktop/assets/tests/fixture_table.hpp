#pragma once
// The table generated at build time from tests/fixtures/ui.
#include <string>
#include <string_view>

#include "apps/desktop/assets/asset_table.hpp"

namespace ostrel::desktop {

AssetTable fixture_asset_table();

inline std::string fixture_dir() {
  return std::string(OSTREL_SOURCE_DIR) + "/apps/desktop/assets/tests/fixtures/ui";
}

// Hashes made with `openssl dgst -sha256 -binary FILE | base64` over the
// fixture files (app.js and copy.js are identical).
inline constexpr std::string_view kAppJsHash =
    "'sha256-ogmL2SsQv4uBbSS3VWsc6MSah50TBIkGXvEFHBfgQvY='";
inline constexpr std::string_view kWorkerMjsHash =
    "'sha256-AkxWopttAWsMJDQDvLZpCgPejbRetIbnauu9s8E52p4='";
// Of the inline script "window.first = 1;" in the fixture's index.html.
inline constexpr std::string_view kIndexInlineHash =
    "'sha256-zNRG+3FNcAc3J2NLImWFqTeU7m72PetsptJqkxWCv0A='";

}  // namespace ostrel::desktop
