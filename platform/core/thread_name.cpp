/*
 * Sets and reads the calling thread's name, shortening it first because pthread_setname_np refuses
 * a name that is too long instead of cutting it.
 */
#include "platform/core/thread_name.hpp"

#include <pthread.h>

#include "platform/core/text.hpp"

namespace ostrel::core {

std::string fit_thread_name(std::string_view name) {
  if (name.size() <= kThreadNameLimit) return std::string(name);
  return std::string(name.substr(0, utf8_floor_boundary(name, kThreadNameLimit)));
}

void set_current_thread_name(std::string_view name) {
  std::string fitted = fit_thread_name(name);
  pthread_setname_np(pthread_self(), fitted.c_str());
}

std::string current_thread_name() {
  // One byte more than the limit, for the terminator.
  char buf[kThreadNameLimit + 1] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace ostrel::core
