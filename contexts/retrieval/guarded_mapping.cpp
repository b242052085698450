#include "contexts/retrieval/guarded_mapping.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "contexts/retrieval/walk_memo.hpp"

namespace ostrel::retrieval {

namespace {

// The live mappings, read by the signal handler without a lock: a slot's
// begin is published after its size and cleared before the range is unmapped.
struct GuardSlot {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::size_t> size{0};
  std::atomic<bool> lost{false};
};
constexpr std::size_t kGuardSlots = 32;
std::array<GuardSlot, kGuardSlots> guard_slots;
std::mutex guard_taking;
struct sigaction bus_action_before {};

void on_guarded_bus(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (auto& slot : guard_slots) {
    const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    const std::size_t size = slot.size.load(std::memory_order_acquire);
    if (begin == 0 || address < begin || address - begin >= size) continue;
    // Zero pages over the whole range: the faulting read is retried on them.
    void* at = ::mmap(reinterpret_cast<void*>(begin), size, PROT_READ,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (at != MAP_FAILED) {
      slot.lost.store(true, std::memory_order_release);
      return;
    }
    break;
  }
  // Not a page of ours: as the action before ours would have it.
  if ((bus_action_before.sa_flags & SA_SIGINFO) != 0 && bus_action_before.sa_sigaction != nullptr) {
    bus_action_before.sa_sigaction(signal, info, context);
  } else if (bus_action_before.sa_handler != SIG_DFL && bus_action_before.sa_handler != SIG_IGN) {
    bus_action_before.sa_handler(signal);
  } else {
    // The fault comes again on return, and ends the process as it would have.
    ::signal(SIGBUS, SIG_DFL);
  }
}

bool guard_installed() {
  static const bool installed = [] {
    struct sigaction ours {};
    ours.sa_sigaction = on_guarded_bus;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&ours.sa_mask);
    return ::sigaction(SIGBUS, &ours, &bus_action_before) == 0;
  }();
  return installed;
}

// The status a write in place or a cut moves. Not the change time: the
// file's replacement by a rename moves it too (the mapped file loses its
// name), and leaves the mapped bytes as they were.
std::optional<EntryStamp> mapped_file_status(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  EntryStamp status = entry_stamp_of(st);
  status.changed_ns = 0;
  return status;
}

}  // namespace

std::shared_ptr<GuardedMapping> GuardedMapping::map(int fd, std::size_t size) {
  if (size == 0 || !guard_installed()) return nullptr;
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  const auto status = mapped_file_status(own);
  std::lock_guard lock(guard_taking);
  std::size_t free = kGuardSlots;
  for (std::size_t i = 0; i < kGuardSlots && free == kGuardSlots; ++i) {
    if (guard_slots[i].begin.load(std::memory_order_relaxed) == 0) free = i;
  }
  void* at = status && S_ISREG(status->mode) && free < kGuardSlots
                 ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, own, 0)
                 : MAP_FAILED;
  if (at == MAP_FAILED) {
    (void)::close(own);
    return nullptr;
  }
  GuardSlot& slot = guard_slots[free];
  slot.lost.store(false, std::memory_order_relaxed);
  slot.size.store(size, std::memory_order_release);
  slot.begin.store(reinterpret_cast<std::uintptr_t>(at), std::memory_order_release);
  return std::shared_ptr<GuardedMapping>(
      new GuardedMapping(static_cast<const char*>(at), size, own, free, *status));
}

GuardedMapping::~GuardedMapping() {
  {
    std::lock_guard lock(guard_taking);
    guard_slots[slot_].begin.store(0, std::memory_order_release);
  }
  (void)::munmap(const_cast<char*>(at_), size_);
  (void)::close(fd_);
}

bool GuardedMapping::holds() const {
  if (guard_slots[slot_].lost.load(std::memory_order_acquire)) return false;
  const auto now = mapped_file_status(fd_);
  return now && *now == status_;
}

}  // namespace ostrel::retrieval
