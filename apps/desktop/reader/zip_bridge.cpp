/*
 * Keeps opened archives in a locked map and hands them out as shared pointers, so a session taken
 * off the map lives on until the last operation using it returns. Cancelling never interrupts a
 * thread: it changes two atomics in the session, which running operations compare with their epoch
 * through the probe.
 */
#include "apps/desktop/reader/zip_bridge.hpp"

#include "platform/core/ids.hpp"

namespace ostrel::desktop {

archive::ZipStatus ZipSession::check(std::uint64_t epoch) const {
  if (cancelled_.load(std::memory_order_acquire) ||
      generation_.load(std::memory_order_acquire) != epoch) {
    return core::fail(archive::ZipError::cancelled);
  }
  return {};
}

archive::Probe ZipSession::probe(std::uint64_t epoch) const {
  // The lambda keeps a bare this, so whoever runs the probe must hold the session's shared pointer
  // meanwhile.
  return [this, epoch] { return check(epoch); };
}

void ZipSession::cancel(bool close) {
  if (close) cancelled_.store(true, std::memory_order_release);
  // Raised after the flag: an operation that reads the new generation as its epoch then also sees
  // the close. With a plain cancel, 0 becomes 1: check(0) fails, while work started at 1 goes on.
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

core::Result<ZipOpened> ZipBridge::insert(archive::Archive archive) {
  auto id = core::new_uuid_v4();
  if (!id) return core::fail(std::string(kZipUnavailable));
  auto table = table_.lock();
  if (!table) return core::fail(std::string(kZipUnavailable));
  if ((*table)->size() >= kZipSessionLimit) return core::fail(std::string(kZipSessionLimitText));
  std::size_t held = archive.byte_size();
  for (const auto& [key, session] : **table) held += session->archive().byte_size();
  if (held > kZipSessionBytesLimit) return core::fail(std::string(kZipSessionLimitText));
  // Filled before the next line moves the id and the archive away.
  ZipOpened opened{*id, archive.entries()};
  (*table)->emplace(std::move(*id), std::make_shared<ZipSession>(std::move(archive)));
  return opened;
}

core::Result<std::shared_ptr<ZipSession>> ZipBridge::get(std::string_view session_id) {
  auto table = table_.lock();
  if (!table) return core::fail(std::string(kZipUnavailable));
  auto it = (*table)->find(std::string(session_id));
  if (it == (*table)->end()) return core::fail(std::string(kZipClosed));
  return it->second;
}

core::Result<std::shared_ptr<ZipSession>> ZipBridge::take(std::string_view session_id, bool close) {
  auto table = table_.lock();
  if (!table) return core::fail(std::string(kZipUnavailable));
  auto it = (*table)->find(std::string(session_id));
  if (it == (*table)->end()) return std::shared_ptr<ZipSession>();
  std::shared_ptr<ZipSession> session = it->second;
  if (close) (*table)->erase(it);
  return session;
}

core::Status<> ZipBridge::close_all() {
  // Declared outside the lock's scope, so cancelling and freeing archives happen after the mutex
  // is released.
  Table closed;
  {
    auto table = table_.lock();
    if (!table) return core::fail(std::string(kZipUnavailable));
    closed.swap(**table);
  }
  // Running reads and exports stop at their next probe; the memory goes
  // with the last of them.
  for (auto& [id, session] : closed) session->cancel(true);
  return {};
}

std::size_t ZipBridge::size() {
  auto table = table_.lock();
  return table ? (*table)->size() : 0;
}

}  // namespace ostrel::desktop
