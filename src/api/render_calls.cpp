/*
 * Sends the board requests of a render job and fetches pages of render job rows. Board bodies are
 * read strictly into typed requests, rebuilt as JSON by board_body and posted through board_call,
 * which checks the job id first. The list side is lenient: fetch_render_job_pages walks down to
 * the row array, parse_render_meta_row turns each usable element into a RenderMetaRow, and a
 * member of the wrong type becomes none without failing the page. render_meta_row_json writes such
 * a row out again in a fixed member order.
 */
#include "api/render_calls.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>

#include "api/errors.hpp"
#include "text.hpp"

namespace vlx::api {

namespace {

// The reader's refusal of a member the record does not name.
std::string unknown_field(std::string_view name, std::initializer_list<std::string_view> expected) {
  // The wording follows the number of names: one gives "expected `text`", two give "expected `ref`
  // or `kind`", three or more give "expected one of" and a list parted by commas.
  std::string list;
  std::size_t i = 0;
  for (auto e : expected) {
    if (i > 0) list += i + 1 == expected.size() ? (expected.size() == 2 ? " or " : ", ") : ", ";
    list += "`" + std::string(e) + "`";
    ++i;
  }
  if (expected.size() > 2) return "unknown field `" + std::string(name) + "`, expected one of " + list;
  return "unknown field `" + std::string(name) + "`, expected " + list;
}

// Refuses members outside `names` before the record's own reading.
ReadResult<Fields> strict_fields(const JsonIn& in, std::string_view record,
                                 std::initializer_list<std::string_view> names) {
  // Must come before the loop: it makes sure that the value is an object, so items() yields member
  // names and not array indexes.
  auto f = Fields::of(in, record);
  if (!f) return f;
  // json keeps its members sorted, so with several unknown ones the alphabetically first is
  // reported. It is reported ahead of a missing or doubled member, which is noticed only when the
  // record reads its fields.
  for (const auto& [member, _] : in.value.items()) {
    bool known = false;
    for (auto n : names) known = known || member == n;
    if (!known) return tl::unexpected(unknown_field(member, names));
  }
  return f;
}

Task<CmdResult<json>> board_call(ApiClient client, std::int64_t job_id, std::string_view suffix,
                                 std::optional<json> body, NullData null_data) {
  // An id outside 1 to kMaxJobId ends the call here, before a request is built.
  auto valid = validate_job_id(job_id);
  if (!valid) co_return tl::unexpected(std::move(valid.error()));
  ApiRequest request;
  request.method = ApiMethod::Post;
  // Job 42 with "/board/flag" gives "/render/42/board/flag". The suffix is a view, so its text
  // must outlive the coroutine; the callers below pass literals.
  request.path = fmt::format("/render/{}{}", job_id, suffix);
  request.body = std::move(body);
  co_return co_await run_json_request(std::move(client), std::move(request), null_data);
}

// Returns a pointer into row, valid as long as row is neither changed nor destroyed. A member
// holding null gives a pointer to that null, while an absent member, or a row that is not an
// object, gives nullptr.
const json* member(const json& row, std::string_view name) {
  auto it = row.find(std::string(name));
  return it == row.end() ? nullptr : &*it;
}

// Takes JSON integers alone: 5.0 and "5" give none. The parser stores non-negative integers as
// unsigned, so those above 9223372036854775807 have to be turned away before the cast, which would
// make them negative.
std::optional<std::int64_t> whole_i64(const json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return v->get<std::int64_t>();
}

// Keeps blank text as it is, unlike meta_text, which turns it into none.
std::optional<std::string> string_of(const json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Reads a JSON number, or text that holds one and nothing more: "+12.5" gives 12.5, "12abc" gives
// none.
std::optional<double> number_value(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  std::string_view text = trim_ascii(v.get_ref<const std::string&>());
  // from_chars accepts no leading plus, so one is removed by hand. The second sign check is needed
  // because "+-5" would otherwise be read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also reads "inf" and "nan", which isfinite refuses; the comparison of end refuses
  // trailing characters.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool blank_or_null(const json& v) {
  return v.is_null() || (v.is_string() && trim_ascii(v.get_ref<const std::string&>()).empty());
}

// A credits_used member decides alone: when it is null, blank or unreadable the result is none and
// nothing is added up. Without it the two v2 amounts are summed, so "1.5" and 2 give 3.5.
std::optional<double> credits_used_of(const json& row) {
  if (const json* used = member(row, "credits_used")) {
    if (blank_or_null(*used)) return std::nullopt;
    return number_value(*used);
  }
  double sum = 0;
  bool any = false;
  for (std::string_view name : {"render_credits_v2", "before_restart_credits_v2"}) {
    const json* v = member(row, name);
    if (!v || blank_or_null(*v)) continue;
    auto n = number_value(*v);
    // One unreadable amount voids the whole sum, so that a partial total is not passed off as the
    // full one. Blank and null amounts are merely skipped.
    if (!n) return std::nullopt;
    sum += *n;
    any = true;
  }
  // Tells "no amounts given" from a real total of 0.
  if (!any) return std::nullopt;
  return sum;
}

// Writes an empty optional as an explicit null, which keeps the member in the output.
template <typename T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// ---- board bodies ----

ReadResult<BoardFlagReq> Decoder<BoardFlagReq>::decode(const JsonIn& in) {
  auto f = strict_fields(in, "BoardFlagReq", {"ref", "kind"});
  if (!f) return tl::unexpected(std::move(f.error()));
  BoardFlagReq out;
  VLX_READ(out.ref, f->required<std::string>({"ref"}));
  VLX_READ(out.kind, f->required<std::string>({"kind"}));
  return out;
}

ReadResult<BoardSayChip> Decoder<BoardSayChip>::decode(const JsonIn& in) {
  auto f = strict_fields(in, "BoardSayChip", {"chip_value"});
  if (!f) return tl::unexpected(std::move(f.error()));
  BoardSayChip out;
  VLX_READ(out.chip_value, f->required<std::string>({"chip_value"}));
  return out;
}

ReadResult<BoardSayText> Decoder<BoardSayText>::decode(const JsonIn& in) {
  auto f = strict_fields(in, "BoardSayText", {"text"});
  if (!f) return tl::unexpected(std::move(f.error()));
  BoardSayText out;
  VLX_READ(out.text, f->required<std::string>({"text"}));
  return out;
}

// Both variants are strict, so the order of the tries does not matter: an object with chip_value
// and text fails as a chip because of text and as a text because of chip_value. The reasons of the
// two tries are dropped for one fixed sentence.
ReadResult<BoardSayReq> Decoder<BoardSayReq>::decode(const JsonIn& in) {
  if (auto chip = api::decode<BoardSayChip>(in)) return BoardSayReq(std::move(*chip));
  if (auto text = api::decode<BoardSayText>(in)) return BoardSayReq(std::move(*text));
  return tl::unexpected(std::string("data did not match any variant of untagged enum BoardSayReq"));
}

ReadResult<BoardAnswerReq> Decoder<BoardAnswerReq>::decode(const JsonIn& in) {
  auto f = strict_fields(in, "BoardAnswerReq", {"thread_id", "answer_key"});
  if (!f) return tl::unexpected(std::move(f.error()));
  BoardAnswerReq out;
  VLX_READ(out.thread_id, f->required<std::string>({"thread_id"}));
  VLX_READ(out.answer_key, f->required<std::string>({"answer_key"}));
  return out;
}

json board_body(const BoardFlagReq& req) { return json{{"ref", req.ref}, {"kind", req.kind}}; }
json board_body(const BoardSayReq& req) {
  if (const auto* chip = std::get_if<BoardSayChip>(&req)) return json{{"chip_value", chip->chip_value}};
  // Whatever is not a chip is taken as text; std::get throws if the variant holds another
  // alternative, so a new one needs its own branch above.
  return json{{"text", std::get<BoardSayText>(req).text}};
}
json board_body(const BoardAnswerReq& req) {
  return json{{"thread_id", req.thread_id}, {"answer_key", req.answer_key}};
}

// The body is taken by value, so the coroutine owns it while suspended and the caller's copy need
// not stay alive. board_say and board_answer work the same way.
Task<CmdResult<json>> board_flag(ApiClient client, std::int64_t job_id, BoardFlagReq body, NullData null_data) {
  co_return co_await board_call(std::move(client), job_id, "/board/flag", board_body(body), null_data);
}
Task<CmdResult<json>> board_say(ApiClient client, std::int64_t job_id, BoardSayReq body, NullData null_data) {
  co_return co_await board_call(std::move(client), job_id, "/board/say", board_body(body), null_data);
}
Task<CmdResult<json>> board_answer(ApiClient client, std::int64_t job_id, BoardAnswerReq body, NullData null_data) {
  co_return co_await board_call(std::move(client), job_id, "/board/answer", board_body(body), null_data);
}

// ---- render lists ----

std::optional<std::string> meta_text(const json& row, std::string_view name) {
  // Trimming serves the blank test alone; the text is returned with its surrounding blanks.
  const json* v = member(row, name);
  if (!v || !v->is_string() || trim_ascii(v->get_ref<const std::string&>()).empty()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<double> meta_number(const json& row, std::string_view name) {
  const json* v = member(row, name);
  if (!v) return std::nullopt;
  return number_value(*v);
}

std::optional<std::uint32_t> meta_count(const json& row, std::string_view name) {
  auto n = meta_number(row, name);
  // 12.0 and "12" both give 12, while 2.5, -1 and 4294967296 give none. The range has to be
  // checked before the cast, since converting an out-of-range double to an integer is undefined.
  if (!n || std::trunc(*n) != *n || *n < 0 || *n > 4294967295.0) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<RenderMetaRow> parse_render_meta_row(const json& value) {
  if (!value.is_object()) return std::nullopt;
  // The id is the one member a row can't do without; the others may be missing or of the wrong
  // type and are then left unset.
  auto id = whole_i64(member(value, "id"));
  if (!id) return std::nullopt;
  RenderMetaRow row;
  row.job_id = *id;
  row.scene_name = string_of(member(value, "scene_name"));
  row.job_priority = whole_i64(member(value, "job_priority"));
  row.gcpu_type = string_of(member(value, "gcpu_type"));
  const json* actual = member(value, "actual_render_credits");
  const json* v2 = member(value, "render_credits_v2");
  // The actual credits win only when above zero: actual 0 with a v2 of 4.5 gives 4.5. Both must be
  // JSON numbers, as text is not converted here, and with neither usable the cost stays unset.
  if (actual && actual->is_number() && actual->get<double>() > 0) {
    row.cost = actual->get<double>();
  } else if (v2 && v2->is_number()) {
    row.cost = v2->get<double>();
  }
  row.created_at = string_of(member(value, "created_at"));
  row.job_status = string_of(member(value, "job_status"));
  // Frame bounds are taken as text; a bound sent as a JSON number gives none.
  row.start_frame = string_of(member(value, "FrameRangeStart"));
  row.end_frame = string_of(member(value, "FrameRangeEnd"));
  row.render_software_display = meta_text(value, "render_software_display");
  row.engine_version_display = meta_text(value, "engine_version_display");
  row.do_spaces_preview_url = meta_text(value, "do_spaces_preview_url");
  row.scene_source = meta_text(value, "scene_source");
  // The camera is copied as raw JSON, so its value need not be text.
  if (const json* camera = member(value, "camera_v2"); camera && !blank_or_null(*camera)) row.camera_v2 = *camera;
  row.render_progress = meta_number(value, "render_progress");
  row.before_restart_credits_v2 = meta_number(value, "before_restart_credits_v2");
  // Gets the whole row, since the total may have to be summed from two other members.
  row.credits_used = credits_used_of(value);
  row.completed_at = meta_text(value, "completed_at");
  row.started_at = meta_text(value, "started_at");
  row.tasks_total = meta_count(value, "tasks_total");
  row.tasks_done = meta_count(value, "tasks_done");
  row.tasks_failed = meta_count(value, "tasks_failed");
  return row;
}

nlohmann::ordered_json render_meta_row_json(const RenderMetaRow& row) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // The members from job_id to end_frame are always written, with null for a missing value, so
  // readers can count on their presence.
  out["job_id"] = row.job_id;
  out["scene_name"] = opt(row.scene_name);
  out["job_priority"] = opt(row.job_priority);
  out["gcpu_type"] = opt(row.gcpu_type);
  out["cost"] = opt(row.cost);
  out["created_at"] = opt(row.created_at);
  out["job_status"] = opt(row.job_status);
  out["start_frame"] = opt(row.start_frame);
  out["end_frame"] = opt(row.end_frame);
  // The rest only when the service gave a value: the job list tells "no QC report" by the member's absence,
  // and a report that is JSON null is a report.
  auto put = [&out](std::string_view name, const auto& value) {
    // Tests whether a value is held, not what it is: a render_progress of 0 is still written.
    if (value) out[std::string(name)] = *value;
  };
  put("qc", row.qc);
  put("render_software_display", row.render_software_display);
  put("engine_version_display", row.engine_version_display);
  put("do_spaces_preview_url", row.do_spaces_preview_url);
  put("scene_source", row.scene_source);
  put("camera_v2", row.camera_v2);
  put("render_progress", row.render_progress);
  put("before_restart_credits_v2", row.before_restart_credits_v2);
  put("credits_used", row.credits_used);
  put("completed_at", row.completed_at);
  put("started_at", row.started_at);
  put("tasks_total", row.tasks_total);
  put("tasks_done", row.tasks_done);
  put("tasks_failed", row.tasks_failed);
  return out;
}

Task<ApiResult<std::vector<RenderMetaRow>>> fetch_render_job_pages(ApiClient client, std::uint32_t page, bool recent) {
  Pairs query;
  query.emplace_back("page", std::to_string(page));
  std::string path = recent ? "/render/recent" : "/render/history";
  auto answer = co_await client.get(std::move(path), std::move(query), true);
  if (!answer) co_return api_fail(std::move(answer.error()));
  // Parsed before the status is looked at, because the failure branch takes its message from the
  // body. A body that is not JSON ends the call here whatever the status.
  auto parsed = ipc::parse_strict(answer->body);
  if (!parsed) co_return api_fail(Error::msg(std::move(parsed.error())).context("render metadata: non-JSON"));
  if (answer->status < 200 || answer->status > 299) {
    co_return api_fail(api_error_from_code(answer->status, error_message_of(parsed->value)));
  }
  // Points into parsed, which has to stay alive until the rows have been copied out.
  const json* rows = &parsed->value;
  static constexpr std::array<std::string_view, 3> kRowsPath = {"data", "paginate", "data"};
  for (std::string_view step : kRowsPath) {
    // The rows lie at data.paginate.data. If a step is absent or its parent is not an object, the
    // page counts as empty and not as failed.
    if (!rows->is_object()) co_return std::vector<RenderMetaRow>{};
    rows = member(*rows, step);
    if (!rows) co_return std::vector<RenderMetaRow>{};
  }
  std::vector<RenderMetaRow> out;
  if (!rows->is_array()) co_return out;
  for (const auto& element : *rows) {
    // Elements without a usable id are skipped, so the result can be shorter than the page the
    // service sent; the order of the rest is kept.
    if (auto row = parse_render_meta_row(element)) out.push_back(std::move(*row));
  }
  co_return out;
}

}  // namespace vlx::api
