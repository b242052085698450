#pragma once
// The start-up report: one line in the log (standard error) for each part of
// the program that could not start, naming the part and why, so a person who
// starts the program sees at once what will not work. A part is reported at
// most once however often its start fails; a start-up where every part
// started writes nothing. Safe to use from any thread.
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "platform/core/guarded.hpp"

namespace ostrel::desktop {

// The parts the report names.
inline constexpr std::string_view kExtensionRuntimePart = "extension runtime";
inline constexpr std::string_view kAgentHostPart = "agent host";
inline constexpr std::string_view kHomeVaultPart = "Home vault";

class StartupReport {
 public:
  // `write` receives each whole line, without its line break.
  explicit StartupReport(std::function<void(std::string_view)> write);
  // Writes to standard error.
  StartupReport();

  // The first report of `part` writes
  // "ostrel-desktop: <part> could not start: <reason>"; later ones of the
  // same part write nothing.
  void could_not_start(std::string_view part, std::string_view reason);

 private:
  std::function<void(std::string_view)> write_;
  core::Guarded<std::set<std::string, std::less<>>> reported_;
};

}  // namespace ostrel::desktop
