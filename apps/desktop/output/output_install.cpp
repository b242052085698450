#include "apps/desktop/output/output_install.hpp"

#include "apps/desktop/output/conversion_pdf.hpp"
#include "apps/desktop/output/editor_document_output.hpp"

namespace ostrel::desktop::output {

core::Status<> install_output(Installation& installation) {
  OSTREL_TRY_VOID(register_conversion_commands(installation.commands));
  OSTREL_TRY_VOID(register_editor_output_commands(installation.commands));
  // A conversion window shows its embedded page and nothing else; the
  // other windows keep the guard installed before.
  installation.spec.allow_navigation = [previous = installation.spec.allow_navigation](
                                           const webview::WebviewInfo& webview,
                                           std::string_view url) {
    if (webview.label.starts_with(kConversionLabelPrefix))
      return conversion_navigation_allowed(url);
    return previous ? previous(webview, url) : false;
  };
  return {};
}

}  // namespace ostrel::desktop::output
