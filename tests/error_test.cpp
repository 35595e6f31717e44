/*
 * Pins down how failures become the records and texts handed to a caller. An Error gathers context
 * lines in front of its message; CmdError::from_error then either recovers the CmdError it was
 * built on or makes an "internal" one out of the joined chain. The record is rendered as JSON,
 * display text or debug text, each compared exactly. OS error and timeout causes travel beside the
 * text and are queried separately.
 */
#include "error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace vlx {
namespace {

using nlohmann::json;

TEST(CmdError, SurvivesContextLines) {
  CmdError inner = CmdError::from_literal("auth.no-token", "not signed in").with_retry_after(7).with_params({{"a", 1}});
  Error wrapped = Error(inner).context("load session").context("refresh task failed");
  // Each context goes in front, so the one added last reads first; the record recovered below
  // carries none of them.
  EXPECT_EQ(wrapped.chain(), "refresh task failed: load session: auth.no-token: not signed in");
  EXPECT_EQ(CmdError::from_error(wrapped), inner);
}

TEST(CmdError, PlainErrorBecomesInternalWithWholeChain) {
  Error e = Error::msg("C").context("B").context("A");
  CmdError out = CmdError::from_error(e);
  EXPECT_EQ(out.code, "internal");
  // With no record inside, the joined chain becomes the message, so the context is not lost.
  EXPECT_EQ(out.message, "A: B: C");
  EXPECT_FALSE(out.retry_after_secs);
  EXPECT_FALSE(out.params);
}

TEST(CmdError, InvokeErrorJson) {
  struct Case {
    CmdError record;
    std::string text;
  };
  // The comparison is on dumped text: nlohmann::json sorts object keys, which puts params before
  // retryAfterSecs. Fields never set are left out, but params set to null is written as null.
  const Case cases[] = {
      {CmdError::from_literal("internal", "boom"), R"({"code":"internal","message":"boom"})"},
      {CmdError::from_literal("dcc.running", "close it").with_retry_after(30).with_params({{"app", "Maya"}}),
       R"({"code":"dcc.running","message":"close it","params":{"app":"Maya"},"retryAfterSecs":30})"},
      {CmdError::from_literal("x.y", "m").with_params(nullptr), R"({"code":"x.y","message":"m","params":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.record.to_invoke_error().dump(), c.text);
}

TEST(CmdError, WithParamsReplacesEarlierParams) {
  CmdError e = CmdError::from_literal("a.b", "m").with_params({{"old", 1}}).with_params({{"new", 2}});
  EXPECT_EQ(*e.params, json({{"new", 2}}));
}

TEST(CmdError, DisplayAndDebugTexts) {
  CmdError e = CmdError::from_literal("net.unreachable", "no \"route\"");
  EXPECT_EQ(e.display(), "net.unreachable: no \"route\"");
  // Debug text escapes the quotes that display leaves raw.
  EXPECT_EQ(e.debug(),
            R"(CmdError { code: "net.unreachable", message: "no \"route\"", retry_after_secs: None, params: None })");
  // Moves out of e, so this must stay its last use.
  EXPECT_EQ(std::move(e).with_retry_after(5).with_params({{"k", true}}).debug(),
            R"(CmdError { code: "net.unreachable", message: "no \"route\"", retry_after_secs: Some(5), params: Some({"k":true}) })");
}

TEST(CodedNote, AlwaysWritesBothKeys) {
  // Unlike a CmdError without params, a note without them still writes the key, as null.
  EXPECT_EQ(json(CodedNote{"dcc.prefs_missing", nullptr}).dump(), R"({"code":"dcc.prefs_missing","params":null})");
  CodedNote back = json::parse(R"({"code":"a.b","params":{"x":[1]}})").get<CodedNote>();
  EXPECT_EQ(back, (CodedNote{"a.b", {{"x", {1}}}}));
}

}  // namespace
}  // namespace vlx

namespace vlx {
namespace {

// Causes stay findable whatever context is put in front, and the command record is unaffected by them.
TEST(ErrorCauses, SurviveContextAndCopies) {
  Error disk = Error::os(ENOSPC, "write a.part").context("download a").context("run job-1");
  EXPECT_EQ(disk.os_error(), ENOSPC);
  EXPECT_FALSE(disk.is_timed_out());
  // Only the two ends are checked, leaving the system's own wording for ENOSPC (28 on Linux) free
  // to vary.
  EXPECT_TRUE(disk.chain().starts_with("run job-1: download a: write a.part: ")) << disk.chain();
  EXPECT_TRUE(disk.chain().ends_with("(os error 28)")) << disk.chain();
  const Error copy = disk;
  EXPECT_EQ(copy.os_error(), ENOSPC);

  // A second cause joins the first instead of replacing it, so both queries answer.
  Error both = Error::timed_out("no body bytes for 60s").with_cause(std::make_shared<OsErrorCause>(ETIMEDOUT));
  EXPECT_TRUE(both.is_timed_out());
  EXPECT_EQ(both.os_error(), ETIMEDOUT);
  EXPECT_EQ(Error::msg("timed out (os error 28)").os_error(), std::nullopt) << "texts decide nothing";

  // An attached timeout does not override the record's own code.
  Error cmd = Error(CmdError::make("downloads.disk-full", "no space")).with_cause(std::make_shared<TimedOutCause>());
  EXPECT_EQ(CmdError::from_error(std::move(cmd).context("outer")).code, "downloads.disk-full");
}

}  // namespace
}  // namespace vlx
