#pragma once
// What the structural operations (rename, move, duplicate, trash) ask of the
// vault's content properties. Each call is one place where the property
// lifecycle meets the document tree; the manifest is keyed by stable id, so
// a rename or move needs only the audit stamp and a copy needs its own entry.
#include <string_view>

#include "contexts/knowledge-base/store/store_state.hpp"

namespace ostrel::kb {

// The move fence, then an interrupted property commit finished or rolled
// back; every structural operation starts here.
StoreStatus structure_preflight(Held& held);
// The manifest must load (and so be well formed) before a document changes.
StoreStatus validate_property_manifest(Held& held);
// Stamps the audit of a renamed document.
StoreStatus touch_property_audit(Held& held, std::string_view stable_id);
// Gives a copy the properties of its source; nothing when the source has none.
StoreStatus copy_properties(Held& held, std::string_view from_id, std::string_view to_id);

}  // namespace ostrel::kb
