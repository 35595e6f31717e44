// Start at login: an XDG autostart entry ($XDG_CONFIG_HOME/autostart, ~/.config/autostart by default) that starts
// this program with its launch arguments ("--hidden"). The entry is the only record of whether start at login is on;
// both shells use the same facility, tests point it at a temporary HOME.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "error.hpp"
#include "platform/app_dirs.hpp"

namespace vlx::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  [[nodiscard]] virtual Status enable() = 0;
  [[nodiscard]] virtual Status disable() = 0;
  [[nodiscard]] virtual Result<bool> is_enabled() = 0;
};

inline constexpr std::string_view kAutostartEntryName = "com.velmorafarm.desktop.desktop";

class XdgAutostart final : public Autostart {
 public:
  // `program`: the executable the entry starts (absolute); `args`: its launch arguments.
  XdgAutostart(std::filesystem::path autostart_dir, std::filesystem::path program, std::vector<std::string> args);
  // The folder from $XDG_CONFIG_HOME or $HOME; the program recorded at start-up.
  [[nodiscard]] static Result<std::unique_ptr<XdgAutostart>> for_user(const EnvLookup& env,
                                                                       std::filesystem::path program,
                                                                       std::vector<std::string> args);

  // Writes the entry through a temporary name and a rename (a link planted at the entry's name is replaced, never
  // followed). A program path or argument holding a control character (a newline would end the Exec line and
  // start a key of its own) is refused.
  [[nodiscard]] Status enable() override;
  // Removes the entry when it names this program; an entry of someone else's, or none, is left alone.
  [[nodiscard]] Status disable() override;
  // An entry naming this program, not hidden.
  [[nodiscard]] Result<bool> is_enabled() override;

  [[nodiscard]] const std::filesystem::path& entry_path() const { return entry_; }
  // The Exec value as written: each word quoted by the Desktop Entry rules.
  [[nodiscard]] Result<std::string> exec_line() const;

 private:
  // The entry's text when it is a regular file (not a link); none when it is missing.
  [[nodiscard]] Result<std::optional<std::string>> read_entry() const;
  [[nodiscard]] Result<bool> names_us(const std::string& text) const;

  std::filesystem::path dir_;
  std::filesystem::path entry_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
};

// One word of an Exec line: in double quotes, with `"`, `` ` ``, `$` and `\` escaped by a backslash, `%` doubled,
// and every backslash doubled again for the entry file's own string escaping. Refuses control characters.
[[nodiscard]] Result<std::string> quote_exec_word(std::string_view word);

}  // namespace vlx::platform
