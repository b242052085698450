/*
 * Shows a title and a detail text in a small modal GTK window and blocks until it is gone. It
 * needs no running application: it initialises GTK itself and drives the default main context in
 * its own loop. The Quit button, Escape and the window's own close control all end in the window's
 * destruction, which ends that loop.
 */
#include "platform/webview/gtk/failure_message.hpp"

#include <gtk/gtk.h>

#include <string>

namespace ostrel::webview::gtk {
namespace {

constexpr int kMargin = 24;
constexpr int kSpacing = 12;
constexpr int kDetailWidthChars = 60;

void set_closed(GtkWidget*, gpointer closed) { *static_cast<bool*>(closed) = true; }

void close_window(GtkButton*, gpointer window) { gtk_window_close(GTK_WINDOW(window)); }

}  // namespace

// False means nothing was shown, so the caller has to report the failure some other way.
bool show_failure_message(std::string_view title, std::string_view detail) {
  // Once GTK has been initialised, gtk_init_check answers true even when it
  // found no display, so the display itself is what is asked.
  if (!gtk_init_check() || gdk_display_get_default() == nullptr) return false;
  // GTK takes null-terminated strings, which a string_view does not promise.
  const std::string title_text(title);
  const std::string detail_text(detail);

  // A window of our own rather than GtkMessageDialog, which wants a parent
  // and there is none left when start-up has failed.
  GtkWindow* window = GTK_WINDOW(gtk_window_new());
  gtk_window_set_title(window, title_text.c_str());
  gtk_window_set_modal(window, TRUE);
  gtk_window_set_resizable(window, FALSE);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, kSpacing);
  gtk_widget_set_margin_top(box, kMargin);
  gtk_widget_set_margin_bottom(box, kMargin);
  gtk_widget_set_margin_start(box, kMargin);
  gtk_widget_set_margin_end(box, kMargin);
  GtkWidget* heading = gtk_label_new(title_text.c_str());
  gtk_widget_add_css_class(heading, "title-3");
  gtk_label_set_xalign(GTK_LABEL(heading), 0);
  GtkWidget* body = gtk_label_new(detail_text.c_str());
  gtk_label_set_wrap(GTK_LABEL(body), TRUE);
  // Wrapping alone sets no preferred width; this cap makes a long detail break at about 60
  // characters instead of widening the window.
  gtk_label_set_max_width_chars(GTK_LABEL(body), kDetailWidthChars);
  // Lets the user copy the error text.
  gtk_label_set_selectable(GTK_LABEL(body), TRUE);
  gtk_label_set_xalign(GTK_LABEL(body), 0);
  GtkWidget* quit = gtk_button_new_with_mnemonic("_Quit");
  gtk_widget_set_halign(quit, GTK_ALIGN_END);
  g_signal_connect(quit, "clicked", G_CALLBACK(close_window), window);
  gtk_box_append(GTK_BOX(box), heading);
  gtk_box_append(GTK_BOX(box), body);
  gtk_box_append(GTK_BOX(box), quit);
  gtk_window_set_child(window, box);
  gtk_window_set_default_widget(window, quit);

  // The controller sits on the window, so Escape works whichever child has the focus;
  // `window.close` is an action GtkWindow provides itself.
  GtkEventController* keys = gtk_shortcut_controller_new();
  gtk_shortcut_controller_add_shortcut(
      GTK_SHORTCUT_CONTROLLER(keys),
      gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
                       gtk_named_action_new("window.close")));
  gtk_widget_add_controller(GTK_WIDGET(window), keys);

  // The handler writes to this local through its address, so the function must not return before
  // the window is destroyed. Each loop pass sleeps until the main context has something to
  // dispatch.
  bool closed = false;
  g_signal_connect(window, "destroy", G_CALLBACK(set_closed), &closed);
  gtk_window_present(window);
  // A selectable label can take the focus too, and it comes before the button in the box.
  gtk_window_set_focus(window, quit);
  while (!closed) g_main_context_iteration(nullptr, TRUE);
  return true;
}

}  // namespace ostrel::webview::gtk
