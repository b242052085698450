#pragma once
// SubscriptionDto JSON from one row of the subscription select (16 columns).
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::feed {

core::Result<core::Json> row_to_dto(const core::Statement& row);

}  // namespace ostrel::feed
