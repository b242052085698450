#pragma once
// PatchError: the one error every operation of the xlsx patch engine returns.
// Its display text is what the editor shows the user, so the five templates
// of display() are part of the interface.
#include <cstdint>
#include <string>
#include <variant>

#include "platform/core/result.hpp"

namespace ostrel::tabra::xlsx {

struct PatchError {
  enum class Kind { zip, missing_entry, cell_not_found, not_worksheet, unsupported };
  Kind kind;
  std::string text;         // message, part name or cell reference
  std::uint32_t sheet = 0;  // cell_not_found and not_worksheet

  std::string display() const;

  static PatchError zip(std::string message) { return {Kind::zip, std::move(message)}; }
  static PatchError missing_entry(std::string part) {
    return {Kind::missing_entry, std::move(part)};
  }
  static PatchError cell_not_found(std::string cell, std::uint32_t sheet) {
    return {Kind::cell_not_found, std::move(cell), sheet};
  }
  static PatchError not_worksheet(std::uint32_t sheet) { return {Kind::not_worksheet, {}, sheet}; }
  static PatchError unsupported(std::string message) {
    return {Kind::unsupported, std::move(message)};
  }
  // The style-side families share one prefix so the user sees where it came from.
  static PatchError format(std::string_view message) {
    return unsupported("font format: " + std::string(message));
  }
  bool operator==(const PatchError&) const = default;
};

template <class T>
using PatchResult = core::Result<T, PatchError>;
using PatchStatus = core::Status<PatchError>;

}  // namespace ostrel::tabra::xlsx
