// The desktop shell as the rest of the client sees it: the main window, the page's command wire, events to the
// page and the main thread's event loop. Two implementations: the GTK window with its web view (platform/gtk/,
// linked into the executables only) and the browser shell (a loopback HTTP server for machines without a display
// and for tests). `make_shell` (platform/shell_factory.hpp) picks one.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "embed/generated_context.hpp"
#include "embed/page_handler.hpp"
#include "error.hpp"
#include "ipc/call.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/desktop.hpp"

namespace vlx::platform {

enum class ShellKind { Gtk, Browser };

// Answers the page's requests for its own files: the request path as it arrived ("/", "/assets/x.js").
using PageSource = std::function<embed::PageResponse(std::string_view path)>;

// What a close of the main window does: hide it (the process keeps running), or let it go, in which case the next
// `show_main_window` builds it again from the window configuration.
enum class CloseAction { Hide, Destroy };

struct ShellOptions {
  embed::WindowConfig window;
  embed::PackageInfo package;
  std::string identifier{embed::kBundleIdentifier};
  PageSource pages;
  // The browser shell writes "shell.json" here.
  std::filesystem::path data_dir;
  // The asynchronous runtime; the browser shell's server runs on it.
  boost::asio::any_io_executor executor;
  // The e2e build's test routes (/__test/*, behind the shell token): menu clicks, exit requests, dialog answers and
  // the recorded desktop. Never in the release build.
  bool test_routes = false;
  // The e2e build only: the browser shell answers "dialog.open" with picks a test queued (POST /__test/pick) and
  // plays drops of local files a test asks for (POST /__test/drop).
  bool test_picks = false;
};

// Options from the build-time context, which must outlive the shell (its page source reads the context's files).
[[nodiscard]] ShellOptions shell_options(const embed::GeneratedContext& context, std::filesystem::path data_dir,
                                         boost::asio::any_io_executor executor);

class Shell {
 public:
  // Runs once on the main thread when the event loop starts, after the main window exists (hidden) and before the
  // page's calls are served; an error ends `run`.
  using SetupHook = std::function<Status(Shell&)>;

  virtual ~Shell() = default;

  [[nodiscard]] virtual ShellKind kind() const = 0;

  // Every command the page calls goes to this dispatcher (names with a "." are the shell's own operations and
  // never reach it). Set before `run`; until one is set every command is answered "Command {} not found".
  virtual void set_dispatcher(std::shared_ptr<ipc::Dispatcher> dispatcher) = 0;
  // Asked on every close request of the main window, on the main thread; without a handler the window hides.
  virtual void set_close_handler(std::function<CloseAction()> handler) = 0;

  // Shows, un-minimises and focuses the main window, building it again when it was really closed. Any thread.
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  virtual void focus_main_window() = 0;
  // Sets the zoom factor of the main window's web view, on the main thread; fails with "the main window is gone"
  // when there is no main window. Any thread but the main thread's own event loop, which it waits for.
  [[nodiscard]] virtual Status set_zoom(double factor) = 0;

  // Sends a named event to the page. Events and channel messages reach the page in the order they were sent,
  // also when sent from different threads; the ones sent before the page is listening wait for it. Any thread.
  // The payload's members reach the page in the order they were written.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // A sink for the channels of one call made outside the page wire: its messages join the same ordered
  // stream, and once the last holder lets go the page learns that each channel it carried has ended. The page wire
  // gives every call from the page its own.
  [[nodiscard]] virtual std::shared_ptr<ipc::ChannelSink> channel_sink() = 0;

  // Runs `task` on the main thread. Any thread.
  virtual void post(std::function<void()> task) = 0;
  // The main thread's event loop: runs `setup`, then serves until `quit`, and gives back the exit code passed to
  // `quit`, or the setup hook's error.
  virtual Result<int> run(SetupHook setup) = 0;
  // Ends the event loop. Any thread.
  virtual void quit(int exit_code) = 0;

  // The address a person opens to use the client: the browser shell's page URL (with its token); empty for the
  // window shell.
  [[nodiscard]] virtual std::string address() const { return {}; }

  // ---- The desktop around the window (platform/desktop.hpp). The window shell draws these; every other shell
  // keeps them in its `headless_desktop()`, where tests read and drive them.

  // Builds the tray icon with its menu, once. Main thread.
  [[nodiscard]] virtual Result<std::shared_ptr<Tray>> build_tray(const TraySpec& spec) {
    return desktop_->build_tray(spec);
  }
  // The one handler of every menu click (tray items, window accelerators), called on the main thread with the
  // item's id.
  virtual void set_menu_handler(std::function<void(const std::string& id)> handler) {
    desktop_->set_menu_handler(std::move(handler));
  }
  // The count on the launcher icon; none removes it. Any thread.
  virtual void set_badge(std::optional<std::uint64_t> count) { desktop_->set_badge(count); }
  // Shows a warning dialog with two buttons without waiting for it; `answer` runs on the main thread. Any thread.
  virtual void show_message_dialog(MessageDialog dialog, std::function<void(DialogAnswer)> answer) {
    desktop_->show_dialog(std::move(dialog), std::move(answer));
  }
  [[nodiscard]] const std::shared_ptr<HeadlessDesktop>& headless_desktop() const { return desktop_; }

  // ---- Ending the event loop. Every end but a signal's passes the exit guard, which runs on the main thread and
  // answers true to keep the process running (it then asks the person itself).
  static constexpr int kRestartExitCode = 2147483647;
  using ExitGuard = std::function<bool(int exit_code)>;
  void set_exit_guard(ExitGuard guard) {
    std::lock_guard lock(exit_mu_);
    exit_guard_ = std::move(guard);
  }
  // Asks the event loop to end with `exit_code`, through the guard (the restart code is never guarded). Any thread.
  void request_exit(int exit_code) {
    post([this, exit_code] {
      ExitGuard guard;
      {
        std::lock_guard lock(exit_mu_);
        guard = exit_guard_;
      }
      if (exit_code != kRestartExitCode && guard && guard(exit_code)) return;
      quit(exit_code);
    });
  }

 private:
  std::shared_ptr<HeadlessDesktop> desktop_ = std::make_shared<HeadlessDesktop>();
  std::mutex exit_mu_;
  ExitGuard exit_guard_;
};

// Which shell to build: the browser shell when `VLX_SHELL` is "browser" or neither `DISPLAY` nor
// `WAYLAND_DISPLAY` names a display. `env` reads one variable (nothing when unset).
[[nodiscard]] ShellKind choose_shell_kind(const std::function<std::optional<std::string>(std::string_view)>& env);

}  // namespace vlx::platform
