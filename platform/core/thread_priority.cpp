#include "platform/core/thread_priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrel::core {
namespace {

// On Linux the nice value belongs to the thread, named by its kernel id.
id_t current_thread_id() { return static_cast<id_t>(::syscall(SYS_gettid)); }

}  // namespace

Status<> lower_current_thread_priority() {
  if (::setpriority(PRIO_PROCESS, current_thread_id(), kBackgroundNice) != 0)
    return fail(std::string("cannot lower the thread's priority: ") + std::strerror(errno));
  return {};
}

bool current_thread_is_lowered() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, current_thread_id());
  return errno == 0 && nice >= kBackgroundNice;
}

}  // namespace ostrel::core
