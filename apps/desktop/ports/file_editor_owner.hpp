#pragma once
// The extension runtime as the file editors reach it. Areas meet only
// through the ports of this folder, which include no area; app/ hands each
// area the other's implementation. The runtime bridge
// (extension::VeskoBridge) implements this one and is managed under it.
//
// `file_editor_owner` sends one file-editor owner method with its payload
// to the runtime host, adding the bridge's native session id, and answers
// the host's reply or its error text; `native_session_id` is that id, fixed
// for the bridge's life. Calls block the caller's thread on the host.
#include <string>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop {

class FileEditorOwner {
 public:
  virtual ~FileEditorOwner() = default;
  virtual const std::string& native_session_id() const = 0;
  virtual core::Result<core::Json> file_editor_owner(const std::string& method,
                                                     const core::Json& payload) = 0;
};

}  // namespace ostrel::desktop
