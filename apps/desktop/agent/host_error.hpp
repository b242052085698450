#pragma once
// The error object of a host reply and the text its waiting caller gets:
// the code alone, or the code, ":" and an allow-listed reason from
// "details"; "protocol_error" for an object that breaks any rule.
#include <string>
#include <string_view>

#include "platform/core/json_fwd.hpp"

namespace ostrel::desktop::agent::protocol {

bool host_error_code(std::string_view code);
bool host_error_reason(std::string_view reason);
std::string host_error_text(const core::Json& error);

}  // namespace ostrel::desktop::agent::protocol
