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

#include "../../api/fakefarm.hpp"
#include "context/app_context.hpp"
#include "dcc/detect/kind.hpp"
#include "dcc/install/operations.hpp"
#include "dcc/install/pipeline.hpp"
#include "dcc/install/uninstall.hpp"
#include "dcc/install_cmd.hpp"
#include "runtime.hpp"
#include "dcc/install/file_ops.hpp"
#include "dcc/install/target.hpp"
#include "platform/process_list.hpp"

namespace vlx::dcc::test {

namespace fs = std::filesystem;
using nlohmann::json;
using Files = std::map<std::string, std::string>;
using platform::DccLayout;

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

// The hidden siblings of `dir` (staging, backup, marker, trash) that are there now, with the trash of a staging
// folder or backup (".." + the name + ...).
inline std::set<std::string> hidden_siblings(const fs::path& dir) {
  std::set<std::string> out;
  const std::string prefix = "." + dir.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) || name.starts_with("." + prefix)) out.insert(name);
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

// A shared context on a layout under a temporary home, with the double's registry over TLS, its test authority and
// the fake process table; the plug-in commands over it.
class PluginOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { open_client(DccLayout::Preset::Linux); }

  [[nodiscard]] fs::path home() const { return scratch_.path() / "home"; }
  [[nodiscard]] fs::path downloads() const { return scratch_.path() / "cache/com.velmorafarm.desktop/plugin-bundles"; }

  // A context on `preset` under a fresh home, with the double's registry, its test authority and the fake
  // process table.
  void open_client(DccLayout::Preset preset) {
    ctx_.reset();
    fs::remove_all(home());
    fs::create_directories(home() / "Library/Preferences/Maxon/Maxon Cinema 4D 2024_ABCD1234");
    fs::create_directories(home() / ".config/Maxon/Maxon Cinema 4D 2024_ABCD1234");
    auto layout = std::make_shared<const DccLayout>(preset == DccLayout::Preset::Macos
                                                        ? DccLayout::macos(scratch_.path() / "root", home())
                                                        : DccLayout::linux(scratch_.path() / "root", home()));
    const fs::path home_dir = home();
    const fs::path cache = scratch_.path() / "cache";
    platform::EnvLookup env = [home_dir, cache](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home_dir.string();
      if (name == "XDG_CACHE_HOME") return cache.string();
      return std::nullopt;
    };
    ++db_;
    auto ctx = block_on(runtime_.executor(),
                        AppContext::create(runtime_.blocking_pool(), farm_.api_base(),
                                           scratch_.path() / fmt::format("resume-{}.sqlite3", db_),
                                           ContextOptions{.token_store = std::make_shared<auth::MemoryTokenStore>(),
                                                          .ca_file = testing::test_ca_file().string(),
                                                          .dcc_layout = layout,
                                                          .processes = processes_,
                                                          .env = env}));
    ASSERT_TRUE(ctx) << ctx.error().chain();
    ctx_ = *ctx;
    ctx_->api.plugin_cache()->set_clock([clock = clock_] { return *clock; });
  }

  [[nodiscard]] PluginTarget target(DccKind kind, const std::string& version, const std::string& plugin = "") const {
    auto t = plugin_target_dir(*ctx_->dcc_layout, kind, version, ctx_->dcc_layout->os, plugin);
    EXPECT_TRUE(t) << t.error().chain();
    return *t;
  }

  // Publishes `files` as the bundle of `version` for `kind`; the registry's cached answer is let go.
  json publish(DccKind kind, const std::string& version, const Files& files, json extra = json::object()) {
    const fs::path zip = scratch_.path() / fmt::format("{}-{}-{}.zip", dcc_token(kind), version, ++bundles_);
    write_bundle(zip, in_archive(kind, files));
    json body = {{"dcc", std::string(dcc_registry_key(kind))}, {"latest_version", version}, {"file", zip.string()}};
    body.update(extra);
    *clock_ += std::chrono::seconds(600);
    return farm_.control("plugin-bundle", body);
  }
  void publish_size(DccKind kind, const std::string& version, std::uint64_t size, const std::string& mode) {
    farm_.control("plugin-bundle", json{{"dcc", std::string(dcc_registry_key(kind))},
                                         {"latest_version", version},
                                         {"size", size},
                                         {"mode", mode}});
    *clock_ += std::chrono::seconds(600);
  }
  // The registry's next answer for `kind`, verbatim.
  void registry_answers(DccKind kind, json body) {
    farm_.fail("GET", "/plugin/latest-version/" + std::string(dcc_registry_key(kind)), 200, 1, {{"body", body}});
    *clock_ += std::chrono::seconds(600);
  }

  [[nodiscard]] PluginOpsEnv env() { return PluginOpsEnv{ctx_, &runtime_.blocking_pool(), files_}; }
  CmdResult<json> install(std::string dcc, std::string version, bool confirm = false) {
    return block_on(runtime_.executor(), dcc_install_plugin(env(), std::move(dcc), std::move(version), confirm));
  }
  CmdResult<json> reinstall(std::string dcc, std::string version) {
    return block_on(runtime_.executor(), dcc_reinstall_plugin(env(), std::move(dcc), std::move(version)));
  }
  CmdResult<nlohmann::ordered_json> uninstall(std::string dcc, std::string version) {
    return block_on(runtime_.executor(), dcc_uninstall_plugin(env(), std::move(dcc), std::move(version)));
  }
  CmdResult<json> repair(std::string dcc, std::string version) {
    return block_on(runtime_.executor(), dcc_repair_plugin(env(), std::move(dcc), std::move(version)));
  }
  [[nodiscard]] std::optional<state::PluginInstallLedgerRow> ledger_row(const fs::path& dir) {
    auto row = block_on(runtime_.executor(), ctx_->dcc->latest_for_target(path_text(dir)));
    EXPECT_TRUE(row) << row.error().chain();
    return row ? *row : std::nullopt;
  }

  // The plug-in folder holds exactly `files` plus a marker naming `version`.
  void expect_installed(const fs::path& dir, const Files& files, const std::string& version) {
    Files found = listing(dir);
    const auto marker = json::parse(found[std::string(kPluginMarkerFile)]);
    found.erase(std::string(kPluginMarkerFile));
    EXPECT_EQ(found, as_listed(files));
    EXPECT_EQ(marker["plugin_version"], version);
  }

  testing::ScratchDir scratch_;
  Runtime runtime_{2, 4};
  testing::FakeFarm farm_;
  std::shared_ptr<FakeProcesses> processes_ = std::make_shared<FakeProcesses>();
  std::shared_ptr<FlakyFileOps> files_ = std::make_shared<FlakyFileOps>();
  std::shared_ptr<std::chrono::steady_clock::time_point> clock_ =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  std::shared_ptr<AppContext> ctx_;
  int db_ = 0;
  int bundles_ = 0;
};

}  // namespace vlx::dcc::test
