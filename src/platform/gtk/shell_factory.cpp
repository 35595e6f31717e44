/*
 * Creates the GTK shell when the environment selects it and a display opens, otherwise the browser
 * shell.
 */
#include "platform/shell_factory.hpp"

#include <gtk/gtk.h>

#include "log.hpp"
#include "platform/browser_shell.hpp"
#include "platform/gtk/gtk_shell.hpp"

namespace vlx::platform {

Result<std::unique_ptr<Shell>> make_shell(ShellOptions options, const EnvLookup& env) {
  if (choose_shell_kind(env) == ShellKind::Gtk) {
    // Unlike gtk_init, this returns false rather than ending the process, so the fallback below
    // stays reachable.
    if (gtk_init_check(nullptr, nullptr)) {
      auto shell = GtkShell::create(std::move(options));
      // A failure here is final: options was already moved into the GTK attempt.
      if (!shell) return tl::unexpected(std::move(shell.error()));
      return std::unique_ptr<Shell>(std::move(*shell));
    }
    VLX_WARN("no display could be opened; serving the front end to a browser instead");
  }
  auto shell = BrowserShell::create(std::move(options));
  if (!shell) return tl::unexpected(std::move(shell.error()));
  return std::unique_ptr<Shell>(std::move(*shell));
}

}  // namespace vlx::platform
