#pragma once
// Priority of the calling thread only. Background work that should yield
// the CPU to the window (the GTK main loop, the web process) runs on
// threads with a raised nice value: the scheduler gives them a small share
// while anything at the normal level wants the core and preempts them when
// it wakes. Not the idle class: such a thread may hold a vault's locks, and
// beside a program that keeps every core busy it would hardly run at all,
// holding up a save that waits for it.
#include <string>

#include "platform/core/result.hpp"

namespace ostrel::core {

// The nice value background threads run at.
inline constexpr int kBackgroundNice = 10;

// Raises the calling thread's (not its process's) nice value to
// kBackgroundNice. An unprivileged thread cannot lower it again, so call it
// only on a thread made for such work. The error is the system's reason;
// the thread keeps running at its previous priority.
Status<> lower_current_thread_priority();

// Whether the calling thread runs at the background nice value or lower
// priority.
bool current_thread_is_lowered();

}  // namespace ostrel::core
