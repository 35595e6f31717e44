// The file-system steps of installing a plug-in folder, behind one interface: the install pipeline and the
// operations built on it change plug-in folders only through `PluginFileOps`, so that a test can fail any single
// step, or end the process right after it, and check that the folder and the install ledger still agree.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vlx::dcc {

class PluginFileOps {
 public:
  virtual ~PluginFileOps() = default;

  // Renames `from` to `to` in one step; never replaces anything already at `to`.
  [[nodiscard]] virtual Status rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Removes `path` with everything inside it (a link is removed, never followed); a missing path is success.
  [[nodiscard]] virtual Status remove_tree(const std::filesystem::path& path) = 0;
  // Writes `content` to the file `path`, created or truncated, never through a link.
  [[nodiscard]] virtual Status write_file(const std::filesystem::path& path, std::string_view content) = 0;
  // Makes the folder `path` and its missing ancestors.
  [[nodiscard]] virtual Status make_folders(const std::filesystem::path& path) = 0;
  // Told after every install-ledger write of an install, with the state written (or "failed").
  virtual void ledger_written(std::string_view /*state*/) {}
};

// The real file system. Errors are the system's reason ("file exists"), carrying the OS error number.
[[nodiscard]] std::shared_ptr<PluginFileOps> system_file_ops();

// Whether anything is at `path` (its metadata can be read, following links).
[[nodiscard]] bool path_exists(const std::filesystem::path& path);
// Whether the name `path` is taken, by anything, a dangling link included (links are not followed).
[[nodiscard]] bool name_taken(const std::filesystem::path& path);

// The sibling of `path` named "." + its last component + `suffix` (only "." + `suffix` without a last component).
[[nodiscard]] std::filesystem::path hidden_sibling(const std::filesystem::path& path, std::string_view suffix);
// A new trash name beside `dir`: the hidden sibling ".trash-" and eight random hex digits. Nothing ever moves a
// trash folder back; whatever is found under such a name is only ever deleted.
[[nodiscard]] std::filesystem::path trash_path_for(const std::filesystem::path& dir);
// Whether `name` is a trash name of the folder named `dir_name`.
[[nodiscard]] bool is_trash_name(std::string_view name, std::string_view dir_name);

// Deletes `path` without ever leaving it half deleted under its own name: one rename to a trash name, then the
// removal of the trash. A missing path is success. Fails (touching nothing) only when the rename fails; a failed
// removal of the trash is ignored, it is swept later.
[[nodiscard]] Status discard_tree(PluginFileOps& ops, const std::filesystem::path& path);
// Removes every trash sibling of `dir`, of its staging folder and of its backup left by an earlier deletion that
// was cut short; failures are ignored.
void sweep_trash(PluginFileOps& ops, const std::filesystem::path& dir);

}  // namespace vlx::dcc
