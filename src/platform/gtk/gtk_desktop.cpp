/*
 * Draws the tray, the warning dialog and the launcher count with GTK, an app indicator and D-Bus.
 * Building the tray writes its icon to disk, creates the menu and records each clickable widget by
 * id in a shared state. The tray handle later checks ids against that state and hands the widget
 * work to the poster, while clicks travel from the widget's signal to the caller's callback. A
 * dialog owns its callback until the response arrives.
 */
#include "platform/gtk/gtk_desktop.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <png.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/app_dirs.hpp"

namespace vlx::platform {
namespace {

// `activate` is the signal handler's id, kept so that a tick set from code can silence that
// handler.
struct Item {
  GtkWidget* widget = nullptr;
  gulong activate = 0;
};

// Shared by the tray handle and the item callbacks; lives for the process, as the tray does.
struct TrayState {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<std::string, Item, std::less<>> items;
  std::function<void(const std::string&)> on_click;
};

// `state` is borrowed, so the TrayState must outlive the menu widgets.
struct ClickData {
  TrayState* state;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* click = static_cast<ClickData*>(data);
  if (click->state->on_click) click->state->on_click(click->id);
}

// GLib calls this when it drops the signal's closure, which makes the connection the sole owner of
// the click data.
void free_click(gpointer data, GClosure*) { delete static_cast<ClickData*>(data); }

class GtkTray final : public Tray {
 public:
  GtkTray(std::shared_ptr<TrayState> state, MainPoster post, std::shared_ptr<Tray> recorder)
      : state_(std::move(state)), post_(std::move(post)), recorder_(std::move(recorder)) {}

  // Success means the id exists and the change was handed over, not that the label is already
  // drawn. The recorder, when present, is updated first and its result is ignored.
  Status set_text(std::string_view id, std::string_view text) override {
    if (!state_->items.contains(id)) return fail(fmt::format("no tray item {}", id));
    if (recorder_) (void)recorder_->set_text(id, text);
    // The closure owns copies of both strings, since the views may not outlive the call. Its
    // lookup needs no check: `items` is filled while building and not changed afterwards.
    post_([state = state_, id = std::string(id), text = std::string(text)] {
      auto item = state->items.find(id);
      gtk_menu_item_set_label(GTK_MENU_ITEM(item->second.widget), text.c_str());
    });
    return {};
  }

  Status set_checked(std::string_view id, bool checked) override {
    auto found = state_->items.find(id);
    // A plain item is refused too, as it has no tick to set.
    if (found == state_->items.end() || !GTK_IS_CHECK_MENU_ITEM(found->second.widget)) {
      return fail(fmt::format("no tray check item {}", id));
    }
    if (recorder_) (void)recorder_->set_checked(id, checked);
    post_([state = state_, id = std::string(id), checked] {
      auto& item = state->items.find(id)->second;
      // Setting the tick emits "activate" as a click would: the click's handler must not run for it.
      g_signal_handler_block(item.widget, item.activate);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item.widget), checked);
      g_signal_handler_unblock(item.widget, item.activate);
    });
    return {};
  }

 private:
  std::shared_ptr<TrayState> state_;
  MainPoster post_;
  std::shared_ptr<Tray> recorder_;
};

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* answer = static_cast<std::function<void(DialogAnswer)>*>(data);
  // Closing the window also produces a response, and anything other than OK counts as Cancel.
  const auto given = response == GTK_RESPONSE_OK ? DialogAnswer::Ok : DialogAnswer::Cancel;
  auto callback = std::move(*answer);
  delete answer;
  // The callback was moved out and its heap box freed, so the dialog can go before the callback
  // runs; the callback may then open another one.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (callback) callback(given);
}

}  // namespace

Result<std::shared_ptr<Tray>> build_gtk_tray(const TraySpec& spec, const std::filesystem::path& icon_dir,
                                             std::function<void(const std::string&)> on_click, MainPoster post,
                                             std::shared_ptr<Tray> recorder) {
  // The icon is written before any widget is made, so a failure at this stage leaves no partly
  // built tray.
  if (auto made = create_private_dirs(icon_dir); !made) return tl::unexpected(made.error().context("tray icon folder"));
  const std::string icon_name = spec.id;
  const auto icon_file = icon_dir / (icon_name + ".png");
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = spec.width;
  image.height = spec.height;
  image.format = PNG_FORMAT_RGBA;
  // The size test comes first because libpng would read past the end of a short buffer. A 32 × 32
  // icon needs 32 * 32 * 4 = 4096 bytes; the cast widens the product before it is multiplied.
  if (spec.rgba.size() != static_cast<std::size_t>(spec.width) * spec.height * 4 ||
      png_image_write_to_file(&image, icon_file.c_str(), 0, spec.rgba.data(), 0, nullptr) == 0) {
    return fail(fmt::format("write the tray icon {}", icon_file.string()));
  }

  auto state = std::make_shared<TrayState>();
  state->on_click = std::move(on_click);
  state->menu = gtk_menu_new();
  for (const auto& entry : spec.entries) {
    GtkWidget* widget = nullptr;
    switch (entry.kind) {
      case TrayEntryKind::Separator: widget = gtk_separator_menu_item_new(); break;
      case TrayEntryKind::Item: widget = gtk_menu_item_new_with_label(entry.text.c_str()); break;
      case TrayEntryKind::Check:
        widget = gtk_check_menu_item_new_with_label(entry.text.c_str());
        // The starting tick is set before the signal is connected, so it does not reach
        // `on_click`.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
        break;
    }
    // Separators get no handler and no entry in `items`, so the tray handle cannot address them.
    if (entry.kind != TrayEntryKind::Separator) {
      auto* data = new ClickData{state.get(), entry.id};
      const gulong handler = g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), data, &free_click,
                                                   static_cast<GConnectFlags>(0));
      state->items.emplace(entry.id, Item{widget, handler});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(state->menu), widget);
  }
  // GTK menu items start hidden and would be missing from the menu without this.
  gtk_widget_show_all(state->menu);

  // The icon is looked up by name in `icon_dir`, which is why the file is named after the id and
  // the name passed has no ".png".
  state->indicator = app_indicator_new_with_path(spec.id.c_str(), icon_name.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
  if (!state->indicator) return fail("the indicator could not be created");
  app_indicator_set_title(state->indicator, spec.tooltip.c_str());
  app_indicator_set_menu(state->indicator, GTK_MENU(state->menu));
  // A new indicator is passive and not shown; activating it last makes it appear with its title
  // and menu in place.
  app_indicator_set_status(state->indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The tray lives for the process: its state is kept alive by the handle the lifecycle holds.
  return std::shared_ptr<Tray>(std::make_shared<GtkTray>(std::move(state), std::move(post), std::move(recorder)));
}

void show_gtk_dialog(const MessageDialog& dialog, std::function<void(DialogAnswer)> answer) {
  // The texts go through "%s" so that a percent sign in them is not read as a format directive.
  GtkWidget* widget =
      gtk_message_dialog_new(nullptr, static_cast<GtkDialogFlags>(0), GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                             dialog.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(widget), dialog.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(widget), dialog.ok_label.c_str(), GTK_RESPONSE_OK);
  // Pressing Enter straight away picks Cancel, not OK.
  gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL);
  // This function returns before the user answers, so the callback is moved to the heap;
  // `on_dialog_response` deletes it.
  g_signal_connect(widget, "response", G_CALLBACK(on_dialog_response),
                   new std::function<void(DialogAnswer)>(std::move(answer)));
  gtk_window_set_keep_above(GTK_WINDOW(widget), TRUE);
  gtk_widget_show(widget);
  gtk_window_present(GTK_WINDOW(widget));
}

void send_launcher_count(std::string_view desktop_id, std::optional<std::uint64_t> count) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Without a session bus the count is silently dropped.
  if (!bus) return;
  const std::string uri = fmt::format("application://{}", desktop_id);
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // Both properties are always sent: 3 gives count 3 and visible true, while no value gives count
  // 0 and visible false, which hides the badge.
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(static_cast<gint64>(count.value_or(0))));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
  g_dbus_connection_emit_signal(bus, nullptr, "/com/velmorafarm/desktop/launcherentry",
                                "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", uri.c_str(), &props), nullptr);
  // Emitting only queues the signal; flushing waits until it is written out, so it is not lost if
  // the process ends soon after.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  // Releases only the reference obtained above; the session connection is shared within the
  // process.
  g_object_unref(bus);
}

}  // namespace vlx::platform
