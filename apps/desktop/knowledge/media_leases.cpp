#include "apps/desktop/knowledge/media_leases.hpp"

#include <algorithm>

#include "platform/core/ids.hpp"

namespace ostrel::desktop::knowledge {
namespace {

void touch(std::list<std::string>& recency, std::string_view id) {
  auto it = std::find(recency.begin(), recency.end(), id);
  if (it != recency.end()) recency.splice(recency.end(), recency, it);
}

}  // namespace

core::Result<std::string> MediaLeases::create(Lease lease) {
  auto id = core::new_uuid_v4();
  if (!id) return core::fail(std::move(id).error());
  auto made = table_.with([&](Table& t) {
    while (t.leases.size() >= kMaxMediaLeases && !t.recency.empty()) {
      t.leases.erase(t.recency.front());
      t.recency.pop_front();
    }
    t.leases.emplace(*id, std::move(lease));
    t.recency.push_back(*id);
    return true;
  });
  if (!made) return core::fail(std::string("lease_table_unavailable"));
  return *id;
}

std::optional<Lease> MediaLeases::find(std::string_view id) {
  auto found = table_.with([&](Table& t) -> std::optional<Lease> {
    auto it = t.leases.find(id);
    if (it == t.leases.end()) return std::nullopt;
    touch(t.recency, id);
    return it->second;
  });
  return found ? *found : std::nullopt;
}

void MediaLeases::remove(std::string_view id) {
  (void)table_.with([&](Table& t) {
    auto it = t.leases.find(id);
    if (it == t.leases.end()) return;
    t.leases.erase(it);
    t.recency.remove(std::string(id));
  });
}

void MediaLeases::clear() {
  (void)table_.with([](Table& t) {
    t.leases.clear();
    t.recency.clear();
  });
}

std::size_t MediaLeases::size() {
  auto n = table_.with([](Table& t) { return t.leases.size(); });
  return n ? *n : 0;
}

}  // namespace ostrel::desktop::knowledge
