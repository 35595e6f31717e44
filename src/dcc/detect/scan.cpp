/*
 * Finds installed DCCs from folders, application bundles and the packaging database, and turns a
 * finding into a database row. `scan_installed_dccs` runs the passes of one `Scan`, which append
 * to a shared list through `add`; it then sets the managed version keys, sorts, keeps one entry
 * per kind and version, and marks what is supported, in that order. Folders that are missing or
 * cannot be listed count as empty. `running_dccs` stands apart from the scan and only matches
 * process names.
 */
#include "dcc/detect/scan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "dcc/detect/files.hpp"
#include "dcc/detect/renderer.hpp"
#include "dcc/submission_id.hpp"
#include "text.hpp"

namespace vlx::dcc {
namespace {

namespace fs = std::filesystem;

// The error_code overload turns a failed lookup, such as one inside a folder that may not be
// entered, into false instead of an exception.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A regular file that someone may run (links followed).
bool executable_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool is_version_char(char c) { return (c >= '0' && c <= '9') || c == '.' || c == '-'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Separators belong inside a run but not at its end: the run "3.6.5-" cut from
// "blender-3.6.5-linux" becomes "3.6.5".
std::string_view strip_trailing_separators(std::string_view run) {
  while (!run.empty() && (run.back() == '.' || run.back() == '-')) run.remove_suffix(1);
  return run;
}

std::string name_of(const fs::path& entry) { return entry.filename().string(); }

// The scan's results in the order found, before the keys, the order and the one-per-version rule.
class Scan {
 public:
  // Keeps references only, so the layout and the lookup must outlive the object.
  Scan(const platform::DccLayout& layout, const platform::EnvLookup& env) : layout_(layout), env_(env) {}

  void bundle_passes(const fs::path& apps) {
    maya_bundles(apps / "Autodesk");
    houdini_folders(apps / "Houdini");
    blender_bundles(apps);
    cinema4d_bundles(apps);
  }

  // The vendors' own Linux installs, each named after its version.
  void linux_passes() {
    if (layout_.autodesk_dir) {
      for (const auto& entry : list_prefixed_entries(*layout_.autodesk_dir, "maya")) {
        const fs::path program = entry / "bin" / "maya";
        if (!path_exists(program)) continue;
        if (auto version = extract_version(name_of(entry))) add_maya(std::move(*version), entry, program);
      }
    }
    if (layout_.opt_dir) {
      for (const auto& entry : list_prefixed_entries(*layout_.opt_dir, "hfs")) {
        auto version = extract_version(name_of(entry));
        if (!version) continue;
        // Houdini is recorded even without its program, with `executable` left empty; Maya and
        // Blender folders are skipped in that case.
        fs::path program = entry / "bin" / "houdini";
        add(DccKind::Houdini, std::move(*version), entry,
            path_exists(program) ? std::optional<fs::path>(std::move(program)) : std::nullopt);
      }
      for (const auto& entry : list_prefixed_entries(*layout_.opt_dir, "blender")) {
        const fs::path program = entry / "blender";
        if (!executable_file(program)) continue;
        if (auto version = extract_version(name_of(entry)))
          add(DccKind::Blender, std::move(*version), entry, program);
      }
    }
    if (layout_.packaged_blender && executable_file(*layout_.packaged_blender)) {
      if (auto version = packaged_blender_version()) {
        add(DccKind::Blender, std::move(*version), *layout_.packaged_blender, *layout_.packaged_blender);
      }
    }
  }

  // Callable only on an rvalue, since it moves the list out: it has to be the last use of the
  // object.
  [[nodiscard]] std::vector<DccDetection> take() && { return std::move(found_); }

 private:
  void maya_bundles(const fs::path& folder) {
    for (const auto& entry : list_prefixed_entries(folder, "maya")) {
      const fs::path bundle = entry / "Maya.app";
      if (!path_exists(bundle)) continue;
      std::optional<std::string> version;
      // The bundle's stated version comes first. The folder name is the fallback when nothing is
      // stated or the statement holds no digit: "maya2024" gives "2024".
      if (auto stated = read_bundle_version(bundle, false)) version = extract_version(*stated);
      if (!version) version = extract_version(name_of(entry));
      if (version) add_maya(std::move(*version), entry, bundle / "Contents" / "MacOS" / "Maya");
    }
  }

  void houdini_folders(const fs::path& folder) {
    for (const auto& entry : list_prefixed_entries(folder, "houdini")) {
      auto version = extract_version(name_of(entry));
      if (!version) continue;
      std::optional<fs::path> program;
      if (auto bundle = first_app_child(entry)) program = *bundle / "Contents" / "MacOS" / "houdini";
      add(DccKind::Houdini, std::move(*version), entry, std::move(program));
    }
  }

  void blender_bundles(const fs::path& folder) {
    std::vector<fs::path> bundles;
    for (auto& entry : list_prefixed_entries(folder, "blender")) {
      if (entry.extension() == ".app") bundles.push_back(std::move(entry));
    }
    // The listing ignores case and so normally returns "Blender.app" already; this adds it only
    // when the listing did not, and the search keeps it from being recorded twice.
    if (const fs::path plain = folder / "Blender.app";
        path_exists(plain) && std::ranges::find(bundles, plain) == bundles.end()) {
      bundles.push_back(plain);
    }
    for (const auto& bundle : bundles) {
      // No fallback to the bundle's name: "Blender 3.6.app" says nothing about what was copied into it.
      const auto stated = read_bundle_version(bundle, true);
      if (!stated) continue;
      std::string_view text = *stated;
      // "3.6.5 LTS" is cut to "3.6.5"; without " LTS" `find` gives npos and the text stays whole.
      text = text.substr(0, text.find(" LTS"));
      auto version = extract_version(trim_unicode_space(text));
      if (version)
        add(DccKind::Blender, std::move(*version), bundle, bundle / "Contents" / "MacOS" / "Blender");
    }
  }

  void cinema4d_bundles(const fs::path& folder) {
    for (const auto& entry : list_prefixed_entries(folder, "maxon cinema 4d")) {
      const fs::path bundle = entry / "Cinema 4D.app";
      if (!path_exists(bundle)) continue;
      // Maxon's own version text ("2025.1.0") is kept as it is.
      auto version = read_bundle_version(bundle, true);
      // In the name "Maxon Cinema 4D 2024" the runs are "4" and "2024", and the longer one is
      // taken.
      if (!version) version = extract_version(name_of(entry));
      if (version)
        add(DccKind::Cinema4d, std::move(*version), entry, bundle / "Contents" / "MacOS" / "Cinema 4D");
    }
  }

  // The first child of `entry` with the extension "app", in the order the folder lists them.
  static std::optional<fs::path> first_app_child(const fs::path& entry) {
    std::error_code ec;
    fs::directory_iterator it(entry, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ".app") return it->path();
    }
    return std::nullopt;
  }

  // The version goes into both fields for now; `scan_installed_dccs` later replaces `version` with
  // the managed key and leaves `raw_version`. The renderers have to be looked up before
  // `install_path` is moved from.
  void add(DccKind kind, std::string version, fs::path install_path, std::optional<fs::path> executable) {
    DccDetection detection;
    detection.dcc = kind;
    detection.version = version;
    detection.raw_version = std::move(version);
    detection.renderers = detect_renderers(layout_, env_, kind, install_path);
    detection.install_path = std::move(install_path);
    detection.executable = std::move(executable);
    detection.os = layout_.os;
    detection.source_tier = SourceTier::Filesystem;
    found_.push_back(std::move(detection));
  }

  // The year is cut out before `version` is moved: "2024.2" gives "2024", which picks the module
  // files. `found_.back()` is the entry `add` has just appended, so nothing may be added in
  // between.
  void add_maya(std::string version, fs::path install_path, fs::path executable) {
    const std::string year = version.substr(0, version.find('.'));
    add(DccKind::Maya, std::move(version), std::move(install_path), std::move(executable));
    if (auto arnold = arnold_of(year)) found_.back().renderers.push_back(std::move(*arnold));
  }

  // Arnold from the first mtoa.mod that can be read: the user's modules folder, then the system's.
  [[nodiscard]] std::optional<state::RendererInstall> arnold_of(const std::string& year) const {
    std::vector<fs::path> files;
    if (auto modules = layout_.maya_modules_dir(year)) files.push_back(*modules / "mtoa.mod");
    for (auto& file : layout_.system_mtoa_modules(year)) files.push_back(std::move(file));
    // The first readable file ends the search even if no version is found in it; arnold is then
    // listed without one.
    for (const auto& file : files) {
      if (auto text = detect::read_small_file(file))
        return state::RendererInstall{"arnold", mtoa_module_version(*text)};
    }
    return std::nullopt;
  }

  // Debian's Blender, from the package's own records: the packaging database's stanza, else the version
  // folder of its data. It is never run to ask.
  [[nodiscard]] std::optional<std::string> packaged_blender_version() const {
    if (layout_.packaging_database) {
      // A Debian version carries more than the number: "3.4.1+dfsg-2" has the runs "3.4.1" and
      // "2", and the longer is taken. A package that is not installed leads on to the data folder.
      if (auto version = packaging_database_version(*layout_.packaging_database, "blender")) {
        if (auto found = extract_version(*version)) return found;
      }
    }
    if (layout_.packaged_blender_share) {
      for (const auto& entry : list_prefixed_entries(*layout_.packaged_blender_share, "")) {
        std::error_code ec;
        if (!fs::is_directory(entry, ec)) continue;
        const std::string name = name_of(entry);
        // The name has to be the version and nothing else: "4.0" passes, while "lib64" yields "64"
        // and is refused.
        if (auto found = extract_version(name); found && *found == name) return found;
      }
    }
    return std::nullopt;
  }

  // The Version of the installed package `package` in a dpkg status file, read line by line.
  static std::optional<std::string> packaging_database_version(const fs::path& status_file,
                                                               std::string_view package) {
    const platform::UniqueFd fd = detect::open_regular_file(status_file);
    if (!fd) return std::nullopt;
    // The database of a large system is tens of MiB; a field line beyond this is cut, which no looked-for
    // field comes near.
    constexpr std::size_t kLineLimit = 4096;
    // Bounds the whole read at 268,435,456 bytes; the check comes before each block.
    constexpr std::size_t kReadLimit = std::size_t{256} << 20;
    bool in_package = false;
    bool installed = false;
    std::optional<std::string> version;
    std::string line;
    // Ends one line; true when it ends the package's stanza.
    const auto end_line = [&] {
      // Fields are gathered in each stanza whether or not it is the one wanted, so their order
      // inside it does not matter. A blank line then either ends the search or clears them for the
      // next stanza. `text` looks into `line`, so `line` may be cleared only after its last use.
      const std::string_view text = line;
      bool stanza_done = false;
      if (text.empty()) {
        stanza_done = in_package;
        if (!stanza_done) {
          installed = false;
          version.reset();
        }
      } else if (text.starts_with("Package:")) {
        in_package = trim_ascii(text.substr(8)) == package;
      } else if (text.starts_with("Status:")) {
        // The leading space matters: "install ok installed" passes, while "purge ok not-installed"
        // and "deinstall ok config-files" do not.
        installed = trim_ascii(text.substr(7)).ends_with(" installed");
      } else if (text.starts_with("Version:")) {
        version = std::string(trim_ascii(text.substr(8)));
      }
      line.clear();
      return stanza_done;
    };
    // The first stanza of the package settles it: if it is not installed or names no version,
    // there is no answer and no later stanza is tried.
    const auto answer = [&]() -> std::optional<std::string> {
      if (installed && version) return version;
      return std::nullopt;
    };
    char block[64 * 1024];
    std::size_t total = 0;
    while (total < kReadLimit) {
      const ssize_t n = ::read(fd.get(), block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        if (block[i] == '\n') {
          if (end_line()) return answer();
        } else if (line.size() < kLineLimit) {
          line += block[i];
        }
      }
    }
    // The last stanza may end with the file.
    if (!line.empty() && end_line()) return answer();
    // `line` is empty by now, so this call acts as the blank line that closes a stanza; without
    // it, a stanza that runs up to the end of the file would be lost. The call before it only
    // takes in a last line that had no line break.
    if (end_line()) return answer();
    return std::nullopt;
  }

  const platform::DccLayout& layout_;
  const platform::EnvLookup& env_;
  std::vector<DccDetection> found_;
};

}  // namespace

std::string_view source_tier_text(SourceTier tier) {
  switch (tier) {
    case SourceTier::Registry:
      return "registry";
    case SourceTier::Uninstall:
      return "uninstall";
    case SourceTier::Filesystem:
      return "filesystem";
    case SourceTier::Path:
      return "path";
  }
  return "filesystem";
}

std::vector<DccDetection> scan_installed_dccs(const platform::DccLayout& layout,
                                              const platform::EnvLookup& env) {
  Scan scan(layout, env);
  for (const auto& apps : layout.bundle_roots) scan.bundle_passes(apps);
  scan.linux_passes();
  std::vector<DccDetection> found = std::move(scan).take();

  // The keys are set first because the sort and the removal of duplicates compare them.
  for (auto& detection : found) detection.version = managed_version_key(detection.dcc, detection.raw_version);
  std::ranges::stable_sort(found, [](const DccDetection& a, const DccDetection& b) {
    if (const auto c = dcc_token(a.dcc) <=> dcc_token(b.dcc); c != 0) return c < 0;
    if (const auto c = a.version <=> b.version; c != 0) return c < 0;
    if (a.source_tier != b.source_tier) return a.source_tier < b.source_tier;
    // Under one key, raw "2024.2" with 6 characters stands before "2024" with 4. Entries that tie
    // here too keep the order found: bundle roots first, then the Linux passes.
    return a.raw_version.size() > b.raw_version.size();
  });
  // One installation per kind and managed version: the first of each run, the one with the longest raw
  // version.
  const auto [first, last] = std::ranges::unique(found, [](const DccDetection& a, const DccDetection& b) {
    return a.dcc == b.dcc && a.version == b.version;
  });
  found.erase(first, last);
  // Support is judged from the raw version, as `version` now holds the managed key, and only for
  // the entries that remain.
  for (auto& detection : found)
    detection.is_supported = is_supported_version(detection.dcc, detection.raw_version);
  return found;
}

// `prefix` must be given in lower case, since only the name is lowered; an empty one takes every
// entry. An error midway through the listing keeps the entries found so far.
std::vector<std::filesystem::path> list_prefixed_entries(const std::filesystem::path& folder,
                                                         std::string_view prefix) {
  std::vector<std::filesystem::path> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    if (unicode_lower(path.filename().string()).starts_with(prefix)) entries.push_back(path);
  }
  // A folder lists its entries in no fixed order; sorting by path gives callers a repeatable one.
  std::ranges::sort(entries);
  return entries;
}

// A run that begins at the first digit with a four-digit 20xx year is taken at once; otherwise the
// longest run in the text wins. "maya2024" gives "2024" the first way. "hfs20.5.332" fails that
// test, as "20.5" is not four digits, and gives "20.5.332" the second way. Text without a digit
// gives none.
std::optional<std::string> extract_version(std::string_view text) {
  const std::size_t digit = std::ranges::find_if(text, is_digit) - text.begin();
  if (digit == text.size()) return std::nullopt;
  const std::string_view rest = text.substr(digit);
  if (rest.size() >= 4 && rest.starts_with("20") && std::all_of(rest.begin(), rest.begin() + 4, is_digit)) {
    const std::size_t run = std::ranges::find_if_not(rest, is_version_char) - rest.begin();
    if (const auto year = strip_trailing_separators(rest.substr(0, run)); !year.empty())
      return std::string(year);
  }
  std::string_view best;
  std::size_t i = digit;
  while (i < text.size()) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_version_char(text[end])) ++end;
    // A later run wins a tie.
    if (const auto run = strip_trailing_separators(text.substr(i, end - i));
        !run.empty() && run.size() >= best.size()) {
      best = run;
    }
    i = end;
  }
  if (best.empty()) return std::nullopt;
  return std::string(best);
}

// Path bytes that are not UTF-8 are replaced, so a stored path can differ from the one on disk.
state::DccInstallation installation_row_from_detection(const DccDetection& detection, std::int64_t now) {
  state::DccInstallation row;
  row.dcc = std::string(dcc_token(detection.dcc));
  row.version = detection.version;
  row.install_path = utf8_lossy(detection.install_path.string());
  if (detection.executable) row.executable = utf8_lossy(detection.executable->string());
  row.os = detection.os;
  row.source_tier = std::string(source_tier_text(detection.source_tier));
  // `dump` throws on a string that is not UTF-8; the row is then kept with an empty renderer list.
  try {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& renderer : detection.renderers) {
      nlohmann::ordered_json item;
      state::to_json(item, renderer);
      list.push_back(std::move(item));
    }
    row.renderers_json = list.dump();
  } catch (const std::exception&) {
    row.renderers_json = "[]";
  }
  row.active_renderer = std::nullopt;
  row.is_supported = detection.is_supported;
  row.raw_version = detection.raw_version;
  row.last_seen_at = now;
  return row;
}

// Case is ignored and a fragment matches anywhere in a name: "maya" matches "Maya.bin". Fragments
// must not be empty, as an empty one is found in every name.
std::set<std::string> running_dccs(const platform::ProcessList& processes, const RunningQuery& pairs) {
  std::set<std::string> running;
  if (pairs.empty()) return running;
  std::vector<std::string> names = processes.names();
  for (auto& name : names) name = unicode_lower(name);
  for (const auto& [token, fragments] : pairs) {
    const bool runs = std::ranges::any_of(fragments, [&](const std::string& fragment) {
      const std::string lower = unicode_lower(fragment);
      return std::ranges::any_of(
          names, [&](const std::string& name) { return name.find(lower) != std::string::npos; });
    });
    if (runs) running.insert(token);
  }
  return running;
}

}  // namespace vlx::dcc
