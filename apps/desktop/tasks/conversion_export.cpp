/*
 * Carries one export from the converter's reply to the written file through the functions in
 * ConversionPorts. The authorization read at the start is compared with a second reading after the
 * save dialog, which can stay open for long; only an equal value leads to a permit, and the permit
 * is held around the write. Errors before that point and a cancelled dialog end the export without
 * calling the write port.
 */
#include "apps/desktop/tasks/conversion_export.hpp"

#include "apps/desktop/shell/reply_codes.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop::tasks {
namespace {

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

core::Status<> check_conversion_request(const std::string& window, const core::Json& source,
                                        const std::string& target) {
  const bool known = target == "md" || target == "pdf" || target == "docx" || target == "html";
  if (window != "main" || !known) return code("CONVERSION_SOURCE_INVALID");
  auto text = core::dump_compact(source);
  // The size is that of the compact encoding, so whitespace in the incoming text does not count. A
  // source that cannot be encoded is refused as well.
  if (!text || text->size() > kConversionSourceLimit) return code("CONVERSION_SOURCE_INVALID");
  return {};
}

core::Result<core::Json> conversion_export(const ConversionPorts& ports, const core::Json& source,
                                           const std::string& target) {
  const std::string authorization = OSTREL_TRY(ports.authorize());
  core::Json input = core::Json::object();
  input["source"] = source;
  input["target"] = target;
  const core::Json reply = OSTREL_TRY(ports.exchange("conversion.snapshot", input));

  if (!reply.is_object() || !reply.contains("name") || !reply.at("name").is_string() ||
      !reply.contains("base64") || !reply.at("base64").is_string())
    return code("CONVERSION_OUTPUT_INVALID");
  const std::string name = reply.at("name").get<std::string>();
  // The explicit length 3 keeps the NUL in the search set; a view built from the literal alone
  // would end before it.
  if (name.size() > kConversionNameLimit ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return code("CONVERSION_OUTPUT_INVALID");
  auto bytes = core::base64_decode(reply.at("base64").get<std::string>());
  if (!bytes) return code("CONVERSION_OUTPUT_INVALID");
  if (bytes->empty() || bytes->size() > kConversionOutputLimit)
    return code("CONVERSION_OUTPUT_SIZE");
  // A reply without warnings gives JSON null here, not an empty array, and the saved result passes
  // it on.
  const core::Json warnings = reply.contains("warnings") ? reply.at("warnings") : core::Json();

  webview::FileDialogOptions options;
  options.title = "转换并另存为";
  options.default_path = name;
  options.filters = {{upper(target), {target}}};
  options.parent_window = "main";
  const webview::DialogChoice choice = OSTREL_TRY(ports.save_dialog(options));
  if (!choice || choice->empty()) {
    core::Json cancelled = core::Json::object();
    cancelled["status"] = "cancelled";
    cancelled["warnings"] = core::Json::array();
    return cancelled;
  }
  const std::string path = choice->front();
  if (path.empty() || path.front() != '/') return code("CONVERSION_TARGET_INVALID");

  const std::string again = OSTREL_TRY(ports.authorize());
  if (again != authorization) return code("CONVERSION_AUTHORIZATION_CHANGED");
  const std::string permit = OSTREL_TRY(ports.acquire_permit(authorization));
  core::Status<> written = code("CONVERSION_WRITE_FAILED");
  // An exception from the write port becomes a failure code so that control still reaches
  // release_permit; letting it escape would skip the release.
  try {
    written = ports.write(path, *bytes);
  } catch (...) {
    written = code("CONVERSION_WRITE_FAILED");
  }
  // The file exists once written: a permit the runtime did not take back
  // stays with its abandoned releases, which the runtime bridge retries.
  (void)ports.release_permit(permit);
  if (!written) return core::fail(std::move(written).error());

  core::Json saved = core::Json::object();
  saved["bytes"] = bytes->size();
  // A path may hold bytes that are not valid UTF-8, so the reported text can differ from the path
  // written.
  saved["path"] = core::utf8_lossy(path);
  saved["status"] = "saved";
  saved["warnings"] = warnings;
  return saved;
}

}  // namespace ostrel::desktop::tasks
