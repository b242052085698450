#include "platform/core/thread_priority.hpp"

#include <sched.h>

#include <cerrno>
#include <cstring>

namespace ostrel::core {

Status<> make_current_thread_idle() {
  // On Linux pid 0 names the calling thread, not the whole process.
  sched_param param{};
  param.sched_priority = 0;
  if (sched_setscheduler(0, SCHED_IDLE, &param) != 0)
    return fail(std::string("cannot move the thread to the idle class: ") + std::strerror(errno));
  return {};
}

bool current_thread_is_idle() { return sched_getscheduler(0) == SCHED_IDLE; }

}  // namespace ostrel::core
