#pragma once
// The program's entry: the one-shot modes and the service mode's settings,
// start-up checks and read loop.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/native-host/dispatch.hpp"

namespace ostrel::native_host {

inline constexpr int kExitConfiguration = 2;

// The value after the first entry equal to name; the program path counts as
// an entry. A switch that is the last entry has no value.
std::optional<std::string> switch_value(const std::vector<std::string>& argv,
                                        std::string_view name);

// The program; services are what the dispatcher's workers call.
int main(int argc, char** argv, dispatch::Services services);

}  // namespace ostrel::native_host
