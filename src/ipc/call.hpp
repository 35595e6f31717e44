// One command call as the shell delivers it: a name, a payload and a one-shot answer slot.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/duplicate_members.hpp"

namespace vlx::ipc {

using nlohmann::json;
// What leaves for the page (answers, channel messages, events) is ordered JSON: the members in the order they were
// written, which is the order the page's types and the wire's contract fix, never sorted by name.
using nlohmann::ordered_json;

// The prefix of a channel reference: the front end's command library opens a channel and passes
// "__CHANNEL__:<id>" as the argument.
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// Delivers channel messages to the front end, in the order they are sent. Implemented by each shell.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  virtual void send(std::uint32_t channel_id, ordered_json message) = 0;
  // Whether the page that holds these channels is gone (reloaded, closed): nothing sent reaches anyone any more.
  // Sinks whose page cannot go stay open.
  [[nodiscard]] virtual bool closed() const { return false; }
  // Runs `fn` once when the page goes, at once when it is gone already; never for a sink whose page cannot go.
  // Any thread; `fn` must be short and must not call back into the sink.
  virtual void on_close(std::function<void()> fn) { (void)fn; }
};

// The largest payload a call may carry. Generous: an `upload_start` of 100,000 picked files is some 25 MB of JSON,
// and a scene text up to 16 MiB. The browser shell refuses a larger body before reading it, and the fuzzer of the
// argument reader feeds nothing larger.
inline constexpr std::size_t kMaxCallBody = 64 * 1024 * 1024;

// A channel that a command reports progress on.
class Channel {
 public:
  Channel() = default;
  Channel(std::uint32_t id, std::shared_ptr<ChannelSink> sink) : id_(id), sink_(std::move(sink)) {}

  void send(ordered_json message) const {
    if (sink_) sink_->send(id_, std::move(message));
  }
  [[nodiscard]] std::uint32_t id() const { return id_; }
  // A command that keeps sending for as long as the page listens (a subscription) stops once this is true; a
  // channel with no sink reaches nobody and is closed from the start.
  [[nodiscard]] bool closed() const { return !sink_ || sink_->closed(); }
  // See ChannelSink::on_close; runs `fn` at once for a channel with no sink.
  void on_close(std::function<void()> fn) const {
    if (!sink_) {
      if (fn) fn();
      return;
    }
    sink_->on_close(std::move(fn));
  }

 private:
  std::uint32_t id_ = 0;
  std::shared_ptr<ChannelSink> sink_;
};

// Answers a call exactly once; later answers are ignored. Safe to use from any thread.
class AnswerSlot {
 public:
  using Fn = std::function<void(bool ok, ordered_json value)>;

  AnswerSlot() = default;
  explicit AnswerSlot(Fn fn) : state_(std::make_shared<State>(std::move(fn))) {}

  void resolve(ordered_json value) const { answer(true, std::move(value)); }
  void reject(ordered_json value) const { answer(false, std::move(value)); }
  [[nodiscard]] bool answered() const { return !state_ || state_->done.load(); }

 private:
  struct State {
    explicit State(Fn f) : fn(std::move(f)) {}
    Fn fn;
    std::atomic<bool> done{false};
  };
  void answer(bool ok, ordered_json value) const {
    if (!state_ || state_->done.exchange(true)) return;
    auto fn = std::move(state_->fn);
    if (fn) fn(ok, std::move(value));
  }
  std::shared_ptr<State> state_;
};

// A raw byte payload, which no command with payload arguments accepts.
struct BytesPayload {
  std::vector<std::uint8_t> bytes;
};

// A JSON payload with the members that were given twice (see parse_strict).
struct JsonPayload {
  json value = json::object();
  DuplicateMembers duplicates;
};

struct Call {
  std::string name;
  std::variant<JsonPayload, BytesPayload> payload;
  AnswerSlot answer;
  std::shared_ptr<ChannelSink> channels;
};

}  // namespace vlx::ipc
