#pragma once
// A watch on an input descriptor for the time its reader is busy with other
// work: armed, it calls `on_input` on a thread of its own once the
// descriptor turns readable (bytes, its end or an error), now or later.
// The reader disarms it when it comes back to read. One thread waits for
// the whole run and wakes only for input that comes while the watch is
// armed, so a reader that runs a command between two reads wakes no other
// thread for it. A descriptor epoll cannot watch (a regular file) gives a
// watch that is not usable; arm then refuses.
// arm and disarm are for one thread at a time (the one that holds the
// reading); on_input may still run once after a disarm and must allow for
// that.
#include <functional>
#include <thread>

namespace ostrel::desktop {

class InputWatch {
 public:
  InputWatch(int fd, std::function<void()> on_input);
  ~InputWatch();
  InputWatch(const InputWatch&) = delete;
  InputWatch& operator=(const InputWatch&) = delete;

  bool usable() const { return epoll_fd_ >= 0; }

  // Calls on_input once the descriptor is readable, starting the waiting
  // thread the first time. False, with nothing armed, when that cannot be
  // promised: the watch is not usable, the descriptor number now names
  // another file (the input was swapped for the end), no thread starts.
  bool arm();
  // Takes back what arm promised, as far as it has not fired.
  void disarm();
  // Ends the waiting thread; no on_input runs once this returns.
  void stop();

 private:
  void wait_for_input();

  const int fd_;
  const std::function<void()> on_input_;
  int epoll_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace ostrel::desktop
