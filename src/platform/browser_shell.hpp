// The browser shell: the client without a window, for machines with no display and for tests. An HTTP server on
// 127.0.0.1 (a free port) serves the embedded front end to a browser and carries the same page wire as the window:
// POST /ipc/<command> for calls, GET /ipc/events for events and channel messages (server-sent events), both only
// with the token in the "x-vlx-shell-token" header. "shell.json" in the data folder tells where it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "platform/main_loop.hpp"
#include "platform/shell.hpp"

namespace vlx::platform {

class BrowserShell final : public Shell {
 public:
  // Binds the listening socket and removes a "shell.json" left by an earlier run. Nothing is served (and the new
  // "shell.json" is not written) before `serve`, which `run` calls once its setup hook has returned; connections
  // made earlier wait in the socket's queue.
  [[nodiscard]] static Result<std::unique_ptr<BrowserShell>> create(ShellOptions options);
  ~BrowserShell() override;
  BrowserShell(const BrowserShell&) = delete;
  BrowserShell& operator=(const BrowserShell&) = delete;

  [[nodiscard]] ShellKind kind() const override { return ShellKind::Browser; }
  void set_dispatcher(std::shared_ptr<ipc::Dispatcher> dispatcher) override;
  void set_close_handler(std::function<CloseAction()>) override {}
  // There is no window: a browser tab is the person's to bring forward.
  void show_main_window() override {}
  void hide_main_window() override {}
  void focus_main_window() override {}
  // The page lives in the person's own browser, whose zoom is theirs to set.
  [[nodiscard]] Status set_zoom(double) override { return {}; }
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  [[nodiscard]] std::shared_ptr<ipc::ChannelSink> channel_sink() override;
  void post(std::function<void()> task) override { loop_.post(std::move(task)); }
  Result<int> run(SetupHook setup) override;
  void quit(int exit_code) override { loop_.quit(exit_code); }
  [[nodiscard]] std::string address() const override;

  // Writes "shell.json" ({"url", "token"}, mode 0600) and starts answering requests. Idempotent.
  [[nodiscard]] Status serve();

  // One more /__test/ route of the e2e build, for what the platform layer cannot reach itself (the transfer
  // tables): answers a POSTed JSON object with an HTTP status and a JSON body. Add routes before `serve`; without
  // the build's test routes they are never served.
  using TestRoute = std::function<std::pair<int, nlohmann::json>(const nlohmann::json& args)>;
  void add_test_route(std::string path, TestRoute route);

  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string origin() const;
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::filesystem::path info_file() const;

  struct Core;

 private:
  void enable_test_routes();
  void post_to_main(std::function<void()> task) { loop_.post(std::move(task)); }
  explicit BrowserShell(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  std::shared_ptr<Core> core_;
  MainLoop loop_;
};

}  // namespace vlx::platform
