#pragma once
// DefaultAppRegistry: the system's answers about default applications for
// content types, and the one change the program asks of it. On Linux the
// types are MIME types and the applications desktop entries (GIO's
// registry, the files xdg-mime reads); the reader's catalogue names its
// types by Uniform Type Identifier, mapped here to their MIME types.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace ostrel::desktop {

// The desktop entry the program installs.
inline constexpr std::string_view kOwnDesktopEntry = "com.ostrel.desktop.desktop";

class DefaultAppRegistry {
 public:
  virtual ~DefaultAppRegistry() = default;
  // The type the system gives a file of that name when it is certain of it.
  virtual std::optional<std::string> certain_type_of_name(std::string_view file_name) = 0;
  // Whether the system declares the type at all.
  virtual bool knows_type(std::string_view content_type) = 0;
  // The id of the program's own installed entry; none when not installed.
  virtual std::optional<std::string> own_application() = 0;
  // The id of the application that opens the type; none when there is none.
  virtual std::optional<std::string> default_application(std::string_view content_type) = 0;
  // Makes the program's own entry the type's default; blocks until done.
  virtual core::Status<> make_own_default(std::string_view content_type) = 0;
};

// The GIO registry (a registry that knows no types where GIO is missing).
std::shared_ptr<DefaultAppRegistry> make_system_default_app_registry();

// The MIME type of a catalogue type identifier; none for types without one.
std::optional<std::string_view> mime_type_of_identifier(std::string_view identifier);

}  // namespace ostrel::desktop
