/*
 * Lists the files a scene refers to, so that they can be packaged with it. The scene's extension
 * picks an enumerator, which either scans the file in this process or runs a child program and
 * parses its standard output into asset records. Child runs share one path: the scene path is
 * checked, a script is written if one is needed, the program runs within its limits, and its
 * output is read before its exit is judged. Failures reported by the enumerators here carry the
 * code render.not-packaged, so a listing that failed is never taken for a scene without files.
 */
#include "dcc/enumerate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "dcc/vlx_blender_enum_py.hpp"
#include "dcc/vlx_c4d_enum_py.hpp"
#include "dcc/vlx_houdini_enum_py.hpp"
#include "dcc/vlx_max_enum_ms.hpp"
#include "dcc/vlx_maya_enum_py.hpp"
#include "dcc/sequence.hpp"
#include "ipc/json_read.hpp"
#include "log.hpp"
#include "storage/listing.hpp"

namespace vlx::dcc {
namespace {

// Takes the code as a value so that callers can save errno before a later call changes it. Code 2
// reads "No such file or directory (os error 2)".
tl::unexpected<Error> os_error(int code) {
  return tl::unexpected(Error::fmt("{} (os error {})", std::strerror(code), code));
}

// What packaging receives when an enumeration did not happen: the code that stops the submission, and why.
tl::unexpected<Error> not_packaged(const std::string& scene, const Error& why) {
  return tl::unexpected(Error(CmdError::make(
      "render.not-packaged", fmt::format("could not list the files of {}: {}", scene, why.chain()))));
}

// The lossy conversion replaces invalid bytes, so text that comes back unchanged was valid.
bool is_utf8(std::string_view text) { return storage::utf8_lossy(text) == text; }

// ASCII only and independent of the locale; bytes of multi-byte characters pass through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The result is a view into the argument. Blank text gives an empty view, and "\r" is among the
// blanks so that lines ending in CRLF lose it.
std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// The last component of a path, as a path library names it: trailing "/" and "." components do not count, and a
// path ending in ".." (or with nothing but "/") has none.
std::optional<std::string_view> file_name_of(std::string_view path) {
  // Each turn drops trailing slashes and then one "." component: "/a/b/./" becomes "/a/b/.", then
  // "/a/b", and gives "b". A bare "." has no slash before it and gives none. The result points
  // into the caller's text, which sidecar_files_json_path relies on.
  while (true) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == "." && slash != std::string_view::npos) {
      path = path.substr(0, slash);
      continue;
    }
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return last;
  }
}

// Text after the last newline is a line too, even when empty: "a\nb\n" gives "a", "b" and "". The
// callers skip blank lines. The views passed to `fn` last only as long as `text`.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      fn(text.substr(start));
      return;
    }
    fn(text.substr(start, end - start));
    start = end + 1;
  }
}

// These builders give the arguments after the program name, in the order each program takes them.
// Houdini uses this one as well.
std::vector<std::string> maya_arguments(const std::string& script, const std::string& scene) { return {script, scene}; }
std::vector<std::string> max_arguments(const std::string& script, const std::string& scene) {
  return {"-sceneFile", scene, script};
}
// Blender handles its arguments in order, so the scene must come before -P for the script to see
// it loaded.
std::vector<std::string> blender_arguments(const std::string& script, const std::string& scene) {
  return {"-b", scene, "-P", script};
}
std::vector<std::string> c4d_arguments(const std::string& script, const std::string& scene) {
  return {script, "--", scene};
}

// A folder only this user can enter, made fresh for one run, and the script inside it. A fixed name in the shared
// temporary folder would let another local user put their own code there for us to run, and two runs would race.
class PrivateScript {
 public:
  // Runs on each way out, failed writes included, because folder_ is set as soon as the folder
  // exists. The error_code overload keeps a failed removal from throwing out of a destructor.
  ~PrivateScript() {
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }

  // Meant to be called once per object, since only the latest folder is remembered for removal.
  // After success the file is complete and closed, ready for another process to read.
  Status write(std::string_view file_name, std::string_view text) {
    std::error_code ec;
    const auto base = std::filesystem::temp_directory_path(ec);
    if (ec) return os_error(ec.value());
    std::string pattern = base / "vlx-enum-XXXXXX";
    // mkdtemp replaces the X characters in place and creates the folder with access for its owner
    // only.
    if (::mkdtemp(pattern.data()) == nullptr) return os_error(errno);
    folder_ = pattern;
    path_ = folder_ / std::string(file_name);
    // O_EXCL refuses a file that already exists, and O_CLOEXEC keeps the descriptor out of child
    // programs.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return os_error(errno);
    std::size_t written = 0;
    // One write may take only part of the text, so the loop goes on from what was accepted and
    // repeats an interrupted call. A result of 0 sets no errno and is reported as EIO, which also
    // keeps the loop from spinning.
    while (written < text.size()) {
      const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Saved first, because close may overwrite errno.
        const int code = n < 0 ? errno : EIO;
        ::close(fd);
        return os_error(code);
      }
      written += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, and a cut-off script must not be run.
    if (::close(fd) != 0) return os_error(errno);
    return {};
  }

  [[nodiscard]] std::string path() const { return path_.string(); }

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

// Only an absolute path to a regular file reaches an interpreter's argv: a relative one could read as an option,
// and a FIFO or device would hang the DCC.
Status check_scene_path(const std::string& scene) {
  // The empty test comes first because front() needs at least one character.
  if (scene.empty() || scene.front() != '/') return fail("the scene path is not absolute");
  struct stat st {};
  // Follows symbolic links, so a link to a regular file is accepted.
  if (::stat(scene.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return fail("the scene is not a regular file");
  return {};
}

// Called before the outcome is judged, so each run that started leaves a log line, also when its
// records are then refused.
void log_child(const std::string& program, const ChildOutcome& outcome, const ChildLimits& limits,
               std::size_t records) {
  const auto fields = log::fields("program", program, "status", outcome.describe(limits), "records", records,
                                  "stderr", outcome.err_tail);
  if (outcome.clean_exit()) {
    VLX_DEBUG_F(fields, "scene enumeration finished");
  } else {
    VLX_WARN_F(fields, "scene enumeration ended abnormally");
  }
}

// Runs an enumerating program and reads its records; the shared part of the script and tool enumerators.
Result<std::vector<EnumeratedAsset>> run_and_read(const std::vector<std::string>& argv, const std::string& scene,
                                                  const ChildLimits& limits, std::string_view spawn_label,
                                                  std::vector<EnumeratedAsset> (*parse)(std::string_view)) {
  // `argv` must hold at least the program. An error here means there is no outcome at all; a
  // program that started and then failed is handled below.
  auto outcome = run_child(argv, limits);
  if (!outcome) return not_packaged(scene, std::move(outcome.error()).context(fmt::format("{} {}", spawn_label, argv[0])));
  // Parsed before the exit status is judged, because the verdict on a failed exit depends on how
  // many records there are.
  auto records = parse(outcome->out);
  log_child(argv[0], *outcome, limits, records.size());
  using End = ChildOutcome::End;
  // A run cut short never counts: what it printed is a part of the list at best.
  if (outcome->end == End::TimedOut || outcome->end == End::OutputCapped) {
    return not_packaged(scene, Error::fmt("{} {}", argv[0], outcome->describe(limits)));
  }
  // An interpreter that failed after listing files has told us what it knows (a crash on shutdown is common);
  // one that failed before listing anything has told us nothing, which is not the same as "no files".
  if (!outcome->clean_exit() && records.empty()) {
    return not_packaged(scene, Error::fmt("{} {} without listing any file", argv[0], outcome->describe(limits)));
  }
  // A failed exit with three records returns those three; a clean exit with none returns an empty
  // list, meaning the scene uses no files.
  return records;
}

}  // namespace

// Words are compared exactly, so "Image" is not "image". Unknown words, and the "general" used for
// a missing type, become Other; the file is still listed.
AssetKind asset_kind_of_script_word(std::string_view word) {
  if (word == "bitmap" || word == "image" || word == "texture" || word == "image_sequence") return AssetKind::Texture;
  if (word == "xref_object") return AssetKind::ObjectReference;
  if (word == "reference" || word == "library" || word == "xref_scene") return AssetKind::SceneReference;
  if (word == "proxy" || word == "redshift") return AssetKind::Proxy;
  if (word == "ies" || word == "photometric_ies") return AssetKind::LightProfile;
  if (word == "cache" || word == "volume" || word == "movieclip") return AssetKind::Cache;
  return AssetKind::Other;
}

// Unlike the script words, these match in any letter case, and fewer are known: "texture" gives
// Other here but Texture above.
AssetKind asset_kind_of_tool_word(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) c = ascii_lower(c);
  if (lower == "image") return AssetKind::Texture;
  if (lower == "library") return AssetKind::SceneReference;
  if (lower == "cache" || lower == "volume" || lower == "movieclip") return AssetKind::Cache;
  return AssetKind::Other;
}

EnumeratedAsset make_enumerated_asset(std::string path, AssetKind kind) {
  // Only the file name is tested for a sequence pattern, so digits in a folder name do not count.
  // A missing name, or one that is not UTF-8, is tested as empty text.
  std::string_view name;
  if (const auto found = file_name_of(path); found && is_utf8(*found)) name = *found;
  // Must be worked out before `path` is moved below, since `name` points into it.
  const bool sequence = sequence_pattern_regex(name).has_value();
  return EnumeratedAsset{std::move(path), sequence, kind};
}

// Puts the manifest beside the scene: "/jobs/shot.v2.ma" gives "/jobs/shot.v2_files.json", as only
// the last extension is dropped.
std::string sidecar_files_json_path(std::string_view scene_path) {
  std::string out;
  std::string_view stem;
  if (const auto name = file_name_of(scene_path)) {
    // Subtracting the pointers gives the length of the folder part, which is valid because the
    // name is a view into scene_path. Anything after the name, such as a trailing slash, is left
    // out.
    out = scene_path.substr(0, static_cast<std::size_t>(name->data() - scene_path.data()));
    // A dot in first place is part of the name, so ".scene" keeps all of it.
    const auto dot = name->rfind('.');
    stem = dot == std::string_view::npos || dot == 0 ? *name : name->substr(0, dot);
  } else {
    // No file name to replace ("/", "..", ""): the manifest name goes below the path, as a path join would put it.
    out = scene_path;
    // ".." becomes "../_files.json", while an empty path stays relative and gives "_files.json".
    if (!out.empty() && out.back() != '/') out += '/';
  }
  out += storage::utf8_lossy(stem);
  out += "_files.json";
  return out;
}

// The default for enumerators that have no folders to add: an empty list, which is a success.
Result<std::vector<std::string>> SceneEnumerator::search_folders(const std::string&) const {
  return std::vector<std::string>{};
}

Task<Result<std::vector<EnumeratedAsset>>> enumerate_on(asio::thread_pool& pool,
                                                        std::shared_ptr<const SceneEnumerator> enumerator,
                                                        std::string scene_path) {
  // The job owns the enumerator and the path, so both last until the pool thread is done, whatever
  // the caller releases meanwhile.
  auto job = [enumerator = std::move(enumerator), scene = std::move(scene_path)] {
    return enumerator->enumerate(scene);
  };
  co_return co_await spawn_blocking(pool, std::move(job));
}

// The entries are built once and live until the program ends, so callers may keep the reference.
const EnumScript& enum_script(ScriptDcc dcc) {
  static const EnumScript maya{"vlx_maya_enum.py", embedded::vlx_maya_enum_py, "write mayapy script", maya_arguments};
  static const EnumScript max{"vlx_max_enum.ms", embedded::vlx_max_enum_ms, "write MAXScript", max_arguments};
  static const EnumScript blender{"vlx_blender_enum.py", embedded::vlx_blender_enum_py, "write blender script",
                                  blender_arguments};
  static const EnumScript houdini{"vlx_houdini_enum.py", embedded::vlx_houdini_enum_py, "write hython script",
                                  maya_arguments};
  static const EnumScript c4d{"vlx_c4d_enum.py", embedded::vlx_c4d_enum_py, "write c4dpy script", c4d_arguments};
  switch (dcc) {
    case ScriptDcc::Maya: return maya;
    case ScriptDcc::Max: return max;
    case ScriptDcc::Blender: return blender;
    case ScriptDcc::Houdini: return houdini;
    case ScriptDcc::Cinema4d: return c4d;
  }
  // Reached only by a value outside the enumeration.
  return maya;
}

// Expects one JSON object per line and skips everything else, since interpreters print their own
// messages to the same stream. An object with path "/t/wood.png" and type "image" gives a Texture
// record. Records keep the order of the output, and repeated paths stay repeated.
std::vector<EnumeratedAsset> parse_script_output(std::string_view output) {
  // Held in a local because the lines below are views into it.
  const std::string text = storage::utf8_lossy(output);
  std::vector<EnumeratedAsset> records;
  for_each_line(text, [&](std::string_view raw) {
    const auto line = trim(raw);
    if (line.empty() || line.front() != '{') return;
    const auto parsed = ipc::parse_strict(line);
    if (!parsed || !parsed->value.is_object()) return;
    const nlohmann::json& value = parsed->value;
    const auto path = value.find("path");
    // A record without a usable path is dropped, but a missing or non-text type only makes it
    // "general".
    if (path == value.end() || !path->is_string() || path->get_ref<const std::string&>().empty()) return;
    const auto type = value.find("type");
    const std::string word = type != value.end() && type->is_string() ? type->get<std::string>() : "general";
    records.push_back(make_enumerated_asset(path->get<std::string>(), asset_kind_of_script_word(word)));
  });
  return records;
}

// Expects a path, a tab and a word on each line: "/t/a.exr", tab, "image" gives a Texture record.
// Only the first tab splits, and a line without one is all path and gets "general".
std::vector<EnumeratedAsset> parse_asset_list_output(std::string_view output) {
  const std::string text = storage::utf8_lossy(output);
  std::vector<EnumeratedAsset> records;
  for_each_line(text, [&](std::string_view raw) {
    const auto line = trim(raw);
    if (line.empty()) return;
    const auto tab = line.find('\t');
    const auto path = trim(line.substr(0, tab));
    const auto word = tab == std::string_view::npos ? std::string_view("general") : trim(line.substr(tab + 1));
    if (path.empty()) return;
    records.push_back(make_enumerated_asset(std::string(path), asset_kind_of_tool_word(word)));
  });
  return records;
}

Result<std::vector<EnumeratedAsset>> run_enumerator_script(const std::string& interpreter, const EnumScript& script,
                                                           const std::string& scene_path, const ChildLimits& limits) {
  if (auto checked = check_scene_path(scene_path); !checked) return not_packaged(scene_path, checked.error());
  // Must outlive the run: its destructor removes the script, and the child has ended by the time
  // run_and_read returns.
  PrivateScript file;
  if (auto written = file.write(script.file_name, script.text); !written) {
    return not_packaged(scene_path, std::move(written.error()).context(std::string(script.write_failure)));
  }
  std::vector<std::string> argv{interpreter};
  for (auto& argument : script.arguments(file.path(), scene_path)) argv.push_back(std::move(argument));
  return run_and_read(argv, scene_path, limits, "spawn", parse_script_output);
}

// The tool has its own "list" command, so no script is written; the path check and the verdict on
// the exit are those of the script runs.
Result<std::vector<EnumeratedAsset>> run_asset_list_tool(const std::string& tool, const std::string& scene_path,
                                                         const ChildLimits& limits) {
  if (auto checked = check_scene_path(scene_path); !checked) return not_packaged(scene_path, checked.error());
  return run_and_read({tool, "list", scene_path}, scene_path, limits, "spawn bat", parse_asset_list_output);
}

Result<std::vector<EnumeratedAsset>> ScriptEnumerator::enumerate(const std::string& scene_path) const {
  return run_enumerator_script(interpreter_, enum_script(dcc_), scene_path, limits_);
}

Result<std::vector<EnumeratedAsset>> AssetListEnumerator::enumerate(const std::string& scene_path) const {
  return run_asset_list_tool(tool_, scene_path, limits_);
}

// Reads the scene in this process, so no interpreter or child limits are involved. Only the error
// is wrapped, to carry the same code as the other enumerators.
Result<std::vector<EnumeratedAsset>> MayaAsciiScanner::enumerate(const std::string& scene_path) const {
  auto scanned = scan_maya_ascii(scene_path);
  if (!scanned) return not_packaged(scene_path, scanned.error());
  return scanned;
}

std::string NoEnumerator::unsupported_message() const { return fmt::format("unsupported scene type '.{}'", extension); }

// A value that is not UTF-8 counts as unset, while an empty one is returned as it is. The text is
// copied because a later change to the environment may invalidate the pointer.
std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Decides by extension alone and does not open the scene. "/s/Shot.MB" gives "mb", which needs
// VLX_MAYAPY_PATH; when that is unset the answer is NoInterpreter with the name "Maya".
tl::expected<std::shared_ptr<SceneEnumerator>, NoEnumerator> choose_scene_enumerator(std::string_view scene_path,
                                                                                     const EnvLookup& env,
                                                                                     ChildLimits limits) {
  std::string extension;
  if (const auto name = file_name_of(scene_path)) {
    // A leading dot counts here, unlike in the sidecar name: a file called ".ma" has the extension
    // "ma". Without any dot the extension stays empty and ends as UnsupportedType.
    if (const auto dot = name->rfind('.'); dot != std::string_view::npos) extension = name->substr(dot + 1);
  }
  for (char& c : extension) c = ascii_lower(c);

  // The variable is read only once its extension has matched. The path in it is not checked here,
  // so a wrong one shows up when the program is started.
  const auto script = [&](ScriptDcc dcc, const char* variable,
                          const char* dcc_name) -> tl::expected<std::shared_ptr<SceneEnumerator>, NoEnumerator> {
    if (auto path = env(variable)) return std::make_shared<ScriptEnumerator>(dcc, std::move(*path), limits);
    return tl::unexpected(NoEnumerator{NoEnumerator::Reason::NoInterpreter, extension, dcc_name});
  };
  if (extension == "ma") return std::make_shared<MayaAsciiScanner>();
  if (extension == "mb") return script(ScriptDcc::Maya, "VLX_MAYAPY_PATH", "Maya");
  if (extension == "max") return script(ScriptDcc::Max, "VLX_MAXBATCH_PATH", "3ds Max");
  if (extension == "c4d") return script(ScriptDcc::Cinema4d, "VLX_C4DPY_PATH", "Cinema 4D");
  if (extension == "hip" || extension == "hipnc" || extension == "hiplc") {
    return script(ScriptDcc::Houdini, "VLX_HYTHON_PATH", "Houdini");
  }
  // The listing tool is preferred when its path is set. With neither variable set, the refusal
  // names Blender.
  if (extension == "blend") {
    if (auto tool = env("VLX_BAT_PATH")) return std::make_shared<AssetListEnumerator>(std::move(*tool), limits);
    return script(ScriptDcc::Blender, "VLX_BLENDER_PATH", "Blender");
  }
  return tl::unexpected(NoEnumerator{NoEnumerator::Reason::UnsupportedType, extension, {}});
}

}  // namespace vlx::dcc
