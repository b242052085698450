# Writes the bridge script into a C++ source as a raw string literal.
file(READ ${INPUT} script)
set(delim "OSTREL_BRIDGE_JS")
file(WRITE ${OUTPUT} "// Generated from platform/webview/js/ostrel-bridge.js; do not edit.\n"
  "#include \"platform/webview/bridge_script.hpp\"\n"
  "namespace ostrel::webview {\n"
  "std::string_view bridge_script() {\n"
  "  static constexpr std::string_view kScript = R\"${delim}(${script})${delim}\";\n"
  "  return kScript;\n"
  "}\n"
  "}  // namespace ostrel::webview\n")
