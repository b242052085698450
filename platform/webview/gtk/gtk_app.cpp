/*
 * Runs a GTK application whose windows each hold a WebKit webview, and connects the pages to the
 * hooks in spec_. run() blocks in the main loop; the first command line or Open call leads to
 * start(), which builds the web context, opens the configured windows and then calls the setup
 * hook. C callbacks recover the GtkApp or View from their data pointer and forward to an on_
 * method. views_ is worked on in the main loop, while registry_ copies the window infos under a
 * mutex, and calls such as emit() and close_window() reach the windows through post_to_main or
 * call_on_main.
 */
#include "platform/webview/gtk/gtk_app.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/core/clock.hpp"
#include "platform/webview/bridge_script.hpp"
#include "platform/webview/gtk/main_loop.hpp"
#include "platform/webview/gtk/scheme_bridge.hpp"
#include "platform/webview/ipc_wire.hpp"
#include "platform/webview/quiet_body.hpp"

namespace ostrel::webview::gtk {
namespace {

// Object data key that ties a webview to its View: create_window_main sets it, on_window_destroyed
// clears it, and view_of reads it when a scheme request arrives.
constexpr const char* kViewKey = "ostrel-view";
// Names an application may not register for itself. prepare_context compares the spec's schemes
// with this list before it registers them.
constexpr std::string_view kReservedSchemes[] = {kAppScheme, kIpcScheme, "http",       "https",
                                                 "file",     "data",     "about",      "blob",
                                                 "ws",       "wss",      "javascript", "resource"};

constexpr std::string_view kNoDisplayText =
    "no display: GTK cannot open one (is DISPLAY or WAYLAND_DISPLAY set?)";

std::string no_webview_text(std::string_view label) {
  return "no webview labelled " + std::string(label);
}

std::string no_window_text(std::string_view label) {
  return "no window labelled " + std::string(label);
}

// Accepts a lowercase letter followed by lowercase letters, digits, '+', '-' or '.'. So "notes+v1"
// passes, while "Notes", "1notes" and the empty string fail. As uppercase is refused, the plain
// string comparisons in prepare_context are enough to find duplicates.
bool valid_scheme_name(std::string_view scheme) {
  if (scheme.empty() || !g_ascii_islower(scheme.front())) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return g_ascii_islower(c) || g_ascii_isdigit(c) || c == '+' || c == '-' || c == '.';
  });
}

// Gives null for a null webview and for one whose key was cleared when its window was destroyed.
// The pointer is borrowed from views_ and must not be kept past that window's life.
GtkApp::View* view_of(WebKitWebView* webview) {
  if (!webview) return nullptr;
  return static_cast<GtkApp::View*>(g_object_get_data(G_OBJECT(webview), kViewKey));
}

// WebKit returns null while nothing has been loaded; that becomes an empty string here.
std::string current_uri(WebKitWebView* webview) {
  const char* uri = webkit_web_view_get_uri(webview);
  return uri ? uri : "";
}

// Returns an empty list when the value is missing or holds another type. Files without a local
// path are skipped, so the result can be shorter than what was dragged.
std::vector<std::string> file_list_paths(const GValue* value) {
  std::vector<std::string> paths;
  if (!value || !G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) return paths;
  auto* list = static_cast<GdkFileList*>(g_value_get_boxed(value));
  if (!list) return paths;
  GSList* files = gdk_file_list_get_files(list);
  for (GSList* it = files; it; it = it->next) {
    if (char* path = g_file_get_path(G_FILE(it->data))) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  // Only the list cells belong to this function; the GFiles in it stay owned by the boxed file
  // list, so they are not unreferenced.
  g_slist_free(files);
  return paths;
}

// ---- C trampolines ----

gint command_line_cb(GApplication*, GApplicationCommandLine* command_line, gpointer self) {
  return static_cast<GtkApp*>(self)->on_command_line(command_line);
}

void open_cb(GApplication*, GFile** files, gint count, gchar*, gpointer self) {
  static_cast<GtkApp*>(self)->on_open(files, count);
}

// GApplication turns the URIs of an Open call into GFiles, and a GFile keeps
// no host ("file://server/x" becomes "/x"). The session bus filter takes the
// Open calls to our object first and hands the URIs on as they were sent.
struct OpenFilter {
  // Weak, so that an installed filter does not keep the application alive. The posted task locks
  // it again and leaves out the delivery when the application is gone.
  std::weak_ptr<GtkApp> app;
  std::string object_path;
};

void free_open_filter(gpointer data) { delete static_cast<OpenFilter*>(data); }

// GApplication's object path for an application id.
std::string object_path_of(std::string_view id) {
  // Follows GApplication's own mapping, since open_filter_cb compares the result with the path in
  // the message: "com.example.My-App" becomes "/com/example/My_App".
  std::string path = "/" + std::string(id);
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

// Absolute paths become file URIs; everything else is kept as sent.
std::string opened_uri(const char* sent) {
  if (sent[0] == '/') {
    if (char* uri = g_filename_to_uri(sent, nullptr, nullptr)) {
      std::string text = uri;
      g_free(uri);
      return text;
    }
  }
  return sent;
}

// GDBus calls filters on its worker thread, so this reads the message and leaves the application's
// work to a task on the main loop. Returning the message lets it go on to GApplication; returning
// null means it was consumed here, and the caller's reply then has to come from here too.
GDBusMessage* open_filter_cb(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                             gpointer data) {
  auto* filter = static_cast<OpenFilter*>(data);
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  const char* member = g_dbus_message_get_member(message);
  const char* path = g_dbus_message_get_path(message);
  const char* interface = g_dbus_message_get_interface(message);
  if (!member || !path || !interface || std::strcmp(member, "Open") != 0 ||
      filter->object_path != path)
    return message;
  // Either interface; anything malformed is left to GApplication's own error.
  GVariant* body = g_dbus_message_get_body(message);
  // The two interfaces differ in the body of Open: the freedesktop one carries (URIs, platform
  // data), the GTK one (URIs, hint, platform data). The type check makes the child indexes used
  // below valid.
  const bool fdo = std::strcmp(interface, "org.freedesktop.Application") == 0;
  const bool gtk = std::strcmp(interface, "org.gtk.Application") == 0;
  if (!body || !((fdo && g_variant_is_of_type(body, G_VARIANT_TYPE("(asa{sv})"))) ||
                 (gtk && g_variant_is_of_type(body, G_VARIANT_TYPE("(assa{sv})")))))
    return message;
  // Without a running loop the posted task would have nobody to run it, so GApplication keeps the
  // call.
  if (!main_loop_running()) return message;

  std::vector<std::string> uris;
  GVariant* list = g_variant_get_child_value(body, 0);
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    const char* sent = nullptr;
    // "&s" lends a pointer into the variant instead of a copy. opened_uri turns it into a
    // std::string before the list is released.
    g_variant_get_child(list, i, "&s", &sent);
    uris.push_back(opened_uri(sent));
  }
  g_variant_unref(list);
  // Platform data is child 1 in the freedesktop form and child 2 in the GTK form, where the hint
  // sits between. The child comes with a reference of its own, released by the task or on the
  // failure path.
  GVariant* platform_data = g_variant_get_child_value(body, fdo ? 1 : 2);

  // The task runs after this callback has returned, so it needs its own reference to the
  // connection. The message needs none: returning null leaves the filter's reference with the
  // task, which drops it.
  g_object_ref(connection);
  bool posted = post_to_main(
      [weak = filter->app, connection, message, platform_data, uris = std::move(uris)]() mutable {
        if (auto app = weak.lock()) app->on_open_uris(std::move(uris), platform_data);
        // The reply is sent even when the application is gone, so the sender is not left waiting
        // for a timeout. It follows the delivery, so the sender hears back once the open hook has
        // returned.
        GDBusMessage* reply = g_dbus_message_new_method_reply(message);
        g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                       nullptr);
        g_object_unref(reply);
        g_object_unref(message);
        g_variant_unref(platform_data);
        g_object_unref(connection);
      });
  // Nothing was queued, so the task will not release what it captured: the two references are
  // dropped below, and the message goes back to GDBus for the normal route.
  if (posted) return nullptr;
  g_object_unref(connection);
  g_variant_unref(platform_data);
  return message;
}

void app_scheme_cb(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkApp*>(self)->on_app_scheme(request);
}

void ipc_scheme_cb(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkApp*>(self)->on_ipc_scheme(request);
}

// Closure data for one registered scheme. The index points into spec_.schemes, so that vector must
// keep its order and size while the web context can deliver requests. WebKit frees the object
// through free_custom_scheme.
struct CustomScheme {
  GtkApp* app;
  std::size_t index;
};

void custom_scheme_cb(WebKitURISchemeRequest* request, gpointer data) {
  auto* scheme = static_cast<CustomScheme*>(data);
  scheme->app->on_custom_scheme(request, scheme->index);
}

void free_custom_scheme(gpointer data) { delete static_cast<CustomScheme*>(data); }

void load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Committed: the new page replaced the old one (a reload included).
  if (event == WEBKIT_LOAD_COMMITTED) {
    auto* view = static_cast<GtkApp::View*>(data);
    view->app->on_page_load(view);
  }
}

void web_process_terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* view = static_cast<GtkApp::View*>(data);
  // Reasons other than the memory limit and an API request, including ones WebKit may add later,
  // count as a crash.
  const PageStop stop = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? PageStop::memory
                        : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API   ? PageStop::requested
                                                                           : PageStop::crashed;
  view->app->on_web_process_terminated(view, stop);
}

gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* view = static_cast<GtkApp::View*>(data);
  return view->app->on_decide_policy(view, decision, type) ? TRUE : FALSE;
}

// Runs when the window gains and when it loses focus; the new state is read from the window, as
// the notification does not carry it.
void active_cb(GObject* window, GParamSpec*, gpointer data) {
  auto* view = static_cast<GtkApp::View*>(data);
  WindowEvent event;
  event.kind = WindowEvent::Kind::focus_changed;
  event.focused = gtk_window_is_active(GTK_WINDOW(window));
  view->app->on_window_event(view, event);
}

void destroy_cb(GtkWidget*, gpointer data) {
  auto* view = static_cast<GtkApp::View*>(data);
  view->app->on_window_destroyed(view);
}

// Common end of the four drop callbacks. Only enter and drop supply paths; over and leave pass an
// empty list.
void deliver_drop(GtkApp::View* view, DragDropEvent::Kind kind, std::vector<std::string> paths,
                  double x, double y) {
  WindowEvent event;
  event.kind = WindowEvent::Kind::drag_drop;
  event.drop.kind = kind;
  event.drop.paths = std::move(paths);
  event.drop.x = x;
  event.drop.y = y;
  view->app->on_window_event(view, event);
}

// Every key a person presses in a window, seen before the page gets it and
// left to it: background replies wait while keys come (quiet_body.hpp).
gboolean key_pressed_cb(GtkEventControllerKey*, guint, guint, GdkModifierType, gpointer) {
  note_input();
  return FALSE;
}

// The value is available this early only because the target was created with preload on. If it has
// not arrived yet it is null, and the event goes out with no paths.
GdkDragAction drop_enter_cb(GtkDropTarget* target, double x, double y, gpointer data) {
  deliver_drop(static_cast<GtkApp::View*>(data), DragDropEvent::Kind::enter,
               file_list_paths(gtk_drop_target_get_value(target)), x, y);
  return GDK_ACTION_COPY;
}

GdkDragAction drop_motion_cb(GtkDropTarget*, double x, double y, gpointer data) {
  deliver_drop(static_cast<GtkApp::View*>(data), DragDropEvent::Kind::over, {}, x, y);
  return GDK_ACTION_COPY;
}

// The signal has no position, so the zeros are placeholders and not a point in the webview.
void drop_leave_cb(GtkDropTarget*, gpointer data) {
  deliver_drop(static_cast<GtkApp::View*>(data), DragDropEvent::Kind::leave, {}, 0, 0);
}

gboolean drop_cb(GtkDropTarget*, const GValue* value, double x, double y, gpointer data) {
  deliver_drop(static_cast<GtkApp::View*>(data), DragDropEvent::Kind::drop, file_list_paths(value),
               x, y);
  // Claimed here, so WebKit never turns the drop into a navigation.
  return TRUE;
}

}  // namespace

// The lookups given to the dialogs and the print service capture `this` and answer null for an
// unknown label. They read views_ without a lock, so they have to be called on the main loop.
GtkApp::GtkApp(AppSpec spec, std::shared_ptr<Executor> executor)
    : spec_(std::move(spec)),
      executor_(std::move(executor)),
      dialogs_([this](std::string_view label) -> GtkWindow* {
        View* view = find_window(label);
        return view ? view->window : nullptr;
      }) {
  // The print service below and start_loopback use the state without a check, so an application
  // that brought none gets an empty registry.
  if (!spec_.state) spec_.state = std::make_shared<StateRegistry>();
  // Main-loop lookups; the service lives in the state, no longer than the app.
  PrintHost host;
  host.webview = [this](std::string_view label) -> WebKitWebView* {
    View* view = find_window(label);
    return view ? view->webview : nullptr;
  };
  host.window = [this](std::string_view label) -> GtkWindow* {
    View* view = find_window(label);
    return view ? view->window : nullptr;
  };
  // Opens a window with its own ephemeral session, whatever the given config says about visibility
  // and file drops. It goes through create_window_main, so the label rules hold and the window is
  // listed like the others.
  host.create_private_window = [this](const WindowConfig& config) {
    WindowConfig hidden = config;
    hidden.visible = false;
    hidden.file_drops = false;
    return create_window_main(hidden, true);
  };
  spec_.state->manage(
      std::static_pointer_cast<PrintService>(std::make_shared<GtkPrinting>(std::move(host))));
}

// Joins fallback threads that run() did not: those of an application that never ran, or ones
// started after run() had emptied the list.
GtkApp::~GtkApp() {
  std::lock_guard lock(threads_mutex_);
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
}

// Blocks until the application quits. An invalid identifier, a missing display and a failed
// start-up come back as errors; otherwise the result is GApplication's exit status.
core::Result<int> GtkApp::run(std::span<const std::string> argv) {
  const char* no_sandbox = std::getenv("OSTREL_WEBKIT_DISABLE_SANDBOX");
  if (no_sandbox && std::strcmp(no_sandbox, "1") == 0)
    g_setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", TRUE);
  if (!g_application_id_is_valid(spec_.identifier.c_str()))
    return core::fail("invalid application identifier \"" + spec_.identifier + "\"");
  // GTK ends the process when it cannot open a display; ask first, so that
  // is an answer instead.
  if (!gtk_init_check()) return core::fail(std::string(kNoDisplayText));

  // With the command-line flag, a second launch sends its arguments to the first process, where
  // on_command_line sees them as remote.
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                              G_APPLICATION_HANDLES_OPEN);
  // A non-unique application does not take the name on the bus, so each launch runs by itself and
  // the Open filter below is not needed.
  if (!spec_.single_instance)
    flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  gapp_ = gtk_application_new(spec_.identifier.c_str(), flags);
  g_signal_connect(gapp_, "command-line", G_CALLBACK(command_line_cb), this);
  g_signal_connect(gapp_, "open", G_CALLBACK(open_cb), this);

  // The bus connection GApplication registers on is the shared session one:
  // the filter is in place before the name is taken.
  GDBusConnection* bus = nullptr;
  // Zero stands for no filter. It stays zero without a session bus, and the clean-up after the
  // loop tests it.
  guint open_filter = 0;
  if (spec_.single_instance) {
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus)
      open_filter = g_dbus_connection_add_filter(
          bus, open_filter_cb, new OpenFilter{weak_from_this(), object_path_of(spec_.identifier)},
          free_open_filter);
  }

  // GApplication wants a null-terminated array of mutable C strings. cargs points into the strings
  // of args, so args must not change or go away before g_application_run returns.
  std::vector<std::string> args(argv.begin(), argv.end());
  std::vector<char*> cargs;
  for (auto& arg : args) cargs.push_back(arg.data());
  cargs.push_back(nullptr);

  // Set before the loop starts, because open_filter_cb declines calls while the flag is off and
  // start() already runs inside g_application_run.
  set_main_loop_running(true);
  int status = g_application_run(G_APPLICATION(gapp_), static_cast<int>(args.size()), cargs.data());
  // Windows still open (a failed start-up) go before the loop stops.
  while (!views_.empty()) gtk_window_destroy(views_.begin()->second->window);
  // Runs what is already queued, such as tasks posted while the windows closed, without waiting
  // for more. The flag goes off only afterwards, so these tasks still see a running loop.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  set_main_loop_running(false);
  if (open_filter) g_dbus_connection_remove_filter(bus, open_filter);
  g_clear_object(&bus);

  {
    std::lock_guard lock(threads_mutex_);
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
    threads_.clear();
  }
  if (loopback_) loopback_->stop();
  // Null pointers mark the end from here on: create_window_main refuses without context_, and
  // on_open_uris and a late abandon_startup task do nothing without gapp_.
  g_clear_object(&content_);
  g_clear_object(&context_);
  g_clear_object(&gapp_);
  if (fatal_) return core::fail(*fatal_);
  return status;
}

// Handles both the process's own command line, which starts the application, and those forwarded
// by later launches, which go to the second_launch hook. The return value becomes the exit status
// of the launch concerned, so a failed start-up gives 1.
int GtkApp::on_command_line(GApplicationCommandLine* command_line) {
  if (!g_application_command_line_get_is_remote(command_line)) {
    start();
    return fatal_ ? 1 : 0;
  }
  int argc = 0;
  gchar** raw = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> argv(raw, raw + argc);
  g_strfreev(raw);
  std::optional<std::string> cwd;
  // A directory that is missing or not valid UTF-8 reaches the hook as nullopt instead of as
  // broken text.
  if (const gchar* dir = g_application_command_line_get_cwd(command_line))
    if (g_utf8_validate(dir, -1, nullptr)) cwd = dir;
  if (spec_.second_launch) {
    AppHandle self = shared_from_this();
    // The hook runs off the main loop, so a slow one does not freeze the windows. The captured
    // handle keeps the application alive until the hook has finished.
    run_on_pool(
        [self, handler = spec_.second_launch, argv = std::move(argv),
         cwd = std::move(cwd)]() mutable { handler(self, std::move(argv), std::move(cwd)); });
  }
  return 0;
}

// The route for Open calls the bus filter did not take, for instance when there was no bus
// connection or the loop flag was off. Here the URIs are rebuilt from GFiles.
void GtkApp::on_open(GFile** files, int count) {
  std::vector<std::string> uris;
  for (int i = 0; i < count; ++i) {
    char* uri = g_file_get_uri(files[i]);
    if (uri) uris.emplace_back(uri);
    g_free(uri);
  }
  deliver_open(std::move(uris));
}

// Runs on the main loop as the task posted by open_filter_cb. That task may be late, so a cleared
// gapp_ means the application has ended and the URIs are dropped.
void GtkApp::on_open_uris(std::vector<std::string> uris, GVariant* platform_data) {
  if (!gapp_) return;
  // What GApplication does around its own "open": startup notification and
  // activation token of the sender.
  GApplicationClass* klass = G_APPLICATION_GET_CLASS(gapp_);
  if (klass->before_emit) klass->before_emit(G_APPLICATION(gapp_), platform_data);
  deliver_open(std::move(uris));
  if (klass->after_emit) klass->after_emit(G_APPLICATION(gapp_), platform_data);
}

// An Open call can come before any command line. Starting first means the hook finds the
// configured windows in place; after a failed start-up it is not called.
void GtkApp::deliver_open(std::vector<std::string> uris) {
  start();
  if (fatal_ || !spec_.open_files) return;
  spec_.open_files(shared_from_this(), std::move(uris));
}

void GtkApp::run_on_pool(std::function<void()> task) {
  // The task is passed without a move, so it is still whole for the thread below when the executor
  // refuses it.
  if (executor_ && executor_->post(task)) return;
  std::lock_guard lock(threads_mutex_);
  // Such threads are kept until run() ends or the destructor runs; they are joined there, not
  // detached.
  threads_.emplace_back(std::move(task));
}

void GtkApp::fail_startup(std::string error) {
  // The first error wins, as later ones are often only its consequences. Quitting makes
  // g_application_run return, and run() then reports fatal_ in place of the status.
  if (!fatal_) fatal_ = std::move(error);
  g_application_quit(G_APPLICATION(gapp_));
}

// Posts the failure to the main loop instead of quitting from the caller's thread. gapp_ is
// checked because fail_startup uses it and the task may run when run() has already cleared it.
void GtkApp::abandon_startup(std::string error) {
  std::weak_ptr<GtkApp> weak = weak_from_this();
  (void)post_to_main([weak, error = std::move(error)]() mutable {
    if (auto self = weak.lock(); self && self->gapp_) self->fail_startup(std::move(error));
  });
}

void GtkApp::start() {
  if (started_) return;
  // Set before the work, so a failed start-up is not tried again by the next Open call, and a call
  // made during start-up does not open the windows twice.
  started_ = true;
  if (auto prepared = prepare_context(); !prepared) return fail_startup(prepared.error());
  for (const auto& config : spec_.windows)
    if (auto created = create_window_main(config); !created)
      return fail_startup("window \"" + config.label + "\": " + created.error());
  if (spec_.setup) {
    if (auto setup = spec_.setup(shared_from_this()); !setup) return fail_startup(setup.error());
  }
  // Reached only when the context, the windows and the setup hook have all succeeded; a failure
  // above returns with deferred_ unreleased.
  deferred_->release();
}

// Sets up what the webviews share: the context with its schemes, the loopback origin and the
// content manager holding the bridge script. It must finish before the first webview, which takes
// context_ and content_ as construction properties.
core::Status<> GtkApp::prepare_context() {
  context_ = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Secure keeps WebKit from treating requests to the scheme as mixed content; CORS-enabled allows
  // cross-origin requests to it under the usual header checks.
  auto secure = [&](const std::string& scheme) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  };
  webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(), app_scheme_cb,
                                         this, nullptr);
  secure(std::string(kAppScheme));
  webkit_web_context_register_uri_scheme(context_, std::string(kIpcScheme).c_str(), ipc_scheme_cb,
                                         this, nullptr);
  secure(std::string(kIpcScheme));
  // Catches duplicates within the spec: with "notes" listed twice, the first passes and the second
  // fails as already taken.
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < spec_.schemes.size(); ++i) {
    const auto& scheme = spec_.schemes[i].scheme;
    if (!valid_scheme_name(scheme)) return core::fail("invalid URI scheme name \"" + scheme + "\"");
    if (std::find(std::begin(kReservedSchemes), std::end(kReservedSchemes), scheme) !=
            std::end(kReservedSchemes) ||
        std::find(seen.begin(), seen.end(), scheme) != seen.end())
      return core::fail("URI scheme \"" + scheme + "\" is already taken");
    if (!spec_.schemes[i].handler)
      return core::fail("URI scheme \"" + scheme + "\" has no handler");
    seen.push_back(scheme);
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), custom_scheme_cb,
                                           new CustomScheme{this, i}, free_custom_scheme);
    secure(scheme);
  }
  OSTREL_TRY_VOID(start_loopback());

  // The bridge goes into app pages only: the allow list limits it to the
  // app's origin, in every frame, before the page's own scripts.
  content_ = webkit_user_content_manager_new();
  std::string allow = std::string(kAppOrigin) + "/*";
  // WebKit reads this list up to the null entry. The last argument of the call below is the block
  // list, left empty.
  const char* allow_list[] = {allow.c_str(), nullptr};
  std::string source(bridge_script());
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  // The manager holds its own reference to the script, so ours is released.
  webkit_user_script_unref(script);
  return {};
}

// Collects the schemes that also have an http handler and serves them from one loopback origin.
// All of them must name the same webview: "main" twice is fine, "main" and then "notes" fails.
// Without such a scheme nothing is started and the proxy settings stay as they were.
core::Status<> GtkApp::start_loopback() {
  std::vector<LoopbackRoute> routes;
  for (const auto& registration : spec_.schemes) {
    if (!registration.http_handler) continue;
    if (!loopback_label_.empty() && loopback_label_ != registration.http_label)
      return core::fail("the http forms of URI schemes serve one webview");
    loopback_label_ = registration.http_label;
    routes.push_back(LoopbackRoute{registration.scheme, registration.http_handler});
  }
  if (routes.empty()) return {};
  if (loopback_label_.empty()) return core::fail("the http form of a URI scheme needs a label");
  auto origin = LoopbackOrigin::start(loopback_label_, std::move(routes));
  if (!origin) return core::fail(origin.error());
  loopback_ = *origin;
  spec_.state->manage(loopback_);
  // Plain http of the default session goes to the loopback origin, which
  // answers its own hosts and refuses the rest; https and the app's schemes
  // are untouched.
  WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(nullptr, nullptr);
  // Only http gets a proxy, and the settings were created without a default one, so other schemes
  // connect as before.
  webkit_network_proxy_settings_add_proxy_for_scheme(proxy, "http", loopback_->proxy_uri().c_str());
  // This changes the default session as a whole. For that reason create_window_main gives webviews
  // with another label an ephemeral session, which does not have this proxy.
  webkit_network_session_set_proxy_settings(webkit_network_session_get_default(),
                                            WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
  webkit_network_proxy_settings_free(proxy);
  return {};
}

// Must run on the main loop; other threads come in through create_window. The checks precede the
// first GTK object, so a refused config leaves nothing to undo. An entry has to start with "/",
// because it is appended directly to kAppOrigin.
core::Status<> GtkApp::create_window_main(const WindowConfig& config, bool private_data) {
  if (!context_) return core::fail(std::string(kLoopStoppedText));
  if (config.label.empty()) return core::fail("a window needs a label");
  if (views_.contains(config.label)) return core::fail("label already in use");
  if (!config.entry.starts_with("/")) return core::fail("entry must be a path on the app scheme");

  auto view = std::make_unique<View>();
  // Signal handlers keep this raw pointer. It stays valid when the unique_ptr moves into views_,
  // since only ownership moves, and ends with the erase in on_window_destroyed.
  View* v = view.get();
  v->app = this;
  // The webview and its window share one label, so a lookup by either name leads to the same View.
  v->info = WebviewInfo{config.label, config.label, WebviewKind::webview_window};
  v->window = GTK_WINDOW(gtk_application_window_new(gapp_));
  gtk_window_set_title(v->window, config.title.c_str());
  gtk_window_set_default_size(v->window, config.width, config.height);
  if (config.min_width > 0 || config.min_height > 0)
    gtk_widget_set_size_request(GTK_WIDGET(v->window), config.min_width, config.min_height);
  // Other webviews do not share the session whose http reaches the loopback
  // origin as loopback_label_.
  if (!loopback_label_.empty() && config.label != loopback_label_) private_data = true;
  if (private_data) {
    WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
    v->webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                              "user-content-manager", content_, "network-session",
                                              session, nullptr));
    // The webview took its own reference to the session, which therefore lives as long as the
    // webview needs it.
    g_object_unref(session);
  } else {
    v->webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                              "user-content-manager", content_, nullptr));
  }
  g_object_set_data(G_OBJECT(v->webview), kViewKey, v);
  gtk_window_set_child(v->window, GTK_WIDGET(v->webview));
  // Our own reference: the window disposes its child before "destroy".
  g_object_ref(v->webview);

  g_signal_connect(v->webview, "decide-policy", G_CALLBACK(decide_policy_cb), v);
  g_signal_connect(v->webview, "load-changed", G_CALLBACK(load_changed_cb), v);
  g_signal_connect(v->webview, "web-process-terminated", G_CALLBACK(web_process_terminated_cb), v);
  g_signal_connect(v->window, "notify::is-active", G_CALLBACK(active_cb), v);
  g_signal_connect(v->window, "destroy", G_CALLBACK(destroy_cb), v);
  GtkEventController* keys = gtk_event_controller_key_new();
  // Capture runs from the window down to the focused widget, so keys are noticed even when the
  // page would consume them.
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(keys, "key-pressed", G_CALLBACK(key_pressed_cb), nullptr);
  gtk_widget_add_controller(GTK_WIDGET(v->window), keys);
  if (config.file_drops) {
    GtkDropTarget* target = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
    gtk_drop_target_set_preload(target, TRUE);
    // Capture phase: ours sees the drop before WebKit's own drop handling.
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(target), GTK_PHASE_CAPTURE);
    g_signal_connect(target, "enter", G_CALLBACK(drop_enter_cb), v);
    g_signal_connect(target, "motion", G_CALLBACK(drop_motion_cb), v);
    g_signal_connect(target, "leave", G_CALLBACK(drop_leave_cb), v);
    g_signal_connect(target, "drop", G_CALLBACK(drop_cb), v);
    gtk_widget_add_controller(GTK_WIDGET(v->webview), GTK_EVENT_CONTROLLER(target));
    // The webview takes over the first reference. This second one keeps the target alive until
    // on_window_destroyed has disconnected the handlers that hold the View.
    v->drop_target = GTK_EVENT_CONTROLLER(g_object_ref(target));
  }

  {
    // registry_ lets webview() and webviews() answer from any thread without touching views_. Both
    // must be changed together, here and in on_window_destroyed.
    std::lock_guard lock(registry_mutex_);
    registry_.push_back(v->info);
  }
  views_.emplace(config.label, std::move(view));

  // Kept in the View because on_web_process_terminated needs it again to bring the page back.
  v->entry_uri = std::string(kAppOrigin) + config.entry;
  webkit_web_view_load_uri(v->webview, v->entry_uri.c_str());
  if (config.visible) {
    gtk_window_present(v->window);
  } else {
    // A window that is never mapped is never allocated, so its page would
    // lay out in a 0x0 viewport. Realized (a surface, still unmapped) and
    // allocated the configured size, the page measures as it would shown.
    GtkWidget* widget = GTK_WIDGET(v->window);
    gtk_widget_realize(widget);
    int minimum = 0;
    int natural = 0;
    gtk_widget_measure(widget, GTK_ORIENTATION_HORIZONTAL, -1, &minimum, &natural, nullptr,
                       nullptr);
    // GTK must not allocate less than the measured minimum, so the larger value is taken: a
    // configured width of 300 with a minimum of 360 gives 360. The height is then measured for
    // that width, as wrapped content gets taller when it is narrower.
    const int width = std::max(config.width, minimum);
    gtk_widget_measure(widget, GTK_ORIENTATION_VERTICAL, width, &minimum, &natural, nullptr,
                       nullptr);
    const GtkAllocation area{0, 0, width, std::max(config.height, minimum)};
    gtk_widget_size_allocate(widget, &area, -1);
  }
  return {};
}

// Takes apart what create_window_main set up. The handlers go first, since they carry the View,
// and then the webview loses its key and our reference. The erase comes last because it deletes
// the View, so nothing may use `view` after it.
void GtkApp::on_window_destroyed(View* view) {
  g_signal_handlers_disconnect_by_data(view->webview, view);
  g_signal_handlers_disconnect_by_data(view->window, view);
  g_object_set_data(G_OBJECT(view->webview), kViewKey, nullptr);
  if (view->drop_target) {
    g_signal_handlers_disconnect_by_data(view->drop_target, view);
    g_clear_object(&view->drop_target);
  }
  g_clear_object(&view->webview);
  {
    std::lock_guard lock(registry_mutex_);
    std::erase_if(registry_,
                  [&](const WebviewInfo& info) { return info.label == view->info.label; });
  }
  views_.erase(view->info.label);
}

// Compares the window label stored in the info, not the map key. The result is null when no window
// has it, and the pointer is good only until that window is destroyed.
GtkApp::View* GtkApp::find_window(std::string_view window_label) {
  for (auto& [label, view] : views_)
    if (view->info.window_label == window_label) return view.get();
  return nullptr;
}

// A hook in the spec replaces the default rule altogether; without one, only URLs of the app's own
// origin are allowed.
bool GtkApp::navigation_allowed(const WebviewInfo& info, std::string_view url) const {
  if (spec_.allow_navigation) return spec_.allow_navigation(info, url);
  return origin_of(url) == kAppOrigin;
}

// True means the decision was settled here by ignoring it. False leaves it to WebKit's default
// handling, which is how allowed navigations go ahead.
bool GtkApp::on_decide_policy(View* view, WebKitPolicyDecision* decision,
                              WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Pages never open windows of their own; links to elsewhere go through
    // the opener.
    webkit_policy_decision_ignore(decision);
    return true;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return false;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // A navigation without a readable URL is refused, since there is nothing to check it against.
  if (!uri || !navigation_allowed(view->info, uri)) {
    webkit_policy_decision_ignore(decision);
    return true;
  }
  return false;
}

void GtkApp::on_page_load(View* view) {
  for (const auto& handler : spec_.page_loaded) handler(shared_from_this(), view->info);
}

void GtkApp::on_web_process_terminated(View* view, PageStop stop) {
  std::fprintf(stderr, "ostrel: the page of window \"%s\" stopped (%s)\n", view->info.label.c_str(),
               std::string(page_stop_name(stop)).c_str());
  // The view's recovery object decides from the reason and the monotonic time whether another
  // reload is due. This keeps a page that stops again and again from being reloaded without end.
  if (view->recovery.reload_after(stop, core::monotonic_millis())) {
    webkit_web_view_load_uri(view->webview, recovery_uri(view->entry_uri, stop).c_str());
    return;
  }
  // A stop asked for through the API is no failure, so the window shows no message for it.
  if (stop == PageStop::requested) return;
  // Left down, the window says so rather than keep a frame that takes no input.
  static constexpr const char* kStoppedPage =
      "<!doctype html><meta charset=\"utf-8\"><body style=\"font:15px sans-serif;margin:48px;"
      "color:#333\"><h2>页面反复意外停止</h2><p>Ostrel 已不再自动重新载入这个窗口。没有保存的"
      "文字保留在草稿中，下次打开笔记时会回到编辑器。</p><p>请关闭窗口并重新启动 Ostrel。</p>";
  // The entry's address is given as the content URI, so the webview reports that address while the
  // message is shown.
  webkit_web_view_load_alternate_html(view->webview, kStoppedPage, view->entry_uri.c_str(),
                                      nullptr);
}

void GtkApp::on_window_event(View* view, const WindowEvent& event) {
  if (spec_.window_event) spec_.window_event(shared_from_this(), view->info, event);
}

// Answers 404 in plain text unless the URL has the expected prefix and the spec has an asset hook;
// the hook's response then replaces the default one completely.
void GtkApp::on_app_scheme(WebKitURISchemeRequest* request) {
  SchemeRequest req = read_scheme_request(request, "");
  AssetResponse asset{404, {{"Content-Type", "text/plain"}}, {}};
  constexpr std::string_view kPrefix = "ostrel://localhost/";
  if (req.uri.starts_with(kPrefix) && spec_.assets) {
    std::string path = req.uri.substr(kPrefix.size() - 1);
    path = path.substr(0, path.find_first_of("?#"));
    asset = spec_.assets(AssetRequest{req.method, path});
  }
  finish_scheme_request(
      request, SchemeResponse{asset.status, std::move(asset.headers), std::move(asset.body)});
}

// Without a View there is no window to act for, so the call is refused at once. Otherwise the
// command hook gets the request with the window's info, the origin worked out here and a responder
// for the answer.
void GtkApp::on_ipc_scheme(WebKitURISchemeRequest* request) {
  View* view = view_of(webkit_uri_scheme_request_get_web_view(request));
  if (!view) {
    finish_scheme_request(request,
                          ipc_reply_response(core::fail(std::string(kOriginRefusedText)), "null"));
    return;
  }
  SchemeRequest req = read_scheme_request(request, view->info.label);
  // The origin comes from the webview's own URL, never from the page. An
  // Origin header that disagrees (a frame, a page being replaced) is refused.
  std::string origin = origin_of(current_uri(view->webview));
  if (auto claimed = find_header(req.headers, "Origin"); claimed && *claimed != origin)
    origin = "null";
  serve_ipc_request(std::move(req), main_loop_responder(request), view->info, std::move(origin),
                    shared_from_this(), spec_.invoke);
}

void GtkApp::on_custom_scheme(WebKitURISchemeRequest* request, std::size_t index) {
  // A request may come from a webview that has no View any more. It is still served, with an empty
  // label, so handlers must accept one.
  View* view = view_of(webkit_uri_scheme_request_get_web_view(request));
  SchemeRequest req = read_scheme_request(request, view ? view->info.label : "");
  spec_.schemes[index].handler(std::move(req), main_loop_responder(request));
}

// ---- Application ----

std::optional<WebviewInfo> GtkApp::webview(std::string_view label) const {
  std::lock_guard lock(registry_mutex_);
  for (const auto& info : registry_)
    if (info.label == label) return info;
  return std::nullopt;
}

std::vector<WebviewInfo> GtkApp::webviews() const {
  // Returns a copy made under the lock; windows may open or close as soon as the caller has it.
  std::lock_guard lock(registry_mutex_);
  return registry_;
}

void GtkApp::evaluate_in(View& view, const std::string& script) {
  // Only app pages get events: a foreign page could define __OSTREL__ itself.
  if (origin_of(current_uri(view.webview)) != kAppOrigin) return;
  // The script's length is passed along, and no callback is given, so neither a result nor a
  // script error is reported back.
  webkit_web_view_evaluate_javascript(view.webview, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// The script is built on the calling thread, so a bad payload fails at once and the payload need
// not outlive the call. Success means the event was queued; pages outside the app's origin are
// skipped when it runs.
core::Status<> GtkApp::emit(std::string_view event, const core::OrderedJson& payload) {
  auto script = event_script(event, payload);
  if (!script) return core::fail(script.error());
  std::weak_ptr<GtkApp> weak = weak_from_this();
  if (!post_to_main([weak, script = std::move(*script)] {
        if (auto self = weak.lock())
          for (auto& [label, view] : self->views_) self->evaluate_in(*view, script);
      }))
    return core::fail(std::string(kLoopStoppedText));
  return {};
}

core::Status<> GtkApp::emit_to(std::string_view label, std::string_view event,
                               const core::OrderedJson& payload) {
  // This early check gives the caller a clear error, but the window may close before the task
  // runs. The task therefore looks the label up again and drops the event if it is gone.
  if (!webview(label)) return core::fail(no_webview_text(label));
  auto script = event_script(event, payload);
  if (!script) return core::fail(script.error());
  std::weak_ptr<GtkApp> weak = weak_from_this();
  if (!post_to_main([weak, label = std::string(label), script = std::move(*script)] {
        auto self = weak.lock();
        if (!self) return;
        if (auto it = self->views_.find(label); it != self->views_.end())
          self->evaluate_in(*it->second, script);
      }))
    return core::fail(std::string(kLoopStoppedText));
  return {};
}

core::Status<> GtkApp::window_request(std::string_view label, WindowRequest request) {
  // Two results are nested here: the outer one tells whether call_on_main could run the function,
  // the inner one what the function returned. Both are checked below, so a stopped loop and an
  // unknown label give different errors.
  auto done = call_on_main([this, label = std::string(label), request]() -> core::Status<> {
    View* view = find_window(label);
    if (!view) return core::fail(no_window_text(label));
    switch (request) {
      case WindowRequest::show: gtk_widget_set_visible(GTK_WIDGET(view->window), TRUE); break;
      case WindowRequest::unminimize: gtk_window_unminimize(view->window); break;
      // Presenting also shows a hidden window, so this request does not need a show before it.
      case WindowRequest::set_focus: gtk_window_present(view->window); break;
    }
    return {};
  });
  if (!done) return core::fail(done.error());
  return *done;
}

core::Status<> GtkApp::create_window(const WindowConfig& config) {
  auto done = call_on_main([this, config] { return create_window_main(config); });
  if (!done) return core::fail(done.error());
  return *done;
}

core::Status<> GtkApp::close_window(std::string_view label) {
  // The label is copied into the function, which runs on the main loop and should not depend on
  // the caller's view of the text.
  auto done = call_on_main([this, label = std::string(label)]() -> core::Status<> {
    View* view = find_window(label);
    if (!view) return core::fail(no_window_text(label));
    // Destroying the window raises "destroy", and on_window_destroyed then removes the View and
    // its registry entry. `view` must not be used after this call.
    gtk_window_destroy(view->window);
    return {};
  });
  if (!done) return core::fail(done.error());
  return *done;
}

}  // namespace ostrel::webview::gtk
