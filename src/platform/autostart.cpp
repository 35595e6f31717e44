/*
 * Keeps a single desktop entry in the user's XDG autostart folder: enabling writes it, disabling
 * removes it, and the query reads it back. Nothing is cached between calls, so an edit made by the
 * user or a desktop tool is seen the next time. Writing and recognising both rely on
 * quote_exec_word, so a change to its output would make entries already on disk look foreign. An
 * entry is recognised by its program alone, without regard to arguments.
 */
#include "platform/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include <fmt/format.h>

#include "platform/private_file.hpp"

namespace vlx::platform {
namespace {

constexpr std::string_view kExecKey = "Exec=";
constexpr std::string_view kHiddenKey = "Hidden=";

Error os_failure(std::string context, int error_number) {
  return Error::msg(os_error_text(error_number)).context(std::move(context));
}

}  // namespace

// Escapes in two layers, one for the quoted Exec word and one for the file's own string format.
// The path /opt/a$b becomes "/opt/a\\$b", quotes included, while spaces need nothing more than the
// quotes.
Result<std::string> quote_exec_word(std::string_view word) {
  std::string quoted = "\"";
  for (const char c : word) {
    const auto byte = static_cast<unsigned char>(c);
    // A newline would end the Exec line and let the rest of the path be read as another key. The
    // unsigned cast lets UTF-8 bytes from 0x80 up through; as signed chars they would compare
    // below 0x20.
    if (byte < 0x20 || byte == 0x7f) {
      return fail(CmdError::make("lifecycle.autostart",
                                 "the program path holds a control character; start at login cannot name it"));
    }
    switch (c) {
      case '"': quoted += "\\\\\""; break;  // \" in the Exec word, its backslash doubled for the file
      case '`': quoted += "\\\\`"; break;
      case '$': quoted += "\\\\$"; break;
      // One backslash becomes four: doubled for the quoted word, then each doubled again for the
      // file.
      case '\\': quoted += "\\\\\\\\"; break;
      // A single percent sign would start a field code such as %f.
      case '%': quoted += "%%"; break;
      default: quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

// entry_ is built from dir_, and members are initialised in declaration order, so the class must
// declare dir_ first.
XdgAutostart::XdgAutostart(std::filesystem::path autostart_dir, std::filesystem::path program,
                           std::vector<std::string> args)
    : dir_(std::move(autostart_dir)),
      entry_(dir_ / kAutostartEntryName),
      program_(std::move(program)),
      args_(std::move(args)) {}

Result<std::unique_ptr<XdgAutostart>> XdgAutostart::for_user(const EnvLookup& env, std::filesystem::path program,
                                                             std::vector<std::string> args) {
  std::filesystem::path config;
  // A relative XDG_CONFIG_HOME is passed over like an unset one. No folder is created here; that
  // waits for enable.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute()) {
    config = *xdg;
  } else if (auto home = env("HOME"); home && !home->empty()) {
    config = std::filesystem::path(*home) / ".config";
  } else {
    return fail("neither XDG_CONFIG_HOME nor HOME is set");
  }
  return std::make_unique<XdgAutostart>(config / "autostart", std::move(program), std::move(args));
}

// Program /usr/bin/app with the argument --hidden gives "/usr/bin/app" "--hidden", both quoted.
// One word that can't be quoted fails the whole line.
Result<std::string> XdgAutostart::exec_line() const {
  auto line = quote_exec_word(program_.string());
  if (!line) return line;
  for (const auto& arg : args_) {
    auto word = quote_exec_word(arg);
    if (!word) return word;
    *line += ' ';
    *line += *word;
  }
  return line;
}

Status XdgAutostart::enable() {
  // Built before the disk is touched, so a path that can't be quoted leaves no folder behind.
  auto exec = exec_line();
  if (!exec) return tl::unexpected(std::move(exec.error()));
  if (auto made = create_private_dirs(dir_); !made) return made;
  const std::string text = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Velmora\n"
      "Comment=Starts Velmora hidden in the tray\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      *exec);
  return write_private_file(entry_, dir_ / (std::string(kAutostartEntryName) + ".tmp"), text);
}

// Gives no value when there is no entry, and an empty text for something that can't be ours. Empty
// text names no program, so disable leaves such a file alone and is_enabled answers false.
Result<std::optional<std::string>> XdgAutostart::read_entry() const {
  const int fd = ::open(entry_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    // A link at the entry's name (ELOOP) is not an entry we wrote.
    if (errno == ELOOP) return std::optional<std::string>(std::string());
    return tl::unexpected(os_failure(fmt::format("read {}", entry_.string()), errno));
  }
  struct stat st {};
  std::string text;
  // Checked on the open descriptor, so the file tested is the file read. Anything that is not a
  // regular file, or is over 65536 bytes, counts as empty text.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 64 * 1024) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

Result<bool> XdgAutostart::names_us(const std::string& text) const {
  auto exec = exec_line();
  if (!exec) return tl::unexpected(std::move(exec.error()));
  // Needs no error check, because exec_line has already quoted this same path successfully.
  auto program = quote_exec_word(program_.string());
  std::istringstream lines(text);
  bool ours = false;
  bool hidden = false;
  // A later line overrides an earlier one, so with two Exec lines the last decides.
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(kExecKey)) {
      const std::string value = line.substr(kExecKey.size());
      // Ours when it starts our program, whatever arguments an edit left after it.
      ours = value == *program || value.starts_with(*program + " ");
    } else if (line.starts_with(kHiddenKey)) {
      hidden = line.substr(kHiddenKey.size()) == "true";
    }
  }
  return ours && !hidden;
}

// Hidden is not looked at here, so an entry of ours that was switched off by Hidden=true is
// removed as well.
Status XdgAutostart::disable() {
  auto text = read_entry();
  if (!text) return tl::unexpected(std::move(text.error()));
  if (!*text) return {};
  auto program = quote_exec_word(program_.string());
  if (!program) return tl::unexpected(std::move(program.error()));
  bool ours = false;
  std::istringstream lines(**text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(kExecKey)) {
      const std::string value = line.substr(kExecKey.size());
      ours = value == *program || value.starts_with(*program + " ");
    }
  }
  // Another program's entry under this name stays, and the call still succeeds.
  if (!ours) return {};
  // ENOENT means the entry vanished after it was read, which is the result wanted.
  if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) {
    return tl::unexpected(os_failure(fmt::format("remove {}", entry_.string()), errno));
  }
  return {};
}

Result<bool> XdgAutostart::is_enabled() {
  auto text = read_entry();
  if (!text) return tl::unexpected(std::move(text.error()));
  if (!*text) return false;
  return names_us(**text);
}

}  // namespace vlx::platform
