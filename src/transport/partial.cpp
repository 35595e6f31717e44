/*
 * Commits an upload that is only partly complete. The account check runs first, then the project
 * prefix is fetched, the ledger's completed keys are narrowed to the entries of this upload, and
 * the accepted omissions are checked against the prefix. The commit is the last request, so a
 * failure in an earlier step returns with nothing committed.
 */
#include "transport/partial.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "context/app_context.hpp"
#include "log.hpp"
#include "storage/object_key.hpp"
#include "transport/project_run.hpp"

namespace vlx::transport {

using log::fields;
using nlohmann::json;

namespace {

// Shared by the three ownership refusals in submit_partial. Its text promises that nothing was
// submitted, so return it only ahead of the commit.
CmdError not_this_account() {
  return CmdError::from_literal("auth.account-changed",
                                "this upload belongs to another account than the one signed in now — nothing was "
                                "submitted");
}

}  // namespace

CmdResult<std::vector<std::string>> partial_present_keys(std::string_view project_prefix,
                                                         const std::vector<UploadEntry>& entries,
                                                         const std::vector<std::string>& completed) {
  const std::unordered_set<std::string> landed(completed.begin(), completed.end());
  std::unordered_set<std::string> kept;
  std::vector<std::string> present;
  for (const auto& entry : entries) {
    auto key = storage::scoped_key(project_prefix, entry.rel);
    if (!key) return tl::unexpected(CmdError::make("uploads.key-not-scoped", storage::object_key_error_text(key.error())));
    // The landed test comes first, and insert reports true only for a key's first appearance.
    // Entries a, b, a with b and a landed give a, b.
    if (landed.contains(*key) && kept.insert(*key).second) present.push_back(std::move(*key));
  }
  return present;
}

// The job id serves only to look up the owner. Arguments other than ctx are taken by value because
// the coroutine suspends; ctx must outlive the task.
Task<CmdResult<json>> submit_partial(AppContext& ctx, std::optional<std::string> job_id, std::vector<UploadEntry> entries,
                                     std::vector<api::OmittedEntry> accepted) {
  if (!job_id) co_return tl::unexpected(not_this_account());
  const auto owner = ctx.engine_owners->get(*job_id);
  if (!owner) co_return tl::unexpected(not_this_account());
  const auto account = co_await ctx.api.current_account_key();
  // An account key that cannot be read is refused just like a different account.
  if (!account || *account != *owner) co_return tl::unexpected(not_this_account());
  const api::ApiClient general = ctx.api.for_account(*owner);
  const api::ApiClient upload = ctx.upload_api.for_account(*owner);

  auto profile = co_await general.fetch_profile();
  if (!profile) co_return tl::unexpected(CmdError::from_error(std::move(profile.error()).error()));
  const std::string& space = profile->space_prefix;
  const std::string prefix = storage::with_trailing_slash(space);

  // Runs write the ledger under the prefix with its trailing "/"; rows of older runs may lack it.
  auto completed = co_await ctx.resume->completed_keys(prefix);
  if (!completed) co_return tl::unexpected(CmdError::from_error(std::move(completed.error())));
  // Equal strings mean the prefix already ended in a slash, so a second read would return the same
  // rows. Keys found under both spellings are harmless, since partial_present_keys collapses
  // repeats.
  if (prefix != space) {
    auto bare = co_await ctx.resume->completed_keys(space);
    if (!bare) co_return tl::unexpected(CmdError::from_error(std::move(bare.error())));
    completed->insert(completed->end(), bare->begin(), bare->end());
  }
  auto present = partial_present_keys(space, entries, *completed);
  if (!present) co_return tl::unexpected(std::move(present.error()));
  // An accepted omission names a file of this project; a key elsewhere in the space (or outside it) is no omission
  // of this upload and must not reach the commit.
  for (const auto& entry : accepted) {
    // The trailing slash matters: with prefix "u/p1/" the key "u/p10/a" is refused, while a bare
    // "u/p1" would let it through.
    if (!entry.key.starts_with(prefix)) {
      co_return tl::unexpected(
          CmdError::make("uploads.key-not-scoped", fmt::format("an accepted key lies outside the project: {}", entry.key)));
    }
  }
  // Logged before the commit call because both lists are moved into it.
  VLX_INFO_F(fields("space_prefix", space, "present", present->size(), "accepted", accepted.size()),
             "submit_partial: paged commit (user accepted partial)");
  auto committed =
      co_await upload.commit_upload_pages(std::nullopt, prefix, new_idempotency_key(), std::move(*present), std::move(accepted));
  if (!committed) co_return tl::unexpected(CmdError::from_error(std::move(committed.error()).error()));
  // Starts as an array so that no omissions yields [] and not null.
  json omitted = json::array();
  for (const auto& entry : committed->omitted) omitted.push_back(entry);
  nlohmann::ordered_json answer;
  answer["synced"] = committed->synced;
  answer["decision"] = committed->decision;
  answer["criticalMissing"] = committed->critical_missing;
  answer["omitted"] = omitted;
  co_return json::parse(answer.dump());
}

}  // namespace vlx::transport
