/*
 * Writes a failure as JSON text through a checked sink whose verdict is read once, after the last
 * key.
 */
#include "apps/desktop/ports/vault_failure.hpp"

#include "platform/core/json_sink.hpp"

namespace ostrel::desktop {

std::string envelope(const VaultFailure& failure) {
  std::string text;
  core::JsonCheckedTextSink sink(text);
  sink.raw("{");
  core::json_key(sink, "code", true);
  sink.string(failure.code_text());
  core::json_key(sink, "message");
  sink.string(failure.message);
  if (failure.path) {
    core::json_key(sink, "path");
    sink.string(*failure.path);
  }
  sink.raw("}");
  // A failed sink discards the partial text; the fixed reply needs no serializing.
  if (!sink.ok())
    return R"({"code":"internal","message":"the host could not serialize this failure"})";
  return text;
}

}  // namespace ostrel::desktop
