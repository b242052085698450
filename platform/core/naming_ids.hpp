#pragma once
// Ids that name things and guard nothing (sessions, consents, window
// labels): a version 4 UUID from the random device (ids.hpp), or, when the
// device fails, one from the library generator, so the flow that names them
// goes on. Secrets and capabilities take new_uuid_v4, which has no fallback.
#include <string>

namespace ostrel::core {

// Lower-case and hyphenated (8-4-4-4-12). Never fails.
std::string random_uuid_v4();

}  // namespace ostrel::core
