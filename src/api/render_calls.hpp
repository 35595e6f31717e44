// What the RENDER JOBS screen sends and reads through the API client: the three job-board actions with their
// strictly read bodies, and the paged recent and history lists with the row record read from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api_client.hpp"
#include "api/json_in.hpp"

namespace vlx::api {

struct BoardFlagReq {
  std::string ref;
  std::string kind;
};
struct BoardSayChip {
  std::string chip_value;
};
struct BoardSayText {
  std::string text;
};
// Told apart by shape alone: an object with only "chip_value", or one with only "text".
using BoardSayReq = std::variant<BoardSayChip, BoardSayText>;
struct BoardAnswerReq {
  std::string thread_id;
  std::string answer_key;
};

// The bodies as the service receives them.
[[nodiscard]] json board_body(const BoardFlagReq& req);
[[nodiscard]] json board_body(const BoardSayReq& req);
[[nodiscard]] json board_body(const BoardAnswerReq& req);

// Each answers the service's "data" member.
[[nodiscard]] Task<CmdResult<json>> board_flag(ApiClient client, std::int64_t job_id, BoardFlagReq body,
                                               NullData null_data = NullData::Pass);
[[nodiscard]] Task<CmdResult<json>> board_say(ApiClient client, std::int64_t job_id, BoardSayReq body,
                                              NullData null_data = NullData::Pass);
[[nodiscard]] Task<CmdResult<json>> board_answer(ApiClient client, std::int64_t job_id, BoardAnswerReq body,
                                                 NullData null_data = NullData::Pass);

struct RenderMetaRow {
  std::int64_t job_id = 0;
  std::optional<std::string> scene_name;
  std::optional<std::int64_t> job_priority;
  std::optional<std::string> gcpu_type;
  std::optional<double> cost;
  std::optional<std::string> created_at;
  std::optional<std::string> job_status;
  std::optional<std::string> start_frame;
  std::optional<std::string> end_frame;
  std::optional<json> qc;
  std::optional<std::string> render_software_display;
  std::optional<std::string> engine_version_display;
  std::optional<std::string> do_spaces_preview_url;
  std::optional<std::string> scene_source;
  std::optional<json> camera_v2;
  std::optional<double> render_progress;
  std::optional<double> before_restart_credits_v2;
  std::optional<double> credits_used;
  std::optional<std::string> completed_at;
  std::optional<std::string> started_at;
  std::optional<std::uint32_t> tasks_total;
  std::optional<std::uint32_t> tasks_done;
  std::optional<std::uint32_t> tasks_failed;
};

// Fields in declared order: the first nine always (null for none), the others only when they have a value.
[[nodiscard]] nlohmann::ordered_json render_meta_row_json(const RenderMetaRow& row);

// One row of the service's list; none for a value that is no object or has no whole "id" within i64.
[[nodiscard]] std::optional<RenderMetaRow> parse_render_meta_row(const json& value);

// A non-blank string (kept untrimmed).
[[nodiscard]] std::optional<std::string> meta_text(const json& row, std::string_view name);
// A number, or a string holding a finite decimal number.
[[nodiscard]] std::optional<double> meta_number(const json& row, std::string_view name);
// A whole `meta_number` from 0 to 4294967295.
[[nodiscard]] std::optional<std::uint32_t> meta_count(const json& row, std::string_view name);

// GET "/render/recent" or "/render/history" with "page"; rows that do not read are dropped.
[[nodiscard]] Task<ApiResult<std::vector<RenderMetaRow>>> fetch_render_job_pages(ApiClient client, std::uint32_t page,
                                                                                 bool recent);

template <> struct Decoder<BoardFlagReq> { static ReadResult<BoardFlagReq> decode(const JsonIn& in); };
template <> struct Decoder<BoardSayChip> { static ReadResult<BoardSayChip> decode(const JsonIn& in); };
template <> struct Decoder<BoardSayText> { static ReadResult<BoardSayText> decode(const JsonIn& in); };
template <> struct Decoder<BoardSayReq> { static ReadResult<BoardSayReq> decode(const JsonIn& in); };
template <> struct Decoder<BoardAnswerReq> { static ReadResult<BoardAnswerReq> decode(const JsonIn& in); };

}  // namespace vlx::api
