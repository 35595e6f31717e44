#include "dcc/sequence.hpp"

#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "dcc/child_run.hpp"
#include "dcc_fixtures.hpp"

namespace vlx::dcc {
namespace {

TEST(SequencePattern, TokensAndLiterals) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"tex_<UDIM>.exr", R"(^tex_(\d{4,})\.exr$)"},
      {"render.####.exr", R"(^render\.(\d{4})\.exr$)"},
      {"cache.$F4.bgeo", R"(^cache\.(\d{4})\.bgeo$)"},
      {"shot_%04d.png", R"(^shot_(\d{4})\.png$)"},
      {"shot_%d.png", R"(^shot_(\d+)\.png$)"},
      {"shot_%4d.png", R"(^shot_(\d{4})\.png$)"},
      {"a<f>b", R"(^a(\d+)b$)"},
      {"a<Frame>b", R"(^a(\d+)b$)"},
      {"t_<udim>.tx", R"(^t_(\d{4,})\.tx$)"},
      {"####", R"(^(\d{4})$)"},
      {"<UDIM>_$F2", R"(^(\d{4,})_(\d{2})$)"},
      {"c.$F.bgeo", R"(^c\.(\d+)\.bgeo$)"},
      {"c.$F0.bgeo", R"(^c\.(\d+)\.bgeo$)"},
      {"s_%00d.png", R"(^s_(\d+)\.png$)"},
      {"c.$F99999999999999999999x", R"(^c\.(\d+)x$)"},  // overflows: any width, all twenty digits consumed
      {"a-b&c~d_#", R"(^a\-b\&c\~d_(\d{1})$)"},
      {"(x)[y]{z}+*?^|\\.#", R"(^\(x\)\[y\]\{z\}\+\*\?\^\|\\\.(\d{1})$)"},
      {"caf\xC3\xA9_<UDIM>.exr", "^caf\xC3\xA9_(\\d{4,})\\.exr$"},
      {"<abc><UDIM>", R"(^<abc>(\d{4,})$)"},  // the first "<" is a literal, then the real token
      {"<<UDIM>>", R"(^<(\d{4,})>$)"},
      {"x%s%4x%0", std::nullopt},
      {"cache.$f4.bgeo", std::nullopt},
      {"<UDIMS>.exr", std::nullopt},
      {"<>.exr", std::nullopt},
      {"<UDIM", std::nullopt},
      {"shot.1001.exr", std::nullopt},
      {"plain-name.exr", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, pattern] : cases) EXPECT_EQ(sequence_pattern_regex(name), pattern) << name;
  EXPECT_EQ(digits_pattern(std::nullopt), "\\d+");
  EXPECT_EQ(digits_pattern(12), "\\d{12}");
}

// Random names made of tokens, near-tokens and characters that are special in expressions, with file names made
// by filling the tokens with digits (and a few that almost fit). RE2 decides what packaging takes; Python's re
// with ASCII classes is the independent reading of the same expression, run as a child process.
TEST(SequencePattern, Re2AgreesWithPythonRe) {
  const std::vector<std::string> tokens = {"<UDIM>", "<udim>", "<f>", "<FRAME>", "$F", "$F3", "$F0", "#", "###",
                                           "%04d",   "%d",     "%2d", "%00d"};
  const std::vector<std::string> literals = {"tex", ".", "_", "-", "&", "~", "(", ")", "[", "]", "{", "}", "+",
                                             "*",   "?", "^", "|", "\\", "$", "%", "<", ">", "<abc>", "$f", "%s",
                                             "\xC3\xA9", "\xE6\x97\xA5", " ", "1001", "v2"};
  std::mt19937 random(20240611);
  const auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  const auto digits = [&](std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += static_cast<char>('0' + random() % 10);
    return out;
  };

  nlohmann::json cases = nlohmann::json::array();
  std::vector<std::string> patterns;
  std::vector<std::vector<std::string>> names;
  for (int n = 0; n < 400; ++n) {
    std::vector<std::pair<std::string, bool>> parts;  // text, is a token
    const int count = 1 + static_cast<int>(random() % 5);
    for (int i = 0; i < count; ++i) {
      const bool token = random() % 2 == 0;
      parts.emplace_back(token ? pick(tokens) : pick(literals), token);
    }
    std::string name;
    for (const auto& part : parts) name += part.first;
    const auto pattern = sequence_pattern_regex(name);
    if (!pattern) continue;
    std::vector<std::string> candidates = {name};
    for (int k = 0; k < 6; ++k) {
      std::string candidate;
      for (const auto& [text, token] : parts) candidate += token ? digits(1 + random() % 6) : text;
      candidates.push_back(candidate);
      candidates.push_back(candidate + "x");
    }
    patterns.push_back(*pattern);
    names.push_back(candidates);
    cases.push_back({{"pattern", *pattern}, {"names", candidates}});
  }
  ASSERT_GT(patterns.size(), 100u);

  testing::ScratchDir dir;
  const auto cases_file = dir.write("cases.json", cases.dump());
  auto run = run_child({"/usr/bin/python3", (testing::source_dir() / "tests/dcc/re_check.py").string(), cases_file},
                       ChildLimits{});
  ASSERT_TRUE(run) << run.error().chain();
  ASSERT_TRUE(run->clean_exit()) << run->err_tail;
  const auto answers = nlohmann::json::parse(run->out);
  ASSERT_EQ(answers.size(), patterns.size());

  std::size_t matched = 0;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const re2::RE2 re(patterns[i], re2::RE2::Quiet);
    ASSERT_EQ(re.ok(), answers[i]["compiles"].get<bool>()) << patterns[i];
    ASSERT_TRUE(re.ok()) << patterns[i] << ": " << re.error();
    for (std::size_t k = 0; k < names[i].size(); ++k) {
      const bool ours = re2::RE2::PartialMatch(names[i][k], re);
      EXPECT_EQ(ours, answers[i]["matches"][k].get<bool>()) << patterns[i] << " on " << names[i][k];
      matched += ours ? 1 : 0;
    }
  }
  EXPECT_GT(matched, patterns.size());  // the digit fillings do match, so the comparison covers both answers
}

// RE2 caps counted repetition at 1000; a wider token makes an expression RE2 refuses, which packaging treats as
// "no match in this folder" rather than as a crash or a match of everything.
TEST(SequencePattern, OverwideTokenIsAnInvalidExpression) {
  const auto pattern = sequence_pattern_regex("x.$F5000.exr");
  ASSERT_TRUE(pattern);
  EXPECT_EQ(*pattern, R"(^x\.(\d{5000})\.exr$)");
  EXPECT_FALSE(re2::RE2(*pattern, re2::RE2::Quiet).ok());
}

}  // namespace
}  // namespace vlx::dcc
