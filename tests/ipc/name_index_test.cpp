#include "ipc/name_index.hpp"

#include <gtest/gtest.h>

#include "commands.hpp"
#include "ipc/command_names.hpp"

namespace vlx::ipc {
namespace {

TEST(NameIndex, FindsEveryNameAndNothingElse) {
  NameIndex index(kFrontEndCommandNames);
  for (std::size_t i = 0; i < kFrontEndCommandNames.size(); ++i) {
    std::string_view name = kFrontEndCommandNames[i];
    EXPECT_EQ(index.find(name), static_cast<int>(i)) << name;
    std::string near(name);
    // One byte short is unknown unless it happens to be another command ("upload_paused" -> "upload_pause").
    std::string_view shorter = name.substr(0, name.size() - 1);
    auto other = std::find(kFrontEndCommandNames.begin(), kFrontEndCommandNames.end(), shorter);
    EXPECT_EQ(index.find(shorter),
              other == kFrontEndCommandNames.end() ? -1 : static_cast<int>(other - kFrontEndCommandNames.begin()));
    EXPECT_EQ(index.find(near + "_"), -1) << near;
    for (char& c : near) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(index.find(near), -1) << near;
  }
  EXPECT_EQ(index.find(""), -1);
  EXPECT_EQ(index.find(std::string(200, 'a')), -1);
  EXPECT_EQ(index.find(std::string_view("os_platform\0", 12)), -1);
}

TEST(NameIndex, RefusesDuplicatesAndOverlongNames) {
  std::array<std::string_view, 2> dup = {"a_b", "a_b"};
  EXPECT_THROW(NameIndex{dup}, std::invalid_argument);
  std::string longer(NameIndex::kMaxLen + 1, 'x');
  std::array<std::string_view, 1> too_long = {longer};
  EXPECT_THROW(NameIndex{too_long}, std::invalid_argument);
}

TEST(CommandTable, EveryRowIsAFrontEndCommand) {
  for (const auto& row : command_table()) {
    EXPECT_NE(std::find(kFrontEndCommandNames.begin(), kFrontEndCommandNames.end(), row.name),
              kFrontEndCommandNames.end())
        << row.name;
  }
}

}  // namespace
}  // namespace vlx::ipc
