#pragma once
// The JavaScript injected into every app page before its own scripts run
// (source: js/ostrel-bridge.js, contract: js/ostrel-bridge.md). It defines
// window.__OSTREL__ with invoke(name, args) and listen(event, handler).
#include <string_view>

namespace ostrel::webview {

std::string_view bridge_script();

}  // namespace ostrel::webview
