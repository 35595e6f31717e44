// Presigning for the upload engine's PUTs, gathered into batches: the parts of one multipart object that ask within
// 3 ms of each other share one "/uploads/mpu/sign-batch" request, and the single-PUT files of a run that ask within
// 25 ms share one "/uploads/sign-batch" request. Twelve parts in flight per file and hundreds of small files per
// run would otherwise cost a service round trip per part or file before a byte moves.
//
// The first caller that finds no batch open for its key (or an empty queue) leads: it sleeps the window, takes the
// batch, sends the one request and answers every member. Every caller, the leader included, then waits for its own
// answer. Locks are held for an append, a take or a cache lookup only, never across a request or a sleep.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <tl/expected.hpp>

#include "error.hpp"
#include "runtime.hpp"

namespace vlx::transport {

class UploadContext;

inline constexpr std::chrono::milliseconds kPartSignWindow{3};
inline constexpr std::chrono::milliseconds kSinglePutSignWindow{25};

namespace detail {
// One member's answer: the presigned URL, or the text of why it has none.
using SignAnswer = tl::expected<std::string, std::string>;

// The answers one caller waits for, one per part or object it asked to have signed; its wait ends once the last
// is in.
class SignReplies {
 public:
  SignReplies(const asio::any_io_executor& ex, std::size_t count) : answers_(count), left_(count), done_(ex, 1) {}

  // The first answer for `index` counts.
  void answer(std::size_t index, SignAnswer value);
  // Every answer, in the order of the indexes; `dropped` stands for one that never came.
  [[nodiscard]] Task<std::vector<Result<std::string>>> wait(std::string_view dropped);

 private:
  std::mutex mutex_;
  std::vector<std::optional<SignAnswer>> answers_;
  std::size_t left_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done_;
};
}  // namespace detail

// The part signing state of one run: the signed-URL cache and the open batches per object key.
class PartSignCoalescer {
 public:
  explicit PartSignCoalescer(std::chrono::nanoseconds window = kPartSignWindow) : window_(window) {}

  // The URL of (key, part) signed earlier in this run; it stays until a 403 for that part drops it.
  [[nodiscard]] std::optional<std::string> cached_url(const std::string& key, std::uint32_t part) const;
  void cache_url(const std::string& key, std::uint32_t part, std::string url);
  void forget_url(const std::string& key, std::uint32_t part);

  // A presigned UploadPart URL for the part, declaring `crc_wire` as its "x-amz-checksum-crc32". The failure of the
  // batch's request reaches every member as plain text (no code), whatever the service answered.
  [[nodiscard]] Task<Result<std::string>> sign(std::shared_ptr<UploadContext> upload, std::string key,
                                               std::string upload_id, std::uint32_t part_number, std::string crc_wire);

  // Signing requests sent by this run (tests and benchmarks read it).
  [[nodiscard]] std::uint64_t requests_sent() const;

 private:
  struct Waiter {
    std::string crc_wire;
    std::uint32_t part_number = 0;
    std::shared_ptr<detail::SignReplies> reply;
  };
  class LeaderGuard;

  [[nodiscard]] std::vector<Waiter> take_batch(const std::string& key);

  const std::chrono::nanoseconds window_;
  mutable std::mutex cache_mutex_;
  std::map<std::pair<std::string, std::uint32_t>, std::string> cache_;
  mutable std::mutex pending_mutex_;
  std::map<std::string, std::vector<Waiter>, std::less<>> pending_;
  std::uint64_t requests_ = 0;  // under pending_mutex_
};

// The single-PUT signing queue of one run.
class SinglePutSignCoalescer {
 public:
  explicit SinglePutSignCoalescer(std::chrono::nanoseconds window = kSinglePutSignWindow) : window_(window) {}

  // A presigned PUT URL for the object, declaring `crc_wire`; the run's lease token goes along.
  [[nodiscard]] Task<Result<std::string>> sign(std::shared_ptr<UploadContext> upload, std::string key,
                                               std::string crc_wire);
  // The same for several objects (key, crc_wire) at once, which join the queue together and share one wait: the
  // answers in the order of `files`.
  [[nodiscard]] Task<std::vector<Result<std::string>>> sign_all(std::shared_ptr<UploadContext> upload,
                                                                std::vector<std::pair<std::string, std::string>> files);

  [[nodiscard]] std::uint64_t requests_sent() const;

 private:
  struct Entry {
    std::string key;
    std::string crc_wire;
    std::shared_ptr<detail::SignReplies> replies;
    std::size_t index = 0;
  };
  class LeaderGuard;

  [[nodiscard]] std::vector<Entry> take_all();

  const std::chrono::nanoseconds window_;
  mutable std::mutex mutex_;
  std::vector<Entry> queue_;
  std::uint64_t requests_ = 0;  // under mutex_
};

}  // namespace vlx::transport
