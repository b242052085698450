#pragma once
// The property steps inside the store's own operations, as functions of the
// held store (included only by the store's sources). Every one runs with
// the store's mutex held; those that write the manifest take the vault's
// property lock and settle any journal first.
//
// Where the structural operations call them (after `recover_properties`):
//   create            validate_property_manifest before, initialize_property_audit
//                     after the file and its identity exist (exclusive only);
//                     a failure becomes the receipt's properties notice
//   rename (document) validate_property_manifest before, touch_property_audit
//                     after the rename and the order update; notice on failure
//   duplicate         validate_property_manifest before, copy_properties after
//                     the copy has its identity; failure: write-failed naming
//                     the copy
//   move, trash, restore, purge: no hook (entries follow the stable id)
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "contexts/knowledge-base/properties/property_model.hpp"
#include "contexts/knowledge-base/store/store_state.hpp"

namespace ostrel::kb {

StoreStatus validate_property_manifest(Held& held);
StoreStatus initialize_property_audit(Held& held, std::string_view stable_id);
StoreStatus touch_property_audit(Held& held, std::string_view stable_id);
StoreStatus copy_properties(Held& held, std::string_view source_id, std::string_view copy_id);

// The notice a recovery left, once.
std::optional<std::string> take_property_notice(Held& held);

// How a text save changes the manifest, under the vault's lock; an error
// refuses the save before anything is written. None: the document's audit
// is stamped, and a manifest that cannot be read or written leaves the text
// saved with a properties notice.
using ManifestEdit = std::function<StoreStatus(properties::PropertyManifest&)>;

// The text save with its property transaction (store_saves.cpp).
// `placed` receives the path of a text put in place whose folder sync
// failed (the save answers that error).
StoreResult<WriteOutcome> save_text_with(Held& held, std::string_view stable_id,
                                         std::string_view text, std::string_view before_hash,
                                         const ManifestEdit* edit,
                                         std::optional<std::string>* placed = nullptr);

}  // namespace ostrel::kb
