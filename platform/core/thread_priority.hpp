#pragma once
// Scheduling class of the calling thread only. Background work that must
// never take the CPU from the window (the GTK main loop, the web process)
// runs on threads in the idle class: the kernel runs them only when nothing
// else wants the core, and preempts them the moment something does.
#include <string>

#include "platform/core/result.hpp"

namespace ostrel::core {

// Moves the calling thread (not its process) into the idle class. An
// unprivileged thread cannot leave it again, so call it only on a thread
// made for such work. The error is the system's reason; the thread keeps
// running in its previous class.
Status<> make_current_thread_idle();

// Whether the calling thread runs in the idle class.
bool current_thread_is_idle();

}  // namespace ostrel::core
