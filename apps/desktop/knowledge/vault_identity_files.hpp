#pragma once
// The vault registry's identity port as the desktop binds it: the knowledge
// base's folder port, which loads and writes `.ostrel/objectref-registry.json`
// through the identity registry's own persistence.
#include "contexts/knowledge-base/registry/folder_identity_port.hpp"

namespace ostrel::desktop::knowledge {

class VaultIdentityFiles final : public kb::registry::FolderIdentityPort {};

}  // namespace ostrel::desktop::knowledge
