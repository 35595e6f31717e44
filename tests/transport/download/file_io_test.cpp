#include "transport/download/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace vlx::transport::download::detail {
namespace {

std::string joined(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (auto piece : pieces) out += piece;
  return out;
}

// Bytes arrive in pieces of any size and leave in steps of another: every step sees the next bytes in order, and
// the positioned write of a step's pieces lands them where the step says.
TEST(BodyBuffer, StepsAcrossPiecesKeepTheBytesInOrderAndWriteThemWhereTheyBelong) {
  std::mt19937 random(7);
  std::string body(300'000, '\0');
  for (char& c : body) c = static_cast<char>(random());
  const auto path = std::filesystem::temp_directory_path() / ("vlx-body-buffer-" + std::to_string(::getpid()));
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);

  BodyBuffer buffer;
  std::size_t arrived = 0;
  std::size_t written = 0;
  for (const std::size_t step : {1u, 7u, 4096u, 65536u, 100000u}) {
    // A piece, an empty one, and then as many pieces as the step needs.
    while (arrived < body.size() && buffer.size() < step) {
      const std::size_t n = std::min<std::size_t>(body.size() - arrived, 1 + random() % 30000);
      buffer.append(body.substr(arrived, n));
      buffer.append("");
      arrived += n;
    }
    const std::size_t n = std::min(step, buffer.size());
    const auto front = buffer.front(n);
    ASSERT_EQ(joined(front), body.substr(written, n)) << "step " << step;
    ASSERT_TRUE(pwrite_all(fd, front, written, "test file"));
    buffer.consume(n);
    written += n;
    EXPECT_EQ(buffer.size(), arrived - written);
  }
  while (arrived < body.size()) {
    buffer.append(body.substr(arrived, 50'000));
    arrived = std::min(body.size(), arrived + 50'000);
  }
  ASSERT_TRUE(pwrite_all(fd, buffer.front(buffer.size()), written, "test file"));
  buffer.consume(buffer.size() + 10);
  EXPECT_TRUE(buffer.empty());
  EXPECT_TRUE(buffer.front(5).empty());
  ::close(fd);

  std::ifstream in(path, std::ios::binary);
  std::stringstream landed;
  landed << in.rdbuf();
  EXPECT_EQ(landed.str(), body);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace vlx::transport::download::detail
