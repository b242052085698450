#include "apps/desktop/reader/workbook_commands.hpp"

#include <exception>

#include "contexts/archive/workbook_preview.hpp"

namespace ostrel::desktop {
namespace {

namespace wv = ostrel::webview;

// One byte beyond the input limit still reaches the command, which answers
// with its own code.
constexpr std::size_t kWorkbookArgumentLimit = archive::kWorkbookByteLimit + 1;

}  // namespace

namespace {

// The preview's JSON text, or the failure code.
core::Result<std::string> preview_text(const wv::Bytes& bytes) {
  try {
    auto preview = archive::decode_workbook(bytes);
    if (!preview) return core::fail(std::string(archive::code_text(preview.error())));
    return preview->to_json_text();
  } catch (const std::exception&) {
    return core::fail(std::string(kPreviewDecoderFailed));
  }
}

}  // namespace

// GCC 12 reports the reply variant's inlined destructor of its (empty) byte
// alternative as freeing a non-heap object; the path cannot run.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
wv::CommandResult decode_readonly_workbook(wv::Bytes bytes) {
  core::Result<std::string> text =
      bytes.empty() || bytes.size() > archive::kWorkbookByteLimit
          ? core::fail(std::string(archive::code_text(archive::PreviewError::source_limit)))
          : preview_text(bytes);
  bytes = {};
  if (!text) return wv::reply_failure(std::move(text).error());
  return wv::reply_json_text(std::move(*text));
}
#pragma GCC diagnostic pop

core::Status<> register_workbook_commands(wv::CommandTable& table) {
  return table.add(wv::command("decode_readonly_workbook", wv::CommandMode::async,
                               wv::params(wv::byte_list("bytes", kWorkbookArgumentLimit)),
                               decode_readonly_workbook));
}

}  // namespace ostrel::desktop
