/*
 * Reads string members out of operation JSON, with the required forms turning an absent,
 * non-string or empty value into an error that names the key.
 */
#include "contexts/dataset/operation_input.hpp"

#include "contexts/dataset/names.hpp"

namespace ostrel::dataset {

const std::string* string_member(const Json& operation, std::string_view key) {
  if (!operation.is_object()) return nullptr;
  auto it = operation.find(key);
  if (it == operation.end() || !it->is_string()) return nullptr;
  // Points into the operation itself, so it is valid only while that JSON lives unchanged.
  return &it->get_ref<const std::string&>();
}

Result<std::string> required(const Json& operation, std::string_view key) {
  const std::string* v = string_member(operation, key);
  if (!v || v->empty()) return core::fail(DatasetError::input(key));
  return *v;
}

Result<std::string> required_name(const Json& operation, std::string_view key) {
  std::string text = OSTREL_TRY(required(operation, key));
  return names::name(text);
}

}  // namespace ostrel::dataset
