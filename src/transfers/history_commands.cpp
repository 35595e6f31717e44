/*
 * Answers the commands on the transfers history: listing rows, telling what a transfer asked for
 * or left out, and recording two small changes. The reading commands go through the recorder's
 * store and pass it the current owner's id, then shape the stored rows and JSON texts into
 * answers. The writing commands send a message to the recorder instead of touching the store. The
 * parsing helpers keep unreadable records apart from absent data, and the commands decide what
 * each case means to the caller.
 */
#include "transfers/history_commands.hpp"

#include "context/app_context.hpp"
#include "debug_text.hpp"
#include "text.hpp"
#include "transfers/tap.hpp"

namespace vlx::transfers {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

CmdError keys_unavailable(std::string message) {
  return CmdError::make("transfers.keys-unavailable", std::move(message));
}

template <class T>
ordered_json or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

// A text that does not parse, a repeated "keys" member or a value that is not a list of strings is
// Unreadable. This is kept apart from a record without "keys", so that transfer_keys does not
// answer "whole" for a damaged one.
AskedKeys parse_asked_keys(const std::optional<std::string>& entries_json) {
  if (!entries_json) return {};
  auto parsed = ipc::parse_strict(*entries_json);
  if (!parsed) return {AskedKeys::Kind::Unreadable, {}};
  const auto& value = parsed->value;
  if (!value.is_object() || !value.contains("keys")) return {};
  if (std::ranges::find(parsed->duplicates, "/keys") != parsed->duplicates.end()) {
    return {AskedKeys::Kind::Unreadable, {}};
  }
  auto keys = ipc::read_as<std::vector<std::string>>(value.at("keys"));
  if (!keys) return {AskedKeys::Kind::Unreadable, {}};
  return {AskedKeys::Kind::Keys, std::move(*keys)};
}

std::optional<std::vector<state::OmittedKeyInfo>> parse_entries(std::string_view entries_json) {
  auto parsed = ipc::parse_strict(entries_json);
  if (!parsed) return std::nullopt;
  // A member given twice anywhere in the list makes the record unreadable, as it would for a strict reader.
  for (const auto& pointer : parsed->duplicates) {
    // "/0" covers the array form, in which the omitted list is the first element.
    if (pointer == "/omitted" || pointer.starts_with("/omitted/") || pointer.starts_with("/0")) return std::nullopt;
  }
  const auto& value = parsed->value;
  const json* list = nullptr;
  if (value.is_object()) {
    auto it = value.find("omitted");
    // An object without the member is a readable record with nothing omitted, hence an empty list
    // and not none.
    if (it == value.end()) return std::vector<state::OmittedKeyInfo>{};
    list = &*it;
  } else if (value.is_array()) {
    // front() on an empty array is undefined, so this test has to come first.
    if (value.empty()) return std::nullopt;
    list = &value.front();
  } else {
    return std::nullopt;
  }
  if (!list->is_array()) return std::nullopt;
  std::vector<state::OmittedKeyInfo> out;
  // One item of the wrong shape makes get throw, and the whole list then counts as unreadable; no
  // partial list is returned.
  try {
    for (const auto& item : *list) out.push_back(item.get<state::OmittedKeyInfo>());
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return out;
}

ipc::ReadResult<OmittedEntry> read_omitted_entry(const json& value) {
  // A json value that is already parsed cannot hold a repeated member, so an empty set is passed.
  static const ipc::DuplicateMembers kNoDuplicates;
  return api::decode<OmittedEntry>(api::JsonIn{value, "", kNoDuplicates});
}

// Progress numbers come from `live` when it is given and from the stored row otherwise;
// filesFailed and the state are taken from the row in both cases. Missing values are written as
// null, so the set of members stays the same.
ordered_json transfer_row_json(const state::TransferRow& row, const LiveProgress* live) {
  ordered_json j;
  j["id"] = row.id;
  j["kind"] = row.kind;
  j["engineId"] = or_null(row.engine_id);
  j["backendJobId"] = or_null(row.backend_job_id);
  j["label"] = or_null(row.label);
  j["prefix"] = or_null(row.prefix);
  j["dest"] = or_null(row.dest);
  j["bytesTotal"] = live ? live->bytes_total : row.bytes_total;
  j["bytesDone"] = live ? live->bytes_done : row.bytes_done;
  j["filesTotal"] = live ? live->files_total : row.files_total;
  j["filesDone"] = live ? live->files_done : row.files_done;
  j["filesFailed"] = row.files_failed;
  j["state"] = row.state;
  j["paused"] = row.paused;
  j["reasonCode"] = or_null(row.reason_code);
  j["startedAt"] = row.started_at;
  j["updatedAt"] = or_null(row.updated_at);
  j["finishedAt"] = or_null(row.finished_at);
  if (live) {
    ordered_json l;
    l["bytesPerSec"] = live->bytes_per_sec;
    l["currentFile"] = live->current_file;
    l["lastProgressAt"] = live->last_progress_at;
    j["live"] = std::move(l);
  } else {
    j["live"] = nullptr;
  }
  j["target"] = or_null(row.target);
  j["guideSeen"] = row.guide_seen;
  return j;
}

// Brings a folder path into one spelling: " /a/b/ " becomes "a/b". None means the target is
// refused, whereas an empty string is a valid result.
std::optional<std::string> normalise_target(std::string_view target) {
  target = trim_ascii(target);
  while (!target.empty() && target.front() == '/') target.remove_prefix(1);
  while (!target.empty() && target.back() == '/') target.remove_suffix(1);
  // This must precede the segment loop, which would see an empty target as one empty segment and
  // refuse it.
  if (target.empty()) return std::string();
  if (target.size() >= 1025) return std::nullopt;
  if (target.find('\0') != std::string_view::npos || target.find('\\') != std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  // The last segment ends at size(), which sets start to size() + 1 and ends the loop: "a/b" is
  // read at 0 and 2, then start is 4. In "a//b" the middle segment is empty, so the target is
  // refused.
  while (start <= target.size()) {
    const auto end = std::min(target.find('/', start), target.size());
    const auto segment = target.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  return std::string(target);
}

Task<CmdResult<json>> transfers_list(AppContext& ctx, std::optional<TransfersFilter> filter) {
  TransfersFilter f = filter.value_or(TransfersFilter{});
  std::vector<TransferKind> kinds;
  // Kinds are checked before the recorder and the owner, so an unknown kind is an error even when
  // the answer would otherwise be an empty list.
  if (f.kinds) {
    for (const auto& text : *f.kinds) {
      auto kind = state::parse_transfer_kind(text);
      if (!kind) co_return tl::unexpected(CmdError::make("transfers.invalid-kind", "unknown transfer kind " + debug_quoted(text)));
      kinds.push_back(*kind);
    }
  }
  if (!ctx.recorder.enabled()) co_return json::array();
  auto owner = co_await current_owner_id(ctx.recorder, ctx.api);
  if (!owner) co_return json::array();
  // A missing limit and one above the maximum both become the maximum; a limit of 0 is passed on
  // as 0.
  const std::uint32_t limit = f.limit && *f.limit <= kMaxListedTransfers ? *f.limit : kMaxListedTransfers;
  auto rows = co_await ctx.recorder.store()->list(std::move(*owner), std::move(kinds), f.active, f.since, limit);
  if (!rows) co_return tl::unexpected(CmdError::from_error(std::move(rows.error())));
  // One snapshot serves all rows. It must stay alive through the loop, because transfer_row_json
  // gets pointers into it.
  const auto live = ctx.recorder.live_snapshot();
  json out = json::array();
  for (const auto& row : *rows) {
    auto it = live.find(row.id);
    out.push_back(json(transfer_row_json(row, it == live.end() ? nullptr : &it->second)));
  }
  co_return out;
}

// Unlike the list, this command reports an error when the history is off or nobody is signed in,
// because an empty answer could be mistaken for a transfer without keys.
Task<CmdResult<json>> transfer_keys(AppContext& ctx, std::int64_t id) {
  if (!ctx.recorder.enabled()) co_return tl::unexpected(keys_unavailable("the transfers history is unavailable"));
  auto owner = co_await current_owner_id(ctx.recorder, ctx.api);
  if (!owner) co_return tl::unexpected(keys_unavailable("signed out"));
  auto row = co_await ctx.recorder.store()->kind_and_entries(id, std::move(*owner));
  if (!row) co_return tl::unexpected(CmdError::from_error(std::move(row.error())));
  if (!*row) co_return tl::unexpected(keys_unavailable("no such transfer of this account"));
  const auto& kind = (*row)->kind;
  auto asked = parse_asked_keys((*row)->entries_json);
  // An empty key list does not qualify and falls through to the error at the end, as does a
  // readable list on a row of another kind.
  if (asked.kind == AskedKeys::Kind::Keys && !asked.keys.empty() && (kind == "keys" || kind == "folder")) {
    json answer;
    answer["kind"] = "keys";
    answer["keys"] = std::move(asked.keys);
    co_return answer;
  }
  // For these kinds a record without keys means everything was asked for. A "keys" row without
  // them has lost its selection and ends in the error below.
  if (asked.kind == AskedKeys::Kind::None && (kind == "folder" || kind == "output" || kind == "autodl")) {
    co_return json{{"kind", "whole"}};
  }
  co_return tl::unexpected(keys_unavailable("a " + kind + " row whose asked keys cannot be read"));
}

Task<CmdResult<json>> transfer_omitted(AppContext& ctx, std::int64_t id) {
  if (!ctx.recorder.enabled()) co_return json::array();
  auto owner = co_await current_owner_id(ctx.recorder, ctx.api);
  if (!owner) co_return json::array();
  auto entries = co_await ctx.recorder.store()->upload_entries(id, std::move(*owner));
  if (!entries) co_return tl::unexpected(CmdError::from_error(std::move(entries.error())));
  // Past the store's own error there are two optional layers, and either one being empty gives an
  // empty list. Only then does the triple dereference reach the text.
  if (!*entries || !**entries) co_return json::array();
  auto omitted = parse_entries(***entries);
  if (!omitted) co_return json::array();
  json out = json::array();
  for (const auto& info : *omitted) out.push_back(json(info));
  co_return out;
}

// Answers null whether or not a message was sent, so the caller cannot tell from it that anything
// was recorded.
json transfer_guide_seen(AppContext& ctx, std::int64_t id) {
  if (ctx.recorder.is_recording()) send_recorder_msg(ctx.recorder, GuideSeen{id});
  return nullptr;
}

CmdResult<json> transfer_set_target(AppContext& ctx, const std::string& engine_id, std::string_view target) {
  // The target is checked before the recorder is, so a bad one is refused even when nothing is
  // being recorded.
  auto normalised = normalise_target(target);
  if (!normalised) return tl::unexpected(CmdError::make("transfers.bad-target", "target: not a folder of the space"));
  if (ctx.recorder.is_recording()) send_recorder_msg(ctx.recorder, SetTarget{engine_id, std::move(*normalised)});
  return nullptr;
}

}  // namespace vlx::transfers
