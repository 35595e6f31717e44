/*
 * Pausing takes three steps: the id is resolved to a running engine of the signed-in account, that
 * engine's gate is flipped, and only then is the recorder told. Failing to resolve and failing to
 * flip give the same error, so the caller can't tell them apart. The folder id functions stand
 * apart and work on their arguments alone: one derives an id by hashing, the other recomputes it
 * to check an id handed in.
 */
#include "transfers/pause_resume.hpp"

#include <fmt/format.h>

#include "context/app_context.hpp"
#include "log.hpp"
#include "transfers/tap.hpp"

namespace vlx::transfers {

namespace {

// The message names the kind as messages write it ("no running Download transfer with id 7").
CmdError unknown_id(transport::EngineKind kind, std::string_view id) {
  return CmdError::make("transfers.unknown-id",
                        fmt::format("no running {} transfer with id {}", transport::engine_kind_text(kind), id));
}

// An upload engine has one row kind; a download engine may stand behind four, and the row lookup
// is limited to these.
std::vector<TransferKind> kinds_of(transport::EngineKind kind) {
  if (kind == transport::EngineKind::Upload) return {TransferKind::upload};
  return {TransferKind::output, TransferKind::folder, TransferKind::autodl, TransferKind::keys};
}

// The running engine that `id` names for the signed-in account, if any.
Task<std::optional<std::string>> resolve_engine(AppContext& ctx, const std::string& id, transport::EngineKind kind) {
  // Engine ids are tried first. A match owned by another account ends the search here and is not
  // retried as a row number.
  if (ctx.pauses->contains(id, kind)) {
    if (co_await engine_owned_by_current_account(ctx, id)) co_return id;
    co_return std::nullopt;
  }
  auto row_id = parse_signed_decimal(id);
  if (!row_id) co_return std::nullopt;
  auto owner = co_await current_owner_id(ctx.recorder, ctx.api);
  if (!owner || !ctx.recorder.enabled()) co_return std::nullopt;
  auto engine = co_await ctx.recorder.store()->open_engine_id(*row_id, std::move(*owner), kinds_of(kind));
  // Two layers: the outer one is empty when the lookup failed, the inner one when it found no
  // engine.
  if (!engine || !*engine) co_return std::nullopt;
  // A row only reaches an engine that is running now; the row's owner stands for the engine's.
  if (!ctx.pauses->contains(**engine, kind)) co_return std::nullopt;
  co_return std::move(**engine);
}

}  // namespace

Task<bool> engine_owned_by_current_account(AppContext& ctx, std::string_view engine_id) {
  auto owner = ctx.engine_owners->get(engine_id);
  if (!owner) co_return false;
  auto key = co_await ctx.api.current_account_key();
  co_return key && *key == *owner;
}

Task<CmdResult<void>> set_transfer_paused(AppContext& ctx, std::string id, transport::EngineKind kind, bool paused) {
  auto engine = co_await resolve_engine(ctx, id, kind);
  if (!engine) co_return tl::unexpected(unknown_id(kind, id));
  // The engine may have ended since it was resolved: the flip looks it up again.
  if (!ctx.pauses->set_paused(*engine, kind, paused)) co_return tl::unexpected(unknown_id(kind, id));
  // Posts the resolved engine id, because `id` may be a row number.
  if (ctx.recorder.is_recording()) send_recorder_msg(ctx.recorder, Paused{*engine, paused});
  VLX_INFO_F(log::fields("engine_id", *engine, "paused", paused), "transfer paused state changed");
  co_return CmdResult<void>{};
}

std::string folder_transfer_id(std::string_view prefix, std::string_view dest) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  auto fold = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  };
  for (char c : prefix) fold(static_cast<unsigned char>(c));
  // The zero byte marks the boundary: "ab" with "c" and "a" with "bc" would otherwise feed the
  // same bytes and get the same id.
  fold(0);
  for (char c : dest) fold(static_cast<unsigned char>(c));
  return fmt::format("fold-{:016x}", hash);
}

CmdResult<void> check_folder_transfer_id(const TransferId& id, state::TransferKind download_kind,
                                         std::optional<std::int64_t> backend_job_id, std::string_view prefix,
                                         std::string_view dest) {
  const auto refuse = [] {
    return tl::unexpected(
        CmdError::from_literal("downloads.invalid-transfer-id", "the transfer id does not name this download"));
  };
  if (const auto* folder = std::get_if<FolderTransferId>(&id)) {
    if (folder_transfer_id(prefix, dest) == folder->text) return {};
    return refuse();
  }
  const auto n = std::get<OutputTransferId>(id).job_id;
  // An absent job id compares unequal to n, so it is refused too.
  if (download_kind != TransferKind::output || backend_job_id != n) return refuse();
  // The job's folder is the first non-empty segment after "VelmoraOutput": "<n>" or "<n>_<scene>".
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // With `<=`, a trailing slash or an empty prefix still gives one last empty segment; after that,
  // start is size + 1 and the loop stops.
  while (start <= prefix.size()) {
    const auto end = std::min(prefix.find('/', start), prefix.size());
    segments.push_back(prefix.substr(start, end - start));
    start = end + 1;
  }
  auto marker = std::ranges::find(segments, std::string_view("VelmoraOutput"));
  if (marker == segments.end()) return refuse();
  auto job_segment = std::find_if(std::next(marker), segments.end(), [](std::string_view s) { return !s.empty(); });
  if (job_segment == segments.end()) return refuse();
  // For n = 12, "12" passes here and "12_kitchen" by the part before its underscore, while "123"
  // matches neither way.
  if (parse_signed_decimal(*job_segment) == n) return {};
  if (const auto underscore = job_segment->find('_'); underscore != std::string_view::npos) {
    if (parse_signed_decimal(job_segment->substr(0, underscore)) == n) return {};
  }
  return refuse();
}

}  // namespace vlx::transfers
