#include "platform/core/thread_priority.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrel::core {

// On Linux the nice value belongs to the thread, named by its kernel id.
Status<> lower_current_thread_priority() {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNice) != 0)
    return fail(std::string("cannot lower the thread's priority: ") + std::strerror(errno));
  return {};
}

bool current_thread_is_lowered() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  return errno == 0 && nice >= kBackgroundNice;
}

}  // namespace ostrel::core
