#pragma once
// The UI's request to change one document's properties, read strictly from
// its JSON form ({"action": tag, ...the variant's members}). Applying it is
// PropertyManifest::apply.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "contexts/knowledge-base/properties/property_model.hpp"

namespace ostrel::kb::properties {

struct SetValue {
  std::string key;
  Value value;
};
struct RestoreExtracted {
  std::string key;
};
struct CreateField {
  PropertyField field;
};
struct DisableField {
  std::string key;
  bool disabled = false;
};
struct Present {
  KeySet hidden;
  KeySet shown;
  KeyList pinned;
  std::optional<KeyList> order;
  bool summary_hidden = false;
};
struct SetTypeProfile {
  std::string id;
  KeyList fields;
};
struct Import {
  std::vector<PropertyField> fields;
  ValueMap values;
  ValueMap unknown_frontmatter;
};

struct PropertyAction {
  std::variant<SetValue, RestoreExtracted, CreateField, DisableField, Present, SetTypeProfile,
               Import>
      variant;
};

// The JSON reader's message on a malformed action.
core::Result<PropertyAction> decode_action(const core::Json& value);

}  // namespace ostrel::kb::properties
