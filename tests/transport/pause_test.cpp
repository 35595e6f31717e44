// The pause gates' wait, the registry's entries and the table of running runs with their cancel flags.
#include "transport/pause.hpp"

#include <gtest/gtest.h>

#include "loop.hpp"

namespace vlx::transport::test {
namespace {

using namespace std::chrono_literals;

using Waited = std::shared_ptr<std::optional<PauseWait>>;

struct Gates {
  std::shared_ptr<PauseGate> all = PauseGate::make();
  std::shared_ptr<PauseGate> run = PauseGate::make();
  RunHandle cancel;

  [[nodiscard]] Task<PauseWait> wait() const { return PauseHandle::wait_resumed(all, run, cancel); }
};

TEST(PauseGate, EverySetWakesTheWaitersEvenWhenTheValueStays) {
  Loop loop;
  auto gate = PauseGate::make();
  EXPECT_FALSE(gate->set(true));
  auto [paused, seen] = gate->read();
  ASSERT_TRUE(paused);
  auto woke = loop.spawn([](std::shared_ptr<PauseGate> g, std::uint64_t v) -> Task<bool> {
    co_await g->wait_change(v, 1h);
    co_return true;
  }(gate, seen));
  loop.settle();
  ASSERT_FALSE(woke->has_value());
  EXPECT_TRUE(gate->set(true)) << "answers the value before the call";
  loop.settle();
  EXPECT_TRUE(woke->has_value()) << "a set to the same value still wakes";
  EXPECT_EQ(gate->version(), 2u);

  // A set made before the wait started, after the version was read, is not missed.
  auto stale = loop.spawn([](std::shared_ptr<PauseGate> g, std::uint64_t v) -> Task<bool> {
    co_await g->wait_change(v, 1h);
    co_return true;
  }(gate, seen));
  loop.settle();
  EXPECT_TRUE(stale->has_value());
}

TEST(PauseWaitResumed, RunsAtOnceOrAfterBothGatesAreOpen) {
  {
    Loop loop;
    Gates gates;
    auto w = loop.spawn(gates.wait());
    loop.settle();
    EXPECT_EQ(*w, PauseWait::Resumed) << "neither gate paused: no wait";
  }
  {
    Loop loop;
    Gates gates;
    gates.run->set(true);
    auto w = loop.spawn(gates.wait());
    loop.settle();
    EXPECT_FALSE(w->has_value());
    gates.run->set(false);
    loop.settle();
    EXPECT_EQ(*w, PauseWait::Resumed);
  }
  {
    // The all-transfers gate holds a run whose own gate is open; resuming the run's gate alone does not release it.
    Loop loop;
    Gates gates;
    gates.all->set(true);
    auto w = loop.spawn(gates.wait());
    loop.settle();
    gates.run->set(false);
    loop.settle();
    EXPECT_FALSE(w->has_value());
    gates.all->set(false);
    loop.settle();
    EXPECT_EQ(*w, PauseWait::Resumed);
  }
}

TEST(PauseWaitResumed, PausedAgainMeanwhileWaitsOnTheAllTransfersGateAgain) {
  Loop loop;
  Gates gates;
  gates.all->set(true);
  gates.run->set(true);
  auto w = loop.spawn(gates.wait());
  loop.settle();
  gates.all->set(false);  // now waiting on the run's gate
  loop.settle();
  gates.all->set(true);   // paused again before the run's gate opens
  gates.run->set(false);
  loop.settle();
  EXPECT_FALSE(w->has_value()) << "the all-transfers gate is read again after the run's gate";
  gates.all->set(false);
  loop.settle();
  EXPECT_EQ(*w, PauseWait::Resumed);
}

TEST(PauseWaitResumed, TheCancelFlagEndsTheWaitAsCancelled) {
  {
    // Read before the gates: a cancelled run that is not paused ends as cancelled too.
    Loop loop;
    Gates gates;
    gates.cancel.cancel();
    auto w = loop.spawn(gates.wait());
    loop.settle();
    EXPECT_EQ(*w, PauseWait::Cancelled);
  }
  {
    // Set while paused, with no gate change: the 20 ms re-check notices it, without a resume.
    Loop loop;
    Gates gates;
    gates.all->set(true);
    auto w = loop.spawn(gates.wait());
    loop.settle();
    RunHandle copy = gates.cancel;
    copy.cancel();
    while (!w->has_value()) loop.run_one();
    EXPECT_EQ(*w, PauseWait::Cancelled);
    EXPECT_TRUE(gates.all->is_paused());
  }
}

TEST(PauseWaitResumed, AWaitDestroyedMidWayLeavesTheGateUsable) {
  auto gate = PauseGate::make();
  gate->set(true);
  {
    Loop loop;
    auto w = loop.spawn(PauseHandle::wait_resumed(gate, PauseGate::make(), RunHandle()));
    loop.settle();
    ASSERT_FALSE(w->has_value());
  }  // the loop and the waiting task go
  EXPECT_TRUE(gate->set(false));
  Loop loop;
  auto w = loop.spawn(PauseHandle::wait_resumed(gate, PauseGate::make(), RunHandle()));
  loop.settle();
  EXPECT_EQ(*w, PauseWait::Resumed);
}

TEST(PauseRegistry, AnEntryLivesWhileAnyHandleDoesAndKeepsItsFirstKind) {
  auto registry = PauseRegistry::make();
  {
    auto main_run = registry->handle(EngineKind::Download, "job-9");
    auto reverify = registry->handle(EngineKind::Upload, "job-9");
    EXPECT_EQ(main_run.gate(), reverify.gate()) << "one pause stops both runs of the engine id";
    EXPECT_FALSE(registry->set_paused("job-9", EngineKind::Upload, true)) << "the entry stays a download";
    EXPECT_TRUE(registry->set_paused("job-9", EngineKind::Download, true));
    EXPECT_TRUE(reverify.gate()->is_paused());
    {
      PauseHandle moved(std::move(main_run));
    }
    EXPECT_TRUE(registry->contains("job-9", EngineKind::Download)) << "one handle is left";
  }
  EXPECT_FALSE(registry->contains("job-9", EngineKind::Download));
  auto again = registry->handle(EngineKind::Upload, "job-9");
  EXPECT_FALSE(again.gate()->is_paused()) << "a later run of the id starts not paused";
}

TEST(ActiveRuns, CancelReachesTheRunAndARunEndingLateLeavesTheNewerOne) {
  ActiveRuns runs;
  RunHandle older;
  RunHandle newer;
  EXPECT_FALSE(runs.insert("job-1", older).has_value());
  auto replaced = runs.insert("job-1", newer);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_TRUE(replaced->same_as(older));

  EXPECT_TRUE(runs.cancel("job-1"));
  EXPECT_TRUE(newer.cancelled());
  EXPECT_FALSE(older.cancelled()) << "the older run is out of reach";
  EXPECT_FALSE(runs.cancel("job-2"));

  EXPECT_FALSE(runs.remove_if_same("job-1", older)) << "the older run's end leaves the newer entry";
  EXPECT_TRUE(runs.contains("job-1"));
  EXPECT_EQ(runs.try_engine_ids(), std::vector<std::string>{"job-1"});
  EXPECT_TRUE(runs.remove_if_same("job-1", newer));
  EXPECT_EQ(runs.size(), 0u);
  EXPECT_FALSE(runs.remove("job-1").has_value());

  // Copies share the flag; a moved-from handle is still that flag, never an empty one.
  RunHandle a;
  RunHandle b = std::move(a);
  a.cancel();  // NOLINT(bugprone-use-after-move): what is under test
  EXPECT_TRUE(b.cancelled());
  EXPECT_TRUE(b.same_as(a));
}

}  // namespace
}  // namespace vlx::transport::test
