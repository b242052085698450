/*
 * Builds the message for a PatchError: the kind picks the template, which text, sheet or both then
 * fill.
 */
#include "contexts/tabra/patch_error.hpp"

#include <fmt/format.h>

namespace ostrel::tabra::xlsx {

std::string PatchError::display() const {
  switch (kind) {
    case Kind::zip: return fmt::format("zip error: {}", text);
    case Kind::missing_entry: return fmt::format("missing zip entry: {}", text);
    case Kind::cell_not_found: return fmt::format("cell {} not found in sheet {}", text, sheet);
    case Kind::not_worksheet: return fmt::format("sheet index {} is not a worksheet", sheet);
    case Kind::unsupported: return fmt::format("unsupported patch: {}", text);
  }
  // Reached only if kind holds a value outside the enum.
  return text;
}

}  // namespace ostrel::tabra::xlsx
