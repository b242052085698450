/*
 * Waits on one descriptor through an epoll set that also holds an eventfd used to end the waiting.
 * Arming and disarming only change the descriptor's one-shot event mask, so the reader steers the
 * thread without waking it. That thread starts at the first arm, runs the callback itself and
 * lasts until stop joins it.
 */
#include "apps/desktop/shell/input_watch.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "platform/core/thread_name.hpp"

namespace ostrel::desktop {
namespace {

constexpr std::uint32_t kInput = 0;
constexpr std::uint32_t kStop = 1;

// Disarmed, the input reports nothing readable; the end of a pipe
// (EPOLLHUP) is always reported, once, since the watch is one-shot.
epoll_event input_event(bool armed) {
  epoll_event event{};
  event.events = EPOLLONESHOT | (armed ? EPOLLIN : 0u);
  event.data.u32 = kInput;
  return event;
}

}  // namespace

InputWatch::InputWatch(int fd, std::function<void()> on_input)
    : fd_(fd), on_input_(std::move(on_input)) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Registered disarmed, so that later arms need only a modify. epoll refuses a regular file here
  // with EPERM, which leaves both descriptors at -1 and the watch unusable.
  epoll_event input = input_event(false);
  epoll_event stop{};
  stop.events = EPOLLIN;
  stop.data.u32 = kStop;
  if (epoll_fd_ < 0 || stop_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd_, &input) != 0 ||
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, stop_fd_, &stop) != 0) {
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
    epoll_fd_ = stop_fd_ = -1;
  }
}

InputWatch::~InputWatch() {
  // The thread must be joined before the descriptors it waits on are closed.
  stop();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

bool InputWatch::arm() {
  if (!usable()) return false;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { wait_for_input(); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  // Readiness is level-triggered, so bytes that arrived before this call still fire. Each firing
  // spends the one-shot, and the next one needs another arm.
  epoll_event input = input_event(true);
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd_, &input) == 0;
}

void InputWatch::disarm() {
  if (!usable()) return;
  epoll_event input = input_event(false);
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd_, &input);
}

void InputWatch::stop() {
  if (!thread_.joinable()) return;
  // Nothing reads the eventfd back, so it stays readable and the thread sees the stop even if it
  // is inside on_input now.
  const std::uint64_t one = 1;
  while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}

void InputWatch::wait_for_input() {
  core::set_current_thread_name("ostrel-input");
  for (;;) {
    epoll_event events[2];
    const int ready = ::epoll_wait(epoll_fd_, events, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bool input = false;
    for (int i = 0; i < ready; ++i) {
      // A stop reported together with input wins: the callback is skipped for that round.
      if (events[i].data.u32 == kStop) return;
      input = true;
    }
    if (input) on_input_();
  }
}

}  // namespace ostrel::desktop
