#include "platform/gtk/gtk_drops.hpp"

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "log.hpp"
#include "platform/drops.hpp"

namespace vlx::platform {
namespace {

constexpr const char* kUriList = "text/uri-list";

// One drag over the view at a time (GTK delivers them one after another on the main thread).
struct DropState {
  DropEmit emit;
  bool ours = false;       // an outside drag carrying a URI list: handled here, never by WebKit
  bool asked = false;      // its list was asked for on entering
  bool entered = false;    // "drag-enter" went to the page
  bool dropping = false;
  guint leave_source = 0;  // GTK sends a leave just before a drop: the leave waits for an idle turn to tell them apart
  double x = 0, y = 0;

  void reset() {
    ours = asked = entered = dropping = false;
    if (leave_source != 0) g_source_remove(leave_source);
    leave_source = 0;
  }
};

bool carries_uri_list(GdkDragContext* context) {
  const GdkAtom wanted = gdk_atom_intern_static_string(kUriList);
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == wanted) return true;
  }
  return false;
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* st = static_cast<DropState*>(data);
  if (!st->ours) {
    // A drag that began in this application (the page's own) is WebKit's to handle.
    if (gtk_drag_get_source_widget(context) != nullptr || !carries_uri_list(context)) return FALSE;
    st->ours = true;
  }
  if (st->leave_source != 0) {
    g_source_remove(st->leave_source);
    st->leave_source = 0;
  }
  st->x = x;
  st->y = y;
  if (!st->asked) {
    st->asked = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
  } else if (st->entered) {
    st->emit(kDragOverEvent, drag_payload({}, st->x, st->y));
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_idle_leave(gpointer data) {
  auto* st = static_cast<DropState*>(data);
  st->leave_source = 0;
  if (st->entered) st->emit(kDragLeaveEvent, nullptr);
  st->reset();
  return G_SOURCE_REMOVE;
}

void on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* st = static_cast<DropState*>(data);
  if (!st->ours) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  if (st->leave_source == 0 && !st->dropping) st->leave_source = g_idle_add(&on_idle_leave, st);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* st = static_cast<DropState*>(data);
  if (!st->ours) return FALSE;
  if (st->leave_source != 0) {
    g_source_remove(st->leave_source);
    st->leave_source = 0;
  }
  st->x = x;
  st->y = y;
  st->dropping = true;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
  return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint time,
             gpointer data) {
  auto* st = static_cast<DropState*>(data);
  if (!st->ours) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  const gint length = gtk_selection_data_get_length(selection);
  if (const guchar* bytes = gtk_selection_data_get_data(selection); bytes != nullptr && length > 0) {
    paths = paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
  }
  if (st->dropping) {
    if (!paths.empty()) {
      if (!st->entered) st->emit(kDragEnterEvent, drag_payload(paths, st->x, st->y));
      st->emit(kDragDropEvent, drag_payload(paths, st->x, st->y));
    } else if (st->entered) {
      st->emit(kDragLeaveEvent, nullptr);
    }
    VLX_INFO("window: {} local file(s) dropped", paths.size());
    gtk_drag_finish(context, paths.empty() ? FALSE : TRUE, FALSE, time);
    st->reset();
    return;
  }
  // Asked on entering: a list without a local file (links from a browser) is still kept from WebKit, but the page
  // hears nothing of it.
  if (!paths.empty() && !st->entered) {
    st->entered = true;
    st->emit(kDragEnterEvent, drag_payload(paths, st->x, st->y));
  }
}

}  // namespace

void follow_file_drops(WebKitWebView* view, DropEmit emit) {
  auto* st = new DropState{};
  st->emit = std::move(emit);
  g_object_set_data_full(G_OBJECT(view), "vlx-file-drops", st, [](gpointer p) {
    auto* state = static_cast<DropState*>(p);
    state->reset();
    delete state;
  });
  // Connected before WebKit's own class handlers run, so a handled drag never reaches them.
  g_signal_connect(view, "drag-motion", G_CALLBACK(&on_motion), st);
  g_signal_connect(view, "drag-leave", G_CALLBACK(&on_leave), st);
  g_signal_connect(view, "drag-drop", G_CALLBACK(&on_drop), st);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(&on_data), st);
}

}  // namespace vlx::platform
