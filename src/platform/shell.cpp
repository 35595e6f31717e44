/*
 * Copies the build-time context into the options a shell is built from, and picks the shell kind
 * from environment variables read through the caller's lookup.
 */
#include "platform/shell.hpp"

namespace vlx::platform {

ShellOptions shell_options(const embed::GeneratedContext& context, std::filesystem::path data_dir,
                           boost::asio::any_io_executor executor) {
  ShellOptions options;
  if (const auto* main = context.window("main")) options.window = *main;
  options.package = context.package;
  options.identifier = std::string(context.identifier);
  options.pages = [&context](std::string_view path) { return context.serve(path); };
  options.data_dir = std::move(data_dir);
  options.executor = std::move(executor);
  return options;
}

ShellKind choose_shell_kind(const std::function<std::optional<std::string>(std::string_view)>& env) {
  auto set = [&](std::string_view name) {
    auto value = env(name);
    return value && !value->empty();
  };
  // Only the exact value "browser" forces the browser shell. Another value falls through to the
  // display test, where an empty variable counts as unset: `DISPLAY=""` alone gives Browser.
  if (env("VLX_SHELL") == std::optional<std::string>("browser")) return ShellKind::Browser;
  return set("DISPLAY") || set("WAYLAND_DISPLAY") ? ShellKind::Gtk : ShellKind::Browser;
}

}  // namespace vlx::platform
