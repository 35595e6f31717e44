/*
 * Decides where a job's output lies, both as a storage prefix and as a local folder. For storage
 * it asks the service for a folder name, checks that the name can be one path segment, and falls
 * back to the job id when there is no usable name or nothing is stored under it. Locally it
 * derives a readable name from the scene, looks for output under that name and two id-based ones,
 * and pins the result in the store. Names are handled as code points, decoded first and encoded
 * again at the end.
 */
#include "realtime/output_dir.hpp"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <system_error>


#include "api/errors.hpp"
#include "log.hpp"
#include "realtime/deadline.hpp"
#include "state/clock.hpp"
#include "text.hpp"

namespace vlx::realtime {

namespace fs = std::filesystem;

namespace {

// Applied separately to the name lookup and to the listing, so resolving a prefix can take about
// twice this long.
constexpr auto kLookupLimit = std::chrono::seconds(20);

// Decodes UTF-8 leniently: a byte that starts no valid sequence reads as U+FFFD.
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the length; 0 marks a stray continuation byte or a byte
    // that cannot start a sequence.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + len <= text.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c >> 6) != 0x2) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above U+10FFFF. C0 AF, for one, would
    // otherwise decode to "/" by a second spelling.
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF))) {
      ok = false;
    }
    if (!ok) {
      out.push_back(U'\uFFFD');
      // Moves on by one byte only, so valid text after a broken lead byte survives: E2 28 gives
      // U+FFFD and then "(".
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// The reverse of `decode`. It does no checks of its own and relies on code points that are valid,
// as `decode` yields them.
std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t cp : text) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Upper-casing as far as it can produce a reserved device stem: ASCII letters, and the few other characters whose
// upper case is ASCII (dotless i, long s, the "st" ligatures). Anything else upper-cases to a character outside
// ASCII and so can never complete a reserved name; it is kept as it is.
std::u32string upper_for_device_stem(std::u32string_view text) {
  std::u32string out;
  for (const char32_t c : text) {
    if (c >= U'a' && c <= U'z') {
      out.push_back(c - 0x20);
    } else if (c == 0x131) {
      out.push_back(U'I');
    } else if (c == 0x17F) {
      out.push_back(U'S');
    } else if (c == 0xFB05 || c == 0xFB06) {
      out += U"ST";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Device names that Windows reserves, including the forms with superscript digits. They are
// compared in upper case with the part before the first dot.
constexpr std::array<std::u32string_view, 30> kReservedFolderNames = {
    U"CON",  U"PRN",  U"AUX",  U"NUL",  U"COM1", U"COM2", U"COM3", U"COM4", U"COM5", U"COM6",
    U"COM7", U"COM8", U"COM9", U"LPT1", U"LPT2", U"LPT3", U"LPT4", U"LPT5", U"LPT6", U"LPT7",
    U"LPT8", U"LPT9", U"COM0", U"LPT0", U"COM\u00B9", U"COM\u00B2", U"COM\u00B3", U"LPT\u00B9", U"LPT\u00B2",
    U"LPT\u00B3"};

// Whether the service's folder name can stand as one storage folder segment that every platform can also create
// locally.
bool is_safe_folder_segment(std::string_view name) {
  const std::u32string text = decode(name);
  std::u32string_view view = text;
  // Blank: nothing left after trimming white space, then trailing dots and spaces.
  std::size_t b = 0;
  std::size_t e = view.size();
  while (b < e && is_unicode_space(view[b])) ++b;
  while (e > b && is_unicode_space(view[e - 1])) --e;
  while (e > b && (view[e - 1] == U'.' || view[e - 1] == U' ')) --e;
  // An empty name ends here too, which is what allows `back()` on the next line.
  if (b == e) return false;
  if (view.back() == U'.' || view.back() == U' ') return false;
  const std::u32string upper = upper_for_device_stem(view);
  // "con.txt" has the stem "CON" and is refused, while "console" passes. Without a dot the stem is
  // the whole name.
  const std::u32string_view stem = std::u32string_view(upper).substr(0, upper.find(U'.'));
  for (const auto reserved : kReservedFolderNames) {
    if (stem == reserved) return false;
  }
  for (const char32_t c : view) {
    if (c < 0x20 || c == 0x7F) return false;
    // The slash is among these, so a name from the service cannot add further levels to the
    // prefix.
    if (std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos) return false;
  }
  return true;
}

bool is_ascii_alnum(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

// Whether the failure got no answer from the service at all.
bool no_answer(const api::ApiError& error) {
  if (error.transport()) return true;
  const CmdError* cmd = error.cmd();
  return cmd != nullptr && cmd->code == "net.unreachable";
}

// A missing name with `Answered` means that the service replied but named no usable folder; the
// other states mean that the lookup itself did not succeed.
struct LookupAnswer {
  std::optional<std::string> folder_name;
  FolderLookup lookup = FolderLookup::Answered;
};

// Does not fail: errors are logged and returned as a state, so the caller can carry on with the
// job id.
Task<LookupAnswer> lookup_folder_name(api::ApiClient client, std::int64_t job_id) {
  auto answer = co_await client.get(fmt::format("/jobs/{}/outputs", job_id), {}, true);
  if (!answer) {
    VLX_WARN_F(log::fields("error", answer.error().chain()), "job {}: output folder lookup failed, using the id: {}",
               job_id, answer.error().chain());
    co_return LookupAnswer{std::nullopt, no_answer(answer.error()) ? FolderLookup::Unreachable : FolderLookup::Failed};
  }
  const nlohmann::json body = api::json_or_null(answer->body);
  if (answer->status < 200 || answer->status > 299) {
    const CmdError error = api::api_error_from_code(answer->status, api::error_message_of(body));
    VLX_WARN_F(log::fields("error", error.display()), "job {}: output folder lookup failed, using the id: {}", job_id,
               error.display());
    co_return LookupAnswer{std::nullopt, FolderLookup::Failed};
  }
  const nlohmann::json* data = &body;
  // The payload may sit under "data" or be the body itself.
  if (body.is_object() && body.contains("data")) data = &body["data"];
  LookupAnswer out;
  if (data->is_object()) {
    const auto it = data->find("renderoutput_folder_name");
    if (it != data->end() && it->is_string()) out.folder_name = it->get<std::string>();
  }
  co_return out;
}

}  // namespace

std::string output_prefix_for(std::string_view storage_prefix, std::int64_t job_id,
                              const std::optional<std::string>& folder_name) {
  // Trailing slashes go so that exactly one separates the parts: "a/b//" with job 7 ends in "/7/"
  // after a single joined path. The closing slash keeps a search for job 12 from also matching
  // 123.
  std::string_view base = storage_prefix;
  while (base.ends_with('/')) base.remove_suffix(1);
  if (folder_name && is_safe_folder_segment(*folder_name)) {
    return fmt::format("{}/VelmoraOutput/{}/", base, *folder_name);
  }
  return fmt::format("{}/VelmoraOutput/{}/", base, job_id);
}

Task<ResolvedPrefix> resolve_output_prefix(api::ApiClient client, storage::StsSession session, std::int64_t job_id,
                                           storage::StorageEndpoint endpoint) {
  const std::string fallback = output_prefix_for(session.prefix, job_id, std::nullopt);
  auto looked = co_await until(std::chrono::steady_clock::now() + kLookupLimit, lookup_folder_name(client, job_id));
  if (!looked) {
    VLX_WARN("job {}: output folder lookup timed out, using the id", job_id);
    co_return ResolvedPrefix{fallback, FolderLookup::Unreachable};
  }
  const std::string candidate = output_prefix_for(session.prefix, job_id, looked->folder_name);
  // The same prefix results when no name came, when the name was refused or when it equals the id.
  // There is nothing to verify then, and the state of the lookup is passed on.
  if (candidate == fallback) co_return ResolvedPrefix{fallback, looked->lookup};
  auto listed = co_await until(std::chrono::steady_clock::now() + kLookupLimit,
                               storage::list_objects_recursive(client.http(), session, candidate, std::nullopt,
                                                               state::now_unix_secs(), endpoint));
  // Only a complete listing without objects disproves the name. A timeout, an error or a further
  // page leaves the question open, and the service's name is kept.
  if (listed && *listed && (*listed)->objects.empty() && !(*listed)->next_token) {
    VLX_INFO("job {}: nothing under {}, using the id", job_id, candidate);
    co_return ResolvedPrefix{fallback, FolderLookup::Answered};
  }
  co_return ResolvedPrefix{candidate, FolderLookup::Answered};
}

// Builds "id_scene" from a scene path: job 42 with "shots/My  Scene.blend" loses the folder and
// the extension, has its double space merged, and becomes "42_My Scene". The leading id keeps two
// jobs with the same scene apart.
std::string local_folder_name(std::int64_t job_id, const std::optional<std::string>& scene) {
  if (!scene) return std::to_string(job_id);
  const std::u32string whole = decode(*scene);
  std::u32string_view name = whole;
  if (const auto slash = name.find_last_of(U"/\\"); slash != std::u32string_view::npos) name.remove_prefix(slash + 1);
  // A dot in first place starts no extension, and a long or non-alphanumeric ending stays:
  // "v1.final cut" keeps its whole name.
  if (const auto dot = name.rfind(U'.'); dot != std::u32string_view::npos && dot > 0) {
    const auto ext = name.substr(dot + 1);
    bool short_ext = !ext.empty() && ext.size() <= 6;
    for (const char32_t c : ext) short_ext = short_ext && is_ascii_alnum(c);
    if (short_ext) name = name.substr(0, dot);
  }
  std::u32string out;
  bool in_white = false;
  for (const char32_t c : name) {
    // Tested before the control characters, so a character that is both becomes a space and not an
    // underscore.
    if (is_unicode_space(c)) {
      if (!in_white) out.push_back(U' ');
      in_white = true;
      continue;
    }
    in_white = false;
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (control || std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos) {
      out.push_back(U'_');
    } else {
      out.push_back(c);
    }
  }
  // The limit counts code points, not bytes. It is applied before trimming, so a space or dot
  // exposed by the cut is removed as well.
  if (out.size() > 40) out.resize(40);
  std::u32string_view kept = out;
  while (!kept.empty() && (kept.front() == U' ' || kept.front() == U'.')) kept.remove_prefix(1);
  while (!kept.empty() && (kept.back() == U' ' || kept.back() == U'.' || kept.back() == U'_')) kept.remove_suffix(1);
  if (kept.empty()) return std::to_string(job_id);
  return fmt::format("{}_{}", job_id, encode(kept));
}

std::vector<fs::path> output_dir_candidates(const fs::path& root, std::int64_t job_id, std::string_view folder_name) {
  std::vector<std::string> names{std::string(folder_name), std::to_string(job_id), fmt::format("job-{}", job_id)};
  std::vector<fs::path> out;
  std::vector<std::string> seen;
  for (auto& name : names) {
    // Order is priority, so the first occurrence stays. When the computed name is already "42",
    // job 42 has two candidates instead of three.
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    out.push_back(root / name);
  }
  return out;
}

namespace {

// Below the job folder nothing is followed: entries are typed by lstat, so a link is neither a file nor a folder.
bool holds_output_below(const fs::path& dir, int depth) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    const fs::file_status st = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (fs::is_regular_file(st)) {
      // A file ending in ".part" does not count as output, so a folder with nothing else is still
      // empty.
      if (!it->path().filename().native().ends_with(".part")) return true;
    } else if (fs::is_directory(st) && depth > 0) {
      // `depth` is the number of levels still allowed below this one; at 0 only the files directly
      // in `dir` count.
      if (holds_output_below(it->path(), depth - 1)) return true;
    }
  }
  return false;
}

}  // namespace

bool dir_holds_output(const fs::path& dir, int depth) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;  // a link at the job folder itself is followed
  return holds_output_below(dir, depth);
}

std::optional<std::string> first_nonempty_dir(const std::vector<fs::path>& candidates) {
  for (const auto& dir : candidates) {
    if (dir_holds_output(dir)) return storage::utf8_lossy(dir.native());
  }
  return std::nullopt;
}

bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<fs::path> join_job_folder(const fs::path& root, std::string_view name) {
  // Joining with an absolute path would discard `root`, and ".." would climb out of it, so such
  // names must fail here.
  if (!is_plain_component(name)) {
    return fail(CmdError::make("downloads.dest-invalid",
                               fmt::format("job folder name {:?} is not a plain folder name", std::string(name))));
  }
  return root / std::string(name);
}

// Settles a job's local folder name once. A name already in the store is returned as it is, and
// `scene` matters only for the first call.
Task<Result<std::string>> pin_job_folder(state::RealtimeStore& store, asio::thread_pool& blocking, fs::path root,
                                         std::int64_t job_id, std::optional<std::string> scene) {
  auto pinned = co_await store.job_folder_name(job_id);
  if (!pinned) co_return tl::unexpected(std::move(pinned.error()));
  if (*pinned) co_return std::move(**pinned);
  std::string name = local_folder_name(job_id, scene);
  // Named before the await: a lambda temporary inside the co_await expression does not outlive the suspension.
  auto walk = [candidates = output_dir_candidates(root, job_id, name)] { return first_nonempty_dir(candidates); };
  auto found = co_await spawn_blocking(blocking, std::move(walk));
  // Output already on disk decides: if "42_My Scene" holds nothing but "job-42" does, "job-42" is
  // pinned, so the job's files stay in one folder.
  if (found) name = fs::path(*found).filename().native();
  auto written = co_await store.set_job_folder_name(job_id, name);
  // A name that could not be stored is not returned, since a later call might settle on another
  // one.
  if (!written) co_return tl::unexpected(std::move(written.error()).context("set auto_download_jobs folder_name"));
  co_return name;
}

}  // namespace vlx::realtime
