#include "ipc/json_read.hpp"

#include <gtest/gtest.h>

namespace vlx::ipc {
namespace {

TEST(ParseStrict, ListsEveryMemberGivenTwice) {
  auto parsed = parse_strict(R"({"a":1,"a":2,"b":{"c":[{"d":1,"d":2}],"e/f":1,"e/f":2}})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->value["a"], 2);
  EXPECT_EQ(parsed->duplicates, (std::vector<std::string>{"/a", "/b/c/0/d", "/b/e~1f"}));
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
