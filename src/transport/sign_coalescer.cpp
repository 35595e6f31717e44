/*
 * Turns concurrent signing calls into batched requests and hands each caller its own result back.
 * A call appends an entry that points to its `SignReplies`, and the call that found the list empty
 * sleeps the window, takes the list and matches the service's URLs to the entries by part number
 * or object key. Taking the list is what opens the next batch, so it happens before the request is
 * sent. The list mutex decides who leads; the reply object has its own mutex and wakes its caller
 * through a channel.
 */
#include "transport/sign_coalescer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "api/api_client.hpp"
#include "transport/orchestrator.hpp"

namespace vlx::transport {

namespace {

constexpr std::string_view kPartDropped = "sign coalescer dropped";
constexpr std::string_view kSingleDropped = "single-PUT sign coalescer dropped";

// `as_tuple` turns a timer error into a returned value, so a wait that ends early doesn't throw
// and the leader goes on to send its batch.
Task<void> sleep_window(std::chrono::nanoseconds window) {
  asio::steady_timer timer(co_await asio::this_coro::executor, window);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

namespace detail {

// Counts down only on a slot's first answer and signals outside the lock. The channel buffers one
// message, so the signal is kept even when nobody waits yet, as when a leader answers itself
// before calling `wait`.
void SignReplies::answer(std::size_t index, SignAnswer value) {
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    // Returning before the countdown keeps a repeated answer from ending the wait while another
    // slot is still open.
    if (answers_[index]) return;
    answers_[index] = std::move(value);
    last = --left_ == 0;
  }
  if (last) done_.try_send(boost::system::error_code{});
}

// Moves the answers out, so it can be called once per object.
Task<std::vector<Result<std::string>>> SignReplies::wait(std::string_view dropped) {
  // With no slots no answer would ever send the signal, so waiting here would never end. An error
  // on the receive is ignored; slots still open then become `dropped` below.
  if (!answers_.empty()) (void)co_await done_.async_receive(asio::as_tuple(asio::use_awaitable));
  std::vector<Result<std::string>> out;
  out.reserve(answers_.size());
  std::lock_guard lock(mutex_);
  for (auto& answer : answers_) {
    if (!answer) {
      out.push_back(fail(std::string(dropped)));
    } else if (!*answer) {
      out.push_back(fail(std::move(answer->error())));
    } else {
      out.push_back(std::move(**answer));
    }
  }
  co_return out;
}

}  // namespace detail

// ---- parts ----

// Should a leader's task go away during its sleep (its frame destroyed before it took the batch), the members it
// gathered would wait for ever and later parts of the key would join them. The guard then takes the batch and
// answers every member as dropped, so each fails its attempt with "sign coalescer dropped" and signs again.
class PartSignCoalescer::LeaderGuard {
 public:
  LeaderGuard(PartSignCoalescer& owner, std::string key) : owner_(owner), key_(std::move(key)) {}
  LeaderGuard(const LeaderGuard&) = delete;
  LeaderGuard& operator=(const LeaderGuard&) = delete;
  ~LeaderGuard() {
    if (!armed_) return;
    for (auto& waiter : owner_.take_batch(key_)) waiter.reply->answer(0, tl::unexpected(std::string(kPartDropped)));
  }
  std::vector<Waiter> take() {
    // Disarmed first because the guard outlives the request: while that is in flight a later
    // caller may open a new batch under the same key, and an armed destructor would take that
    // batch from its own leader.
    armed_ = false;
    return owner_.take_batch(key_);
  }

 private:
  // The destructor calls into the coalescer, which must therefore outlive the suspended `sign`
  // tasks.
  PartSignCoalescer& owner_;
  std::string key_;
  bool armed_ = true;
};

// Returns a copy made under the lock. `sign` neither reads nor fills this cache; that is left to
// its callers.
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

// Erasing the key makes the next caller find an empty list and lead. A key without a batch gives
// an empty vector.
std::vector<PartSignCoalescer::Waiter> PartSignCoalescer::take_batch(const std::string& key) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(key);
  if (it == pending_.end()) return {};
  auto batch = std::move(it->second);
  pending_.erase(it);
  return batch;
}

// The request carries the leader's `upload_id` and part size for the whole batch, so calls that
// share a key and a window must belong to the same multipart upload. A key without a part source
// fails before it joins a batch.
Task<Result<std::string>> PartSignCoalescer::sign(std::shared_ptr<UploadContext> upload, std::string key,
                                                  std::string upload_id, std::uint32_t part_number,
                                                  std::string crc_wire) {
  auto source = upload->part_source_of(key);
  if (!source) co_return tl::unexpected(std::move(source.error()));
  const std::uint64_t part_size = source->part_size;

  auto reply = std::make_shared<detail::SignReplies>(co_await asio::this_coro::executor, 1);
  bool leader = false;
  {
    std::lock_guard lock(pending_mutex_);
    auto& list = pending_[key];
    // Tested under the same lock as the append, so two callers can't both see an empty list and
    // both lead.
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
      // Counted before sending, so failed requests are included.
      ++requests_;
    }
    auto signed_parts = co_await upload->api.sign_part_batch(key, upload_id, std::move(parts), part_size);
    if (!signed_parts) {
      const std::string text = signed_parts.error().chain();
      for (auto& waiter : batch) waiter.reply->answer(0, tl::unexpected(text));
    } else {
      std::map<std::uint32_t, std::string> urls;
      // A part listed twice keeps its later URL.
      for (auto& one : signed_parts->parts) urls.insert_or_assign(one.part_number, std::move(one.url));
      // If parts 4, 5 and 7 were gathered and URLs came back for 4 and 7, only part 5 fails. The
      // URL is copied, since two waiters may name the same part.
      for (auto& waiter : batch) {
        auto it = urls.find(waiter.part_number);
        if (it == urls.end()) {
          waiter.reply->answer(0, tl::unexpected(fmt::format("sign-batch returned no URL for part {}", waiter.part_number)));
        } else {
          waiter.reply->answer(0, it->second);
        }
      }
    }
  }
  // For a leader the answer is already in by now, so this returns without a further delay.
  auto answers = co_await reply->wait(kPartDropped);
  co_return std::move(answers.front());
}

// ---- single PUTs ----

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

// Leaves the queue empty, which makes the next caller the leader of a new batch.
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

// Entries of several callers mix in one queue, and `replies` with `index` leads each answer home:
// calls with 3 and 2 files give five entries with indexes 0, 1, 2 and 0, 1, sent as one request.
Task<std::vector<Result<std::string>>> SinglePutSignCoalescer::sign_all(
    std::shared_ptr<UploadContext> upload, std::vector<std::pair<std::string, std::string>> files) {
  // An empty list would otherwise find the queue empty, lead and send a request without files.
  if (files.empty()) co_return std::vector<Result<std::string>>{};
  auto replies = std::make_shared<detail::SignReplies>(co_await asio::this_coro::executor, files.size());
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
    // Copied, because `entry.key` is needed again to look up the answer.
    for (const auto& entry : batch) pairs.emplace_back(entry.key, entry.crc_wire);
    {
      std::lock_guard lock(mutex_);
      ++requests_;
    }
    // The lease token is read after the sleep, so the request carries the one current at sending
    // time.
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
  co_return co_await replies->wait(kSingleDropped);
}

}  // namespace vlx::transport
