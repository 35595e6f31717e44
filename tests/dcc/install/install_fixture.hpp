// What the plug-in install tests share: bundles written by Python's zipfile, listings of folders, the hidden
// siblings beside a plug-in folder, a process table of the test's own and file operations that fail on cue.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dcc/detect/kind.hpp"
#include "dcc/install/file_ops.hpp"
#include "dcc/install/target.hpp"
#include "platform/process_list.hpp"

namespace vlx::dcc::test {

namespace fs = std::filesystem;
using nlohmann::json;
using Files = std::map<std::string, std::string>;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every name beneath `root`: "/" for a folder, else the file's bytes.
inline Files listing(const fs::path& root) {
  Files out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    out[rel] = it->is_directory() ? "/" : read_file(it->path());
  }
  return out;
}

// The hidden siblings of `dir` (staging, backup, marker, trash) that are there now.
inline std::set<std::string> hidden_siblings(const fs::path& dir) {
  std::set<std::string> out;
  const std::string prefix = "." + dir.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) out.insert(name);
  }
  return out;
}

// A zip of `files` written by Python's zipfile (deflated), with the folders the names imply.
inline void write_bundle(const fs::path& zip, const Files& files) {
  const fs::path spec = zip.string() + ".json";
  std::ofstream(spec) << json(files).dump();
  const std::string command =
      "python3 -c 'import json,sys,zipfile\n"
      "files=json.load(open(sys.argv[1]))\n"
      "with zipfile.ZipFile(sys.argv[2],\"w\",zipfile.ZIP_DEFLATED) as z:\n"
      "  for n in sorted(files): z.writestr(n, files[n])\n' '" +
      spec.string() + "' '" + zip.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The archive's names of files that land in the plug-in folder as `files`: Maya's sit under its top folder.
inline Files in_archive(DccKind kind, const Files& files) {
  const std::string root = kind == DccKind::Maya ? std::string(kMayaModuleFolder) + "/" : "";
  Files out;
  for (const auto& [name, bytes] : files) out[root + name] = bytes;
  return out;
}

// The unpacked files with the folders they imply, as `listing` shows them.
inline Files as_listed(const Files& files) {
  Files out;
  for (const auto& [name, bytes] : files) {
    out[name] = bytes;
    for (fs::path p = fs::path(name).parent_path(); !p.empty(); p = p.parent_path()) out[p.string()] = "/";
  }
  return out;
}

class FakeProcesses final : public platform::ProcessList {
 public:
  std::vector<std::string> names() const override {
    std::lock_guard lock(mutex_);
    return names_;
  }
  void set(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    names_ = std::move(names);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

// The real file system, except for the steps a test makes fail.
class FlakyFileOps final : public PluginFileOps {
 public:
  std::function<bool(const fs::path& from, const fs::path& to)> fail_rename = [](auto&, auto&) { return false; };
  // Fails after removing part of the tree (its first file), as a removal that stops half-way does.
  std::function<bool(const fs::path&)> fail_remove = [](auto&) { return false; };
  std::vector<std::string> states;

  Status rename(const fs::path& from, const fs::path& to) override {
    if (fail_rename(from, to)) return fail("refused rename");
    return real_->rename(from, to);
  }
  Status remove_tree(const fs::path& path) override {
    if (fail_remove(path)) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
           ++it) {
        if (it->is_regular_file()) {
          fs::remove(it->path(), ec);
          break;
        }
      }
      return fail("refused removal");
    }
    return real_->remove_tree(path);
  }
  Status write_file(const fs::path& path, std::string_view content) override { return real_->write_file(path, content); }
  Status make_folders(const fs::path& path) override { return real_->make_folders(path); }
  void ledger_written(std::string_view state) override { states.emplace_back(state); }

 private:
  std::shared_ptr<PluginFileOps> real_ = system_file_ops();
};

inline bool named(const fs::path& path, std::string_view suffix) { return path.filename().string().ends_with(suffix); }

inline const Files kBundleV1 = {{"__init__.py", "print('v1')\n"}, {"lib/submit.py", "submit = 1\n"}, {"old.txt", "gone in v2"}};
inline const Files kBundleV2 = {{"__init__.py", "print('v2')\n"}, {"lib/submit.py", "submit = 2\n"}, {"lib/new.py", "n"}};

}  // namespace vlx::dcc::test
