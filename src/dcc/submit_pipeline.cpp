// One attempt of a plug-in submission: everything that can be decided from the local sidecars is decided before
// the first network call; the account is checked twice (the key captured at the start, then the live sign-in and
// the profile); the in-flight row is claimed for the signed-in account before any byte moves; and a submission
// whose id came from the plug-in is never sent twice while the render queue already holds it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "api/api_client.hpp"
#include "context/app_context.hpp"
#include "dcc/pipeline.hpp"
#include "dcc/sidecars.hpp"
#include "dcc/submission_id.hpp"
#include "ipc/json_read.hpp"
#include "log.hpp"
#include "render/queue.hpp"
#include "storage/object_key.hpp"

namespace vlx::dcc {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// ---- sidecar files ----

struct NotFound {};
// `too_large` is kept apart from the message because the callers answer it with
// `sidecar_too_large`, which also supplies an error code; other read errors carry only text.
struct ReadFailed {
  std::string message;
  bool too_large = false;
};
using SidecarText = std::variant<NotFound, ReadFailed, std::string>;

// Flattens the nested result of `read_sidecar_file`: an error becomes `ReadFailed`, a success
// without text becomes `NotFound`, and otherwise the text is moved out. The callers treat a
// missing file as normal and a failed read as an error.
SidecarText read_sidecar(const std::string& path) {
  auto read = read_sidecar_file(path);
  if (!read) return ReadFailed{std::move(read.error().message), read.error().too_large};
  if (!*read) return NotFound{};
  return std::move(**read);
}

std::string_view skip_bom(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  return text;
}

// Gives the member only when it is a string; a missing member, a number or a null yields nothing.
// `find` on a value that is not an object returns its end, so that yields nothing too. An empty
// string still counts as present.
std::optional<std::string> text_member(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct SidecarIds {
  std::optional<std::string> submission_id;
  std::optional<std::string> generated_at;
};

struct AnalyzeAbsent {};
struct AnalyzeBlocked {
  std::string message;
};
struct AnalyzeUnreadable {
  std::string message;
  std::optional<std::string> code{};
};
using AnalyzeSidecarState = std::variant<AnalyzeAbsent, SidecarIds, AnalyzeBlocked, AnalyzeUnreadable>;

// Sorts the validation sidecar into four outcomes: absent, which lets the submission go on;
// blocked by a finding; unreadable; or clear to go on, with the ids needed for the stale-set
// check. Only the blocked and unreadable outcomes stop the pipeline.
AnalyzeSidecarState read_analysis(const std::string& path) {
  SidecarText read = read_sidecar(path);
  if (std::holds_alternative<NotFound>(read)) return AnalyzeAbsent{};
  if (auto* bad = std::get_if<ReadFailed>(&read)) {
    if (bad->too_large) {
      CmdError error = sidecar_too_large(path);
      return AnalyzeUnreadable{std::move(error.message), std::move(error.code)};
    }
    return AnalyzeUnreadable{"_analyze.json read error: " + bad->message};
  }
  auto parsed = ipc::parse_strict(skip_bom(std::get<std::string>(read)));
  if (!parsed) return AnalyzeUnreadable{fmt::format("_analyze.json parse error: {}", parsed.error())};
  const json& doc = parsed->value;
  if (!doc.is_object()) return SidecarIds{};
  // A non-empty "error" list blocks before the findings are looked at. Only its first element
  // supplies the message: a string as it stands, or an object's "message" text; anything else gets
  // the general wording.
  if (auto errors = doc.find("error"); errors != doc.end() && errors->is_array() && !errors->empty()) {
    const json& first = errors->front();
    if (first.is_string()) return AnalyzeBlocked{first.get<std::string>()};
    if (first.is_object()) {
      if (auto message = text_member(first, "message")) return AnalyzeBlocked{*message};
    }
    return AnalyzeBlocked{"scene has blocking validation errors"};
  }
  if (auto findings = doc.find("findings"); findings != doc.end() && findings->is_array()) {
    for (const json& finding : *findings) {
      if (!finding.is_object()) continue;
      auto severity = finding.find("severity");
      // The comparison is exact, so a severity of "fatal" or "ERROR" does not block here.
      if (severity == finding.end() || !severity->is_string() || severity->get_ref<const std::string&>() != "FATAL") {
        continue;
      }
      bool overridden = false;
      // Only a boolean true lifts a fatal finding. The text "true", the number 1 or a missing flag
      // leaves it blocking, and the first fatal finding not lifted ends the search.
      if (auto over = finding.find("override"); over != finding.end() && over->is_object()) {
        auto flag = over->find("overridden");
        overridden = flag != over->end() && flag->is_boolean() && flag->get<bool>();
      }
      if (overridden) continue;
      return AnalyzeBlocked{text_member(finding, "detail").value_or("scene has a fatal validation error")};
    }
  }
  return SidecarIds{text_member(doc, "submission_id"), text_member(doc, "generated_at")};
}

// The defaults describe a manifest that does not exist: absent, no rows, no ids. `unreadable` and
// its code are filled only together with the Unreadable presence.
struct FilesSidecarState {
  ManifestPresence presence = ManifestPresence::Absent;
  json rows = json::array();
  SidecarIds ids;
  std::string unreadable;
  std::optional<std::string> unreadable_code{};
};

FilesSidecarState read_manifest(const std::string& path) {
  FilesSidecarState out;
  SidecarText read = read_sidecar(path);
  if (std::holds_alternative<NotFound>(read)) return out;
  if (auto* bad = std::get_if<ReadFailed>(&read)) {
    out.presence = ManifestPresence::Unreadable;
    if (bad->too_large) {
      CmdError error = sidecar_too_large(path);
      out.unreadable = std::move(error.message);
      out.unreadable_code = std::move(error.code);
    } else {
      out.unreadable = "_files.json read error: " + bad->message;
    }
    return out;
  }
  auto parsed = ipc::parse_strict(skip_bom(std::get<std::string>(read)));
  if (!parsed) {
    out.presence = ManifestPresence::Unreadable;
    out.unreadable = fmt::format("_files.json parse error: {}", parsed.error());
    return out;
  }
  const json& doc = parsed->value;
  out.presence = ManifestPresence::Present;
  // Valid JSON that is not an object still counts as present, with no rows. `convert_manifest`
  // then refuses it because no row names the scene file.
  if (!doc.is_object()) return out;
  if (auto rows = doc.find("project_files"); rows != doc.end() && rows->is_array()) out.rows = *rows;
  out.ids = {text_member(doc, "submission_id"), text_member(doc, "generated_at")};
  return out;
}

// ---- results ----

tl::unexpected<SubmitError> fail(SubmitErrorKind kind, std::string message,
                                 std::optional<std::string> code = std::nullopt) {
  SubmitError error = SubmitError::of(kind, std::move(message));
  error.code = std::move(code);
  return tl::unexpected(std::move(error));
}

// The pipeline's steps are replaceable hooks that are tested before they are called. This error
// stands in for one that is not set.
CmdError missing_step(std::string_view name) {
  return CmdError("internal", fmt::format("{} is not available in this build", name));
}

Task<SubmitError> classify(const AutopackagePipeline& p, CmdError error, const std::string& sid) {
  if (p.ops().classify_submit_error) co_return co_await p.ops().classify_submit_error(std::move(error), sid);
  // Without the classifier every failure is retryable: nothing is given up by a build that lacks it.
  SubmitError e = SubmitError::of(SubmitErrorKind::Transient, fmt::format("{}: {}", error.code, error.message));
  e.code = error.code;
  co_return e;
}

std::string value_or_mark(const std::optional<std::string>& value) { return value.value_or("?"); }

// The stale-set rule for one member: the values that are there, in sidecar order, must all be equal.
bool differs(std::initializer_list<const std::optional<std::string>*> values) {
  // Absent values are skipped, so fewer than two present values cannot differ. For {"a", none,
  // "b"} the first is "a", the gap is passed over, and "b" gives true.
  const std::string* first = nullptr;
  for (const auto* value : values) {
    if (!*value) continue;
    if (first && **value != *first) return true;
    first = &**value;
  }
  return false;
}

// What an attempt carries once its checks have passed: the scene, the space the keys fall under, a
// client bound to the captured account, a queue handle and the progress callback. The later stages
// take it by reference, so it must live until they have been awaited.
struct Work {
  PipelineHandle pipeline;
  std::string scene_path;
  std::string extension;
  std::string sid;
  std::string key_prefix;
  std::string username;
  api::ApiClient bound;
  render::RenderSubmitQueue queue;
  transport::ProgressSink progress;
};

// Expects the extension in lower case and without its dot, as `work_stage` passes it. No result
// means that the manifest road is not taken, even with a manifest present.
std::optional<DccKind> scene_kind(const std::string& extension) {
  if (extension == "max") return DccKind::Max3ds;
  if (extension == "ma" || extension == "mb") return DccKind::Maya;
  if (extension == "blend") return DccKind::Blender;
  if (extension == "c4d") return DccKind::Cinema4d;
  if (extension == "hip" || extension == "hiplc" || extension == "hipnc") return DccKind::Houdini;
  return std::nullopt;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Folds only A to Z, byte by byte: "Shot.MA" equals "shot.ma", while letters outside ASCII must
  // match exactly.
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string last_component_of(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  // Both separators count, whatever the platform, since a path may have been written on another
  // one: "C:\show\a.max" gives "a.max", and so does "show/a.max".
  const std::size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// A path_local that is not a regular file once links are followed is missing: no device, FIFO or folder is ever
// handed to the upload.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct ManifestFiles {
  std::vector<SubmitFileEntry> files;
  std::string scene_key;
};

// Turns the manifest rows into upload entries and finds the object key of the scene file. A row
// without its paths or with a bad server path stops the conversion at once, while missing local
// files are collected over the rows and reported together. Success therefore means that each row
// has a regular local file and that some row names the scene.
CmdResult<ManifestFiles> convert_manifest(const json& rows, const std::string& key_prefix,
                                          const std::string& scene_file) {
  ManifestFiles out;
  std::vector<std::string> missing;
  bool matched = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json& row = rows[i];
    const auto server = row.is_object() ? text_member(row, "path_server") : std::nullopt;
    if (!server) return tl::unexpected(CmdError("render.not-packaged", fmt::format("_files.json row {}: missing 'path_server'", i)));
    const auto local = text_member(row, "path_local");
    if (!local) return tl::unexpected(CmdError("render.not-packaged", fmt::format("_files.json row {}: missing 'path_local'", i)));
    auto key = storage::scoped_key(key_prefix, *server);
    if (!key) {
      return tl::unexpected(CmdError("render.not-packaged",
                                     fmt::format("_files.json row {}: invalid path_server '{}': {}", i, *server,
                                                 storage::object_key_error_text(key.error()))));
    }
    // The match is on the server name, not the local one, because the payload refers to the scene
    // by its object key. If several rows match, the last one supplies the key.
    if (equals_ascii_nocase(last_component_of(*server), scene_file)) {
      out.scene_key = *key;
      matched = true;
    }
    if (is_regular_file(*local)) {
      out.files.push_back(SubmitFileEntry{std::nullopt, *local, *key, std::nullopt, false});
    } else {
      missing.push_back(*local);
    }
  }
  if (!missing.empty()) {
    std::string shown;
    // Names at most five files but counts them all: with 12 missing, the message says 12 and lists
    // the first five.
    for (std::size_t i = 0; i < missing.size() && i < 5; ++i) shown += (i ? ", " : "") + missing[i];
    return tl::unexpected(CmdError("render.not-packaged", fmt::format("{} missing local file(s) from _files.json manifest: {}",
                                                                      missing.size(), shown)));
  }
  if (!matched) {
    return tl::unexpected(CmdError(
        "render.not-packaged", fmt::format("_files.json manifest has no row with path_server filename matching '{}'", scene_file)));
  }
  return out;
}

// The manifest road: content check, scene info, Houdini name, upload, sidecars, payload, enqueue.
Task<PipelineResult> submit_from_manifest(Work& w, ManifestFiles manifest, std::vector<PinnedFile> pinned,
                                          DccKind kind) {
  auto& p = *w.pipeline;
  const auto& ops = p.ops();
  // Captures this frame by reference and is itself a coroutine, so its task must be awaited right
  // away, as each use below does.
  auto failed_with = [&](CmdError error) -> Task<PipelineResult> {
    co_return tl::unexpected(co_await classify(p, std::move(error), w.sid));
  };

  // 1 and 2. Files pinned by digest must still be the bytes the plug-in packaged.
  if (!pinned.empty()) {
    if (!ops.reverify_packaged_files) co_return co_await failed_with(missing_step("reverify_packaged_files"));
    auto check = [reverify = ops.reverify_packaged_files, pinned] { return reverify(pinned); };
    // Starts as an error because the real value is assigned inside the try block. A catch handler
    // may not contain `co_await`, so the handler only stores the failure and the test after it
    // does the awaiting.
    CmdResult<std::map<std::string, transport::SourceFingerprint>> verified = tl::unexpected(CmdError());
    try {
      verified = co_await spawn_blocking(p.blocking(), std::move(check));
    } catch (const std::exception& e) {
      verified = tl::unexpected(CmdError("render.not-packaged", fmt::format("content check did not finish: {}", e.what())));
    }
    if (!verified) co_return co_await failed_with(std::move(verified.error()));
    // The fingerprint found for a local path travels with its upload entry. Files the check
    // returned nothing for keep an empty `pinned`.
    for (auto& entry : manifest.files) {
      if (auto it = verified->find(entry.local_path); it != verified->end()) entry.pinned = it->second;
    }
  }

  // 3 and 4.
  if (!ops.read_scene_info_sidecar) co_return co_await failed_with(missing_step("read_scene_info_sidecar"));
  // The earlier read in `run_plugin_submit_pipeline` served its checks and is not passed on in
  // `Work`, so the content used for the payload is read here.
  auto read_info = [read = ops.read_scene_info_sidecar, scene = w.scene_path] { return read(scene); };
  auto scene_info = co_await spawn_blocking(p.blocking(), std::move(read_info));
  if (!scene_info) co_return co_await failed_with(std::move(scene_info.error()));
  if (kind == DccKind::Houdini) {
    if (!ops.check_houdini_output_name) co_return co_await failed_with(missing_step("check_houdini_output_name"));
    // Runs before the upload, so a refused output name costs no transfer.
    if (auto named = ops.check_houdini_output_name(*scene_info); !named) co_return co_await failed_with(named.error());
  }

  // 5 and 6.
  VLX_INFO_F(log::fields("files", manifest.files.size(), "scene_key", manifest.scene_key),
             "Option-A: submitting from plugin sidecar manifest (enumerator bypassed)");
  if (!ops.upload_for_submit) co_return co_await failed_with(missing_step("upload_for_submit"));
  // Only the file list is moved out of `manifest`; its `scene_key` is still needed for the payload
  // below.
  SubmitUpload upload{p.ctx(), w.bound, w.key_prefix, w.sid, std::move(manifest.files), w.progress};
  auto uploaded = co_await ops.upload_for_submit(std::move(upload));
  if (!uploaded) co_return co_await failed_with(std::move(uploaded.error()));

  // 7 and 8.
  if (!ops.upload_sidecars) co_return co_await failed_with(missing_step("upload_sidecars"));
  auto sidecars = co_await ops.upload_sidecars(w.scene_path, w.username, w.bound);
  if (!sidecars) co_return co_await failed_with(std::move(sidecars.error()));
  if (!ops.build_render_payload) co_return co_await failed_with(missing_step("build_render_payload"));
  // A named value, not a temporary inside the co_await: the compiler destroys such temporaries twice.
  PayloadInputs inputs{w.scene_path, w.key_prefix, manifest.scene_key, *scene_info, *sidecars, kind};
  auto payload = co_await ops.build_render_payload(std::move(inputs));
  if (!payload) co_return co_await failed_with(std::move(payload.error()));

  // 9. Frozen in the queue under a new key, then sent; from here on the queue holds the submission.
  payload->package_job_id = w.sid;
  auto job = co_await render::enqueue_render_job(w.queue, std::move(*payload));
  if (!job) co_return co_await failed_with(std::move(job.error()));
  co_return PipelineSuccess{true, *job, fmt::format("render job {} submitted (sidecar manifest)", *job)};
}

// Where the scene's files come from: the plug-in's manifest, else the DCC's enumerator.
Task<PipelineResult> work_stage(Work& w, const FilesSidecarState& manifest) {
  auto& p = *w.pipeline;
  const auto& ops = p.ops();
  const auto kind = scene_kind(w.extension);
  // Made valid UTF-8 because it is compared with names from JSON and ends up in an error message.
  const std::string scene_file = utf8_lossy(last_component_of(w.scene_path));

  std::optional<std::string> fallback_reason;
  // An absent manifest, or a scene type that `scene_kind` does not know, skips to the enumerator
  // below.
  if (manifest.presence == ManifestPresence::Present && kind) {
    auto converted = convert_manifest(manifest.rows, w.key_prefix, scene_file);
    if (!converted) {
      // A manifest with pinned content must not be replaced by a fresh listing of the scene, which
      // could pick up other files than the ones packaged. Its conversion error therefore ends the
      // attempt, while an unpinned manifest may fall back.
      const bool pinned = ops.manifest_is_pinned && ops.manifest_is_pinned(manifest.rows);
      if (pinned) co_return tl::unexpected(co_await classify(p, std::move(converted.error()), w.sid));
      VLX_WARN_F(log::fields("error", converted.error().message),
                 "Option-A _files.json not bypass-ready (incomplete manifest) \u2014 falling back to the enumerator");
      // Kept for the case where no enumerator exists either, so that `plugin_manifest_failure` can
      // say why the manifest was not used.
      fallback_reason = converted.error().message;
    } else {
      if (!ops.pinned_manifest_rows) {
        co_return tl::unexpected(co_await classify(p, missing_step("pinned_manifest_rows"), w.sid));
      }
      auto pinned = ops.pinned_manifest_rows(manifest.rows);
      if (!pinned) co_return tl::unexpected(co_await classify(p, std::move(pinned.error()), w.sid));
      co_return co_await submit_from_manifest(w, std::move(*converted), std::move(*pinned), *kind);
    }
  }

  // The enumerator road.
  auto chosen = choose_scene_enumerator(w.scene_path, p.env, p.child_limits);
  if (!chosen) {
    if (chosen.error().reason == NoEnumerator::Reason::UnsupportedType) {
      co_return fail(SubmitErrorKind::Final, fmt::format("unsupported scene type '.{}'", w.extension));
    }
    if (!ops.plugin_manifest_failure) {
      co_return fail(SubmitErrorKind::Final,
                     fmt::format("{} plugin manifest not found next to the scene (expected {}) \u2014 submit again "
                                 "from the Velmora plugin",
                                 chosen.error().dcc_name, sidecar_files_json_path(w.scene_path)));
    }
    co_return tl::unexpected(
        ops.plugin_manifest_failure(chosen.error().dcc_name, w.scene_path, manifest.presence, fallback_reason));
  }
  // The program behind the enumerator depends on its concrete type, hence the two casts. An
  // enumerator of neither type leaves it empty.
  std::optional<std::string> interpreter;
  if (const auto* script = dynamic_cast<const ScriptEnumerator*>(chosen->get())) interpreter = script->interpreter();
  if (const auto* lister = dynamic_cast<const AssetListEnumerator*>(chosen->get())) interpreter = lister->tool();
  EnumerateWork work{*chosen,  interpreter, w.scene_path, w.key_prefix, w.username, w.sid,
                     p.ctx(),  w.queue,     w.progress,   kind.value_or(DccKind::Maya)};

  // 3ds Max and Maya scenes are packaged and submitted here; the others are only packaged on this road.
  const bool submits = w.extension == "max" || w.extension == "ma" || w.extension == "mb";
  if (submits) {
    if (!ops.enumerate_and_submit) co_return tl::unexpected(co_await classify(p, missing_step("enumerate_and_submit"), w.sid));
    auto job = co_await ops.enumerate_and_submit(std::move(work));
    if (!job) co_return tl::unexpected(co_await classify(p, std::move(job.error()), w.sid));
    co_return PipelineSuccess{true, *job, fmt::format("render job {} submitted", *job)};
  }
  if (!ops.enumerate_and_package) co_return tl::unexpected(co_await classify(p, missing_step("enumerate_and_package"), w.sid));
  auto note = co_await ops.enumerate_and_package(std::move(work));
  if (!note) co_return tl::unexpected(co_await classify(p, std::move(note.error()), w.sid));
  // Nothing was queued on this branch, so the flag is false and the job number is a plain 0 that
  // must not be read as an id.
  co_return PipelineSuccess{false, 0, std::move(*note)};
}

// The owner rule of the claim: a row with a user id is that user's; one without is the owner of its prefix.
bool same_owner(const state::StampedOwner& row, const state::RenderQueueOwner& claim) {
  // Builds a throwaway queue row to reuse `owned_by`, so the in-flight claim and the duplicate
  // check in the queue follow the same ownership rule.
  state::RenderQueueRow probe;
  probe.owner_user_id = row.user_id;
  probe.space_prefix = row.space_prefix;
  return probe.owned_by(claim);
}

}  // namespace

// Runs the checks from cheapest to most binding: local sidecars, account, in-flight claim,
// duplicate check, then the work. Parameters are taken by value so that they live in the coroutine
// frame across suspensions. `claimed` is shared with the caller and becomes true once the
// in-flight row is known to be this account's, or is missing for a fresh submission; it must not
// be null.
Task<PipelineResult> run_plugin_submit_pipeline(PipelineHandle pipeline, std::string scene_path, std::string sid,
                                                std::optional<std::string> owner_key, SubmitMode mode,
                                                bool begin_not_applied, std::shared_ptr<std::atomic<bool>> claimed) {
  auto& p = *pipeline;
  const auto& ops = p.ops();
  auto& store = *p.store();

  // 1. Names.
  const std::string extension = scene_extension_lower(scene_path);
  const std::string stem = scene_stem(scene_path);
  const fs::path folder = fs::path(scene_path).parent_path();
  // Only the last extension is dropped: "/a/shot.final.ma" looks for "/a/shot.final_analyze.json".
  const std::string analyze_path = (folder / (stem + "_analyze.json")).string();
  const std::string files_path = sidecar_files_json_path(scene_path);

  // 2 to 4. The sidecars, read on the blocking pool.
  auto read_both = [analyze_path, files_path] {
    return std::pair{read_analysis(analyze_path), read_manifest(files_path)};
  };
  auto [analysis, manifest] = co_await spawn_blocking(p.blocking(), std::move(read_both));
  // The order decides which message the user sees: a blocking scene error is reported even when
  // the manifest is unreadable as well.
  if (auto* blocked = std::get_if<AnalyzeBlocked>(&analysis)) {
    co_return fail(SubmitErrorKind::Final, "scene has blocking errors: " + blocked->message);
  }
  if (auto* unreadable = std::get_if<AnalyzeUnreadable>(&analysis)) {
    co_return fail(SubmitErrorKind::Final, unreadable->message, unreadable->code);
  }
  if (manifest.presence == ManifestPresence::Unreadable) {
    co_return fail(SubmitErrorKind::Final, manifest.unreadable, manifest.unreadable_code);
  }

  if (!ops.read_scene_info_sidecar) {
    co_return fail(SubmitErrorKind::Final, "internal: read_scene_info_sidecar is not available in this build");
  }
  auto read_info = [read = ops.read_scene_info_sidecar, scene_path] { return read(scene_path); };
  auto scene_info = co_await spawn_blocking(p.blocking(), std::move(read_info));
  if (!scene_info) {
    // An oversized sidecar keeps its code, as it does from the other two sidecars.
    std::optional<std::string> code;
    // Other codes appear only inside the message text, not in the error's `code`.
    if (scene_info.error().code == "render.not-packaged") code = scene_info.error().code;
    co_return fail(SubmitErrorKind::Final, fmt::format("{}: {}", scene_info.error().code, scene_info.error().message),
                   std::move(code));
  }

  // 5. A stale set: sidecars of different exports of the scene.
  const SidecarIds info_ids{text_member(*scene_info, "submission_id"), text_member(*scene_info, "generated_at")};
  // Stands in for a sidecar that is absent, so that it adds no values to the comparison and cannot
  // cause a mismatch by itself.
  const SidecarIds none;
  const SidecarIds& files_ids = manifest.presence == ManifestPresence::Present ? manifest.ids : none;
  const SidecarIds* analyze_ids = std::get_if<SidecarIds>(&analysis);
  if (analyze_ids == nullptr) analyze_ids = &none;
  if (differs({&info_ids.submission_id, &files_ids.submission_id, &analyze_ids->submission_id})) {
    co_return fail(SubmitErrorKind::Final,
                   fmt::format("sidecar submission_id mismatch: scene_info={} files={} analyze={}",
                               value_or_mark(info_ids.submission_id), value_or_mark(files_ids.submission_id),
                               value_or_mark(analyze_ids->submission_id)));
  }
  if (differs({&info_ids.generated_at, &files_ids.generated_at, &analyze_ids->generated_at})) {
    co_return fail(SubmitErrorKind::Final,
                   fmt::format("sidecar generated_at mismatch (stale set): scene_info={} files={} analyze={}",
                               value_or_mark(info_ids.generated_at), value_or_mark(files_ids.generated_at),
                               value_or_mark(analyze_ids->generated_at)));
  }

  // 6. The account captured when the submission started; every request below goes out under it only.
  std::string key;
  // The hook, when set, has the say, even if no key was captured. Without it the captured key is
  // used, and without that the attempt ends before any request.
  if (ops.require_account_key) {
    auto required = ops.require_account_key(owner_key);
    if (!required) co_return tl::unexpected(std::move(required.error()));
    key = std::move(*required);
  } else if (owner_key) {
    key = *owner_key;
  } else {
    co_return fail(SubmitErrorKind::Offline,
                   "profile: auth.no-token: not signed in \u2014 no auth token available; please sign in again");
  }
  const api::ApiClient bound = p.ctx()->api.for_account(key);

  // 7 and 8.
  auto profile = co_await bound.fetch_profile();
  if (!profile) co_return fail(SubmitErrorKind::Offline, "profile: " + profile.error().chain());
  const auto current = co_await p.ctx()->api.current_account_key();
  // Three things must agree: someone is still signed in, it is the captured key, and the fetched
  // profile belongs to that key. The check follows the profile request because the account can
  // change while that is awaited.
  if (!current || *current != key || !api::account_key_matches(key, profile->user.id)) {
    co_return fail(SubmitErrorKind::Offline, "the signed-in account changed while this submission was being prepared");
  }

  // 9. The claim: the row is stamped with this account before any byte moves.
  const state::RenderQueueOwner owner{profile->user.id, profile->space_prefix};
  // The claim is followed by reading the row back, since only the row shows whether it exists and
  // whose stamp it carries. A failure of either call ends up in `claim_error`, so at most one of
  // the three results below is set.
  std::optional<std::string> claim_error;
  std::optional<state::InflightSubmitRow> claimed_row;
  bool row_missing = false;
  if (auto stamped = co_await store.inflight_claim(sid, owner.user_id, owner.space_prefix); !stamped) {
    claim_error = stamped.error().chain();
  } else if (auto row = co_await store.inflight_get(sid); !row) {
    claim_error = row.error().chain();
  } else if (!*row) {
    row_missing = true;
  } else {
    claimed_row = **row;
  }
  constexpr std::string_view kNotOurs =
      "waiting for the account that submitted it to sign in \u2014 never sent under another account";
  // A store failure stops a resumed submission. A fresh one stops only if its begin was not
  // applied; otherwise it goes on with `claimed` left false, at the price of not being resumable.
  if (claim_error) {
    if (!mode.is_fresh()) co_return fail(SubmitErrorKind::Offline, "in-flight owner: " + *claim_error);
    if (begin_not_applied) co_return fail(SubmitErrorKind::Unconfirmed, "in-flight owner: " + *claim_error);
    VLX_WARN_F(log::fields("sid", sid, "error", *claim_error),
               "plugin submit: account not recorded \u2014 this submit will not resume after a crash");
  } else if (row_missing) {
    // For a resumed submission a missing row means it has been answered already, so sending again
    // would repeat it. A fresh one may go on without a row.
    if (!mode.is_fresh()) co_return fail(SubmitErrorKind::AlreadyAnswered, std::string(kAlreadyAnswered));
    claimed->exchange(true);
  } else if (claimed_row->owner && same_owner(*claimed_row->owner, owner)) {
    claimed->exchange(true);
  } else {
    // The row carries another account's stamp, or none at all, even after the claim. Nothing is
    // sent in either case; the mode only chooses the kind of error.
    co_return fail(mode.is_fresh() ? SubmitErrorKind::Unconfirmed : SubmitErrorKind::OtherOwner, std::string(kNotOurs));
  }

  // 10. A plug-in id already in the queue is never sent twice.
  if (mode.is_fresh() && !mode.sid_derived) {
    auto rows = co_await store.by_package_job_id(sid);
    if (!rows) {
      VLX_WARN_F(log::fields("sid", sid, "error", rows.error().chain()),
                 "plugin submit: queue unreadable before the POST \u2014 nothing sent");
      // An unreadable queue cannot rule out an earlier send, so the attempt stops instead of
      // risking a second copy.
      co_return fail(SubmitErrorKind::Unconfirmed, "the app could not read its submission queue");
    }
    std::vector<const state::RenderQueueRow*> kept;
    for (const auto& row : *rows) {
      // Rows of this account count, and so do rows that name no owner at all, with neither user id
      // nor prefix. Rows of other accounts are ignored.
      if (row.owned_by(owner) || (!row.owner_user_id && row.space_prefix.empty())) kept.push_back(&row);
    }
    // Three passes, strongest evidence first. If the first row is still waiting and the second has
    // job id 42, the answer is success with 42; a single loop would stop at the waiting row.
    for (const auto* row : kept) {
      if (row->backend_job_id) {
        co_return PipelineSuccess{true, *row->backend_job_id, fmt::format("render job {} submitted", *row->backend_job_id)};
      }
    }
    for (const auto* row : kept) {
      if (row->is_drivable()) {
        co_return fail(SubmitErrorKind::Transient,
                       "this submission is already queued under its frozen key \u2014 the app sends it, not a second copy");
      }
    }
    for (const auto* row : kept) {
      if (row->state == "submitted") {
        co_return fail(SubmitErrorKind::Final,
                       "the app recorded this submission as sent but no job id came back \u2014 check RENDER JOBS or the "
                       "website before submitting it again");
      }
    }
  }

  // 11. The work, with a queue handle bound to the submission's account.
  auto queue = render::RenderSubmitQueue::make(p.ctx()->api, p.ctx()->render_jobs);
  // The handle is made from the shared client and then rebound to the captured account, so a later
  // change of sign-in does not redirect its requests.
  queue.owner_user_id = profile->user.id;
  queue.api = p.ctx()->api.for_account(key);
  queue.pinned = true;
  auto registry = p.registry();
  // Captures by value so that the callback does not depend on this frame's locals.
  transport::ProgressSink progress = [registry, sid](transport::ProgressEvent event) {
    update_submission_progress(*registry, sid, event);
  };
  Work work{pipeline, scene_path, extension, sid, profile->space_prefix,
            profile->user.username.value_or("unknown"), bound, queue, std::move(progress)};
  // `work` and `manifest` are passed by reference and stay alive because the task is awaited here;
  // it must not be detached.
  PipelineResult result = co_await work_stage(work, manifest);

  // 12. A failure after the enqueue carries the key the request was frozen under.
  if (!result) result.error().queue_key = queue.enqueued();
  co_return result;
}

}  // namespace vlx::dcc
