/* A file manager on the test's session bus, as a desktop's own would answer
 * "show these items": it owns org.freedesktop.FileManager1 and appends each
 * URI it is asked to show, one a line, to the file named on its command
 * line. The window tests then know which entry the program asked to show. */
#include <gio/gio.h>
#include <stdio.h>

struct Stub {
  const char* log;
  GMainLoop* loop;
};

static const char kInterface[] =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startup_id' direction='in'/></method>"
    "<method name='ShowFolders'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startup_id' direction='in'/></method>"
    "</interface></node>";

static void on_call(GDBusConnection* bus, const char* sender, const char* path, const char* iface,
                    const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                    gpointer data) {
  (void)bus;
  (void)sender;
  (void)path;
  (void)iface;
  (void)method;
  GVariantIter* uris = NULL;
  const char* startup = NULL;
  g_variant_get(params, "(as&s)", &uris, &startup);
  FILE* log = fopen(((struct Stub*)data)->log, "a");
  const char* uri = NULL;
  while (g_variant_iter_next(uris, "&s", &uri))
    if (log) fprintf(log, "%s\n", uri);
  if (log) fclose(log);
  g_variant_iter_free(uris);
  g_dbus_method_invocation_return_value(invocation, NULL);
}

static const GDBusInterfaceVTable kVTable = {on_call, NULL, NULL, {0}};

static void on_bus(GDBusConnection* bus, const char* name, gpointer data) {
  (void)name;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, NULL);
  g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0],
                                    &kVTable, data, NULL, NULL);
  g_dbus_node_info_unref(info);
}

static void on_lost(GDBusConnection* bus, const char* name, gpointer data) {
  (void)bus;
  (void)name;
  g_main_loop_quit(((struct Stub*)data)->loop);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s LOG\n", argv[0]);
    return 2;
  }
  struct Stub stub = {argv[1], g_main_loop_new(NULL, FALSE)};
  /* Losing the name (or never getting it) ends the stub. */
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                 on_bus, NULL, on_lost, &stub, NULL);
  g_main_loop_run(stub.loop);
  g_main_loop_unref(stub.loop);
  return 0;
}
