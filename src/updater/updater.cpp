/*
 * Finds, downloads, verifies and installs a newer version of the program. `check` reads the
 * manifest and remembers an offer; `download` streams the artefact into an unnamed file and hands
 * its descriptor over only once the signature matches; `install` copies from that descriptor and
 * renames the copy over the program. The descriptor, its size and the offer are shared state under
 * `mu_`, with -1 meaning that nothing verified is waiting. URLs are checked before each request
 * and again at each redirect.
 */
#include "updater/updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "http_proxy/url.hpp"
#include "ipc/json_read.hpp"
#include "platform/app_dirs.hpp"
#include "platform/private_file.hpp"
#include "updater/minisign.hpp"

namespace vlx::updater {
namespace {

tl::unexpected<Error> coded(std::string message) { return fail(CmdError::make("updater.failed", std::move(message))); }

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

// Accepts plain decimal digits without a leading zero, so "0" passes and "01" does not. Empty
// text, trailing characters and values beyond 64 bits give nothing.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  // Build metadata goes first because it may contain a dash: "1.0.0+a-b" must not gain a
  // pre-release "b". Versions that differ only there compare as equal.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  SemVer v;
  std::string_view core = text;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    std::string_view pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    // Splits the pre-release at its dots, so "rc.1" becomes "rc" and "1"; an empty piece, as in
    // "rc..1", makes the version invalid.
    while (true) {
      auto dot = pre.find('.');
      auto part = pre.substr(0, dot);
      if (part.empty()) return std::nullopt;
      v.pre.emplace_back(part);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    if (dot != std::string_view::npos) core.remove_prefix(dot + 1);
  }
  return v;
}

constexpr std::string_view kHttpsOnly = "updates are fetched over https only";

// Why the updater must not fetch `url`, or nothing. https goes anywhere. Plain http only where the build allows it
// (the e2e build, whose service double speaks nothing else), and then only to the update endpoint's own origin on
// a loopback host: scheme, host and port as the URL parser reads them, so that user information
// ("http://127.0.0.1:@elsewhere/") or another port cannot pass for it.
std::optional<std::string_view> url_refusal(std::string_view url, bool allow_loopback_http,
                                            std::string_view endpoint) {
  const auto origin = http::origin_of(url);
  if (!origin) return kHttpsOnly;
  if (origin->scheme == "https") return std::nullopt;
  if (!allow_loopback_http || origin->scheme != "http") return kHttpsOnly;
  if (origin->host != "127.0.0.1" && origin->host != "localhost") return kHttpsOnly;
  const auto own = http::origin_of(endpoint);
  if (!own || !own->same(*origin)) return kHttpsOnly;
  return std::nullopt;
}

// One write may take only part of the data, so the loop goes on from where it stopped; a call
// interrupted by a signal is repeated.
Status write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(platform::os_error_text(errno));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// Leaves out the URL and the signature, which the download takes from the remembered offer.
nlohmann::json UpdateInfo::to_json() const {
  return {{"version", version}, {"currentVersion", current_version}, {"date", date}, {"body", body}};
}

// Gives -1, 0 or 1 for older, equal or newer, and nothing when either text is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_semver(a);
  auto y = parse_semver(b);
  if (!x || !y) return std::nullopt;
  auto cmp = [](auto l, auto r) { return l < r ? -1 : l > r ? 1 : 0; };
  if (int c = cmp(std::tie(x->major, x->minor, x->patch), std::tie(y->major, y->minor, y->patch))) return c;
  // With equal numbers, a version without a pre-release is the newer one: "1.2.0-rc.1" against
  // "1.2.0" gives -1.
  if (x->pre.empty() || y->pre.empty()) return cmp(x->pre.empty(), y->pre.empty());
  for (std::size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i) {
    auto nx = number(x->pre[i]);
    auto ny = number(y->pre[i]);
    // Two numeric pieces compare by value, so "rc.2" is older than "rc.10"; a numeric piece ranks
    // below a textual one, and two textual ones compare by their characters.
    int c = nx && ny ? cmp(*nx, *ny) : nx ? -1 : ny ? 1 : cmp(x->pre[i], y->pre[i]);
    if (c) return c;
  }
  // All shared pieces are equal, so the longer list is newer: "rc" is older than "rc.1".
  return cmp(x->pre.size(), y->pre.size());
}

Result<std::optional<UpdateInfo>> read_manifest(std::uint16_t status, std::string_view body,
                                                std::string_view current) {
  if (status == 204) return std::optional<UpdateInfo>();
  if (status != 200) return coded(fmt::format("the update server answered {}", status));
  auto read = ipc::parse_strict(body);
  // A body that does not parse becomes a JSON null, for which `text` finds no field, and so ends
  // in the "not usable" error below.
  const nlohmann::json parsed = read ? std::move(read->value) : nlohmann::json();
  // A field of another type than string counts as absent.
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!parsed.is_object() || !parsed.contains(key) || !parsed[key].is_string()) return std::nullopt;
    return parsed[key].get<std::string>();
  };
  auto version = text("version");
  auto url = text("url");
  auto signature = text("signature");
  if (!version || !url) return coded("the update manifest is not usable");
  auto order = compare_versions(*version, current);
  if (!order) return coded(fmt::format("the update manifest names no version ({})", *version));
  // Only a newer version is ever offered: an older or equal one is no update.
  if (*order <= 0) return std::optional<UpdateInfo>();
  UpdateInfo info;
  info.version = *version;
  info.current_version = std::string(current);
  info.date = text("pub_date").value_or("");
  info.body = text("notes").value_or("");
  info.url = *url;
  if (signature) {
    auto decoded = base64_decode(*signature);
    // A missing or undecodable signature leaves this empty. The offer is still made, and
    // `download` refuses it before any request.
    info.signature = decoded ? *decoded : std::string();
  }
  return std::optional<UpdateInfo>(std::move(info));
}

Updater::Updater(UpdaterConfig config, std::shared_ptr<http::Client> http)
    : config_(std::move(config)), http_(std::move(http)) {}

Updater::~Updater() {
  // The file has no name, so closing its last descriptor also frees its space.
  if (verified_fd_ >= 0) ::close(verified_fd_);
}

Status Updater::url_allowed(std::string_view url) const {
  if (auto refused = url_refusal(url, config_.allow_loopback_http, config_.endpoint)) return coded(std::string(*refused));
  return {};
}

http::Request Updater::request_to(std::string url) const {
  http::Request request;
  request.url = std::move(url);
  request.stall_timeout = std::chrono::seconds(60);
  // Every hop of a redirect is held to the rule the first URL passed.
  request.redirect_check = [allow = config_.allow_loopback_http,
                            endpoint = config_.endpoint](std::string_view to) -> std::optional<std::string> {
    // The lambda holds copies of the settings it needs, so the check does not depend on this
    // object while the request runs.
    if (auto refused = url_refusal(to, allow, endpoint)) return std::string(*refused);
    return std::nullopt;
  };
  return request;
}

Task<Result<std::optional<UpdateInfo>>> Updater::check() {
  if (auto ok = url_allowed(config_.endpoint); !ok) co_return tl::unexpected(std::move(ok.error()));
  http::Request request = request_to(config_.endpoint);
  auto opened = co_await http_->open(std::move(request));
  if (!opened) co_return coded(fmt::format("the update server could not be reached: {}", opened.error().message));
  std::string body;
  for (;;) {
    auto chunk = co_await opened->next();
    if (!chunk) co_return coded(fmt::format("the update manifest did not arrive: {}", chunk.error().message));
    if (!*chunk) break;
    body += **chunk;
    // Checked after each chunk, so an oversized answer is dropped on the way and not collected to
    // its end.
    if (body.size() > kManifestLimit) co_return coded("the update manifest is larger than 64 KiB");
  }
  auto offer = read_manifest(opened->status(), body, config_.current_version);
  if (offer && *offer) {
    // The lock covers only the assignment; it is not held across a `co_await`.
    std::lock_guard lock(mu_);
    offered_ = **offer;
  }
  co_return offer;
}

std::optional<UpdateInfo> Updater::offered() const {
  std::lock_guard lock(mu_);
  return offered_;
}

Task<Status> Updater::download(UpdateInfo info, OnEvent on_event) {
  auto emit = [&](nlohmann::json event) {
    if (on_event) on_event(event);
  };
  // The URL, the key and the signature's form are all checked before the network or the disk is
  // used, so an unusable offer costs no download.
  if (auto ok = url_allowed(info.url); !ok) co_return ok;
  if (info.signature.empty()) co_return fail(CmdError::make("updater.signature", "the update carries no signature"));
  // The configured key is the Base64 of a key text whose own key line is Base64 again, hence a
  // decode here and another inside `parse_public_key`.
  auto key_text = base64_decode(config_.pubkey);
  if (!key_text) co_return fail(CmdError::make("updater.signature", "the build's update key is not Base64"));
  auto key = parse_public_key(*key_text);
  if (!key) co_return tl::unexpected(std::move(key.error()));
  auto signature = parse_signature(info.signature);
  if (!signature) co_return tl::unexpected(std::move(signature.error()));

  if (auto made = platform::create_private_dirs(config_.work_dir); !made) co_return made;
  // An unnamed file in a folder of our own: nothing can open it by a path, so the bytes checked are the bytes used.
  const int fd = ::open(config_.work_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) co_return coded(fmt::format("the download has nowhere to go: {}", platform::os_error_text(errno)));
  // Closes the descriptor on each early return until `keep` is set, when `verified_fd_` takes over
  // the ownership.
  struct Closer {
    int fd;
    bool keep = false;
    ~Closer() {
      if (!keep) ::close(fd);
    }
  } closer{fd};

  http::Request request = request_to(info.url);
  auto opened = co_await http_->open(std::move(request));
  if (!opened) co_return coded(fmt::format("the update could not be downloaded: {}", opened.error().message));
  if (opened->status() != 200) co_return coded(fmt::format("the update server answered {}", opened->status()));
  // Stays empty when the header is missing or not a plain number. The page then gets a null
  // contentLength, and the count of received bytes alone enforces the limit.
  std::optional<std::uint64_t> length;
  if (auto header = opened->header("Content-Length")) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(header->data(), header->data() + header->size(), n);
    if (ec == std::errc() && end == header->data() + header->size()) length = n;
  }
  if (length && *length > config_.artefact_limit) co_return coded("the update is larger than allowed");
  emit({{"event", "Started"}, {"data", {{"contentLength", length ? nlohmann::json(*length) : nlohmann::json()}}}});

  crypto_generichash_state hash;
  // Hashes while the bytes arrive, so a prehashed signature needs no second pass over the file.
  // The largest output size, 64 bytes without a key, is BLAKE2b-512.
  crypto_generichash_init(&hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::uint64_t received = 0;
  for (;;) {
    auto chunk = co_await opened->next();
    if (!chunk) co_return coded(fmt::format("the update download broke off: {}", chunk.error().message));
    if (!*chunk) break;
    const std::string& bytes = **chunk;
    received += bytes.size();
    // Tested before the chunk is written, so the stored file does not grow past the limit even if
    // the announced length was too small.
    if (received > config_.artefact_limit) co_return coded("the update is larger than allowed");
    if (auto written = write_all(fd, bytes.data(), bytes.size()); !written) {
      co_return coded(fmt::format("the update could not be stored: {}", written.error().chain()));
    }
    crypto_generichash_update(&hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    emit({{"event", "Progress"}, {"data", {{"chunkLength", bytes.size()}}}});
  }
  if (length && received != *length) co_return coded("the update download ended early");

  Status verified;
  if (signature->prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&hash, digest.data(), digest.size());
    verified = verify(*key, *signature, digest);
  } else {
    // Legacy signatures cover the file itself: read back from the unnamed file, never by a path.
    std::vector<std::uint8_t> all(received);
    std::size_t done = 0;
    while (done < all.size()) {
      // `pread` takes its own offset, which matters because the writes left the file position at
      // the end.
      const ssize_t n = ::pread(fd, all.data() + done, all.size() - done, static_cast<off_t>(done));
      // Zero means the file ended early; without this the loop would not finish.
      if (n <= 0) co_return coded("the update could not be read back");
      done += static_cast<std::size_t>(n);
    }
    verified = verify(*key, *signature, all);
  }
  // The new file is closed on this path, while one verified by an earlier download stays ready to
  // install.
  if (!verified) co_return verified;

  {
    std::lock_guard lock(mu_);
    // A later download replaces an earlier one that was not installed, whose descriptor would
    // otherwise leak.
    if (verified_fd_ >= 0) ::close(verified_fd_);
    verified_fd_ = fd;
    verified_size_ = received;
    closer.keep = true;
  }
  // Sent after the descriptor is in place and the lock is released, so an install begun in answer
  // to it finds the file and does not block on this call.
  emit({{"event", "Finished"}});
  co_return Status{};
}

Status Updater::install() {
  // Held for the whole copy, so a download finishing meanwhile cannot close the descriptor being
  // read.
  std::lock_guard lock(mu_);
  if (verified_fd_ < 0) return coded("no verified update to install");
  const auto folder = config_.program.parent_path();
  // The copy sits beside the program because a rename replaces a file in one step only within one
  // file system. For a program named "tool" it is ".tool.update".
  const auto tmp = folder / fmt::format(".{}.update", config_.program.filename().string());
  ::unlink(tmp.c_str());
  // O_EXCL insists on a new file, which is why a leftover of an interrupted install is removed
  // first. The mode stays private until the content is complete.
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    return coded(fmt::format("cannot write the new program beside {}: {}", config_.program.string(),
                             platform::os_error_text(errno)));
  }
  Status status;
  std::vector<char> buffer(1 << 20);
  // Reads up to 1 MiB at a time and advances by what `pread` returned; a failed write ends the
  // loop through `status`.
  for (std::uint64_t done = 0; status && done < verified_size_;) {
    const ssize_t n = ::pread(verified_fd_, buffer.data(), buffer.size(), static_cast<off_t>(done));
    if (n <= 0) {
      status = coded("the verified update could not be read back");
      break;
    }
    status = write_all(out, buffer.data(), static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  if (status && ::fchmod(out, 0755) != 0) status = coded(platform::os_error_text(errno));
  // The content must reach the disk before the rename, or a crash could leave the program's name
  // on an incomplete file.
  if (status && ::fsync(out) != 0) status = coded(platform::os_error_text(errno));
  ::close(out);
  // The path names either the old program or the complete new one at each moment, and a running
  // process keeps the old file it has open.
  if (status && ::rename(tmp.c_str(), config_.program.c_str()) != 0) {
    status = coded(fmt::format("cannot replace {}: {}", config_.program.string(), platform::os_error_text(errno)));
  }
  // The verified descriptor is left open on failure, so the install can be repeated without
  // another download.
  if (!status) {
    ::unlink(tmp.c_str());
    return status;
  }
  ::close(verified_fd_);
  // Marks the update as used: another install first needs another download.
  verified_fd_ = -1;
  return {};
}

Task<Status> Updater::download_and_install(UpdateInfo info, OnEvent on_event) {
  auto downloaded = co_await download(std::move(info), std::move(on_event));
  if (!downloaded) co_return downloaded;
  // Runs the file copy directly in this coroutine, so its thread is busy until the install ends.
  co_return install();
}

}  // namespace vlx::updater
