#include "apps/desktop/shell/startup_report.hpp"

#include "platform/core/error_output.hpp"

namespace ostrel::desktop {

StartupReport::StartupReport(std::function<void(std::string_view)> write)
    : write_(std::move(write)) {}

StartupReport::StartupReport()
    : StartupReport([](std::string_view line) { core::write_error_line({line}); }) {}

void StartupReport::could_not_start(std::string_view part, std::string_view reason) {
  std::string line;
  {
    auto reported = reported_.lock();
    // A poisoned set can no longer say what was reported; saying it twice
    // beats hiding a part that did not start.
    if (reported && !(*reported)->emplace(part).second) return;
  }
  line.append("ostrel-desktop: ").append(part).append(" could not start: ").append(reason);
  if (write_) write_(line);
}

}  // namespace ostrel::desktop
