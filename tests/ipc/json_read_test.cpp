#include "ipc/json_read.hpp"

#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "ipc/args.hpp"
#include "../lib/child_process.hpp"

namespace vlx::ipc {
namespace {

long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// How many bytes the resident memory rose to above where it stood while `work` ran, measured in a child process:
// what this process already holds (the text, earlier tests) does not count, and a child that grows too far hurts
// nobody else. -1 when the child could not tell.
long long peak_growth(const std::function<void()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  vlx::testing::run_in_child([&] {
    ::close(fds[0]);
    // Starts the peak afresh from the present size (a fork already does; this says so).
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS");
    work();
    const long long growth = (status_kib("VmHWM") - before) * 1024LL;
    return ::write(fds[1], &growth, sizeof growth) == sizeof growth ? 0 : 1;
  });
  ::close(fds[1]);
  long long growth = -1;
  if (::read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  ::close(fds[0]);
  return growth;
}

TEST(ParseStrict, ListsEveryMemberGivenTwice) {
  auto parsed = parse_strict(
      R"({"a":1,"a":2,"b":{"c":[{"d":1,"d":2}],"e/f":1,"e/f":2},"x":[0,{"y":[[],{"~":{"z":1,"z":2}}]}]})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->value["a"], 2);
  const auto& dups = parsed->duplicates;
  EXPECT_EQ(std::vector<std::string>(dups.begin(), dups.end()),
            (std::vector<std::string>{"/a", "/b/c/0/d", "/b/e~1f", "/x/1/y/1/~0/z"}));
  EXPECT_EQ(dups.name(2), "e/f");

  // Looked up by pointer the way the typed readers do, without spelling each member's path out.
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> under = {
      {"", 0}, {"/a", 0}, {"/b", 1}, {"/b/c", 1}, {"/b/c/0", 1}, {"/b/c/0/d", 1}, {"/b/c/1", std::nullopt},
      {"/b/e~1f", 2}, {"/b/e/f", std::nullopt}, {"/b/e~0f", std::nullopt}, {"/x/1/y/1/~0", 3},
      {"/x/01", std::nullopt}, {"/x/0", std::nullopt}, {"/x/1/y/1/~", std::nullopt}, {"/ab", std::nullopt},
      {"/", std::nullopt}, {"a", std::nullopt}, {"/b/c/0/d/e", std::nullopt},
  };
  for (const auto& [pointer, first] : under) EXPECT_EQ(dups.first_at_or_under(pointer), first) << pointer;
  for (std::string_view exact : {"/a", "/b/c/0/d", "/b/e~1f", "/x/1/y/1/~0/z"}) EXPECT_TRUE(dups.contains(exact));
  for (std::string_view not_one : {"", "/b", "/b/c/0", "/x/1/y/1/~0", "/b/e~1f/g", "/A"}) {
    EXPECT_FALSE(dups.contains(not_one)) << not_one;
  }
  auto clean = parse_strict(R"({"a":{"b":[1,{"c":2}]}})");
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->duplicates.empty());
}

TEST(ParseStrict, RefusesBadTextAndDeepNestingWithoutCrashing) {
  const std::string deep_array(1'000'000, '[');
  std::string deep_object;
  for (int i = 0; i < 200'000; ++i) deep_object += R"({"a":)";
  const std::string at_limit = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  const std::string over_limit = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  EXPECT_TRUE(parse_strict(at_limit));
  for (const std::string& bad : {deep_array, deep_object, over_limit}) {
    auto r = parse_strict(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "recursion limit exceeded");
  }
  for (std::string_view bad : {"", "{", R"({"a":})", "[1,]", "nul", "\"\\x\"", "{} {}"}) {
    EXPECT_FALSE(parse_strict(bad)) << bad;
  }
}

TEST(ParseStrict, KeepsLargeFlatValues) {
  std::string big = "[";
  for (int i = 0; i < 200'000; ++i) big += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  big += "]";
  auto r = parse_strict(big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value.size(), 200'000u);
}

TEST(ParseStrict, MemoryFollowsTheSizeOfTheText) {
  // Members given twice deep under long names: each once cost a copy of the whole path to it.
  std::string nested;
  for (int depth = 0; depth < 120; ++depth) nested += "{\"" + std::string(1000, static_cast<char>('a' + depth % 26)) + "\":";
  nested += "{";
  for (int i = 0; i < 20'000; ++i) nested += i == 0 ? R"("m":1)" : R"(,"m":1)";
  nested += "}" + std::string(120, '}');
  ASSERT_LT(nested.size(), 250'000u);

  // Reading it as a command argument still refuses the member given twice, naming it.
  const std::string outer(1000, 'a');
  const ArgSpec spec[] = {arg::value(outer)};
  auto read_nested = [&] {
    auto parsed = parse_strict(nested);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->duplicates.size(), 19'999u);
    Call call;
    call.payload = JsonPayload{std::move(parsed->value), std::move(parsed->duplicates)};
    auto args = read_arguments("probe", spec, call, nullptr);
    ASSERT_FALSE(args);
    EXPECT_EQ(args.error(), "invalid args `" + outer + "` for command `probe`: duplicate field `m`");
  };
  read_nested();
  const long long nested_growth = peak_growth(read_nested);
  ASSERT_GE(nested_growth, 0);
  EXPECT_LT(nested_growth, 64LL << 20) << "for a body of " << nested.size() << " bytes";

  // A long flat list: the parse adds nothing per element to the value's own sixteen bytes, and sizes the list once
  // instead of holding its old and new storage at once while it grows. (The value is still held when the peak is
  // read: freeing it is the JSON library's own business.)
  std::string flat = "[";
  while (flat.size() < (16u << 20)) flat += "0,";
  flat += "0]";
  std::optional<tl::expected<ParsedJson, std::string>> held;
  const long long flat_growth = peak_growth([&] { held = parse_strict(flat); });
  ASSERT_GE(flat_growth, 0);
  EXPECT_LT(flat_growth, static_cast<long long>(flat.size()) * 12) << "for a body of " << flat.size() << " bytes";
}

TEST(DescribeUnexpected, NamesValuesLikeTheFrontEndExpects) {
  const std::pair<json, std::string> cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {-3, "integer `-3`"},
      {18446744073709551615ull, "integer `18446744073709551615`"},
      {150.0, "floating point `150.0`"},
      {0.25, "floating point `0.25`"},
      {"a\"b\n", "string \"a\\\"b\\n\""},
      {json::array(), "sequence"},
      {json::object(), "map"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(describe_unexpected(v), text) << v.dump();
}

}  // namespace
}  // namespace vlx::ipc
