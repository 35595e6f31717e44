/*
 * Takes each call from a page and refuses it, answers it through the shell's own operations or
 * hands it to the dispatcher. Before that choice, `route` gathers the channel ids from JSON
 * arguments into a CallChannels sink, which either travels on with the call or dies when `route`
 * returns; its destructor sends the end frames. PageWire keeps one PageLife per key, and the sinks
 * ask it whether their page is gone. The mutex of PageWire covers only lookups and swaps:
 * dispatcher, dialog handler and page callbacks run after it is released.
 */
#include "platform/page_wire.hpp"

#include <charconv>

#include <fmt/format.h>

#include "embed/page_wire_protocol.hpp"

namespace vlx::platform {

using nlohmann::json;

std::vector<std::uint32_t> channel_refs(const json& args) {
  std::vector<std::uint32_t> ids;
  if (!args.is_object()) return ids;
  for (const auto& [key, value] : args.items()) {
    if (!value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    if (!std::string_view(text).starts_with(ipc::kChannelPrefix)) continue;
    const std::string_view digits = std::string_view(text).substr(ipc::kChannelPrefix.size());
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The whole rest must be a number that fits 32 bits: "__CHANNEL__:7" gives 7, while an empty
    // rest, "7x" and "4294967296" are passed over without an error.
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) ids.push_back(id);
  }
  return ids;
}

bool PageLife::gone() const {
  std::lock_guard lock(mu_);
  return gone_;
}

void PageLife::on_gone(std::function<void()> fn) {
  if (!fn) return;
  {
    std::lock_guard lock(mu_);
    if (!gone_) {
      waiting_.push_back(std::move(fn));
      return;
    }
  }
  // Called without the lock, because the mutex is not recursive and `fn` may ask this same page
  // `gone()` or register another callback.
  fn();
}

void PageLife::end() {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(mu_);
    if (gone_) return;
    // The flag and the swap happen under one lock, so a callback registered at the same moment
    // either lands in `waiting` or finds the page gone and runs at once; none is lost or run
    // twice.
    gone_ = true;
    waiting.swap(waiting_);
  }
  for (auto& fn : waiting) fn();
}

CallChannels::CallChannels(std::shared_ptr<Outbound> out, const std::vector<std::uint32_t>& referenced,
                           std::shared_ptr<PageLife> page)
    : out_(std::move(out)), page_(std::move(page)) {
  // An id referenced twice keeps one entry, so it gets a single end frame.
  for (auto id : referenced) next_.emplace(id, 0);
}

CallChannels::~CallChannels() {
  // Nobody can send any more: tell the page where each channel ends. Channels the call named but the body never
  // used end at 0, so the page lets go of them too (a refused or unknown call).
  std::lock_guard lock(mu_);
  for (const auto& [id, next] : next_) out_->channel(id, embed::page_wire::channel_end(next));
}

void CallChannels::send(std::uint32_t channel_id, nlohmann::ordered_json message) {
  // The index and the stream position are taken under one lock so that they agree when two threads send.
  std::lock_guard lock(mu_);
  // An id the arguments did not name starts at 0 here and is ended by the destructor like the
  // others. After messages 0, 1 and 2 the end frame carries 3.
  auto& next = next_[channel_id];
  out_->channel(channel_id, embed::page_wire::channel_message(next, std::move(message)));
  ++next;
}

bool Backlog::push(std::string item) {
  bool dropped = false;
  // A capacity of 0 means no limit. With a capacity of 3 and a, b, c held, pushing d drops a,
  // leaves b, c, d and returns true.
  if (capacity_ > 0 && items_.size() >= capacity_) {
    items_.pop_front();
    ++dropped_;
    dropped = true;
  }
  items_.push_back(std::move(item));
  return dropped;
}

std::deque<std::string> Backlog::take() {
  std::deque<std::string> out;
  // Leaves the backlog empty and ready for more; the count of dropped messages is not reset.
  out.swap(items_);
  return out;
}

PageWire::PageWire(std::shared_ptr<Outbound> out, embed::PackageInfo package, std::string identifier)
    : out_(std::move(out)), package_(package), identifier_(std::move(identifier)) {}

void PageWire::set_dispatcher(std::shared_ptr<ipc::Dispatcher> dispatcher) {
  std::lock_guard lock(mu_);
  dispatcher_ = std::move(dispatcher);
}

void PageWire::set_dialog_op(DialogOp op) {
  std::lock_guard lock(mu_);
  dialog_op_ = std::move(op);
}

Result<OpenDialogArgs> open_dialog_args(const json& args) {
  OpenDialogArgs out;
  // Missing arguments mean the defaults, as does a missing or null key below; keys not looked up
  // here are ignored.
  if (args.is_null()) return out;
  if (!args.is_object()) return fail("dialog.open: the arguments must be an object");
  auto flag = [&](const char* key, bool& into) -> Status {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return {};
    if (!it->is_boolean()) return fail(fmt::format("dialog.open: {} must be true or false", key));
    into = it->get<bool>();
    return {};
  };
  if (auto st = flag("directory", out.directory); !st) return tl::unexpected(st.error());
  if (auto st = flag("multiple", out.multiple); !st) return tl::unexpected(st.error());
  if (auto it = args.find("title"); it != args.end() && !it->is_null()) {
    if (!it->is_string()) return fail("dialog.open: title must be text");
    out.title = it->get<std::string>();
  }
  return out;
}

std::shared_ptr<ipc::ChannelSink> PageWire::channels_for(const std::vector<std::uint32_t>& referenced,
                                                         std::shared_ptr<PageLife> page) const {
  return std::make_shared<CallChannels>(out_, referenced, std::move(page));
}

std::shared_ptr<PageLife> PageWire::page(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& life = pages_[key];
  if (!life) life = std::make_shared<PageLife>();
  return life;
}

void PageWire::end_page(const std::string& key) {
  std::shared_ptr<PageLife> life;
  {
    std::lock_guard lock(mu_);
    auto it = pages_.find(key);
    if (it == pages_.end()) return;
    life = std::move(it->second);
    pages_.erase(it);
  }
  // Runs after the entry is erased and the lock released, so a callback may call back into this
  // object, and `page(key)` then makes a new instance.
  life->end();
}

std::shared_ptr<ipc::Dispatcher> PageWire::current_dispatcher() const {
  // The returned pointer keeps the dispatcher alive for the caller even if `set_dispatcher`
  // replaces it meanwhile.
  std::lock_guard lock(mu_);
  return dispatcher_;
}

std::optional<json> PageWire::app_op(std::string_view operation) const {
  if (operation == "app.name") return json(std::string(package_.name));
  if (operation == "app.version") return json(std::string(package_.version));
  if (operation == "app.identifier") return json(identifier_);
  return std::nullopt;
}

void PageWire::route(std::string name, std::variant<ipc::JsonPayload, ipc::BytesPayload> payload,
                   ipc::AnswerSlot answer, const embed::Caller& caller, const WindowOp& window_op,
                   std::shared_ptr<PageLife> page) {
  std::vector<std::uint32_t> referenced;
  // A bytes payload is not searched, so its sink starts with no channels.
  if (const auto* js = std::get_if<ipc::JsonPayload>(&payload)) referenced = channel_refs(js->value);
  // Made before any answer can be given, so that even a refused call ends the channels the page opened for it.
  auto channels = channels_for(referenced, std::move(page));

  if (!caller.local_page) {
    answer.reject(embed::Permissions::refusal(name));
    return;
  }
  if (embed::Permissions::is_shell_operation(name)) {
    if (!embed::Permissions::allows(name, caller)) {
      answer.reject(embed::Permissions::refusal(name));
      return;
    }
    if (name.starts_with("dialog.")) {
      DialogOp op;
      {
        std::lock_guard lock(mu_);
        op = dialog_op_;
      }
      if (op) {
        const auto* js = std::get_if<ipc::JsonPayload>(&payload);
        // The sink is not passed on: channels named by a dialog call end when `route` returns,
        // though the answer may come later.
        op(name, js ? js->value : json(nullptr), std::move(answer));
        return;
      }
    }
    std::optional<json> result = app_op(name);
    // A window operation this shell does not know leaves `result` empty and goes on to the
    // dispatcher.
    if (!result && window_op && name.starts_with("window.")) result = window_op(name);
    if (result) {
      answer.resolve(std::move(*result));
      return;
    }
    // The rest of the grant (the updater) is served by rows of the dispatcher, which read arguments and channels
    // as they do for commands. Only a granted name gets this far.
    auto dispatcher = current_dispatcher();
    // This copy and the refusal text are made first because the Call below takes `answer` and
    // `name` away, and both are needed if no row accepts the call.
    const ipc::AnswerSlot slot = answer;
    std::string refusal = fmt::format("Shell operation {} is not available", name);
    if (!dispatcher || !dispatcher->dispatch_command(ipc::Call{std::move(name), std::move(payload), std::move(answer),
                                                               std::move(channels)})) {
      slot.reject(std::move(refusal));
    }
    return;
  }

  auto dispatcher = current_dispatcher();
  if (!dispatcher) {
    answer.reject(fmt::format("Command {} not found", name));
    return;
  }
  ipc::invoke_command(*dispatcher, ipc::Call{std::move(name), std::move(payload), std::move(answer),
                                             std::move(channels)});
}

}  // namespace vlx::platform
