#pragma once
// The field actions of the operation engine: "field.add", "field.update",
// "field.rename", "field.hide", "field.remove".
#include "contexts/dataset/state.hpp"

namespace ostrel::dataset::field_operations {

Status add(State& state, const Json& operation);
Status update(State& state, const Json& operation);
Status rename(State& state, const Json& operation);
Status hide(State& state, const Json& operation);
Status remove(State& state, const Json& operation);

}  // namespace ostrel::dataset::field_operations
