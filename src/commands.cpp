/*
 * Connects the command names the page uses to the functions of the modules. command_table gives
 * each command its name, its argument specs and one body, which is either a plain function or a
 * coroutine. A body fetches its arguments by position, so the index and kind it asks for must
 * match the order of the specs in its row. It then calls the module's function and brings the
 * result into ordered JSON, or hands on the CmdError. Shared objects such as the context, the
 * opener and the blocking pool arrive as state arguments or come from the registry in inv.states.
 */
#include "commands.hpp"

#include "auth/session_state.hpp"
#include "bell/cmd.hpp"
#include "notify/cmd.hpp"
#include "auth/sign_in.hpp"
#include "context/app_context.hpp"
#include "dcc/detect/kind.hpp"
#include "dcc/detect_cmd.hpp"
#include "dcc/farm_note_cmd.hpp"
#include "dcc/auto_manage.hpp"
#include "dcc/install/recovery.hpp"
#include "dcc/install_cmd.hpp"
#include "dcc/manage/legacy.hpp"
#include "dcc/pipeline.hpp"
#include "dcc/submissions.hpp"
#include "log.hpp"
#include "external.hpp"
#include "i18n/ui_locale.hpp"
#include "last_screen.hpp"
#include "lifecycle/lifecycle.hpp"
#include "lifecycle/ui_zoom.hpp"
#include "os_platform.hpp"
#include "panel/panel_cmd.hpp"
#include "platform/opener.hpp"
#include "realtime/cmd.hpp"
#include "realtime/download_keys.hpp"
#include "realtime/output_cmd.hpp"
#include "render/cmd.hpp"
#include "render/job_cmd.hpp"
#include "transfers/history_commands.hpp"
#include "storage/spaces.hpp"
#include "transport/cmd.hpp"
#include "transport/local_files.hpp"
#include "transport/partial.hpp"
#include "transport/resume.hpp"
#include "transport/download_cmd.hpp"
#include "transport/spaces_keys.hpp"
#include "ui_flag.hpp"

namespace vlx {

using namespace ipc;

namespace {

// Every body here answers ordered JSON (see `ipc::ordered_json`): in this file `json` is that type, so an answer
// keeps the member order its type writes, from the command's own value to the page.
using json = nlohmann::ordered_json;

// Parentheses matter here and in the bodies below: with braces the JSON library may build a
// one-element array around the value.
CmdResult<json> os_platform_cmd(const Invocation&) { return json(os_platform()); }

// Answers at once and needs no argument, so it stands in the table's slot for plain functions.
CmdResult<json> dcc_farm_support_cmd(const Invocation&) { return dcc::farm_support_json(); }

// The coroutine bodies take the Invocation by value, because a coroutine may be suspended long
// after its caller's own object is gone; the copy in the frame keeps the arguments usable after
// each co_await.
Task<CmdResult<json>> dcc_open_plugin_folder_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  auto opener = inv.state<platform::Opener>(1);
  auto blocking = inv.state<BlockingPool>(2);
  // A copy of the context's layout, so that moving it into the call leaves the context as it was.
  auto layout = ctx->dcc_layout;
  auto dcc = inv.text(3);
  auto version = inv.text(4);
  auto opened = co_await dcc::dcc_open_plugin_folder(std::move(layout), *blocking->pool, *opener, std::move(dcc),
                                                     std::move(version));
  if (!opened) co_return tl::unexpected(std::move(opened.error()));
  // The page gets null on success; the opened result is looked at only for its error.
  co_return json(nullptr);
}

// ---- plug-in install, reinstall and repair ----

dcc::PluginOpsEnv plugin_ops_env(const Invocation& inv) {
  // Fixes the first two positions for the four bodies that use it: their rows must begin with the
  // AppContext and the BlockingPool, and their own arguments start at 2.
  return dcc::PluginOpsEnv{.ctx = inv.state<AppContext>(0), .blocking = inv.state<BlockingPool>(1)->pool};
}

Task<CmdResult<json>> dcc_install_plugin_cmd(Invocation inv) {
  const auto env = plugin_ops_env(inv);
  // Arguments 2 to 4 are dcc, version and confirm; reinstall and repair have no confirm and end at
  // 3.
  auto done = co_await dcc::dcc_install_plugin(env, inv.text(2), inv.text(3), inv.boolean(4));
  if (!done) co_return tl::unexpected(std::move(done.error()));
  // The module answers JSON that must hold a string: get throws a type error for anything else.
  // The text is then wrapped in this file's ordered type.
  co_return json(done->get<std::string>());
}

Task<CmdResult<json>> dcc_reinstall_plugin_cmd(Invocation inv) {
  const auto env = plugin_ops_env(inv);
  // Both texts have the same type, so swapping dcc at 2 and version at 3 would still compile.
  auto done = co_await dcc::dcc_reinstall_plugin(env, inv.text(2), inv.text(3));
  if (!done) co_return tl::unexpected(std::move(done.error()));
  co_return json(done->get<std::string>());
}

Task<CmdResult<json>> dcc_repair_plugin_cmd(Invocation inv) {
  const auto env = plugin_ops_env(inv);
  auto found = co_await dcc::dcc_repair_plugin(env, inv.text(2), inv.text(3));
  if (!found) co_return tl::unexpected(std::move(found.error()));
  // As with install and reinstall, the answer must be a JSON string, which is taken out and
  // wrapped anew.
  co_return json(found->get<std::string>());
}

Task<CmdResult<json>> dcc_install_resume_all_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // Takes the pool from the API client inside the context, which is why this row declares no
  // BlockingPool.
  co_return co_await dcc::dcc_install_resume_all(dcc::deferred_env(*ctx, ctx->api.blocking_pool()));
}

// ---- automatic plug-in management ----

CmdResult<json> dcc_auto_manage_running_cmd(const Invocation& inv) {
  // A missing registry counts as not running; the test comes first so that the pointer is not
  // dereferenced when it is null.
  return json(inv.states && dcc::dcc_auto_manage_running(*inv.states));
}

Task<CmdResult<json>> dcc_auto_manage_run_cmd(Invocation inv) {
  // Passes the whole registry on and asks for no context of its own, so scope is argument 0 here.
  co_return co_await dcc::dcc_auto_manage_run(inv.states, inv.text(0));
}

Task<CmdResult<json>> auto_manage_intro_ack_cmd(Invocation inv) {
  // What inv.state returns lives until the end of this full expression, the co_await included, so
  // the context can be dereferenced without a named local. Many bodies below rely on the same
  // rule.
  co_return co_await dcc::auto_manage_intro_ack(*inv.state<AppContext>(0));
}

Task<CmdResult<json>> dcc_set_managed_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // The three texts are dcc, version and installPath in that order, followed by the managed flag.
  // The registry goes along beside the context, as in the automatic run.
  co_return co_await dcc::dcc_set_managed(inv.states, *ctx, inv.text(1), inv.text(2), inv.text(3), inv.boolean(4));
}

Task<CmdResult<json>> dcc_uninstall_plugin_cmd(Invocation inv) {
  const auto env = plugin_ops_env(inv);
  // The module's answer goes straight on, whereas the three bodies above that share plugin_ops_env
  // take a string out of it first.
  co_return co_await dcc::dcc_uninstall_plugin(env, inv.text(2), inv.text(3));
}

// A body of another module whose answer is plain (sorted) JSON: it reaches the page as it always did.
template <Task<CmdResult<nlohmann::json>> (*Body)(Invocation)>
Task<CmdResult<json>> sorted_answer(Invocation inv) {
  // Body is a template argument, so every wrapped function gets a function of its own that the
  // table can name. The co_return converts the sorted JSON to the ordered type, and the members
  // keep their sorted order.
  co_return co_await Body(std::move(inv));
}

// The answer as the dispatcher carries it, in the order its members were written.
CmdResult<json> as_answer(CmdResult<nlohmann::ordered_json> answer) {
  // The error is moved out and wrapped again, so the caller's result must not be used after it was
  // passed in.
  if (!answer) return tl::unexpected(std::move(answer.error()));
  return json(std::move(*answer));
}

// ---- UI support: last screen, v2 flag, external links, UI language ----

Task<CmdResult<json>> ui_zoom_set_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // The shell comes from the registry and is not an argument in the row. The function gets a raw
  // pointer, and this local holds the object for the length of the call.
  auto shell = inv.states->get<platform::Shell>();
  auto done = lifecycle::ui_zoom_set(*ctx->settings, shell.get(), inv.number(1));
  if (!done) co_return tl::unexpected(std::move(done.error()));
  co_return json(nullptr);
}

Task<CmdResult<json>> last_screen_get_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // The look-up gives a plain value and no result type, so this body has no error branch.
  co_return json(co_await last_screen_get(*ctx->settings));
}

Task<CmdResult<json>> last_screen_set_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  auto stored = co_await last_screen_set(*ctx->settings, inv.text(1));
  if (!stored) co_return tl::unexpected(std::move(stored.error()));
  // Answers with what last_screen_set returned, which need not be the path the page sent.
  co_return json(std::move(*stored));
}

Task<CmdResult<json>> ui_flag_get_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // The flag is read from the settings on every call; nothing is kept here between calls.
  co_return json((co_await read_ui_v2_flag(*ctx->settings)).to_json());
}

// The opener is the shell's (registered at start-up), not an argument of the call.
Task<CmdResult<json>> open_external_cmd(Invocation inv) {
  // In this row the url comes first and the opener second, so the state is at 1 and the text at 0.
  auto opener = inv.state<platform::Opener>(1);
  auto opened = co_await open_external(*opener, inv.text(0));
  if (!opened) co_return tl::unexpected(std::move(opened.error()));
  // A default-constructed JSON value is null, the same answer as json(nullptr) elsewhere.
  co_return json();
}

Task<CmdResult<json>> ui_locale_get_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // The machine's language is asked for on each call and passed in beside the settings, so the
  // module works from both.
  co_return json((co_await i18n::ui_locale_state(*ctx->settings, i18n::machine_language())).to_json());
}

Task<CmdResult<json>> ui_locale_set_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // Without a registry or a registered TrayRefresh, refresh_tray stays an empty function and is
  // passed on like that. The tag is optional as well, so a call without one reaches ui_locale_set
  // with no language named.
  auto tray = inv.states ? inv.states->get<i18n::TrayRefresh>() : nullptr;
  std::function<void()> refresh_tray;
  if (tray) refresh_tray = tray->run;
  auto state = co_await i18n::ui_locale_set(*ctx->settings, inv.opt_text(1), i18n::machine_language(), refresh_tray);
  if (!state) co_return tl::unexpected(std::move(state.error()));
  co_return json(state->to_json());
}

// ---- Lifecycle: census, quit guard, settings, start at login ----

Task<CmdResult<json>> transfers_census_cmd(Invocation inv) {
  (void)inv.state<AppContext>(0);
  // The census works on the whole registry, which must be present here; the context in the row is
  // fetched but not passed on.
  co_return co_await lifecycle::transfers_census(*inv.states);
}

Task<CmdResult<json>> lifecycle_quit_ack_cmd(Invocation inv) {
  // The row lists seq before the state, hence number 0 and state 1.
  lifecycle::lifecycle_quit_ack(*inv.state<lifecycle::QuitAskState>(1), inv.uint64(0));
  co_return json(nullptr);
}

Task<CmdResult<json>> lifecycle_quit_confirm_cmd(Invocation inv) {
  // Nothing is awaited: the answer is ready when the call returns, and the body is a coroutine to
  // fit the slot its row fills. The app is a third argument here, which the acknowledgement above
  // does without.
  co_return lifecycle::lifecycle_quit_confirm(*inv.state<lifecycle::QuitAskState>(1),
                                              *inv.state<lifecycle::LifecycleApp>(2), inv.uint64(0));
}

Task<CmdResult<json>> app_settings_get_cmd(Invocation inv) {
  co_return co_await lifecycle::app_settings_get(*inv.state<AppContext>(0));
}

Task<CmdResult<json>> app_settings_set_cmd(Invocation inv) {
  // The braces fill the update in member order, so three orders must agree: the members of
  // AppSettingsUpdate, these indices and the specs in the row. Positions 1 to 5 are five flags in
  // a row, closeHides to spacesTipFolded, where a swap would compile unnoticed; 6 and 7 are
  // spacesView and uiTheme. Each is optional, so the page can send just the settings it wants to
  // name.
  lifecycle::AppSettingsUpdate update{inv.opt_bool(1), inv.opt_bool(2), inv.opt_bool(3), inv.opt_bool(4),
                                      inv.opt_bool(5), inv.opt_text(6), inv.opt_text(7)};
  co_return co_await lifecycle::app_settings_set(*inv.state<AppContext>(0), *inv.states, std::move(update));
}

Task<CmdResult<json>> autostart_get_cmd(Invocation inv) {
  // Reads through a reference to the app object and answers without awaiting.
  co_return lifecycle::autostart_get(*inv.state<lifecycle::LifecycleApp>(0));
}

Task<CmdResult<json>> autostart_set_cmd(Invocation inv) {
  // Gets the pointer itself where the getter gets a reference. The enabled flag comes first in
  // this row, so the app is at 1.
  co_return lifecycle::autostart_set(inv.state<lifecycle::LifecycleApp>(1), inv.boolean(0));
}

// ---- Service API client and sign-in ----

Task<CmdResult<json>> auth_login_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // Username and password are both texts, at 1 and 2, and only their position tells them apart;
  // remember follows at 3.
  auto signed_in = co_await auth::auth_login(*ctx, inv.text(1), inv.text(2), inv.boolean(3));
  // A new sign-in may let the automatic plug-in management do what it could not before.
  if (signed_in) dcc::spawn_auto_manage(inv.states, dcc::AutoManageTrigger::AppStart);
  // Must stay after the check above, because the result is moved out here. The plug-in management
  // was merely started and is not awaited, so the page does not wait for it.
  co_return as_answer(std::move(signed_in));
}

Task<CmdResult<json>> auth_logout_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // auth_logout answers plain JSON, so the conversion to the ordered type happens in the return
  // and no as_answer is needed.
  co_return co_await auth::auth_logout(*ctx);
}

Task<CmdResult<json>> auth_current_user_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // The module already writes ordered JSON; as_answer carries it over without touching the member
  // order.
  co_return as_answer(co_await auth::auth_current_user(*ctx));
}

Task<CmdResult<json>> auth_session_state_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  co_return co_await auth::auth_session_state(*ctx);
}

// ---- Transfer history ----

Task<CmdResult<json>> transfers_list_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // The row names the same TransfersFilter type in its spec, so the two must be changed together.
  // Without a filter an empty optional is passed on.
  co_return co_await transfers::transfers_list(*ctx, inv.opt_record<transfers::TransfersFilter>(1));
}

Task<CmdResult<json>> transfer_keys_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // Here and in the next two bodies argument 1 is the transfer's id as a signed 64-bit number.
  co_return co_await transfers::transfer_keys(*ctx, inv.int64(1));
}

Task<CmdResult<json>> transfer_omitted_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  co_return co_await transfers::transfer_omitted(*ctx, inv.int64(1));
}

Task<CmdResult<json>> transfer_guide_seen_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // Unlike the two look-ups above, this one is not awaited: its answer is there when the call
  // returns.
  co_return transfers::transfer_guide_seen(*ctx, inv.int64(1));
}

Task<CmdResult<json>> transfer_set_target_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // The first text is engineId, the second target; this command addresses a transfer by text where
  // its neighbours use a number.
  co_return transfers::transfer_set_target(*ctx, inv.text(1), inv.text(2));
}

// ---- Storage space ----

Task<CmdResult<json>> spaces_list_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // Needs the storage endpoint besides the API client, unlike the delete and folder commands
  // below. Prefix and cursor may each be absent and are passed on as empty optionals.
  co_return as_answer(co_await storage::spaces_list(ctx->api, ctx->storage_endpoint, inv.opt_text(1), inv.opt_text(2)));
}

Task<CmdResult<json>> spaces_delete_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // The module gets the API client alone, not the whole context, and the key as the page sent it.
  co_return as_answer(co_await storage::spaces_delete(ctx->api, inv.text(1)));
}

Task<CmdResult<json>> spaces_create_folder_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // Argument 1 is called relPath in the row, so the page sends a relative path here and a key to
  // the delete command.
  co_return as_answer(co_await storage::spaces_create_folder(ctx->api, inv.text(1)));
}

// ---- Render jobs ----

// The board bodies are read by their strict readers (a member they do not name refuses the body); members given
// twice were already refused by the dispatcher.
template <typename T>
ReadResult<std::any> read_board_body(const nlohmann::json& value) {
  // Made once for each body type and shared by its later calls; it is constant, so sharing it
  // between calls changes nothing.
  static const ipc::DuplicateMembers kNoDuplicates;
  auto body = api::decode<T>(api::JsonIn{value, "", kNoDuplicates});
  if (!body) return tl::unexpected(std::move(body.error()));
  // The typed body travels in a std::any, which needs a copyable type and gives the value back
  // only under exactly the same type. The record type a body asks for must therefore be the T its
  // row gives to board_body.
  return std::any(std::move(*body));
}
template <typename T>
ArgSpec board_body(std::string_view key) {
  // Written out by hand so that read_board_body<T> becomes the reader. The type slot holds void; T
  // is known to the reader alone.
  return {ArgKind::Record, key, std::type_index(typeid(void)), &read_board_body<T>};
}

Task<CmdResult<json>> render_resume_all_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // The result is kept unchecked until the end, so the plug-in submissions below are taken up even
  // when the render queue answered an error.
  auto made = co_await render::render_resume_all(*ctx);
  // Then the plug-in submissions the app died in, when this process runs the pipeline; the answer stays the
  // render queue's count.
  if (auto pipeline = inv.states ? inv.states->get<dcc::AutopackagePipeline>() : nullptr) {
    // Awaited, so the page's answer comes only after this resume has ended as well.
    const std::uint64_t finished = co_await dcc::resume_inflight(pipeline, true);
    if (finished > 0) VLX_INFO("resume: finished {} plugin submission(s) from RENDER JOBS", finished);
  }
  // Returned as it came, success or error; the number of finished submissions goes to the log
  // alone.
  co_return made;
}

Task<CmdResult<json>> plugin_submissions_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // The registry of submissions is a shared state object at position 1, held by this local until
  // the answer is ready.
  auto store = inv.state<dcc::SubmissionRegistry>(1);
  co_return co_await dcc::plugin_submissions(*ctx, *store);
}

// ---- DCC detection ----

CmdResult<json> installation_list(CmdResult<std::vector<state::InstallationView>> views) {
  if (!views) return tl::unexpected(std::move(views.error()));
  // Begins as an array so that an empty list is answered as []; a default-constructed value would
  // go out as null.
  json answer = json::array();
  for (const auto& view : *views) answer.push_back(view);
  return answer;
}

Task<CmdResult<json>> dcc_detect_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // A fresh detection gets the registry besides the context, while the cached variant below works
  // from the context alone. Both answers take their shape from installation_list.
  auto views = co_await dcc::dcc_detect(*ctx, inv.states);
  co_return installation_list(std::move(views));
}

Task<CmdResult<json>> dcc_detect_cached_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  auto views = co_await dcc::dcc_detect_cached(*ctx);
  co_return installation_list(std::move(views));
}

Task<CmdResult<json>> dcc_browse_for_dcc_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // The mustExist flag is optional and passed on undecided, so what its absence means is settled
  // in dcc_browse_for_dcc.
  auto view = co_await dcc::dcc_browse_for_dcc(*ctx, inv.text(1), inv.text(2), inv.opt_bool(3));
  if (!view) co_return tl::unexpected(std::move(view.error()));
  co_return json(*view);
}

Task<CmdResult<json>> dcc_farm_versions_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // The cache is a shared state object, so notes kept in it outlive this one call.
  auto cache = inv.state<dcc::FarmNoteCache>(1);
  co_return co_await dcc::dcc_farm_versions(*ctx, *cache);
}

// One body for five commands that differ only in the end of the path: render_job_one passes an
// empty suffix for the job itself, job_board passes /board. As a template argument the suffix
// gives each command its own function to name in the table.
template <const char* Suffix>
Task<CmdResult<json>> job_view_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  co_return co_await render::job_view(*ctx, inv.int64(1), Suffix);
}
// Named arrays, because a string literal may not be used directly as a template argument of type
// const char*. They must keep static storage.
constexpr char kJobOne[] = "";
constexpr char kJobBoard[] = "/board";
constexpr char kJobQcReport[] = "/qc-report";
constexpr char kJobPlaintextLog[] = "/plaintext-log";
constexpr char kJobFailureReason[] = "/failure-reason";

Task<CmdResult<json>> job_analysis_result_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // Has a function of its own in the render module, so it does not go through job_view with a
  // suffix.
  co_return co_await render::job_analysis_result(*ctx, inv.int64(1));
}

Task<CmdResult<json>> chat_dialogues_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // State and page are both optional and passed on as they came; no default is chosen here.
  co_return co_await render::chat_dialogues(*ctx, inv.opt_text(1), inv.opt_uint32(2));
}

Task<CmdResult<json>> job_board_flag_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // The three board commands share one layout: context, job id, body. The type named here has to
  // be the one in the row's board_body, and a body its strict reader refuses yields an error in
  // place of a record.
  co_return co_await render::board_flag(*ctx, inv.int64(1), inv.record<api::BoardFlagReq>(2));
}

Task<CmdResult<json>> job_board_say_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // Differs from the flag command in its request type and target function; BoardSayReq has to
  // appear in the row too.
  co_return co_await render::board_say(*ctx, inv.int64(1), inv.record<api::BoardSayReq>(2));
}

Task<CmdResult<json>> job_board_answer_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // Again the request type is tied to the row, here BoardAnswerReq.
  co_return co_await render::board_answer(*ctx, inv.int64(1), inv.record<api::BoardAnswerReq>(2));
}

Task<CmdResult<json>> render_jobs_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // This body and the next two take the context alone, so their rows hold a single spec at
  // position 0.
  co_return co_await render::render_jobs(*ctx);
}

Task<CmdResult<json>> render_job_meta_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  co_return co_await render::render_job_meta(*ctx);
}

Task<CmdResult<json>> credits_check_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  co_return co_await render::credits_check(*ctx);
}

// ---- Upload engine: local files ----

Task<CmdResult<json>> enumerate_dir_files_cmd(Invocation inv) {
  // The file commands have no AppContext, and their pool comes last in the row: at 2 here, behind
  // the folder and the channel, and at 1 in the two bodies below.
  auto pool = inv.state<BlockingPool>(2);
  // The second argument is the onScan channel, handed to the enumeration together with the pool.
  co_return co_await transport::enumerate_dir_files(*pool->pool, inv.text(0), inv.channel(1));
}

Task<CmdResult<json>> local_paths_kind_cmd(Invocation inv) {
  auto pool = inv.state<BlockingPool>(1);
  // Takes a list of paths in one call, so the page need not send a command for each path.
  co_return co_await transport::local_paths_kind(*pool->pool, inv.texts(0));
}

Task<CmdResult<json>> scan_scene_texts_cmd(Invocation inv) {
  auto pool = inv.state<BlockingPool>(1);
  co_return co_await transport::scan_scene_texts(*pool->pool, inv.texts(0));
}

// ---- Upload engine: start and control ----

Task<CmdResult<json>> upload_start_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // Entries and files are both optional, and the choice between them is left to upload_start. The
  // two channels have the same type: 3 is onProgress and 4 onPrepare, and swapping them would
  // compile. The text at 5 is resendOf.
  co_return co_await transport::upload_start(*ctx, inv.opt_record<std::vector<transport::UploadEntry>>(1),
                                             inv.opt_texts(2), inv.channel(3), inv.channel(4), inv.opt_text(5));
}

Task<CmdResult<json>> upload_active_cmd(Invocation inv) {
  co_return co_await transport::upload_active(*inv.state<AppContext>(0));
}

Task<CmdResult<json>> upload_attach_cmd(Invocation inv) {
  // Takes a job id and a channel of its own, so the page can hand in a new onProgress channel for
  // an upload that was started by another call.
  co_return co_await transport::upload_attach(*inv.state<AppContext>(0), inv.text(1), inv.channel(2));
}

Task<CmdResult<json>> upload_cancel_cmd(Invocation inv) {
  // The row calls this text jobId, whereas the pause and resume rows call theirs id; the page has
  // to use the matching key.
  co_return co_await transport::upload_cancel(*inv.state<AppContext>(0), inv.text(1));
}

// Serves two commands: upload_pause is the instance with true, upload_resume the one with false.
// The direction is thus fixed by the table and is not an argument the page could send.
template <bool Paused>
Task<CmdResult<json>> upload_set_paused_cmd(Invocation inv) {
  co_return co_await transport::upload_set_paused(*inv.state<AppContext>(0), inv.text(1), Paused);
}

Task<CmdResult<json>> upload_pause_all_cmd(Invocation inv) {
  // Not awaited, unlike the pause of a single upload, and no id is taken.
  co_return transport::upload_pause_all(*inv.state<AppContext>(0));
}

Task<CmdResult<json>> upload_resume_paused_cmd(Invocation inv) {
  // The counterpart of the pause above; it takes no channel, which upload_resume_all does.
  co_return transport::upload_resume_paused(*inv.state<AppContext>(0));
}

Task<CmdResult<json>> upload_resume_all_cmd(Invocation inv) {
  // Gets a channel for progress, which the page passes with this call.
  co_return co_await transport::upload_resume_all(*inv.state<AppContext>(0), inv.channel(1));
}

Task<CmdResult<json>> submit_partial_cmd(Invocation inv) {
  // The job id may be absent, but both lists are required: 2 holds the entries to upload, 3 the
  // omitted entries the user's side sends as accepted. Both record types must match the row.
  co_return co_await transport::submit_partial(*inv.state<AppContext>(0), inv.opt_text(1),
                                               inv.record<std::vector<transport::UploadEntry>>(2),
                                               inv.record<std::vector<api::OmittedEntry>>(3));
}

Task<CmdResult<json>> upload_paused_cmd(Invocation inv) {
  // Answers at once from the context, without a co_await.
  co_return transport::upload_paused(*inv.state<AppContext>(0));
}

// ---- download engine ----

CmdResult<json> null_or_error(CmdResult<void> done) {
  // A CmdResult<void> has no value that could become JSON, so success is spelled out as null for
  // the download commands that answer nothing else.
  if (!done) return tl::unexpected(std::move(done.error()));
  return json(nullptr);
}

Task<CmdResult<json>> download_start_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // The download functions get the context pointer itself and not a reference, so they can hold on
  // to the context beyond this call. The progress channel is wrapped by channel_sink first. Prefix
  // and transferId may be absent; destFolder at 2 is required.
  co_return as_answer(co_await transport::download_start(ctx, inv.opt_text(1), inv.text(2),
                                                         transport::channel_sink(inv.channel(3)), inv.opt_text(4)));
}

Task<CmdResult<json>> download_resume_all_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // As in download_start, the context goes in as a pointer and the channel through channel_sink.
  co_return as_answer(co_await transport::download_resume_all(ctx, transport::channel_sink(inv.channel(1))));
}

// One body for two rows, as with uploads: download_pause is the instance with true,
// download_resume the one with false.
template <bool Paused>
Task<CmdResult<json>> download_pause_cmd(Invocation inv) {
  co_return null_or_error(co_await transport::download_set_paused(inv.state<AppContext>(0), inv.text(1), Paused));
}

Task<CmdResult<json>> download_cancel_cmd(Invocation inv) {
  // The id is named jobId in this row but id in those of pause and resume.
  co_return null_or_error(co_await transport::download_cancel(inv.state<AppContext>(0), inv.text(1)));
}

Task<CmdResult<json>> download_transfer_id_cmd(Invocation inv) {
  // Takes prefix and destFolder at the same positions as download_start, so the page can ask with
  // the same pair of values.
  auto id = co_await transport::download_transfer_id(inv.state<AppContext>(0), inv.opt_text(1), inv.text(2));
  if (!id) co_return tl::unexpected(std::move(id.error()));
  co_return json(std::move(*id));
}

Task<CmdResult<json>> spaces_download_keys_cmd(Invocation inv) {
  // The texts at 1 and 3 are base and destFolder with the list of keys between them; destFolder
  // may be absent here, while download_start requires it.
  auto summary = co_await transport::spaces_download_keys(inv.state<AppContext>(0), inv.text(1), inv.texts(2),
                                                          inv.opt_text(3), transport::channel_sink(inv.channel(4)));
  if (!summary) co_return tl::unexpected(std::move(summary.error()));
  co_return json(summary->to_json());
}

// ---- Realtime ----

Task<CmdResult<json>> realtime_subscribe_cmd(Invocation inv) {
  // Gets the context as a pointer together with the onEvent channel, so a subscription can keep
  // the context alive after this call has answered.
  co_return co_await realtime::realtime_subscribe(inv.state<AppContext>(0), inv.channel(1));
}

// ---- Auto-download and output folders ----

Task<CmdResult<json>> auto_download_mode_set_cmd(Invocation inv) {
  // The process environment is handed in as a value of this call; the other commands of this group
  // that need it receive it the same way.
  co_return co_await realtime::auto_download_mode_set(*inv.state<AppContext>(0), inv.text(1), platform::process_env());
}
Task<CmdResult<json>> auto_download_job_set_cmd(Invocation inv) {
  // The flag at 2 is optedIn, so true means the job takes part.
  co_return co_await realtime::auto_download_job_set(*inv.state<AppContext>(0), inv.int64(1), inv.boolean(2));
}
Task<CmdResult<json>> auto_download_job_opt_out_cmd(Invocation inv) {
  // Same layout as the command above but the opposite sense: the flag is optedOut, so true takes
  // the job out.
  co_return co_await realtime::auto_download_job_opt_out(*inv.state<AppContext>(0), inv.int64(1), inv.boolean(2));
}
Task<CmdResult<json>> auto_download_job_get_cmd(Invocation inv) {
  // Needs the environment besides the job, which the two setters above do without.
  co_return co_await realtime::auto_download_job_get(*inv.state<AppContext>(0), inv.int64(1), platform::process_env());
}
Task<CmdResult<json>> job_output_prefix_cmd(Invocation inv) {
  // Works from the context and the job id alone; the folder command below also takes a scene name
  // and the environment.
  co_return co_await realtime::job_output_prefix(*inv.state<AppContext>(0), inv.int64(1));
}
Task<CmdResult<json>> job_output_dir_cmd(Invocation inv) {
  // The scene name is optional, so the page can ask for the folder of a job whose scene it does
  // not know.
  co_return co_await realtime::job_output_dir(*inv.state<AppContext>(0), inv.int64(1), inv.opt_text(2),
                                              platform::process_env());
}
Task<CmdResult<json>> auto_download_config_get_cmd(Invocation inv) {
  co_return co_await realtime::auto_download_config_get(*inv.state<AppContext>(0), platform::process_env());
}
Task<CmdResult<json>> auto_download_config_set_cmd(Invocation inv) {
  // The enabled flag must be sent with every call, whereas destFolder may be left out.
  co_return co_await realtime::auto_download_config_set(*inv.state<AppContext>(0), inv.boolean(1), inv.opt_text(2));
}
Task<CmdResult<json>> output_dirs_scan_cmd(Invocation inv) {
  co_return co_await realtime::output_dirs_scan(*inv.state<AppContext>(0), platform::process_env());
}
Task<CmdResult<json>> output_local_counts_cmd(Invocation inv) {
  // Same arguments as the output folder command: job, optional scene name, environment. The state
  // command below follows suit, so a change of one row concerns the others.
  co_return co_await realtime::output_local_counts(*inv.state<AppContext>(0), inv.int64(1), inv.opt_text(2),
                                                   platform::process_env());
}
Task<CmdResult<json>> output_local_state_cmd(Invocation inv) {
  co_return co_await realtime::output_local_state(*inv.state<AppContext>(0), inv.int64(1), inv.opt_text(2),
                                                  platform::process_env());
}
Task<CmdResult<json>> download_keys_cmd(Invocation inv) {
  // Here the work is named by a job id and an optional scene name, where spaces_download_keys
  // takes a base path; the keys are at 3 and the channel at 4 in this row.
  auto summary = co_await realtime::download_keys(inv.state<AppContext>(0), inv.int64(1), inv.opt_text(2),
                                                  inv.texts(3), transport::channel_sink(inv.channel(4)));
  if (!summary) co_return tl::unexpected(std::move(summary.error()));
  // Written out and parsed again, so the ordered type takes over the members in the order the
  // summary's text has them.
  co_return json::parse(summary->to_json().dump());
}
// Needs neither arguments nor state, so the Invocation stays unnamed.
Task<CmdResult<json>> log_dir_get_cmd(Invocation) { co_return co_await realtime::log_dir_get(platform::process_env()); }
Task<CmdResult<json>> open_log_dir_cmd(Invocation inv) {
  // Uses the opener at position 0 and no context; the folder itself follows from the environment.
  co_return co_await realtime::open_log_dir(*inv.state<platform::Opener>(0), platform::process_env());
}
Task<CmdResult<json>> reveal_in_folder_cmd(Invocation inv) {
  // Two states come first, the context and the opener, so the path is at 2.
  co_return co_await realtime::reveal_in_folder(*inv.state<AppContext>(0), *inv.state<platform::Opener>(1), inv.text(2));
}

// ---- Notifications and the bell ----

Task<CmdResult<json>> notify_prefs_get_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  auto prefs = co_await notify::read_notify_prefs(*ctx->settings);
  if (!prefs) co_return tl::unexpected(std::move(prefs.error()));
  // The error case has been dealt with above, so the preferences are there and write their own
  // JSON.
  co_return prefs->to_json();
}

Task<CmdResult<json>> notify_prefs_set_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // Enabled, kinds and asked are each optional and passed on as they came, so an absent value can
  // be told apart from false or an empty list.
  auto prefs = co_await notify::notify_prefs_set(*ctx->settings, inv.opt_bool(1), inv.opt_texts(2), inv.opt_bool(3));
  if (!prefs) co_return tl::unexpected(std::move(prefs.error()));
  co_return prefs->to_json();
}

// Takes no argument and awaits nothing; it is a coroutine because its row uses that slot.
Task<CmdResult<json>> notify_permission_request_cmd(Invocation) { co_return json(notify::notify_permission_request()); }

Task<CmdResult<json>> bell_list_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // The limit goes on unchecked, since bell_list brings it into range itself. Its ordered answer
  // needs no conversion.
  co_return co_await bell::bell_list(*ctx->bell, inv.opt_uint32(1));
}

Task<CmdResult<json>> bell_mark_read_cmd(Invocation inv) {
  auto ctx = inv.state<AppContext>(0);
  // An absent list and an empty one must stay apart on the way here: without ids every unread item
  // of the owner is marked, with [] none.
  auto marked = co_await bell::bell_mark_read(*ctx->bell, inv.opt_ints(1));
  if (!marked) co_return tl::unexpected(std::move(marked.error()));
  co_return json(*marked);
}

}  // namespace

// Builds the list anew on every call. In a row the third member is a plain function and the fourth
// a coroutine; one of the two is set and the other null. The position of a spec is the index its
// body reads, so inserting a spec shifts the numbers in that body: with dcc and version behind two
// states, they are read at 2 and 3. The quoted names are the keys of the arguments, and renaming
// one changes what the page has to send.
std::vector<CommandRow> command_table() {
  return {
      // Application start-up and command dispatch.
      {"os_platform", {}, &os_platform_cmd, nullptr},
      {"dcc_farm_support", {}, &dcc_farm_support_cmd, nullptr},
      {"dcc_open_plugin_folder",
       {arg::state<AppContext>("ctx"), arg::state<platform::Opener>("opener"), arg::state<BlockingPool>("blocking"),
        arg::text("dcc"), arg::text("version")},
       nullptr, &dcc_open_plugin_folder_cmd},

      // Plug-in install, reinstall and repair.
      {"dcc_install_plugin",
       {arg::state<AppContext>("ctx"), arg::state<BlockingPool>("blocking"), arg::text("dcc"), arg::text("version"),
        arg::boolean("confirm")},
       nullptr, &dcc_install_plugin_cmd},
      {"dcc_reinstall_plugin",
       {arg::state<AppContext>("ctx"), arg::state<BlockingPool>("blocking"), arg::text("dcc"), arg::text("version")},
       nullptr, &dcc_reinstall_plugin_cmd},
      {"dcc_repair_plugin",
       {arg::state<AppContext>("ctx"), arg::state<BlockingPool>("blocking"), arg::text("dcc"), arg::text("version")},
       nullptr, &dcc_repair_plugin_cmd},
      {"dcc_install_resume_all", {arg::state<AppContext>("ctx")}, nullptr, &dcc_install_resume_all_cmd},
      {"dcc_auto_manage_running", {}, &dcc_auto_manage_running_cmd, nullptr},
      {"dcc_auto_manage_run", {arg::text("scope")}, nullptr, &dcc_auto_manage_run_cmd},
      {"auto_manage_intro_ack", {arg::state<AppContext>("ctx")}, nullptr, &auto_manage_intro_ack_cmd},
      {"dcc_set_managed",
       {arg::state<AppContext>("ctx"), arg::text("dcc"), arg::text("version"), arg::text("installPath"),
        arg::boolean("managed")},
       nullptr, &dcc_set_managed_cmd},
      {"dcc_uninstall_plugin",
       {arg::state<AppContext>("ctx"), arg::state<BlockingPool>("blocking"), arg::text("dcc"), arg::text("version")},
       nullptr, &dcc_uninstall_plugin_cmd},
      // Legacy plug-in clean-up: nothing of the older app exists on this desktop.
      {"dcc_legacy_scan", {}, &dcc::dcc_legacy_scan, nullptr},
      {"dcc_legacy_cleanup", {}, &dcc::dcc_legacy_cleanup, nullptr},
      {"dcc_legacy_open_uninstaller", {}, &dcc::dcc_legacy_open_uninstaller, nullptr},

      {"last_screen_get", {arg::state<AppContext>("ctx")}, nullptr, &last_screen_get_cmd},
      {"last_screen_set", {arg::state<AppContext>("ctx"), arg::text("path")}, nullptr, &last_screen_set_cmd},
      {"ui_flag_get", {arg::state<AppContext>("ctx")}, nullptr, &ui_flag_get_cmd},
      {"open_external", {arg::text("url"), arg::state<platform::Opener>("opener")}, nullptr, &open_external_cmd},
      {"ui_locale_get", {arg::state<AppContext>("ctx")}, nullptr, &ui_locale_get_cmd},
      {"ui_locale_set", {arg::state<AppContext>("ctx"), arg::opt_text("tag")}, nullptr, &ui_locale_set_cmd},

      // Service API client and sign-in.
      {"auth_login",
       {arg::state<AppContext>("ctx"), arg::text("username"), arg::text("password"), arg::boolean("remember")},
       nullptr,
       &auth_login_cmd},
      {"auth_logout", {arg::state<AppContext>("ctx")}, nullptr, &auth_logout_cmd},
      {"auth_current_user", {arg::state<AppContext>("ctx")}, nullptr, &auth_current_user_cmd},
      {"auth_session_state", {arg::state<AppContext>("ctx")}, nullptr, &auth_session_state_cmd},

      // Transfer history.
      {"transfers_list",
       {arg::state<AppContext>("ctx"), arg::opt_record<transfers::TransfersFilter>("filter")},
       nullptr,
       &transfers_list_cmd},
      {"transfer_keys", {arg::state<AppContext>("ctx"), arg::int64("id")}, nullptr, &transfer_keys_cmd},
      {"transfer_omitted", {arg::state<AppContext>("ctx"), arg::int64("id")}, nullptr, &transfer_omitted_cmd},
      {"transfer_guide_seen", {arg::state<AppContext>("ctx"), arg::int64("id")}, nullptr, &transfer_guide_seen_cmd},
      {"transfer_set_target",
       {arg::state<AppContext>("ctx"), arg::text("engineId"), arg::text("target")},
       nullptr,
       &transfer_set_target_cmd},

      // Lifecycle, tray and quit.
      {"ui_zoom_set", {arg::state<AppContext>("ctx"), arg::number("scale")}, nullptr, &ui_zoom_set_cmd},
      {"transfers_census", {arg::state<AppContext>("ctx")}, nullptr, &transfers_census_cmd},
      {"lifecycle_quit_ack", {arg::uint64("seq"), arg::state<lifecycle::QuitAskState>("state")}, nullptr,
       &lifecycle_quit_ack_cmd},
      {"lifecycle_quit_confirm",
       {arg::uint64("seq"), arg::state<lifecycle::QuitAskState>("state"), arg::state<lifecycle::LifecycleApp>("app")},
       nullptr,
       &lifecycle_quit_confirm_cmd},
      {"app_settings_get", {arg::state<AppContext>("ctx")}, nullptr, &app_settings_get_cmd},
      {"app_settings_set",
       {arg::state<AppContext>("ctx"), arg::opt_bool("closeHides"), arg::opt_bool("autoManagePlugins"),
        arg::opt_bool("sharePluginStatus"), arg::opt_bool("uploadKeepLocalPath"), arg::opt_bool("spacesTipFolded"),
        arg::opt_text("spacesView"), arg::opt_text("uiTheme")},
       nullptr,
       &app_settings_set_cmd},
      {"autostart_get", {arg::state<lifecycle::LifecycleApp>("app")}, nullptr, &autostart_get_cmd},
      {"autostart_set", {arg::boolean("enabled"), arg::state<lifecycle::LifecycleApp>("app")}, nullptr,
       &autostart_set_cmd},

      // Storage space.
      {"spaces_list", {arg::state<AppContext>("ctx"), arg::opt_text("prefix"), arg::opt_text("cursor")}, nullptr,
       &spaces_list_cmd},
      {"spaces_delete", {arg::state<AppContext>("ctx"), arg::text("key")}, nullptr, &spaces_delete_cmd},
      {"spaces_create_folder", {arg::state<AppContext>("ctx"), arg::text("relPath")}, nullptr,
       &spaces_create_folder_cmd},

      // Render jobs.
      {"render_resume_all", {arg::state<AppContext>("ctx")}, nullptr, &render_resume_all_cmd},
      {"render_job_one", {arg::state<AppContext>("ctx"), arg::int64("id")}, nullptr, &job_view_cmd<kJobOne>},
      {"job_board", {arg::state<AppContext>("ctx"), arg::int64("id")}, nullptr, &job_view_cmd<kJobBoard>},
      {"job_qc_report", {arg::state<AppContext>("ctx"), arg::int64("id")}, nullptr, &job_view_cmd<kJobQcReport>},
      {"job_plaintext_log", {arg::state<AppContext>("ctx"), arg::int64("id")}, nullptr,
       &job_view_cmd<kJobPlaintextLog>},
      {"job_analysis_result", {arg::state<AppContext>("ctx"), arg::int64("id")}, nullptr, &job_analysis_result_cmd},
      {"job_failure_reason", {arg::state<AppContext>("ctx"), arg::int64("id")}, nullptr,
       &job_view_cmd<kJobFailureReason>},
      {"chat_dialogues", {arg::state<AppContext>("ctx"), arg::opt_text("state"), arg::opt_uint32("page")}, nullptr,
       &chat_dialogues_cmd},
      {"job_board_flag",
       {arg::state<AppContext>("ctx"), arg::int64("id"), board_body<api::BoardFlagReq>("body")},
       nullptr,
       &job_board_flag_cmd},
      {"job_board_say",
       {arg::state<AppContext>("ctx"), arg::int64("id"), board_body<api::BoardSayReq>("body")},
       nullptr,
       &job_board_say_cmd},
      {"job_board_answer",
       {arg::state<AppContext>("ctx"), arg::int64("id"), board_body<api::BoardAnswerReq>("body")},
       nullptr,
       &job_board_answer_cmd},
      {"render_jobs", {arg::state<AppContext>("ctx")}, nullptr, &render_jobs_cmd},
      {"render_job_meta", {arg::state<AppContext>("ctx")}, nullptr, &render_job_meta_cmd},
      {"credits_check", {arg::state<AppContext>("ctx")}, nullptr, &credits_check_cmd},

      // Plug-in submissions.
      {"plugin_submissions", {arg::state<AppContext>("ctx"), arg::state<dcc::SubmissionRegistry>("store")}, nullptr,
       &plugin_submissions_cmd},
      {"dcc_farm_versions", {arg::state<AppContext>("ctx"), arg::state<dcc::FarmNoteCache>("cache")}, nullptr,
       &dcc_farm_versions_cmd},
      // DCC detection and the installations cache.
      {"dcc_detect", {arg::state<AppContext>("ctx")}, nullptr, &dcc_detect_cmd},
      {"dcc_detect_cached", {arg::state<AppContext>("ctx")}, nullptr, &dcc_detect_cached_cmd},
      {"dcc_browse_for_dcc",
       {arg::state<AppContext>("ctx"), arg::text("dcc"), arg::text("path"), arg::opt_bool("mustExist")}, nullptr,
       &dcc_browse_for_dcc_cmd},
      // Upload engine: local files (no shared context; the blocking pool does the file work).
      {"enumerate_dir_files",
       {arg::text("dir"), arg::channel("onScan"), arg::state<BlockingPool>("blocking")},
       nullptr,
       &enumerate_dir_files_cmd},
      {"local_paths_kind", {arg::texts("paths"), arg::state<BlockingPool>("blocking")}, nullptr,
       &local_paths_kind_cmd},
      {"scan_scene_texts", {arg::texts("paths"), arg::state<BlockingPool>("blocking")}, nullptr,
       &scan_scene_texts_cmd},
      // Submission panel.
      {"plugin_submit_load", {arg::text("submissionId"), arg::state<BlockingPool>("blocking")}, nullptr,
       &sorted_answer<&panel::plugin_submit_load_cmd>},
      {"plugin_submit_action",
       {arg::text("submissionId"), arg::text("action"), arg::value("payload"), arg::state<BlockingPool>("blocking")},
       nullptr, &sorted_answer<&panel::plugin_submit_action_cmd>},
      {"plugin_submit_result", {arg::text("submissionId"), arg::state<BlockingPool>("blocking")}, nullptr,
       &sorted_answer<&panel::plugin_submit_result_cmd>},
      // Realtime job updates.
      {"realtime_subscribe", {arg::state<AppContext>("ctx"), arg::channel("onEvent")}, nullptr,
       &realtime_subscribe_cmd},
      // Upload engine: start and control.
      {"upload_start",
       {arg::state<AppContext>("ctx"), arg::opt_record<std::vector<transport::UploadEntry>>("entries"),
        arg::opt_texts("files"), arg::channel("onProgress"), arg::channel("onPrepare"), arg::opt_text("resendOf")},
       nullptr,
       &upload_start_cmd},
      {"upload_active", {arg::state<AppContext>("ctx")}, nullptr, &upload_active_cmd},
      {"upload_attach", {arg::state<AppContext>("ctx"), arg::text("jobId"), arg::channel("onProgress")}, nullptr,
       &upload_attach_cmd},
      {"upload_cancel", {arg::state<AppContext>("ctx"), arg::text("jobId")}, nullptr, &upload_cancel_cmd},
      {"upload_pause", {arg::state<AppContext>("ctx"), arg::text("id")}, nullptr, &upload_set_paused_cmd<true>},
      {"upload_resume", {arg::state<AppContext>("ctx"), arg::text("id")}, nullptr, &upload_set_paused_cmd<false>},
      {"upload_pause_all", {arg::state<AppContext>("ctx")}, nullptr, &upload_pause_all_cmd},
      {"upload_resume_paused", {arg::state<AppContext>("ctx")}, nullptr, &upload_resume_paused_cmd},
      {"upload_paused", {arg::state<AppContext>("ctx")}, nullptr, &upload_paused_cmd},
      {"upload_resume_all", {arg::state<AppContext>("ctx"), arg::channel("onProgress")}, nullptr,
       &upload_resume_all_cmd},
      {"submit_partial",
       {arg::state<AppContext>("ctx"), arg::opt_text("jobId"),
        arg::record<std::vector<transport::UploadEntry>>("entries"),
        arg::record<std::vector<api::OmittedEntry>>("accepted")},
       nullptr,
       &submit_partial_cmd},
      // Auto-download and output folders.
      {"auto_download_mode_set", {arg::state<AppContext>("ctx"), arg::text("mode")}, nullptr,
       &auto_download_mode_set_cmd},
      {"auto_download_job_set",
       {arg::state<AppContext>("ctx"), arg::int64("backendJobId"), arg::boolean("optedIn")}, nullptr,
       &auto_download_job_set_cmd},
      {"auto_download_job_opt_out",
       {arg::state<AppContext>("ctx"), arg::int64("backendJobId"), arg::boolean("optedOut")}, nullptr,
       &auto_download_job_opt_out_cmd},
      {"auto_download_job_get", {arg::state<AppContext>("ctx"), arg::int64("backendJobId")}, nullptr,
       &auto_download_job_get_cmd},
      {"job_output_prefix", {arg::state<AppContext>("ctx"), arg::int64("backendJobId")}, nullptr,
       &job_output_prefix_cmd},
      {"job_output_dir", {arg::state<AppContext>("ctx"), arg::int64("backendJobId"), arg::opt_text("sceneName")},
       nullptr, &job_output_dir_cmd},
      {"auto_download_config_get", {arg::state<AppContext>("ctx")}, nullptr, &auto_download_config_get_cmd},
      {"auto_download_config_set",
       {arg::state<AppContext>("ctx"), arg::boolean("enabled"), arg::opt_text("destFolder")}, nullptr,
       &auto_download_config_set_cmd},
      {"output_dirs_scan", {arg::state<AppContext>("ctx")}, nullptr, &output_dirs_scan_cmd},
      {"output_local_counts",
       {arg::state<AppContext>("ctx"), arg::int64("backendJobId"), arg::opt_text("sceneName")}, nullptr,
       &output_local_counts_cmd},
      {"output_local_state",
       {arg::state<AppContext>("ctx"), arg::int64("backendJobId"), arg::opt_text("sceneName")}, nullptr,
       &output_local_state_cmd},
      {"download_keys",
       {arg::state<AppContext>("ctx"), arg::int64("backendJobId"), arg::opt_text("sceneName"), arg::texts("keys"),
        arg::channel("onProgress")},
       nullptr, &download_keys_cmd},
      {"log_dir_get", {}, nullptr, &log_dir_get_cmd},
      {"open_log_dir", {arg::state<platform::Opener>("opener")}, nullptr, &open_log_dir_cmd},
      {"reveal_in_folder",
       {arg::state<AppContext>("ctx"), arg::state<platform::Opener>("opener"), arg::text("path")}, nullptr,
       &reveal_in_folder_cmd},
      // Download engine.
      {"download_start",
       {arg::state<AppContext>("ctx"), arg::opt_text("prefix"), arg::text("destFolder"), arg::channel("onProgress"),
        arg::opt_text("transferId")},
       nullptr,
       &download_start_cmd},
      {"download_resume_all", {arg::state<AppContext>("ctx"), arg::channel("onProgress")}, nullptr,
       &download_resume_all_cmd},
      {"download_pause", {arg::state<AppContext>("ctx"), arg::text("id")}, nullptr, &download_pause_cmd<true>},
      {"download_resume", {arg::state<AppContext>("ctx"), arg::text("id")}, nullptr, &download_pause_cmd<false>},
      {"download_cancel", {arg::state<AppContext>("ctx"), arg::text("jobId")}, nullptr, &download_cancel_cmd},
      {"download_transfer_id", {arg::state<AppContext>("ctx"), arg::opt_text("prefix"), arg::text("destFolder")},
       nullptr, &download_transfer_id_cmd},
      {"spaces_download_keys",
       {arg::state<AppContext>("ctx"), arg::text("base"), arg::texts("keys"), arg::opt_text("destFolder"),
        arg::channel("onProgress")},
       nullptr,
       &spaces_download_keys_cmd},
      // Notifications and the bell.
      {"notify_prefs_get", {arg::state<AppContext>("ctx")}, nullptr, &notify_prefs_get_cmd},
      {"notify_prefs_set",
       {arg::state<AppContext>("ctx"), arg::opt_bool("enabled"), arg::opt_texts("kinds"), arg::opt_bool("asked")},
       nullptr, &notify_prefs_set_cmd},
      {"notify_permission_request", {}, nullptr, &notify_permission_request_cmd},
      {"bell_list", {arg::state<AppContext>("ctx"), arg::opt_uint32("limit")}, nullptr, &bell_list_cmd},
      {"bell_mark_read", {arg::state<AppContext>("ctx"), arg::opt_ints("ids")}, nullptr, &bell_mark_read_cmd},
  };
}

}  // namespace vlx
