// A drag source for the window shell's smoke test: a small window whose button drags a URI list holding one local
// file (with an escaped space) and one web address. Prints "drag ended" when the drag is over.
// Usage: vlx_dnd_source X Y   (the window's position on the screen)
#include <gtk/gtk.h>

#include <cstdlib>

namespace {

void on_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  static char local[] = "file:///tmp/vlx-dnd/a%20b.png";
  static char web[] = "https://example.com/x.png";
  gchar* uris[] = {local, web, nullptr};
  gtk_selection_data_set_uris(data, uris);
}

void on_end(GtkWidget*, GdkDragContext*, gpointer) { g_print("drag ended\n"); }

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "vlx-dnd-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  if (argc == 3) gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
  GtkWidget* button = gtk_button_new_with_label("drag me");
  static char uri_list[] = "text/uri-list";
  GtkTargetEntry targets[] = {{uri_list, 0, 0}};
  gtk_drag_source_set(button, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(button, "drag-data-get", G_CALLBACK(on_get), nullptr);
  g_signal_connect(button, "drag-end", G_CALLBACK(on_end), nullptr);
  gtk_container_add(GTK_CONTAINER(window), button);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
