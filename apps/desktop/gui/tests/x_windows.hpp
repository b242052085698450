#pragma once
// What the X server itself says about the program's windows: which are
// mapped, their stacking order and who holds the input focus. The tests run
// without a window manager, so top-level windows are children of the root.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/types.h>
// Xlib's type macros would rename our own Status and Bool in every header
// read after this one; the code below spells the types it needs.
#undef Status
#undef Bool

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::desktop::testing {

class XSession {
 public:
  // A window can go between listing and asking (a main window giving way to
  // a failure message): the error handler makes that a failed answer, which
  // reads as "not viewable", instead of Xlib ending the test process.
  XSession() : display_(XOpenDisplay(nullptr)) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // On a busy machine a synthesised key's release can come later than the
    // repeat delay: without this the server would type it again.
    if (display_) {
      XAutoRepeatOff(display_);
      XFlush(display_);
    }
  }
  ~XSession() {
    if (display_) XCloseDisplay(display_);
  }
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }

  // Children of the root, bottom of the stack first.
  std::vector<Window> stacking() const {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<Window> out;
    if (XQueryTree(display_, root(), &root_return, &parent, &children, &count) && children) {
      out.assign(children, children + count);
      XFree(children);
    }
    return out;
  }

  bool viewable(Window window) const {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) &&
           attributes.map_state == IsViewable;
  }

  // A tooltip or pop-up, which the window manager never sees.
  bool override_redirect(Window window) const {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) && attributes.override_redirect;
  }

  std::optional<long> pid_of(Window window) const {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
    if (XGetWindowProperty(display_, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &left, &data) != Success ||
        !data)
      return std::nullopt;
    std::optional<long> pid;
    if (type == XA_CARDINAL && format == 32 && items == 1) pid = *reinterpret_cast<long*>(data);
    XFree(data);
    return pid;
  }

  std::string title_of(Window window) const {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    Atom name = XInternAtom(display_, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    std::string title;
    if (XGetWindowProperty(display_, window, name, 0, 1024, False, utf8, &type, &format, &items,
                           &left, &data) == Success &&
        data) {
      title.assign(reinterpret_cast<char*>(data), items);
      XFree(data);
    }
    return title;
  }

  // Mapped top-level windows of that process, bottom first.
  std::vector<Window> windows_of(pid_t pid) const {
    std::vector<Window> out;
    for (Window window : stacking())
      if (viewable(window) && pid_of(window) == pid) out.push_back(window);
    return out;
  }

  // The window holding the input focus is top or lies inside it.
  bool focus_within(Window top) const {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    while (focus != 0 && focus != PointerRoot && focus != root()) {
      if (focus == top) return true;
      Window root_return = 0, parent = 0;
      Window* children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display_, focus, &root_return, &parent, &children, &count)) return false;
      if (children) XFree(children);
      focus = parent;
    }
    return false;
  }

  // upper is higher in the stack than lower.
  bool above(Window upper, Window lower) const {
    auto order = stacking();
    std::optional<std::size_t> up, low;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (order[i] == upper) up = i;
      if (order[i] == lower) low = i;
    }
    return up && low && *up > *low;
  }

  // Asks the window to close, as a window manager's close button does.
  void request_close(Window window) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

// Polls cond until it holds or the time is up; whether it held.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

}  // namespace ostrel::desktop::testing
