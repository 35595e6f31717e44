/*
 * Turns ids, key lists, settings and paths into checked values that a download can be started
 * from. The functions share no state. A key selection is covered in two halves: one checks the
 * request by itself and maps keys to local paths, the other matches keys against a storage
 * listing. The default folder is worked out from the environment and user-dirs.dirs, then stored
 * only if the settings row has not changed since it was read, so a folder chosen meanwhile wins.
 */
#include "transport/download_select.hpp"

#include <glib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "log.hpp"
#include "platform/home.hpp"

namespace vlx::transport {

namespace fs = std::filesystem;

namespace {

// Empty text is refused here, and parse_transfer_id relies on that: it looks at the first digit
// only after this test has passed.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Empty text passes, so the caller has to check the length itself. Upper-case digits are refused,
// which leaves one spelling per id.
bool lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The XDG_DOWNLOAD_DIR line of user-dirs.dirs: a quoted path, "$HOME" standing for the home folder at its start.
std::optional<fs::path> user_dirs_download(const fs::path& file, const std::string& home) {
  // A file that cannot be opened yields no lines, so the answer is none and the caller moves on to
  // its next choice.
  std::ifstream in(file);
  std::string line;
  std::optional<fs::path> found;
  while (std::getline(in, line)) {
    std::string_view rest(line);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with("XDG_DOWNLOAD_DIR=")) continue;
    rest.remove_prefix(std::string_view("XDG_DOWNLOAD_DIR=").size());
    // The shortest value that can be quoted is two characters, an opening and a closing quote;
    // unquoted values are skipped.
    if (rest.size() < 2 || rest.front() != '"') continue;
    const auto close = rest.find('"', 1);
    if (close == std::string_view::npos) continue;
    std::string_view value = rest.substr(1, close - 1);
    std::string path;
    if (value.starts_with("$HOME")) {
      // With home "/home/u", the value "$HOME/Downloads" loses its first five characters and
      // becomes "/home/u/Downloads".
      path = home + std::string(value.substr(5));
    } else if (value.starts_with("/")) {
      path = std::string(value);
    } else {
      // A relative path has no defined base here, so the line is passed over and the search goes
      // on.
      continue;
    }
    // A download folder equal to the home folder means "not set up" in user-dirs.dirs.
    if (fs::path(path).lexically_normal() == fs::path(home).lexically_normal()) continue;
    // No early return: when several lines are usable, the last one wins.
    found = fs::path(path);
  }
  return found;
}

}  // namespace

std::optional<transfers::TransferId> parse_transfer_id(std::string_view text) {
  if (text.starts_with("out-")) {
    const std::string_view digits = text.substr(4);
    // The order matters: all_digits refuses empty text before front() reads it. Eighteen digits
    // give at most 999999999999999999, which fits a signed 64-bit integer, so the loop below
    // cannot overflow. "out-42" gives 42, while "out-042" and "out-0" are refused.
    if (digits.size() > 18 || !all_digits(digits) || digits.front() == '0') return std::nullopt;
    std::int64_t value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return transfers::OutputTransferId{value};
  }
  if (text.starts_with("fold-")) {
    const std::string_view hex = text.substr(5);
    if (hex.size() != 16 || !lower_hex(hex)) return std::nullopt;
    // The id keeps the whole text, "fold-" included, not just the hex digits.
    return transfers::FolderTransferId{std::string(text)};
  }
  return std::nullopt;
}

// Empty text is blank, since no character is left to object. Decoding character by character needs
// valid UTF-8, so the text is validated first and other bytes are compared one at a time.
bool is_blank(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    // Bytes that are not UTF-8 are not white space: such a name is not blank.
    for (unsigned char c : text) {
      if (!(c == ' ' || (c >= '\t' && c <= '\r'))) return false;
    }
    return true;
  }
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char(p);
    // g_unichar_isspace leaves out the no-break spaces, which count as white space here.
    if (!g_unichar_isspace(c) && c != 0x85 && c != 0xA0 && c != 0x1680 && c != 0x2007 && c != 0x202F &&
        c != 0x205F && c != 0x3000 && !(c >= 0x2000 && c <= 0x200A) && c != 0x2028 && c != 0x2029) {
      return false;
    }
    p = g_utf8_next_char(p);
  }
  return true;
}

CmdResult<std::vector<KeySelectionEntry>> validate_key_selection(std::string prefix,
                                                                 const std::vector<std::string>& keys,
                                                                 const fs::path& dest) {
  if (keys.empty()) return tl::unexpected(CmdError::from_literal("downloads.empty-selection", "no key to download"));
  // The limit counts the keys as sent, before duplicates are dropped, which also bounds the work
  // below.
  if (keys.size() > kMaxSelectedKeys) {
    return tl::unexpected(CmdError::make(
        "downloads.too-many-keys", fmt::format("{} keys asked, at most {} per request", keys.size(), kMaxSelectedKeys)));
  }
  // The closing slash makes the prefix test stop at a folder boundary: "jobs/7" becomes "jobs/7/",
  // so "jobs/70/a.txt" does not pass as part of it. An empty prefix becomes "/" rather than
  // matching every key.
  if (prefix.empty() || !prefix.ends_with('/')) prefix.push_back('/');
  std::vector<KeySelectionEntry> out;
  std::unordered_set<std::string> seen;
  for (const auto& key : keys) {
    // A repeated key is skipped silently; it is not an error.
    if (!seen.insert(key).second) continue;
    auto outside = [&] {
      return tl::unexpected(CmdError::make("downloads.key-outside-output",
                                           fmt::format("not a file of this job's output: {}", key)));
    };
    if (!key.starts_with(prefix)) return outside();
    auto local = download::safe_local_path(dest, std::string_view(key).substr(prefix.size()));
    // One key without an acceptable local path refuses the whole request, so the caller never
    // receives a partial selection.
    if (!local) return outside();
    out.push_back({key, std::move(*local)});
  }
  return out;
}

KeyPlan plan_key_downloads(const std::vector<storage::ListedObject>& listing, const std::vector<std::string>& keys) {
  KeyPlan plan;
  std::set<std::string, std::less<>> found;
  std::unordered_set<std::string> planned;
  for (const auto& object : listing) {
    bool selected = false;
    // The loop does not stop at the first match, because each matching key must be marked as
    // found. With "a/" and "a/b.txt" both asked, the object "a/b.txt" satisfies both, and stopping
    // early would report the second as missing.
    for (const auto& key : keys) {
      if (object.key == key || (key.ends_with('/') && object.key.starts_with(key))) {
        selected = true;
        found.insert(key);
      }
    }
    // This comes after the keys are marked, so a folder key whose only object is its own marker
    // plans nothing yet is not reported missing.
    if (!selected || object.key.ends_with('/')) continue;
    if (!planned.insert(object.key).second) continue;
    // A missing etag is planned as empty text. The last value is true only for sizes strictly
    // above kRangedAbove.
    plan.entries.push_back({object.key, object.etag.value_or(""), object.size, object.size > download::kRangedAbove});
  }
  for (const auto& key : keys) {
    if (!found.contains(key)) plan.missing.push_back(key);
  }
  return plan;
}

std::vector<std::string> remove_key_from_list(const std::vector<std::string>& keys,
                                              const std::vector<std::string>& excluded) {
  std::set<std::string, std::less<>> drop(excluded.begin(), excluded.end());
  std::vector<std::string> out;
  for (const auto& key : keys) {
    // Only excluded keys go; duplicates among the remaining keys stay.
    if (!drop.contains(key)) out.push_back(key);
  }
  return out;
}

std::optional<fs::path> default_download_root(const platform::EnvLookup& env) {
  auto home = platform::home_folder(env);
  if (!home) return std::nullopt;
  // A variable that is unset, empty or relative is ignored, and the search falls through to
  // user-dirs.dirs.
  if (auto xdg = env("XDG_DOWNLOAD_DIR"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / "Velmora";
  }
  fs::path config = fs::path(*home) / ".config";
  if (auto xdg_config = env("XDG_CONFIG_HOME"); xdg_config && !xdg_config->empty() &&
                                                 fs::path(*xdg_config).is_absolute()) {
    config = *xdg_config;
  }
  if (auto from_file = user_dirs_download(config / "user-dirs.dirs", *home)) return *from_file / "Velmora";
  return fs::path(*home) / "Downloads" / "Velmora";
}

Task<Result<DownloadRoot>> default_download_folder(state::RealtimeStore& store, asio::thread_pool& blocking,
                                                   const platform::EnvLookup& env) {
  auto row = co_await store.read_auto_download_config();
  if (!row) co_return tl::unexpected(std::move(row.error()));
  DownloadRoot out;
  if (*row) {
    out.enabled = (*row)->enabled;
    out.mode = (*row)->mode;
    // A stored folder that is blank counts as not chosen, so the default is worked out, but the
    // row's enabled flag and mode are still kept.
    if ((*row)->dest_folder && !is_blank(*(*row)->dest_folder)) {
      out.folder = (*row)->dest_folder;
      co_return out;
    }
  }
  auto root = default_download_root(env);
  // Without a home folder there is no default: the answer has no folder and nothing is stored.
  if (!root) co_return out;
  std::string text = storage::utf8_lossy(root->string());
  // A folder chosen while this ran (the user's, or another caller's default) stands: the default fills only the row
  // as it was read.
  auto filled = co_await store.fill_auto_download_folder(*row, text);
  if (!filled) co_return tl::unexpected(std::move(filled.error()));
  // The fill did not take place, so the row is read again and a folder found there is answered
  // together with its own flag and mode, not those of the first read.
  if (!*filled) {
    auto again = co_await store.read_auto_download_config();
    if (!again) co_return tl::unexpected(std::move(again.error()));
    if (*again && (*again)->dest_folder && !is_blank(*(*again)->dest_folder)) {
      out.enabled = (*again)->enabled;
      out.mode = (*again)->mode;
      out.folder = (*again)->dest_folder;
      co_return out;
    }
  }
  // The lambda owns a copy of the path and runs on the blocking pool, keeping disk work off the
  // coroutine's thread. It uses the original path, not the lossy text, which may differ for names
  // that are not UTF-8.
  auto make = [dir = *root] {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return ec;
  };
  const std::error_code made = co_await spawn_blocking(blocking, std::move(make));
  if (made) {
    VLX_WARN_F(log::fields("dir", text, "error", made.message()), "could not create the default download folder");
  }
  out.folder = std::move(text);
  co_return out;
}

std::optional<unsigned __int128> free_space_of(const fs::path& path) {
  const std::string& text = path.native();
  // c_str() would end at an embedded NUL, and the volume of a shorter, different path would be
  // asked.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  struct statvfs info {};
  if (::statvfs(text.c_str(), &info) != 0) return std::nullopt;
  // Both factors are widened before multiplying, so the product cannot overflow 64 bits on a huge
  // volume.
  return static_cast<unsigned __int128>(info.f_frsize) * static_cast<unsigned __int128>(info.f_bavail);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The test subtracts instead of adding, so it cannot wrap itself. With b = 2 and a one below the
  // maximum, a exceeds maximum - 2 and the maximum is returned.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace vlx::transport
