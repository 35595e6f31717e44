// The Transfers screen's commands: the rows with their live progress, the keys a download row was asked for, the
// keys an upload left out, and two annotations of upload rows (posted to the single writer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/records.hpp"
#include "error.hpp"
#include "ipc/json_read.hpp"
#include "runtime.hpp"
#include "state/transfers_store.hpp"
#include "transfers/recorder.hpp"

namespace vlx {
class AppContext;
}

namespace vlx::transfers {

// The optional `filter` of `transfers_list`; every member optional, unknown members ignored.
struct TransfersFilter {
  std::optional<std::vector<std::string>> kinds;
  std::optional<bool> active;
  std::optional<std::int64_t> since;
  std::optional<std::uint32_t> limit;
};

// A file left out of the service's paged completion answer: the API client's record and reader, so that the
// completion answer and the partial submit read it alike.
using OmittedEntry = api::OmittedEntry;

// The record's reader on an already parsed value; members given twice are refused by whoever parsed the text
// (`ipc::parse_strict` lists them), so they are not seen here.
[[nodiscard]] ipc::ReadResult<OmittedEntry> read_omitted_entry(const nlohmann::json& value);

// The list is never longer than this, whatever "limit" asks.
inline constexpr std::uint32_t kMaxListedTransfers = 200;

// What a row's entries_json says about the keys it was asked for.
struct AskedKeys {
  enum class Kind : std::uint8_t { None, Keys, Unreadable } kind = Kind::None;
  std::vector<std::string> keys;
};
[[nodiscard]] AskedKeys parse_asked_keys(const std::optional<std::string>& entries_json);
// An upload row's omitted keys; none when the text cannot be read.
[[nodiscard]] std::optional<std::vector<state::OmittedKeyInfo>> parse_entries(std::string_view entries_json);

// One answer row, members in the screen's order.
[[nodiscard]] nlohmann::ordered_json transfer_row_json(const state::TransferRow& row, const LiveProgress* live);

// "" when the target is usable as the folder of the space, after trimming blanks and slashes; none otherwise.
[[nodiscard]] std::optional<std::string> normalise_target(std::string_view target);

[[nodiscard]] Task<CmdResult<nlohmann::json>> transfers_list(AppContext& ctx, std::optional<TransfersFilter> filter);
[[nodiscard]] Task<CmdResult<nlohmann::json>> transfer_keys(AppContext& ctx, std::int64_t id);
[[nodiscard]] Task<CmdResult<nlohmann::json>> transfer_omitted(AppContext& ctx, std::int64_t id);
[[nodiscard]] nlohmann::json transfer_guide_seen(AppContext& ctx, std::int64_t id);
[[nodiscard]] CmdResult<nlohmann::json> transfer_set_target(AppContext& ctx, const std::string& engine_id,
                                                            std::string_view target);

}  // namespace vlx::transfers

namespace vlx::ipc {
template <>
struct RecordInfo<transfers::TransfersFilter> {
  static constexpr std::string_view name = "TransfersFilter";
  static constexpr auto fields = std::make_tuple(
      field("kinds", &transfers::TransfersFilter::kinds), field("active", &transfers::TransfersFilter::active),
      field("since", &transfers::TransfersFilter::since), field("limit", &transfers::TransfersFilter::limit));
};
}  // namespace vlx::ipc
