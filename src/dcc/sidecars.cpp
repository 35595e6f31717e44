/*
 * Works out where a scene's sidecars lie, reads them within a size limit and answers questions
 * about their content. sidecar_path builds the path, read_sidecar_file fetches the bytes, and
 * read_scene_info chains both before parsing and checking the result. The manifest checks work on
 * JSON rows that the caller has already parsed and open no file themselves. When a scene cannot go
 * on without its manifest, manifest_failure words the error, and interpreter_or_manifest_failure
 * uses it when no interpreter is set. The functions share no state and can be called in any order.
 */
#include "dcc/sidecars.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "dcc/enumerate.hpp"
#include "dcc/submission_id.hpp"
#include "ipc/json_read.hpp"
#include "platform/held_folder.hpp"

namespace vlx::dcc {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The file name of a path as a path library sees it: trailing "/" and "." components skipped, none for "..".
std::optional<std::string_view> file_name(std::string_view path) {
  // Each turn drops trailing slashes and then at most one "." component. "/a/b/./" becomes
  // "/a/b/.", then "/a/b", and answers "b".
  while (true) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == "." && slash != std::string_view::npos) {
      path = path.substr(0, slash);
      continue;
    }
    // A root path, a lone "." and a path ending in ".." have no file name.
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    // The view points into the caller's own text; sidecar_path relies on this when it subtracts
    // the two data pointers to find the folder's length.
    return last;
  }
}

// Only the last extension goes: "shot.v2.ma" gives "shot.v2". A name whose only dot comes first,
// such as ".ma", is kept whole.
std::string_view stem_of_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

// Call it only for values that are not objects. The last line takes whatever remains to be an
// array.
std::string_view json_kind(const json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "a bool";
  if (value.is_number()) return "a number";
  if (value.is_string()) return "a string";
  return "an array";
}

// The parser's message without the library's "[json.exception.parse_error.101] " tag.
std::string parser_text(const std::string& what) {
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

// Empty text passes, so callers compare the length first.
bool is_lower_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Splits at both kinds of slash and drops empty parts, so "a//b\c" gives a, b and c. The views
// point into the given path.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string sidecar_path(std::string_view scene_path, std::string_view suffix) {
  std::string out;
  std::string_view stem;
  if (const auto name = file_name(scene_path)) {
    // The folder part is kept byte for byte; only the stem goes through utf8_lossy.
    // "/jobs/shot.v2.ma" with "_files.json" gives "/jobs/shot.v2_files.json".
    out = scene_path.substr(0, static_cast<std::size_t>(name->data() - scene_path.data()));
    stem = stem_of_name(*name);
  } else {
    // Without a file name the whole path is taken as a folder: "/jobs/.." gives
    // "/jobs/../_files.json", and an empty path gives just the suffix.
    out = scene_path;
    if (!out.empty() && out.back() != '/') out += '/';
  }
  out += utf8_lossy(stem);
  out += suffix;
  return out;
}

tl::expected<std::optional<std::string>, SidecarReadError> read_sidecar_file(const std::string& path) {
  using Read = tl::expected<std::optional<std::string>, SidecarReadError>;
  auto os_text = [](int code) { return fmt::format("{} (os error {})", std::strerror(code), code); };
  // Serves both the folder and the file, so a missing folder also counts as a missing sidecar and
  // not as an error.
  auto failed = [&](const Error& error) -> Read {
    if (error.os_error() == ENOENT) return std::optional<std::string>{};
    // An error that is no refusal is treated as NotBeneath, which falls through the switch to the
    // system's own text below.
    switch (platform::beneath_refusal(error).value_or(platform::BeneathRefusal::NotBeneath)) {
      case platform::BeneathRefusal::TooLarge:
        return tl::unexpected(SidecarReadError{error.chain(), true});
      case platform::BeneathRefusal::Link:
        return tl::unexpected(SidecarReadError{"a symbolic link, which is not followed"});
      case platform::BeneathRefusal::NotRegular: {
        struct stat st {};
        // The refusal already stands; this look at the path only picks the message, so that a
        // directory is reported as one.
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
          return tl::unexpected(SidecarReadError{os_text(EISDIR)});
        }
        return tl::unexpected(SidecarReadError{"not a regular file"});
      }
      default:
        break;
    }
    if (const auto code = error.os_error()) return tl::unexpected(SidecarReadError{os_text(*code)});
    return tl::unexpected(SidecarReadError{error.chain()});
  };

  const std::filesystem::path file(path);
  // A bare file name has no parent path, so the current folder is opened instead.
  auto folder = platform::HeldFolder::open(file.has_parent_path() ? file.parent_path() : ".", false);
  if (!folder) return failed(folder.error());
  auto fd = folder->open_read(file.filename(), kSidecarMaxBytes);
  if (!fd) return failed(fd.error());
  std::string text;
  // The text can pass the cap by at most this buffer's 65536 bytes before it is refused. A file of
  // exactly 16777216 bytes is accepted.
  std::array<char, 65536> chunk{};
  while (true) {
    const ssize_t n = ::read(fd->get(), chunk.data(), chunk.size());
    // A signal interrupted the call before any data came, so the read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(SidecarReadError{os_text(errno)});
    if (n == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
    // A file still growing past the cap after it was opened is refused as one that was too long from the start.
    if (text.size() > kSidecarMaxBytes) {
      return tl::unexpected(SidecarReadError{fmt::format("{} grew past {} bytes", path, kSidecarMaxBytes), true});
    }
  }
  // An empty file comes back as an empty string, which callers can tell from the empty optional of
  // a missing file.
  return std::optional<std::string>(std::move(text));
}

// The limit is written out in the message, so change it together with kSidecarMaxBytes. The code
// is the same whichever sidecar is too large.
CmdError sidecar_too_large(std::string_view path) {
  return CmdError::make("render.not-packaged", fmt::format("sidecar {} is larger than 16 MiB",
                                                            std::filesystem::path(path).filename().string()));
}

CmdResult<ordered_json> read_scene_info(std::string_view scene_path) {
  const std::string path = sidecar_path(scene_path, kSceneInfoSuffix);
  auto read = read_sidecar_file(path);
  if (!read) {
    // An oversized file keeps the shared error and its "render.not-packaged" code, unlike the
    // other failures in this function.
    if (read.error().too_large) return tl::unexpected(sidecar_too_large(path));
    return tl::unexpected(
        CmdError::make("render.scene-info-invalid",
                       fmt::format("scene_info sidecar unreadable ({}): {}", path, read.error().message)));
  }
  // Only a missing file gives the empty object. A file that exists but is empty goes on to the
  // parser.
  if (!*read) return ordered_json::object();
  const std::string& text = **read;
  // Parsed from its first byte: a byte-order mark, which the parser would skip, makes it invalid as for the
  // farm.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return tl::unexpected(CmdError::make(
        "render.scene-info-invalid",
        fmt::format("scene_info sidecar is not valid JSON ({}): expected value at line 1 column 1", path)));
  }
  auto parsed = ipc::parse_strict(text);
  if (!parsed) {
    return tl::unexpected(CmdError::make(
        "render.scene-info-invalid",
        fmt::format("scene_info sidecar is not valid JSON ({}): {}", path, parser_text(parsed.error()))));
  }
  // This json type keeps object members sorted by key, and ordered_json keeps them as parsed.
  // Dumping one and parsing with the other at the end therefore turns {"b":1,"a":2} into
  // {"a":2,"b":1}.
  const json& value = parsed->value;
  if (!value.is_object()) {
    return tl::unexpected(CmdError::make(
        "render.scene-info-invalid",
        fmt::format("scene_info sidecar must be a JSON object, got {} ({})", json_kind(value), path)));
  }
  // Members in ascending byte order (at every depth), whatever order the plug-in wrote them in.
  return ordered_json::parse(value.dump());
}

bool is_autopackage_path(std::string_view path, std::string_view tag, std::size_t hex_len) {
  const auto parts = components(path);
  // The bound is written as a sum because size minus 3 would wrap around for short paths. In
  // "x/autopackage/u/_sub/0a1b2c3d/f.png" the match is at i = 1, so a package may start at any
  // depth and more may follow it.
  for (std::size_t i = 0; i + 3 < parts.size(); ++i) {
    if (parts[i] == "autopackage" && parts[i + 2] == tag && parts[i + 3].size() == hex_len &&
        is_lower_hex(parts[i + 3])) {
      return true;
    }
  }
  return false;
}

bool is_pinned_package_path(std::string_view path_server) {
  return is_autopackage_path(path_server, "_cas", 32) || is_autopackage_path(path_server, "_sub", 8);
}

CmdResult<std::vector<PinnedFile>> pinned_files_of(const json& rows) {
  std::vector<PinnedFile> out;
  // Rows that are not an array give an empty list and no error.
  if (!rows.is_array()) return out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json& row = rows[i];
    if (!row.is_object()) continue;
    const auto sha = row.find("sha256");
    // Rows without a hash are not pinned and are skipped, but they still count in the row number
    // shown in errors.
    if (sha == row.end()) continue;
    // The type is tested first because get_ref throws on a value that is not a string. A null or
    // upper-case hash is an error, not an unpinned row.
    if (!sha->is_string() || sha->get_ref<const std::string&>().size() != 64 ||
        !is_lower_hex(sha->get_ref<const std::string&>())) {
      return tl::unexpected(
          CmdError::make("render.not-packaged",
                         fmt::format("_files.json row {}: 'sha256' is not 64 lowercase hex characters", i)));
    }
    const auto local = row.find("path_local");
    if (local == row.end() || !local->is_string()) {
      return tl::unexpected(
          CmdError::make("render.not-packaged", fmt::format("_files.json row {}: missing 'path_local'", i)));
    }
    // An empty path_local is accepted and repeated rows are kept. If a later row is bad, the rows
    // gathered so far are discarded with the error.
    out.push_back({local->get<std::string>(), sha->get<std::string>()});
  }
  return out;
}

// Looser than pinned_files_of: a malformed "sha256" counts as pinned here and is refused there.
bool manifest_has_pinned_rows(const json& rows) {
  if (!rows.is_array()) return false;
  for (const json& row : rows) {
    if (!row.is_object()) continue;
    if (row.contains("sha256")) return true;
    const auto server = row.find("path_server");
    if (server != row.end() && server->is_string() &&
        is_pinned_package_path(server->get_ref<const std::string&>())) {
      return true;
    }
  }
  return false;
}

SubmitError manifest_failure(std::string_view dcc_name, std::string_view scene_path, bool manifest_found,
                             const std::optional<std::string>& detail) {
  const std::string manifest = sidecar_files_json_path(scene_path);
  const std::string manifest_name(file_name(manifest).value_or(manifest));
  std::string message;
  // A detail takes precedence over manifest_found, so a known cause is reported even when the flag
  // says the manifest was not found.
  if (detail) {
    message = fmt::format("{} plugin manifest {} could not be used: {}", dcc_name, manifest_name, *detail);
  } else if (!manifest_found) {
    // This message gives the full path so the user can see where the file was expected; the other
    // two name only the file.
    message = fmt::format(
        "{} plugin manifest not found next to the scene (expected {}) \u2014 submit again from the Velmora "
        "plugin",
        dcc_name, manifest);
  } else {
    message =
        fmt::format("{} scene could not be packaged from the plugin manifest {}", dcc_name, manifest_name);
  }
  return SubmitError{std::move(message), std::nullopt, std::nullopt, SubmitErrorKind::Final};
}

std::string_view interpreter_dcc_name(InterpreterDcc dcc) {
  // There is no default case, so compilers can warn when a new enumerator is not handled. A value
  // outside the enumerators falls to the return after the switch.
  switch (dcc) {
    case InterpreterDcc::Cinema4d:
      return "Cinema 4D";
    case InterpreterDcc::Houdini:
      return "Houdini";
    case InterpreterDcc::Max3ds:
      return "3ds Max";
    case InterpreterDcc::Maya:
      return "Maya";
  }
  return "Maya";
}

std::string_view interpreter_variable(InterpreterDcc dcc) {
  switch (dcc) {
    case InterpreterDcc::Cinema4d:
      return "VLX_C4DPY_PATH";
    case InterpreterDcc::Houdini:
      return "VLX_HYTHON_PATH";
    case InterpreterDcc::Max3ds:
      return "VLX_MAXBATCH_PATH";
    case InterpreterDcc::Maya:
      return "VLX_MAYAPY_PATH";
  }
  // Must name the same DCC as the last return of interpreter_dcc_name, so that both agree for an
  // out-of-range value.
  return "VLX_MAYAPY_PATH";
}

tl::expected<std::string, SubmitError> interpreter_or_manifest_failure(
    InterpreterDcc dcc, const std::optional<std::string>& variable_value, std::string_view scene_path,
    bool manifest_found, const std::optional<std::string>& detail) {
  // A variable set to an empty string passes through as well. manifest_found and detail matter
  // only when it is unset.
  if (variable_value) return *variable_value;
  return tl::unexpected(manifest_failure(interpreter_dcc_name(dcc), scene_path, manifest_found, detail));
}

}  // namespace vlx::dcc
