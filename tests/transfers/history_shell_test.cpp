// The history as the front end sees it over the browser shell: rows that runs created, live figures merged into
// stored ones, coalesced change events, and the open rows of a client that stopped shown as interrupted after a
// restart.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "../platform/loopback_client.hpp"
#include "embed/asset_table.hpp"
#include "embed/page_handler.hpp"
#include "history_fixture.hpp"
#include "lib/transfers_sink.hpp"
#include "platform/browser_shell.hpp"

namespace vlx::transfers::test {
namespace {

using nlohmann::json;

// Reads the history the way a page does, through a loopback HTTP shell, while taps feed the
// recorder underneath. serve() builds a shell over the fixture's registry and points the
// recorder's events at it; list() then calls the list command with the shell's token. The tests
// sign in as 42 first, because a run is recorded only under the signed-in owner, and declare with
// expect_applied how many messages their taps posted before they read any row.
class HistoryShellTest : public HistoryFixture {
 protected:
  struct Served {
    std::unique_ptr<platform::BrowserShell> shell;
    std::string token;
    std::uint16_t port = 0;
  };

  Served serve() {
    assets_.add_file("/index.html", "<!doctype html><div id=\"root\"></div>");
    table_ = assets_.build();
    platform::ShellOptions options;
    // The callback captures the fixture and reads table_ on each request, so the table is a member
    // and has to outlive the shell.
    options.pages = [this](std::string_view path) { return embed::serve_asset(table_, path); };
    options.data_dir = dir_.path();
    options.executor = runtime_.executor();
    auto shell = platform::BrowserShell::create(std::move(options));
    if (!shell) throw std::runtime_error(shell.error().chain());
    (*shell)->set_dispatcher(std::make_shared<ipc::Dispatcher>(command_table(), runtime_.executor(), states_));
    EXPECT_TRUE((*shell)->serve());
    ctx_->recorder.set_event_hook(lib::transfers_event_sink(**shell));
    auto info = json::parse(std::ifstream((*shell)->info_file()));
    // Read before the return statement moves the shell out, since the braces are evaluated from
    // left to right and the pointer would be empty by then.
    const auto port = (*shell)->port();
    return {std::move(*shell), info.at("token").get<std::string>(), port};
  }
  json list(const Served& s) {
    auto reply = platform::test::send(
        s.port, {boost::beast::http::verb::post, "/ipc/transfers_list", "{}", {{"x-vlx-shell-token", s.token}}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }

  embed::AssetTableBuilder assets_;
  embed::AssetTable table_;
};

TEST_F(HistoryShellTest, RowsOfRunsWithLiveFiguresAndCoalescedEvents) {
  sign_in_as("42");
  settle();
  auto s = serve();
  platform::test::SseStream events(s.port, s.token);
  ASSERT_EQ(events.status(), 200);

  const auto started = std::chrono::steady_clock::now();
  auto done = TransferTap::make(ctx_->recorder, begin_of(TransferKind::upload, "job-1"), std::string("42"));
  done->sync(300, 3);
  transport::ProgressEvent end;
  end.bytes_completed = 300;
  end.total_bytes = 300;
  end.files_completed = 3;
  end.total_files = 3;
  end.finished = true;
  end.outcome = transport::TransferOutcome::Complete;
  done->apply_progress(end);

  auto running = TransferTap::make(ctx_->recorder, begin_of(TransferKind::folder, "job-2"), std::string("42"));
  running->sync(1000, 10);
  // The last step, i = 50, leaves 500 of 1000 bytes and the name f50, the live figures checked
  // below.
  for (std::uint64_t i = 1; i <= 50; ++i) {
    transport::ProgressEvent step;
    step.bytes_completed = i * 10;
    step.total_bytes = 1000;
    step.files_completed = static_cast<std::uint32_t>(i / 10);
    step.total_files = 10;
    step.current_file = "f" + std::to_string(i);
    running->apply_progress(step);
  }
  // Two opening syncs, one finishing event and fifty steps; the taps post them themselves, so the
  // fixture has to be told the number.
  expect_applied(2 + 1 + 50);
  // This span sets the limit on events at the end: 600 ms would allow 600 / 250 = 2, plus 2, so 4.
  const auto applied = std::chrono::steady_clock::now() - started;

  auto rows = list(s);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("engineId"), "job-2");
  EXPECT_EQ(rows[0].at("state"), "running");
  EXPECT_EQ(rows[0].at("bytesDone"), 500);
  EXPECT_EQ(rows[0].at("live").at("currentFile"), "f50");
  EXPECT_EQ(rows[1].at("engineId"), "job-1");
  EXPECT_EQ(rows[1].at("state"), "complete");
  EXPECT_TRUE(rows[1].at("live").is_null());

  // 56 messages changed two rows; the page hears of both in a few coalesced events.
  std::set<std::int64_t> announced;
  int changed_events = 0;
  const std::set<std::int64_t> expected = {rows[0].at("id").get<std::int64_t>(), rows[1].at("id").get<std::int64_t>()};
  while (announced != expected) {
    auto record = events.next();
    ASSERT_TRUE(record);
    if (record->type != "event" || record->data.at("event") != "transfers-changed") continue;
    ++changed_events;
    for (const auto& id : record->data.at("payload").at("ids")) announced.insert(id.get<std::int64_t>());
  }
  // At most one event per 250 ms while the messages were applied, however many messages there were.
  EXPECT_LE(changed_events, applied / 250ms + 2);
}

TEST_F(HistoryShellTest, RestartedClientShowsTheOpenRowsAsInterrupted) {
  sign_in_as("42");
  auto running = TransferTap::make(ctx_->recorder, begin_of(TransferKind::upload, "job-1"), std::string("42"));
  running->sync(1000, 2);
  expect_applied(1);
  transport::ProgressEvent half;
  half.bytes_completed = 500;
  half.total_bytes = 1000;
  half.total_files = 2;
  running->apply_progress(half);
  expect_applied(1);
  // The client stops with the run still going; the next launch (interface on) closes what was left open.
  ASSERT_TRUE(ctx_->recorder.close_and_wait(10s));
  // Dropped once the writer has ended, so nothing the tap might still post can alter the row that
  // the next launch finds.
  running.reset();
  auto restarted = run(AppContext::create(runtime_.blocking_pool(), "http://127.0.0.1:9/api/v2", db_path(),
                                          memory_tokens()));
  ASSERT_TRUE(restarted) << restarted.error().chain();
  ctx_ = *restarted;
  // serve() builds its dispatcher on this registry, so the list command would otherwise still read
  // the closed context.
  states_->manage<AppContext>(ctx_);
  // The new recorder counts its messages from zero. With the old count of 3 kept, settle() would
  // wait for messages that are not coming and fail after 20 s.
  posted_ = 0;
  sign_in_as("42");
  settle();

  auto s = serve();
  auto rows = list(s);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("state"), "interrupted");
  EXPECT_EQ(rows[0].at("bytesDone"), 500) << "the progress written at exit survives";
  EXPECT_FALSE(rows[0].at("finishedAt").is_null());
}

}  // namespace
}  // namespace vlx::transfers::test
