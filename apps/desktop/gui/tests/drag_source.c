/* A small window that offers the files named on its command line for
 * dragging, as a file manager does: the drop tests press the mouse on it and
 * release over the program's window. It prints "ready" once shown. */
#include <gtk/gtk.h>
#include <stdio.h>

static GdkContentProvider* prepare(GtkDragSource* source, double x, double y, gpointer data) {
  (void)source;
  (void)x;
  (void)y;
  GSList* files = NULL;
  for (char** path = data; *path; ++path) files = g_slist_append(files, g_file_new_for_path(*path));
  GdkFileList* list = gdk_file_list_new_from_list(files);
  g_slist_free_full(files, g_object_unref);
  GdkContentProvider* provider = gdk_content_provider_new_typed(GDK_TYPE_FILE_LIST, list);
  g_boxed_free(GDK_TYPE_FILE_LIST, list);
  return provider;
}

static gboolean announce(gpointer data) {
  (void)data;
  printf("ready\n");
  fflush(stdout);
  return G_SOURCE_REMOVE;
}

static void activate(GtkApplication* app, gpointer data) {
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 120);
  GtkWidget* label = gtk_label_new("drag me");
  GtkDragSource* source = gtk_drag_source_new();
  gtk_drag_source_set_actions(source, GDK_ACTION_COPY);
  g_signal_connect(source, "prepare", G_CALLBACK(prepare), data);
  gtk_widget_add_controller(label, GTK_EVENT_CONTROLLER(source));
  gtk_window_set_child(GTK_WINDOW(window), label);
  gtk_window_present(GTK_WINDOW(window));
  g_timeout_add(500, announce, NULL);
}

int main(int argc, char** argv) {
  GtkApplication* app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), argv + 1);
  char* own[] = {argv[0], NULL};
  const int status = g_application_run(G_APPLICATION(app), 1, own);
  g_object_unref(app);
  return status;
}
