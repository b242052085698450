#pragma once
// decode_readonly_workbook {bytes} -> SheetPreview: the read-only preview of
// an xlsx file, decoded on the blocking pool. No window check: the preview
// depends on nothing but the bytes. Failures are the decoder's
// "preview_..." codes; "preview_source_limit" is answered before decoding
// starts, and "preview_decoder_failed" when the decoding itself ends
// abnormally.
#include "platform/core/result.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop {

inline constexpr std::string_view kPreviewDecoderFailed = "preview_decoder_failed";

webview::CommandResult decode_readonly_workbook(webview::Bytes bytes);

core::Status<> register_workbook_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop
