// What both shells share of the page wire: routing a call (the shell's own operations through the permission
// grant, commands to the dispatcher), numbering and ending a call's channels, and holding messages for a page that
// is not listening yet. The wire itself is embed/page_wire_protocol.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "embed/generated_context.hpp"
#include "error.hpp"
#include "embed/permissions.hpp"
#include "ipc/call.hpp"
#include "ipc/dispatcher.hpp"

namespace vlx::platform {

// The one ordered stream from the back end to the page. Implementations render and queue under one lock, so the
// page sees messages in the order the calls here were made, whatever the threads.
class Outbound {
 public:
  virtual ~Outbound() = default;
  virtual void event(std::string_view name, const nlohmann::ordered_json& payload) = 0;
  // `frame` is embed::page_wire::channel_message or channel_end.
  virtual void channel(std::uint32_t id, const nlohmann::ordered_json& frame) = 0;
};

// The channel ids that a call's arguments reference ("__CHANNEL__:<id>" as a top-level argument value).
[[nodiscard]] std::vector<std::uint32_t> channel_refs(const nlohmann::json& args);

// One page instance, from its load until it reloads, navigates away or closes. A command that keeps a channel for
// as long as the page listens (a subscription) learns here that nobody will read it any more.
class PageLife {
 public:
  [[nodiscard]] bool gone() const;
  // Runs `fn` once when the page goes; at once when it is gone already.
  void on_gone(std::function<void()> fn);
  // The page is gone: runs what was waiting for that. Idempotent.
  void end();

 private:
  mutable std::mutex mu_;
  bool gone_ = false;
  std::vector<std::function<void()>> waiting_;
};

// The channels of one call: numbers each channel's messages from 0 and, when the last holder lets go (the call is
// answered and its body dropped every copy of its channels), sends each channel's end marker, so the page can
// forget the channel once it has delivered everything before it.
class CallChannels final : public ipc::ChannelSink {
 public:
  // `page` is the page that made the call; none for a call that no page made, whose channels never close.
  CallChannels(std::shared_ptr<Outbound> out, const std::vector<std::uint32_t>& referenced,
               std::shared_ptr<PageLife> page = nullptr);
  ~CallChannels() override;
  CallChannels(const CallChannels&) = delete;
  CallChannels& operator=(const CallChannels&) = delete;

  void send(std::uint32_t channel_id, nlohmann::ordered_json message) override;
  [[nodiscard]] bool closed() const override { return page_ && page_->gone(); }
  void on_close(std::function<void()> fn) override {
    if (page_) page_->on_gone(std::move(fn));
  }

 private:
  std::shared_ptr<Outbound> out_;
  std::shared_ptr<PageLife> page_;
  std::mutex mu_;
  std::map<std::uint32_t, std::uint64_t> next_;  // channel id -> index of its next message
};

// Messages held for a page that is not listening. Bounded: past the capacity the oldest go, so a client that runs
// for days with no page attached (started hidden, or a browser shell nobody opened) does not grow without end.
class Backlog {
 public:
  static constexpr std::size_t kCapacity = 10'000;

  explicit Backlog(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // True when this push made room by dropping the oldest message.
  bool push(std::string item);
  [[nodiscard]] std::deque<std::string> take();
  [[nodiscard]] bool empty() const { return items_.empty(); }
  [[nodiscard]] std::uint64_t dropped() const { return dropped_; }

 private:
  std::size_t capacity_;
  std::deque<std::string> items_;
  std::uint64_t dropped_ = 0;
};

// Carries out the window operations of the grant in a shell: the result, or nothing when this shell has no such
// operation. Called on the thread that delivered the call.
using WindowOp = std::function<std::optional<nlohmann::json>(std::string_view operation)>;

// Carries out a shell's file and folder dialogs ("dialog.open"): answers later, once the person chose or cancelled.
// Called on the thread that delivered the call, with the call's arguments.
using DialogOp = std::function<void(std::string_view operation, const nlohmann::json& args, ipc::AnswerSlot answer)>;

// Reads the arguments of "dialog.open": {directory?, multiple?, title?}, each of its own type when given.
struct OpenDialogArgs {
  bool directory = false;
  bool multiple = false;
  std::string title;
};
[[nodiscard]] Result<OpenDialogArgs> open_dialog_args(const nlohmann::json& args);

// Where every call from the page goes.
class PageWire {
 public:
  PageWire(std::shared_ptr<Outbound> out, embed::PackageInfo package, std::string identifier);

  void set_dispatcher(std::shared_ptr<ipc::Dispatcher> dispatcher);
  // The shell's dialogs; without one, "dialog.*" operations are not available.
  void set_dialog_op(DialogOp op);

  // A sink for one call's channels, closed once `page` is gone (never without one).
  [[nodiscard]] std::shared_ptr<ipc::ChannelSink> channels_for(const std::vector<std::uint32_t>& referenced,
                                                               std::shared_ptr<PageLife> page = nullptr) const;

  // The page instance `key` names (the window's one page is ""): made on first use, and made new after `end_page`.
  [[nodiscard]] std::shared_ptr<PageLife> page(const std::string& key);
  // The page instance `key` is gone (reloaded, closed): the channels of its calls close. The key's next call is a
  // new page.
  void end_page(const std::string& key);

  // Delivers one call. A page that is not the application's own may call nothing; shell operations ("window.show")
  // need the permission grant and are answered here, or by the dispatcher when it has a row of that name (the
  // updater's); commands go to the dispatcher, which answers them. `page` is the page instance that called, when
  // the shell knows it.
  void route(std::string name, std::variant<ipc::JsonPayload, ipc::BytesPayload> payload, ipc::AnswerSlot answer,
             const embed::Caller& caller, const WindowOp& window_op, std::shared_ptr<PageLife> page = nullptr);

 private:
  [[nodiscard]] std::optional<nlohmann::json> app_op(std::string_view operation) const;
  [[nodiscard]] std::shared_ptr<ipc::Dispatcher> current_dispatcher() const;

  std::shared_ptr<Outbound> out_;
  embed::PackageInfo package_;
  std::string identifier_;
  mutable std::mutex mu_;
  std::shared_ptr<ipc::Dispatcher> dispatcher_;
  DialogOp dialog_op_;
  std::map<std::string, std::shared_ptr<PageLife>, std::less<>> pages_;
};

}  // namespace vlx::platform
