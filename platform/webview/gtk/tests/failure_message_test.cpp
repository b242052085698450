// The start-up failure message: a modal window with the title and the
// failure's text that keeps the caller waiting until the user dismisses it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "platform/webview/gtk/failure_message.hpp"

namespace ostrel::webview::gtk {
namespace {

constexpr const char* kTitle = "Ostrel could not start";
constexpr int kTickMs = 100;
constexpr int kTicksShownFirst = 5;
// 200 ticks of 100 ms: the test gives up after about 20 seconds.
constexpr int kTicksGiveUp = 200;

// Filled by the timer callback while show_failure_message blocks, then read by the test.
struct Seen {
  bool found = false;
  bool modal = false;
  bool mapped = false;
  int ticks_shown = 0;
  int ticks = 0;
  std::vector<std::string> labels;
};

// Walks the tree depth first, so labels come in tree order. A button's own label is a child
// widget, which is how "Quit" gets into the list.
void collect(GtkWidget* widget, Seen& seen, GtkWidget** button) {
  if (GTK_IS_LABEL(widget)) seen.labels.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
  if (GTK_IS_BUTTON(widget)) *button = widget;
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child;
       child = gtk_widget_get_next_sibling(child))
    collect(child, seen, button);
}

gboolean inspect(gpointer data) {
  auto& seen = *static_cast<Seen*>(data);
  ++seen.ticks;
  GListModel* toplevels = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
    auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
    const char* title = gtk_window_get_title(window);
    // Destroying the windows is meant to let the blocked call return, so that a stuck message
    // fails the test instead of hanging it.
    if (seen.ticks >= kTicksGiveUp) {
      gtk_window_destroy(window);
    } else if (title && std::string(title) == kTitle && gtk_widget_get_mapped(GTK_WIDGET(window))) {
      seen.found = true;
      seen.mapped = true;
      seen.modal = gtk_window_get_modal(window);
      // Still waiting for the user a while after it appeared; then the
      // user presses Quit.
      if (++seen.ticks_shown == kTicksShownFirst) {
        GtkWidget* button = nullptr;
        seen.labels.clear();
        collect(GTK_WIDGET(window), seen, &button);
        if (button) g_signal_emit_by_name(button, "clicked");
      }
    }
    // g_list_model_get_item returned a reference of our own.
    g_object_unref(window);
  }
  return seen.ticks < kTicksGiveUp ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

TEST(GtkFailureMessage, ShowsTheFailureAndWaitsUntilTheUserQuits) {
  ASSERT_TRUE(gtk_init_check());
  Seen seen;
  guint source = g_timeout_add(kTickMs, inspect, &seen);
  EXPECT_TRUE(show_failure_message(
      kTitle, "desktop initialization failed: cannot resolve the home directory"));
  // At the limit the callback has already removed its source, and removing it again would make
  // GLib complain.
  if (seen.ticks < kTicksGiveUp) g_source_remove(source);
  EXPECT_LT(seen.ticks, kTicksGiveUp) << "the message never appeared or never went";
  EXPECT_TRUE(seen.found);
  EXPECT_TRUE(seen.modal);
  // Exactly 5 means the message stood untouched for the first four ticks and was gone by the tick
  // after the click.
  EXPECT_EQ(seen.ticks_shown, kTicksShownFirst) << "it returned only once Quit was pressed";
  EXPECT_EQ(
      seen.labels,
      (std::vector<std::string>{
          kTitle, "desktop initialization failed: cannot resolve the home directory", "Quit"}));
}

}  // namespace
}  // namespace ostrel::webview::gtk
