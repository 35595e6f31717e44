// The window shell: GTK 3 with a WebKitGTK 4.1 web view showing the embedded front end from the "vlx" scheme.
#pragma once

#include <memory>

#include "platform/shell.hpp"

namespace vlx::platform {

class GtkShell final : public Shell {
 public:
  // Builds the hidden window "main" and starts loading the page. GTK must be initialised; main thread only.
  [[nodiscard]] static Result<std::unique_ptr<GtkShell>> create(ShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  [[nodiscard]] ShellKind kind() const override { return ShellKind::Gtk; }
  void set_dispatcher(std::shared_ptr<ipc::Dispatcher> dispatcher) override;
  void set_close_handler(std::function<CloseAction()> handler) override;
  void show_main_window() override;
  void hide_main_window() override;
  void focus_main_window() override;
  [[nodiscard]] Status set_zoom(double factor) override;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  [[nodiscard]] std::shared_ptr<ipc::ChannelSink> channel_sink() override;
  void post(std::function<void()> task) override;
  Result<int> run(SetupHook setup) override;
  void quit(int exit_code) override;
  [[nodiscard]] Result<std::shared_ptr<Tray>> build_tray(const TraySpec& spec) override;
  void set_menu_handler(std::function<void(const std::string& id)> handler) override;
  void set_badge(std::optional<std::uint64_t> count) override;
  void show_message_dialog(MessageDialog dialog, std::function<void(DialogAnswer)> answer) override;

  struct State;

 private:
  explicit GtkShell(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vlx::platform
