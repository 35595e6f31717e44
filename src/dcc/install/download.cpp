/*
 * Asks the registry for a DCC's current plug-in, fetches a bundle over https into a new file and
 * computes SHA-256 digests. The download coroutine awaits body pieces, gathers them into batches
 * and hands each batch to a blocking pool thread, where a shared writer object hashes and writes
 * it. Only one batch is in flight at a time, so the digest sees the bytes in file order. Once the
 * file exists, a failed transfer or write ends in one cleanup step that closes and removes it. The
 * digest is returned, not compared with the published one, so that check is left to the caller.
 */
#include "dcc/install/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <memory>
#include <optional>
#include <random>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "http_proxy/http_client.hpp"
#include "platform/held_folder.hpp"
#include "storage/listing.hpp"

namespace vlx::dcc {
namespace fs = std::filesystem;

namespace {

// Body bytes gathered before they go to the file (and the digest) in one step on the blocking pool; the transfer
// goes on receiving meanwhile.
constexpr std::size_t kWriteBatch = std::size_t{4} << 20;

CmdError download_failed(std::string message) { return CmdError::make("dcc.download-failed", std::move(message)); }

// Writes the high half of each byte first, so the byte 0xa7 gives 10 and 7, hence "a7".
std::string hex_of(const unsigned char* digest, unsigned length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256 init");
  }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  // Finalising ends the context: call this once, after the last update. SHA-256 yields 32 bytes,
  // so the text has 64 digits.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    return hex_of(digest, length);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// The file a download writes and the digest of what went into it; used from one step at a time.
struct BundleWriter {
  fs::path path;
  platform::UniqueFd fd;
  Sha256 digest;
  // Grows only after a piece has been written whole, so it can lag behind the file when a write
  // fails midway.
  std::uint64_t written = 0;

  Status write(const std::vector<std::string>& pieces) {
    for (const auto& piece : pieces) {
      // The digest takes the whole piece before the file does. After a failed write the two no
      // longer match, so the writer must be discarded, as the download does.
      digest.update(piece);
      std::size_t done = 0;
      // write() may accept fewer bytes than asked; the loop goes on from where it stopped, and an
      // interrupted call is simply repeated.
      while (done < piece.size()) {
        const ssize_t n = ::write(fd.get(), piece.data() + done, piece.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tl::unexpected(platform::file_error(errno, "write"));
        done += static_cast<std::size_t>(n);
      }
      written += piece.size();
    }
    return {};
  }
};

// A new file under a name nobody had: the folder is ours alone, and the open never takes a name that exists.
Result<std::shared_ptr<BundleWriter>> create_bundle_file(const fs::path& folder, const std::string& stem) {
  if (auto made = platform::ensure_private_dir(folder); !made) return tl::unexpected(made.error());
  auto held = platform::HeldFolder::open(folder, false);
  if (!held) return tl::unexpected(held.error());
  // One generator per thread, seeded at its first use there, so concurrent downloads on different
  // pool threads need no lock.
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    // The number is padded to 16 hex digits: the stem "demo" with the value 42 gives
    // "demo-000000000000002a.zip".
    const std::string name = fmt::format("{}-{:016x}.zip", stem, random());
    auto fd = held->open_write(name, platform::WriteOptions{.exclusive = true, .mode = 0600});
    if (fd) {
      auto writer = std::make_shared<BundleWriter>();
      writer->path = folder / name;
      writer->fd = std::move(*fd);
      return writer;
    }
    // Only a name collision is worth another draw. Attempts run from 0 to 8, so the ninth
    // collision is returned as the error, and any other error returns at once.
    if (fd.error().os_error() != EEXIST || attempt >= 8) return tl::unexpected(std::move(fd.error()));
  }
}

void remove_bundle_file(const std::shared_ptr<BundleWriter>& writer) {
  writer->fd = platform::UniqueFd();
  ::unlink(writer->path.c_str());
}

// `text` with every copy of `url` shown as `url_for_message` shows it.
std::string scrub_url(std::string text, std::string_view url) {
  const std::string shown = url_for_message(url);
  // An empty URL would match at every position, and a URL without query or fragment has nothing to
  // hide.
  if (url.empty() || shown == url) return text;
  // The search resumes behind the inserted text, so the replacement is not scanned again. With the
  // URL "a.zip?k=1", the text "GET a.zip?k=1 failed" becomes "GET a.zip failed".
  for (std::size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + shown.size())) {
    text.replace(at, url.size(), shown);
  }
  return text;
}

std::optional<std::uint64_t> announced_length(const http::Stream& stream) {
  auto value = stream.header("Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t length = 0;
  const auto* end = value->data() + value->size();
  auto [ptr, ec] = std::from_chars(value->data(), end, length);
  // The whole value must be one number that fits 64 bits. Something like "12, 12" or an
  // overflowing number counts as no announcement, which leaves the cap to the running count of
  // received bytes.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return length;
}

}  // namespace

std::string url_for_message(std::string_view url) {
  // Without either character the search gives npos, and substr then keeps the whole URL.
  const auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

Task<CmdResult<api::PluginLatestBody>> lookup_plugin_latest(const api::ApiClient& api, DccKind kind) {
  const std::string app(dcc_display_name(kind));
  auto release = co_await api.fetch_plugin_release(std::string(dcc_registry_key(kind)));
  if (!release) {
    // The registry's own refusal (a status it answered) reads as its message, without its code.
    const CmdError* refusal = release.error().cmd();
    const std::string why = refusal ? refusal->message : release.error().chain();
    co_return tl::unexpected(
        CmdError::make("dcc.download-failed", "could not reach the plugin registry: " + why)
            .with_params({{"app", app}, {"stage", "registry"}}));
  }
  // The outer result says whether the registry could be asked; the optional inside it is empty
  // when nothing is published.
  if (!*release) {
    co_return tl::unexpected(
        CmdError::make("dcc.not-published",
                       fmt::format("no plugin has been published for {} yet — nothing to install", app))
            .with_params({{"app", app}}));
  }
  // A bundle nobody can check is never installed: no byte goes in unverified.
  if ((*release)->sha256.value_or("").empty()) {
    // A missing checksum and an empty one both end here, because value_or turns the first into the
    // second.
    co_return tl::unexpected(CmdError::make("dcc.download-failed", "no checksum for the plug-in bundle")
                                 .with_params({{"app", app}, {"stage", "registry"}}));
  }
  co_return std::move(**release);
}

Result<fs::path> bundle_download_dir(const platform::EnvLookup& env) {
  auto cache = platform::cache_dir(env);
  if (!cache) return cache;
  // Only names the folder; it is created when a download makes its file.
  return *cache / "plugin-bundles";
}

Result<std::string> sha256_of_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(platform::file_error(errno, fmt::format("open {}", storage::utf8_lossy(path.native()))));
  platform::UniqueFd owned(fd);
  Sha256 digest;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(platform::file_error(errno, "read").context("hash file"));
    if (n == 0) break;
    digest.update(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  return digest.hex();
}

Task<CmdResult<DownloadedBundle>> download_plugin_bundle(asio::thread_pool& blocking, std::string url,
                                                         fs::path folder, std::string stem, DownloadOptions options) {
  const std::string shown = url_for_message(url);
  if (!url.starts_with("https://")) co_return tl::unexpected(download_failed("plugin URL must be https: " + shown));

  auto client = api::build_shared_http_client(options.connect_to, options.ca_file);
  if (!client) co_return tl::unexpected(download_failed(fmt::format("GET {}: {}", shown, client.error().chain())));

  http::Request request;
  request.method = http::Method::Get;
  request.url = url;
  request.stall_timeout = std::chrono::seconds(60);
  // Room for the body to keep arriving while a batch is written and hashed.
  const http::StreamOptions stream_options{
      .head_timeout = std::chrono::seconds(60), .idle_timeout = std::chrono::seconds(60), .max_buffered = 2 * kWriteBatch};
  auto opened = co_await (*client)->open(std::move(request), stream_options);
  if (!opened) {
    // The client's own message may quote the full URL, so it is scrubbed before it is shown.
    co_return tl::unexpected(download_failed(fmt::format("GET {}: {}", shown, scrub_url(opened.error().message, url))));
  }
  http::Stream stream = std::move(*opened);
  if (stream.status() >= 400 && stream.status() <= 599) {
    co_return tl::unexpected(download_failed(
        fmt::format("GET {}: HTTP status {} for {}", shown, http::status_text(stream.status()), shown)));
  }
  // Refuses an oversized bundle before a file is created, so there is nothing to clean up yet.
  if (const auto length = announced_length(stream); length && *length > options.cap) {
    co_return tl::unexpected(
        download_failed(fmt::format("plugin payload {} bytes exceeds the {}-byte cap", *length, options.cap)));
  }

  auto create = [folder, stem] { return create_bundle_file(folder, stem); };
  Result<std::shared_ptr<BundleWriter>> created = tl::unexpected(Error::msg("not created"));
  try {
    // An exception from the blocking step is turned into an ordinary error, so that it leaves as a
    // "dcc.download-failed" answer like the rest.
    created = co_await spawn_blocking(blocking, std::move(create));
  } catch (const std::exception& e) {
    created = tl::unexpected(Error::msg(e.what()));
  }
  if (!created) {
    // The random part of the name is not known when creation failed, so the message shows "*" in
    // its place.
    const std::string where = storage::utf8_lossy((folder / (stem + "-*.zip")).native());
    co_return tl::unexpected(download_failed(fmt::format("write {}: {}", where, created.error().chain())));
  }
  std::shared_ptr<BundleWriter> writer = std::move(*created);

  // Writes what was gathered, on the blocking pool; an error is the command's answer.
  auto flush = [&](std::vector<std::string> pieces) -> Task<std::optional<CmdError>> {
    // The step holds its own reference to the writer and owns the pieces, so both live as long as
    // the step does.
    auto step = [writer, pieces = std::move(pieces)] { return writer->write(pieces); };
    Status wrote = {};
    try {
      wrote = co_await spawn_blocking(blocking, std::move(step));
    } catch (const std::exception& e) {
      wrote = tl::unexpected(Error::msg(e.what()));
    }
    if (wrote) co_return std::nullopt;
    co_return download_failed(
        fmt::format("write {}: {}", storage::utf8_lossy(writer->path.native()), wrote.error().chain()));
  };

  std::vector<std::string> batch;
  std::size_t batch_bytes = 0;
  std::uint64_t received = 0;
  std::optional<CmdError> failure;
  for (;;) {
    auto piece = co_await stream.next();
    // Three outcomes: an error, an empty optional at the end of the body, or a piece.
    if (!piece) {
      failure = download_failed("read body: " + scrub_url(piece.error().message, url));
      break;
    }
    if (!*piece) break;
    received += (*piece)->size();
    // Counted before the piece is kept, so the file never grows past the cap even when the
    // announced length was absent or wrong. A body of exactly the cap passes.
    if (received > options.cap) {
      failure = download_failed("plugin payload exceeds the size cap");
      break;
    }
    batch_bytes += (*piece)->size();
    batch.push_back(std::move(**piece));
    // Tested after the piece is added, so a batch can exceed 4 MiB by part of its last piece. With
    // 1 MiB pieces, the fourth reaches 4194304 bytes and triggers the write.
    if (batch_bytes >= kWriteBatch) {
      auto pieces = std::exchange(batch, {});
      batch_bytes = 0;
      failure = co_await flush(std::move(pieces));
      if (failure) break;
    }
  }
  // Writes the remainder that stayed below the batch size. An empty body skips this and leaves an
  // empty file with the digest of no bytes.
  if (!failure && !batch.empty()) failure = co_await flush(std::move(batch));
  if (failure) {
    // The stream is let go first, since the rest of the body is no longer wanted.
    stream = http::Stream();
    remove_bundle_file(writer);
    co_return tl::unexpected(std::move(*failure));
  }
  // Closes the file before its path is handed over. From here on the caller owns the file; nothing
  // here removes it after success.
  writer->fd = platform::UniqueFd();
  co_return DownloadedBundle{writer->path, writer->digest.hex(), writer->written};
}

}  // namespace vlx::dcc
