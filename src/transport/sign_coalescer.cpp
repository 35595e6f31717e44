#include "transport/sign_coalescer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "api/api_client.hpp"
#include "transport/orchestrator.hpp"

namespace vlx::transport {

namespace {

std::shared_ptr<detail::SignReply> new_reply(const asio::any_io_executor& ex) {
  return std::make_shared<detail::SignReply>(ex, 1);
}

// A member's own wait. A channel closed without a value means its batch was dropped before anyone answered.
Task<Result<std::string>> await_reply(std::shared_ptr<detail::SignReply> reply, std::string_view dropped) {
  auto [ec, answer] = co_await reply->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(std::string(dropped));
  if (!answer) co_return fail(std::move(answer.error()));
  co_return std::move(*answer);
}

void answer(const std::shared_ptr<detail::SignReply>& reply, detail::SignAnswer value) {
  reply->try_send(boost::system::error_code{}, std::move(value));
}

Task<void> sleep_window(std::chrono::nanoseconds window) {
  asio::steady_timer timer(co_await asio::this_coro::executor, window);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

// ---- parts ----

// Should a leader's task go away during its sleep (its frame destroyed before it took the batch), the members it
// gathered would wait for ever and later parts of the key would join them. The guard then takes the batch and
// closes every member's reply, so each fails its attempt with "sign coalescer dropped" and signs again.
class PartSignCoalescer::LeaderGuard {
 public:
  LeaderGuard(PartSignCoalescer& owner, std::string key) : owner_(owner), key_(std::move(key)) {}
  LeaderGuard(const LeaderGuard&) = delete;
  LeaderGuard& operator=(const LeaderGuard&) = delete;
  ~LeaderGuard() {
    if (!armed_) return;
    for (auto& waiter : owner_.take_batch(key_)) waiter.reply->close();
  }
  std::vector<Waiter> take() {
    armed_ = false;
    return owner_.take_batch(key_);
  }

 private:
  PartSignCoalescer& owner_;
  std::string key_;
  bool armed_ = true;
};

std::optional<std::string> PartSignCoalescer::cached_url(const std::string& key, std::uint32_t part) const {
  std::lock_guard lock(cache_mutex_);
  auto it = cache_.find({key, part});
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void PartSignCoalescer::cache_url(const std::string& key, std::uint32_t part, std::string url) {
  std::lock_guard lock(cache_mutex_);
  cache_.insert_or_assign({key, part}, std::move(url));
}

void PartSignCoalescer::forget_url(const std::string& key, std::uint32_t part) {
  std::lock_guard lock(cache_mutex_);
  cache_.erase({key, part});
}

std::uint64_t PartSignCoalescer::requests_sent() const {
  std::lock_guard lock(pending_mutex_);
  return requests_;
}

std::vector<PartSignCoalescer::Waiter> PartSignCoalescer::take_batch(const std::string& key) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(key);
  if (it == pending_.end()) return {};
  auto batch = std::move(it->second);
  pending_.erase(it);
  return batch;
}

Task<Result<std::string>> PartSignCoalescer::sign(std::shared_ptr<UploadContext> upload, std::string key,
                                                  std::string upload_id, std::uint32_t part_number,
                                                  std::string crc_wire) {
  auto source = upload->part_source_of(key);
  if (!source) co_return tl::unexpected(std::move(source.error()));
  const std::uint64_t part_size = source->part_size;

  auto reply = new_reply(co_await asio::this_coro::executor);
  bool leader = false;
  {
    std::lock_guard lock(pending_mutex_);
    auto& list = pending_[key];
    leader = list.empty();
    list.push_back(Waiter{std::move(crc_wire), part_number, reply});
  }

  if (leader) {
    LeaderGuard guard(*this, key);
    co_await sleep_window(window_);
    auto batch = guard.take();
    std::vector<api::PartToSign> parts;
    parts.reserve(batch.size());
    for (const auto& waiter : batch) parts.push_back(api::PartToSign{waiter.part_number, waiter.crc_wire});
    {
      std::lock_guard lock(pending_mutex_);
      ++requests_;
    }
    auto signed_parts = co_await upload->api.sign_part_batch(key, upload_id, std::move(parts), part_size);
    if (!signed_parts) {
      const std::string text = signed_parts.error().chain();
      for (auto& waiter : batch) answer(waiter.reply, tl::unexpected(text));
    } else {
      std::map<std::uint32_t, std::string> urls;
      // A part listed twice keeps its later URL.
      for (auto& one : signed_parts->parts) urls.insert_or_assign(one.part_number, std::move(one.url));
      for (auto& waiter : batch) {
        auto it = urls.find(waiter.part_number);
        if (it == urls.end()) {
          answer(waiter.reply, tl::unexpected(fmt::format("sign-batch returned no URL for part {}", waiter.part_number)));
        } else {
          answer(waiter.reply, it->second);
        }
      }
    }
  }
  co_return co_await await_reply(std::move(reply), "sign coalescer dropped");
}

// ---- single PUTs ----

struct SinglePutSignCoalescer::Replies {
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  Replies(const asio::any_io_executor& ex, std::size_t n) : answers(n), left(n), done(std::make_shared<Done>(ex, 1)) {}

  void answer(std::size_t index, detail::SignAnswer value) {
    bool last = false;
    {
      std::lock_guard lock(mutex);
      if (answers[index]) return;
      answers[index] = std::move(value);
      last = --left == 0;
    }
    if (last) done->try_send(boost::system::error_code{});
  }

  std::mutex mutex;
  std::vector<std::optional<detail::SignAnswer>> answers;
  std::size_t left;
  std::shared_ptr<Done> done;
};

namespace {

constexpr std::string_view kSingleDropped = "single-PUT sign coalescer dropped";

}  // namespace

// Should the leader's task go away during its sleep, the guard answers every member it gathered as dropped, so that
// each signs again in its own turn rather than waiting for ever.
class SinglePutSignCoalescer::LeaderGuard {
 public:
  explicit LeaderGuard(SinglePutSignCoalescer& owner) : owner_(owner) {}
  LeaderGuard(const LeaderGuard&) = delete;
  LeaderGuard& operator=(const LeaderGuard&) = delete;
  ~LeaderGuard() {
    if (!armed_) return;
    for (auto& entry : owner_.take_all()) entry.replies->answer(entry.index, tl::unexpected(std::string(kSingleDropped)));
  }
  std::vector<Entry> take() {
    armed_ = false;
    return owner_.take_all();
  }

 private:
  SinglePutSignCoalescer& owner_;
  bool armed_ = true;
};

std::uint64_t SinglePutSignCoalescer::requests_sent() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<SinglePutSignCoalescer::Entry> SinglePutSignCoalescer::take_all() {
  std::lock_guard lock(mutex_);
  return std::exchange(queue_, {});
}

Task<Result<std::string>> SinglePutSignCoalescer::sign(std::shared_ptr<UploadContext> upload, std::string key,
                                                       std::string crc_wire) {
  std::vector<std::pair<std::string, std::string>> files;
  files.emplace_back(std::move(key), std::move(crc_wire));
  auto answers = co_await sign_all(std::move(upload), std::move(files));
  co_return std::move(answers.front());
}

Task<std::vector<Result<std::string>>> SinglePutSignCoalescer::sign_all(
    std::shared_ptr<UploadContext> upload, std::vector<std::pair<std::string, std::string>> files) {
  if (files.empty()) co_return std::vector<Result<std::string>>{};
  auto replies = std::make_shared<Replies>(co_await asio::this_coro::executor, files.size());
  bool leader = false;
  {
    std::lock_guard lock(mutex_);
    leader = queue_.empty();
    for (std::size_t i = 0; i < files.size(); ++i) {
      queue_.push_back(Entry{std::move(files[i].first), std::move(files[i].second), replies, i});
    }
  }

  if (leader) {
    LeaderGuard guard(*this);
    co_await sleep_window(window_);
    auto batch = guard.take();
    api::Pairs pairs;
    pairs.reserve(batch.size());
    for (const auto& entry : batch) pairs.emplace_back(entry.key, entry.crc_wire);
    {
      std::lock_guard lock(mutex_);
      ++requests_;
    }
    auto urls = co_await upload->api.sign_single_puts("/uploads/sign-batch", std::move(pairs), upload->lease->get());
    if (!urls) {
      const std::string text = urls.error().chain();
      for (auto& entry : batch) entry.replies->answer(entry.index, tl::unexpected(text));
    } else {
      std::map<std::string, std::string, std::less<>> by_key;
      for (auto& one : urls->urls) by_key.insert_or_assign(std::move(one.key), std::move(one.url));
      for (auto& entry : batch) {
        auto it = by_key.find(entry.key);
        if (it == by_key.end()) {
          entry.replies->answer(entry.index, tl::unexpected(fmt::format("sign-batch (single-PUT) returned no URL for {}", entry.key)));
        } else {
          entry.replies->answer(entry.index, it->second);
        }
      }
    }
  }
  (void)co_await replies->done->async_receive(asio::as_tuple(asio::use_awaitable));
  std::vector<Result<std::string>> out;
  out.reserve(replies->answers.size());
  std::lock_guard lock(replies->mutex);
  for (auto& answer : replies->answers) {
    if (!answer) {
      out.push_back(fail(std::string(kSingleDropped)));
    } else if (!*answer) {
      out.push_back(fail(std::move(answer->error())));
    } else {
      out.push_back(std::move(**answer));
    }
  }
  co_return out;
}

}  // namespace vlx::transport
