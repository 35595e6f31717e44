// Which of the shell's own operations a page may call. The program's commands are not checked here: every
// page of the main window may call each of them (the dispatcher alone decides). Shell operations travel over
// the same page wire as commands, named "<facility>.<operation>" ("window.start_dragging", "dialog.open").
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vlx::embed {

// A facility of the shell and every operation it offers a page, granted or not.
struct ShellFacility {
  std::string_view name;
  std::span<const std::string_view> operations;
};

struct PermissionGrant {
  std::string_view window;  // the one label that may call, matched exactly
  bool local_only = true;   // only pages served from the embedded front end
};

// Who is calling: the window's label and whether its page came from the embedded front end.
struct Caller {
  std::string_view window_label;
  bool local_page = false;
};

class Permissions {
 public:
  // The shell's catalogue: every facility compiled in, with all its operations.
  [[nodiscard]] static std::span<const ShellFacility> catalogue();
  // The operations granted to the main window ("window.show", ...), 109 of them.
  [[nodiscard]] static std::span<const std::string_view> allowed();
  [[nodiscard]] static PermissionGrant grant() { return {"main", true}; }

  // True for a name of the form "<facility>.<operation>": the shell handles it instead of the dispatcher.
  [[nodiscard]] static bool is_shell_operation(std::string_view name);
  // Whether the caller may run this shell operation; unknown operations are refused like known ones.
  [[nodiscard]] static bool allows(std::string_view operation, const Caller& caller);
  // The rejection a refused call answers with.
  [[nodiscard]] static std::string refusal(std::string_view operation);
};

}  // namespace vlx::embed
