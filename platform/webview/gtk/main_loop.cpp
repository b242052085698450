/*
 * Lets other threads run work on the GLib main loop. set_main_loop_running stores a flag and the
 * calling thread's id under one lock, so on_main_thread sees the two in step; post_to_main refuses
 * work while the flag is off.
 */
#include "platform/webview/gtk/main_loop.hpp"

#include <glib.h>

#include <mutex>
#include <thread>

namespace ostrel::webview::gtk {
namespace {

std::atomic<bool> g_running{false};
std::mutex g_thread_mutex;
std::thread::id g_main_thread;

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool on_main_thread() {
  std::lock_guard lock(g_thread_mutex);
  return g_running.load() && g_main_thread == std::this_thread::get_id();
}

void set_main_loop_running(bool running) {
  std::lock_guard lock(g_thread_mutex);
  g_main_thread = running ? std::this_thread::get_id() : std::thread::id();
  g_running.store(running);
}

bool main_loop_running() { return g_running.load(); }

bool post_to_main(std::function<void()> fn) {
  if (!g_running.load()) return false;
  // GLib calls free_task once run_task is done, so the heap copy of fn needs no other owner. A
  // caller that already owns the default context has fn run before this returns.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task,
                             new std::function<void()>(std::move(fn)), free_task);
  return true;
}

}  // namespace ostrel::webview::gtk
