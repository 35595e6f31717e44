/*
 * Uploads a scene's sidecars to storage and gives back the object names the job will refer to.
 * upload_sidecars drives the rest: it reads the local files, asks sign_sidecars for one presigned
 * URL per body, hands bodies and URLs to put_all, then judges the outcomes. The three required
 * sidecars decide success, while the plug-in's manifest is dropped with a warning at most steps
 * where it fails. URLs, bodies, failures and outcomes are matched by index, with the manifest
 * last, so these lists must be built in the same order. The one shared state is an atomic counter
 * used for names when the random source fails.
 */
#include "dcc/sidecar_upload.hpp"

#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "dcc/sidecars.hpp"
#include "dcc/submission_id.hpp"
#include "log.hpp"
#include "race.hpp"
#include "transport/integrity.hpp"
#include "transport/storage_put.hpp"

namespace vlx::dcc {
namespace {

constexpr std::string_view kSignPath = "/render/plugin/sign-sidecars";
// Stands in for a required sidecar that does not exist, so the object is still uploaded and its
// name can still be returned.
constexpr std::string_view kEmptyBody = "{}";
// A sidecar PUT that moves no byte for this long has stalled.
constexpr std::chrono::seconds kSidecarPutStall{60};

// Atomic because uploads on several threads may take a fallback name at once.
std::atomic<std::uint64_t> g_name_counter{0};

// Holds either an HTTP status, good or bad, or an error text. A 403 is therefore an outcome with a
// status and an empty error.
struct PutOutcome {
  std::optional<std::uint16_t> status;
  std::string error;  // the transport error when no status came back
};

// The parameters are taken by value so that the coroutine's frame owns them across the suspension,
// whatever the caller does with its own copies.
Task<PutOutcome> put_body(std::shared_ptr<http::Client> client, std::string url, std::string body) {
  // A refused URL ends here, before any request is built, and looks to the caller like a transport
  // error without a status.
  if (auto allowed = transport::check_put_url(url); !allowed)
    co_return PutOutcome{std::nullopt, allowed.error().chain()};
  http::Request request;
  request.method = http::Method::Put;
  // A URL that signs the checksum as a header needs it sent; storage refuses an unsigned x-amz-* header
  // otherwise.
  if (transport::presign_signs_checksum(url)) {
    // The checksum has to be computed before the body is moved into the request below; afterwards
    // it would be taken over a moved-from string.
    request.headers.push_back({"x-amz-checksum-crc32", transport::crc32_base64(transport::crc32_of(body))});
  }
  request.url = std::move(url);
  request.body = std::move(body);
  request.stall_timeout = kSidecarPutStall;
  request.follow_redirects = false;  // a presigned URL is the one place its body may go
  auto answer = co_await client->fetch(std::move(request));
  // Only a fetch without an answer counts as an error here. Statuses such as 403 or 500 are passed
  // on for put_ok to judge.
  if (!answer) co_return PutOutcome{std::nullopt, answer.error().message};
  co_return PutOutcome{answer->status, {}};
}

// Both lists follow the order in which the operations were started, not the order in which they
// finished. An outcome means something only when the failure at the same index is null.
struct PutsJoined {
  std::vector<std::exception_ptr> failures;
  std::vector<PutOutcome> outcomes;
};

// Every body to its URL at once, joined. Run on a strand of its own (`on_strand`): the group's launching loop still
// walks its operations after starting the last one, and on the runtime's several threads that last one could
// otherwise complete, and resume the awaiting task, which frees the operations, before the loop has let go of them.
Task<PutsJoined> put_all(std::shared_ptr<http::Client> client, std::vector<std::string> urls,
                         std::vector<std::string> bodies) {
  auto ex = co_await asio::this_coro::executor;
  using PutOp = decltype(asio::co_spawn(ex, put_body({}, {}, {}), asio::deferred));
  std::vector<PutOp> ops;
  // The bodies set the count, so urls must hold at least as many entries. Each operation gets its
  // own copy of the client pointer, which keeps the client alive until that PUT ends.
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    ops.push_back(asio::co_spawn(ex, put_body(client, urls[i], std::move(bodies[i])), asio::deferred));
  }
  // wait_for_all lets each PUT run to its end even when another fails, so one bad upload does not
  // cancel the rest.
  auto [order, failures, outcomes] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                         .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  co_return PutsJoined{std::move(failures), std::move(outcomes)};
}

// With redirects turned off, a 307 is a failure like any other status outside 200 to 299.
bool put_ok(const PutOutcome& outcome) {
  return outcome.status && *outcome.status >= 200 && *outcome.status <= 299;
}

// The pointer leads into the given vector and is valid only while that vector lives unchanged. The
// first match wins if a key occurs twice.
const std::string* url_of(const std::vector<api::SignedPutUrl>& urls, const std::string& key) {
  for (const auto& signed_url : urls) {
    if (signed_url.key == key) return &signed_url.url;
  }
  return nullptr;
}

CmdError as_cmd_error(const api::ApiError& error) { return CmdError::from_error(error.error()); }

}  // namespace

std::string new_sidecar_name_id() {
  std::uint64_t value = 0;
  // A short read counts as a failure too, and the partly filled value is then overwritten by the
  // fallback.
  if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    const auto nanos = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                      std::chrono::system_clock::now().time_since_epoch())
                                                      .count());
    const std::uint64_t pid = static_cast<std::uint64_t>(::getpid());
    std::uint64_t mixed = (nanos ^ (pid << 32)) * 0x9e3779b97f4a7c15ULL;
    // Two calls in one process that see the same clock reading still differ here, because each
    // takes its own counter value. The final shift and xor is reversible, so it keeps them
    // distinct.
    mixed += g_name_counter.fetch_add(1);
    value = (mixed >> 32) ^ mixed;
  }
  // Zero padding keeps the width fixed: a value of 255 becomes "00000000000000ff".
  return fmt::format("{:016x}", value);
}

Task<api::ApiResult<std::vector<api::SignedPutUrl>>> sign_sidecars(api::ApiClient api,
                                                                   std::vector<SidecarSignEntry> entries) {
  api::Pairs files;
  files.reserve(entries.size());
  for (auto& entry : entries) files.emplace_back(std::move(entry.key), std::move(entry.crc32));
  auto answer = co_await api.sign_single_puts(std::string(kSignPath), std::move(files), std::nullopt);
  if (!answer) co_return api::api_fail(std::move(answer.error()));
  co_return std::move(answer->urls);
}

// Covers PUTs that brought no status back. A PUT answered with a bad status gets the same code but
// its own wording in upload_sidecars.
CmdError sidecar_put_error(std::string_view object_name, std::string_view error_text) {
  return CmdError::make("uploads.sidecar-put-failed",
                        fmt::format("sidecar PUT {}: {}", object_name, error_text));
}

Task<CmdResult<SidecarNames>> upload_sidecars(std::string scene_path, std::string user_name,
                                              api::ApiClient api) {
  // One id is drawn per call and shared by its object names. With id 00000000000000ff, user
  // "user1" and scene "/jobs/shot.ma", the first key is
  // "00000000000000ff_user1_shot_scene_info.json".
  const std::string id = new_sidecar_name_id();
  std::string stem = scene_stem(scene_path);
  if (stem.empty()) stem = "scene";
  auto object_name = [&](std::string_view suffix) {
    return fmt::format("{}_{}_{}{}", id, user_name, stem, suffix);
  };

  struct Sidecar {
    std::string_view label;  // as the messages name it
    std::string local;
    std::string key;
    std::string body;
  };
  // The local files keep the scene's own stem; when the path has none they are named after "scene" as well.
  auto local_of = [&](std::string_view suffix) {
    std::string local = sidecar_path(scene_path, suffix);
    // For "/jobs/.." sidecar_path gives "/jobs/../_scene_info.json"; the name after the last slash
    // is then replaced, giving "/jobs/../scene_scene_info.json".
    if (scene_stem(scene_path).empty()) {
      const auto slash = local.rfind('/');
      local = local.substr(0, slash == std::string::npos ? 0 : slash + 1) + "scene" + std::string(suffix);
    }
    return local;
  };
  // This order is fixed: the returned names are taken from positions 0, 1 and 2.
  std::vector<Sidecar> required = {
      {"scene_info", local_of(kSceneInfoSuffix), object_name(kSceneInfoSuffix), {}},
      {"analyze", local_of(kAnalyzeSuffix), object_name(kAnalyzeSuffix), {}},
      {"files", local_of(kFilesSuffix), object_name(kFilesSuffix), {}},
  };
  for (auto& sidecar : required) {
    auto read = read_sidecar_file(sidecar.local);
    if (!read) {
      if (read.error().too_large) co_return tl::unexpected(sidecar_too_large(sidecar.local));
      co_return tl::unexpected(
          CmdError::make("uploads.sidecar-read-failed",
                         fmt::format("{} read ({}): {}", sidecar.label, sidecar.local, read.error().message)));
    }
    // Only an absent file becomes "{}". A file that exists but is empty keeps its empty body.
    sidecar.body = read->value_or(std::string(kEmptyBody));
  }

  std::optional<Sidecar> manifest;
  {
    const std::string local = local_of(kPluginManifestSuffix);
    auto read = read_sidecar_file(local);
    // Size is the one read problem that stops the submission even for the optional manifest;
    // others only log a warning, and an absent file is passed over silently.
    if (!read && read.error().too_large) co_return tl::unexpected(sidecar_too_large(local));
    if (!read) {
      VLX_WARN_F(log::fields("path", local, "error", read.error().message),
                 "optional manifest sidecar unreadable; submitting without it");
    } else if (*read) {
      manifest = Sidecar{"manifest", local, object_name(kPluginManifestSuffix), std::move(**read)};
    }
  }

  // Pass true only while manifest holds a value, since it is dereferenced without a check.
  auto entries_of = [&](bool with_manifest) {
    std::vector<SidecarSignEntry> entries;
    for (const auto& sidecar : required) {
      entries.push_back({sidecar.key, transport::crc32_base64(transport::crc32_of(sidecar.body))});
    }
    if (with_manifest)
      entries.push_back({manifest->key, transport::crc32_base64(transport::crc32_of(manifest->body))});
    return entries;
  };

  auto signed_urls = co_await sign_sidecars(api, entries_of(manifest.has_value()));
  if (!signed_urls && manifest) {
    const CmdError* cmd = signed_urls.error().cmd();
    // A request refused for authentication would be refused again without the manifest, so it is
    // returned at once. Other errors, including those that carry no command error, lead to the
    // second attempt.
    if (cmd != nullptr && cmd->code.starts_with("auth.")) co_return tl::unexpected(*cmd);
    VLX_WARN(
        "sign-sidecars refused the request carrying the optional manifest; retrying with the three required "
        "sidecars");
    manifest.reset();
    signed_urls = co_await sign_sidecars(api, entries_of(false));
  }
  if (!signed_urls) co_return tl::unexpected(as_cmd_error(signed_urls.error()));

  std::vector<std::string> urls;
  for (const auto& sidecar : required) {
    // Looked up by key, so the order of the signing answer does not matter.
    const std::string* url = url_of(*signed_urls, sidecar.key);
    if (url == nullptr) {
      co_return tl::unexpected(CmdError::make("uploads.sidecar-sign-failed",
                                              fmt::format("no presigned URL for {} sidecar", sidecar.label)));
    }
    urls.push_back(*url);
  }
  if (manifest) {
    if (const std::string* url = url_of(*signed_urls, manifest->key)) {
      urls.push_back(*url);
    } else {
      VLX_WARN("sign-sidecars returned no URL for the manifest it was asked to sign; submitting without it");
      // Dropping the manifest here also keeps its body out of the list below, so urls and bodies
      // stay the same length.
      manifest.reset();
    }
  }

  // All bodies at once, joined: the sidecars are small and share the client's connection pool.
  std::vector<std::string> bodies;
  for (const auto& sidecar : required) bodies.push_back(sidecar.body);
  if (manifest) bodies.push_back(manifest->body);
  auto puts = put_all(api.http(), urls, std::move(bodies));
  auto [failures, outcomes] = co_await on_strand(std::move(puts));
  // All PUTs have ended by now. If several failed, the error returned is the first in the order
  // scene_info, analyze, files.
  for (std::size_t i = 0; i < required.size(); ++i) {
    if (failures[i]) co_return tl::unexpected(sidecar_put_error(required[i].key, "the request task failed"));
    const PutOutcome& outcome = outcomes[i];
    if (!outcome.status) co_return tl::unexpected(sidecar_put_error(required[i].key, outcome.error));
    if (!put_ok(outcome)) {
      co_return tl::unexpected(CmdError::make(
          "uploads.sidecar-put-failed",
          fmt::format("sidecar PUT {} failed: {}", required[i].key, http::status_text(*outcome.status))));
    }
  }
  if (manifest) {
    // The manifest was appended after the required sidecars, so its result is at index 3.
    const std::size_t i = required.size();
    if (failures[i] || !put_ok(outcomes[i])) {
      const PutOutcome& outcome = outcomes[i];
      VLX_WARN_F(
          log::fields("status", outcome.status ? http::status_text(*outcome.status) : std::string("none"),
                      "error", failures[i] ? std::string("the request task failed") : outcome.error),
          "manifest sidecar PUT failed; submitting without it");
    }
  }
  co_return SidecarNames{required[0].key, required[1].key, required[2].key};
}

}  // namespace vlx::dcc
