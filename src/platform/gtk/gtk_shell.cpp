/*
 * Puts the application's page in one GTK window with a WebKitGTK view and carries calls, answers
 * and events between that page and the back end. The page posts messages that `handle_message`
 * checks and hands to the page wire; the answers return to the GTK main thread through
 * `MainQueue`, whichever thread gave them. Events travel the other way as scripts, held in `State`
 * until the page reports itself ready and held again once its document goes away. `State` is
 * shared by the queued tasks, while the window's signals and the URI scheme hold it as a raw
 * pointer, so the window is destroyed before the shell lets go of it. `create` must come first,
 * then the handlers, then `run`, which serves calls only after its setup hook has succeeded.
 */
#include "platform/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "embed/page_wire_protocol.hpp"
#include "ipc/json_read.hpp"
#include "log.hpp"
#include "platform/gtk/gtk_desktop.hpp"
#include "platform/gtk/gtk_drops.hpp"
#include "platform/page_wire.hpp"

namespace vlx::platform {

namespace {

namespace wire = embed::page_wire;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kScheme = "vlx";
// Every page of the application lives under this origin; nothing else may call the page wire.
constexpr std::string_view kOwnOrigin = "vlx://app/";

[[nodiscard]] bool is_own_uri(const char* uri) { return uri && std::string_view(uri).starts_with(kOwnOrigin); }

[[nodiscard]] bool is_web_uri(std::string_view uri) {
  return uri.starts_with("https://") || uri.starts_with("http://");
}

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

struct GObjectDeleter {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;

// Runs tasks on the GTK main thread in the order they were posted, from any thread. WebKit and JSC objects belong
// to that thread, so every answer and every script for the page goes through here.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  // Only the post that finds the queue empty adds an idle source. Of three posts before a drain,
  // the first adds it and the other two ride along in the same batch.
  void post(std::function<void()> task) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      wake = tasks_.empty();
      tasks_.push_back(std::move(task));
    }
    // One idle source per batch; g_idle_add_full is safe from any thread.
    if (wake) {
      // The source owns a heap copy of the shared pointer, so the queue outlives its last outside
      // owner until `release` runs. Default priority puts the tasks ahead of GTK's redraw work,
      // which runs at a lower one.
      g_idle_add_full(G_PRIORITY_DEFAULT, &drain, new std::shared_ptr<MainQueue>(shared_from_this()), &release);
    }
  }

 private:
  static gboolean drain(gpointer data) {
    auto& self = **static_cast<std::shared_ptr<MainQueue>*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self.mu_);
      // The batch is taken out under the lock but run without it, so a task may post again. Such a
      // post finds the queue empty and adds a source of its own for a later turn.
      batch.swap(self.tasks_);
    }
    for (auto& task : batch) task();
    return G_SOURCE_REMOVE;
  }
  static void release(gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); }

  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
};

// True only while the calling thread owns the default context, as it does when the main loop
// dispatches. Before the loop runs, even the thread that will run it can get false, and `on_main`
// then queues the task.
[[nodiscard]] bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// The page's end of one call: answers exactly once on the main thread, also when the call is dropped unanswered
// (the promise in the page would otherwise never settle).
class PendingReply {
 public:
  // Takes its own references on the reply and the context, because the answer may come long after
  // the signal handler that received them has returned.
  PendingReply(std::shared_ptr<MainQueue> main, WebKitScriptMessageReply* reply, JSCContext* context,
               std::string name)
      : main_(std::move(main)),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        name_(std::move(name)) {}
  // `send` leaves `reply_` null, so this speaks only for a call that nobody answered.
  ~PendingReply() {
    if (reply_) send(false, ordered_json(fmt::format("Command {} gave no answer", name_)));
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void give(bool ok, ordered_json value) { send(ok, std::move(value)); }

 private:
  // The answer keeps the order of its members on its way into the page.
  void send(bool ok, ordered_json value) {
    ordered_json envelope = ordered_json::object();
    envelope["ok"] = ok;
    // A success becomes {"ok":true,"value":...} and a refusal {"ok":false,"error":...}; the page
    // gets one of the two members, never both.
    envelope[ok ? "value" : "error"] = std::move(value);
    // With the `replace` handler, bytes that are not valid UTF-8 become replacement characters.
    // The default handler would throw here, and the page would be left without its answer.
    std::string text = envelope.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    // The references travel with the task and are given up on the main thread, where they belong.
    auto* reply = std::exchange(reply_, nullptr);
    auto* context = std::exchange(context_, nullptr);
    main_->post([reply, context, text = std::move(text)] {
      GObjectPtr<JSCValue> v(jsc_value_new_from_json(context, text.c_str()));
      webkit_script_message_reply_return_value(reply, v.get());
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  std::shared_ptr<MainQueue> main_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::string name_;
};

// Answers inside the signal handler itself, on the main thread, so it needs neither extra
// references nor the queue. Used for the ready message and for calls refused before they reach the
// page wire.
void reply_now(WebKitScriptMessageReply* reply, JSCValue* message, const json& envelope) {
  GObjectPtr<JSCValue> v(jsc_value_new_from_json(jsc_value_get_context(message), envelope.dump().c_str()));
  webkit_script_message_reply_return_value(reply, v.get());
}

// A missing property reads as undefined in JavaScript, so it gives nullopt just as a number or an
// object does; nothing is converted to text.
[[nodiscard]] std::optional<std::string> string_property(JSCValue* object, const char* name) {
  GObjectPtr<JSCValue> v(jsc_value_object_get_property(object, name));
  if (!v || !jsc_value_is_string(v.get())) return std::nullopt;
  GText text(jsc_value_to_string(v.get()));
  return std::string(text.get());
}

// A script's result is of no use to the shell, but the call must still be finished to learn
// whether it threw. A failure is logged and the script is not sent again.
void on_evaluated(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GObjectPtr<JSCValue> v(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
  if (error) {
    VLX_WARN("the page did not take a message: {}", error->message);
    g_error_free(error);
  }
}

void open_in_system_browser(const char* uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    VLX_WARN("could not open {} in the browser: {}", uri, error ? error->message : "unknown error");
    if (error) g_error_free(error);
  }
}

}  // namespace

struct GtkShell::State : std::enable_shared_from_this<State> {
  // Scripts for the page pass through here: held until the page says it is ready, then evaluated in order.
  class Outbox final : public Outbound {
   public:
    // Weak because `State` owns the outbox: a strong pointer would keep both alive for good.
    // Events sent after the state is gone are dropped.
    explicit Outbox(std::weak_ptr<State> state) : state_(std::move(state)) {}
    void event(std::string_view name, const ordered_json& payload) override {
      push(wire::event_script(name, payload));
    }
    void channel(std::uint32_t id, const ordered_json& frame) override { push(wire::channel_script(id, frame)); }

   private:
    void push(std::string script) {
      if (auto state = state_.lock()) state->push_script(std::move(script));
    }
    std::weak_ptr<State> state_;
  };

  explicit State(ShellOptions opts) : options(std::move(opts)), main(std::make_shared<MainQueue>()) {}

  ShellOptions options;
  // Shared rather than owned outright, since each pending reply keeps the queue alive to deliver
  // its answer.
  std::shared_ptr<MainQueue> main;
  std::shared_ptr<Outbox> outbox;   // set by `create`, which also makes the page wire over it
  std::unique_ptr<PageWire> page_wire;
  std::function<CloseAction()> close_handler;
  // Menu clicks and the window's accelerators (main thread).
  std::function<void(const std::string&)> menu_handler;

  // Main thread only.
  WebKitWebContext* context = nullptr;
  // Both pointers are null between a real close and the next `show`, so code on the main thread
  // tests them before use. The view is a child of the window and goes with it.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool page_ready = false;
  // False until the setup hook has succeeded. Until then page calls wait in `deferred_calls`, in
  // the order they came.
  bool serving = false;
  std::vector<std::function<void()>> deferred_calls;
  int exit_code = 0;

  // Any thread, under `mu`.
  std::mutex mu;
  Backlog scripts;
  // True while a flush is waiting in the main queue, so a burst of events costs one task instead
  // of one each.
  bool flush_posted = false;
  bool page_listening = false;  // a copy of page_ready that other threads may read

  // Callable from any thread. While no page listens the script is only stored, and the flush made
  // when the page becomes ready picks it up. The warning comes when the dropped count reaches one,
  // so a long silence does not fill the log.
  void push_script(std::string script) {
    std::lock_guard lock(mu);
    if (scripts.push(std::move(script)) && scripts.dropped() == 1) {
      VLX_WARN("the page is not listening; dropping the oldest held events");
    }
    if (page_listening && !flush_posted) {
      flush_posted = true;
      // Posting takes the queue's lock while `mu` is held. The reverse order does not arise,
      // because `drain` lets go of its lock before it runs a task that may take `mu`.
      main->post([self = shared_from_this()] { self->flush(); });
    }
  }

  void flush() {
    std::deque<std::string> batch;
    {
      std::lock_guard lock(mu);
      // Cleared in the same locked section that takes the scripts: a push that comes later finds
      // it false and posts a new flush, so no script is left behind unnoticed.
      flush_posted = false;
      // The page may have gone away since this flush was posted. Returning before `take` leaves
      // the scripts held.
      if (!page_listening || !view) return;
      batch = scripts.take();
    }
    for (const auto& script : batch) {
      webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, &on_evaluated, nullptr);
    }
  }

  // Main thread only. The flag is set before `flush` is called, since `flush` sends nothing while
  // `page_listening` is false.
  void set_page_ready(bool ready) {
    page_ready = ready;
    {
      std::lock_guard lock(mu);
      page_listening = ready;
    }
    if (ready) flush();
    // A document that stops listening (a reload, a navigation, the window destroyed) never comes back: the next
    // one is a new page, and what the old one subscribed to has nobody to reach.
    if (!ready && page_wire) page_wire->end_page("");
  }

  // On the main thread the task runs before this returns, and may therefore overtake tasks that
  // other threads queued earlier. Use `main->post` where the order against those matters.
  void on_main(std::function<void()> task) {
    if (on_main_thread()) task();
    else main->post(std::move(task));
  }

  // Judged by the address the view shows at this moment, and false once the view is gone.
  [[nodiscard]] bool page_is_ours() const { return view && is_own_uri(webkit_web_view_get_uri(view)); }

  void build_window();
  void show();
  std::optional<json> window_op(std::string_view op);
  void open_dialog(const json& args, ipc::AnswerSlot answer);
  void handle_message(JSCValue* message, WebKitScriptMessageReply* reply);

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
};

void GtkShell::State::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<State*>(data);
  if (!is_own_uri(webkit_uri_scheme_request_get_uri(request)) || !self->options.pages) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  embed::PageResponse page = self->options.pages(webkit_uri_scheme_request_get_path(request));
  // `g_bytes_new` copies the body, so the stream can still be read after `page` is destroyed at
  // the end of this function.
  GBytes* bytes = g_bytes_new(page.body.data(), page.body.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(page.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(page.status), nullptr);
  const std::string content_type(page.header("Content-Type"));
  if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  // Setting the headers drops the content type set above, so it travels among them too (the page handler always
  // includes it).
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : page.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers over
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean GtkShell::State::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                            WebKitScriptMessageReply* reply, gpointer data) {
  static_cast<State*>(data)->handle_message(message, reply);
  // TRUE tells WebKit that the message is taken and that the reply may come later, through the
  // reference a `PendingReply` holds.
  return TRUE;
}

// Accepts two kinds of message: {ready: true}, which opens the way for held scripts, and {cmd,
// args}, a command call. Whatever is neither is refused at once, so the promise in the page
// settles in every case.
void GtkShell::State::handle_message(JSCValue* message, WebKitScriptMessageReply* reply) {
  if (!jsc_value_is_object(message)) {
    reply_now(reply, message, {{"ok", false}, {"error", "invalid call"}});
    return;
  }
  GObjectPtr<JSCValue> ready(jsc_value_object_get_property(message, "ready"));
  // Only a real boolean true counts. A message with ready set to "yes" or 1 is read as a command
  // call and needs a `cmd`.
  if (ready && jsc_value_is_boolean(ready.get()) && jsc_value_to_boolean(ready.get())) {
    // Only the application's own page may receive what the back end sends.
    if (page_is_ours()) {
      set_page_ready(true);
      VLX_DEBUG("page ready");
    }
    reply_now(reply, message, {{"ok", true}, {"value", nullptr}});
    return;
  }
  auto name = string_property(message, "cmd");
  if (!name) {
    reply_now(reply, message, {{"ok", false}, {"error", "invalid call"}});
    return;
  }
  ipc::JsonPayload payload;
  // The arguments come as JSON text inside a string, not as an object, so that the strict parser
  // sees exactly what the page wrote, duplicate keys included. If `args` is absent or not a
  // string, the payload stays as default-constructed.
  if (auto args = string_property(message, "args")) {
    auto parsed = ipc::parse_strict(*args);
    if (!parsed) {
      reply_now(reply, message,
                {{"ok", false}, {"error", fmt::format("invalid JSON arguments for command {}: {}", *name, parsed.error())}});
      return;
    }
    payload = ipc::JsonPayload{std::move(parsed->value), std::move(parsed->duplicates)};
  }

  auto pending = std::make_shared<PendingReply>(main, reply, jsc_value_get_context(message), *name);
  // Takes a copy of the command's name, because `name` itself is moved into `deliver` further
  // down.
  auto on_answer = [pending, command = *name](bool ok, ordered_json value) {
    VLX_DEBUG("page command {} {}", command, ok ? "answered" : "refused");
    pending->give(ok, std::move(value));
  };
  // Whether the caller is the application's own page is settled now, not at delivery: a deferred
  // call must not be judged by whatever page the view shows by then.
  const embed::Caller caller{"main", page_is_ours()};
  // The page that called now: a call still queued when it reloads belongs to the page that is gone.
  auto page = page_wire->page("");
  auto deliver = [self = shared_from_this(), name = std::move(*name), payload = std::move(payload),
                  answer = ipc::AnswerSlot(std::move(on_answer)), caller, page = std::move(page)]() mutable {
    auto window_op = [raw = self.get()](std::string_view op) { return raw->window_op(op); };
    self->page_wire->route(std::move(name), std::move(payload), std::move(answer), caller, window_op,
                           std::move(page));
  };
  // From here on only the answer callback holds the pending reply. If the slot is dropped
  // unanswered, the last reference goes with it and the destructor tells the page; a reference
  // kept here would do no more than delay that.
  pending.reset();
  // Calls are served once the setup hook has returned.
  if (serving) deliver();
  else deferred_calls.push_back(std::move(deliver));
}

// FALSE leaves the decision to WebKit, which goes on with the load; TRUE means it was settled
// here.
gboolean GtkShell::State::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer) {
  // Response decisions are of another class, and the cast below holds only for the navigation and
  // new-window types.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The application's own pages may load in this view but not in a new window: such a request
  // falls through, is no web link, and is refused.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_uri(uri)) return FALSE;
  // The window shows the application alone. A web link the person followed opens in their browser; anything else
  // (other schemes, script-driven redirects, frames) just does not happen.
  webkit_policy_decision_ignore(decision);
  if (uri && is_web_uri(uri) && webkit_navigation_action_is_user_gesture(action)) open_in_system_browser(uri);
  else VLX_DEBUG("navigation to {} refused", uri ? uri : "");
  return TRUE;
}

void GtkShell::State::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has none of the page's handlers until it says so again.
  if (event == WEBKIT_LOAD_STARTED) static_cast<State*>(data)->set_page_ready(false);
}

void GtkShell::State::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  VLX_ERROR("the web page's process ended ({})",
            reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                                                   ? "memory limit"
                                                                   : "ended by the client");
}

// FALSE lets GTK destroy the window, which leads to `on_destroy`; TRUE stops that and leaves it
// hidden with its page still running. With no handler set, closing hides.
gboolean GtkShell::State::on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* self = static_cast<State*>(data);
  const CloseAction action = self->close_handler ? self->close_handler() : CloseAction::Hide;
  if (action == CloseAction::Destroy) return FALSE;
  gtk_widget_hide(widget);
  return TRUE;
}

// There is no menu bar: Ctrl+Q and Ctrl+W are the window's own, caught before the web view sees the key (this
// handler runs ahead of the window's default one, which hands keys to the focused view).
gboolean GtkShell::State::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<State*>(data);
  // The mask leaves out Caps Lock and Num Lock, so Ctrl+Q works with either on; the key is lowered
  // because Caps Lock would deliver Q. Ctrl+Shift+Q does not match, since the modifiers must equal
  // Control alone.
  const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
  if (mods != GDK_CONTROL_MASK || !self->menu_handler) return FALSE;
  const guint key = gdk_keyval_to_lower(event->keyval);
  if (key == GDK_KEY_q) self->menu_handler("lifecycle.exit");
  else if (key == GDK_KEY_w) self->menu_handler("lifecycle.hide");
  else return FALSE;
  return TRUE;
}

// Runs for a close that destroys the window and for the shell's own destructor. The pointers are
// cleared first, so a flush still in the queue finds no view and returns.
void GtkShell::State::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<State*>(data);
  self->window = nullptr;
  self->view = nullptr;
  self->set_page_ready(false);
}

// Called by `create` and again by `show` after a real close, so it must set up everything that
// belongs to a window. The web context has to exist already and is shared by successive windows.
void GtkShell::State::build_window() {
  const auto& config = options.window;
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), std::string(config.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(config.width), static_cast<gint>(config.height));
  if (config.min_width || config.min_height) {
    GdkGeometry geometry{};
    // One hint covers both sides, so a side that is not configured gets a value without effect: a
    // minimum width of 800 with no height becomes 800 by 0.
    geometry.min_width = static_cast<gint>(config.min_width.value_or(0));
    geometry.min_height = static_cast<gint>(config.min_height.value_or(0));
    int hints = GDK_HINT_MIN_SIZE;
    if (config.max_width || config.max_height) {
      // An unset maximum becomes the largest integer, since zero here would be taken as a limit.
      geometry.max_width = static_cast<gint>(config.max_width.value_or(G_MAXINT));
      geometry.max_height = static_cast<gint>(config.max_height.value_or(G_MAXINT));
      hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  }
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_accept_focus(GTK_WINDOW(window), config.focusable);
  gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string signal = fmt::format("script-message-with-reply-received::{}", wire::kMessageHandler);
  // Connected before the handler is registered, so no message can arrive with nobody listening.
  // The part after "::" limits the signal to this one handler name.
  g_signal_connect(content, signal.c_str(), G_CALLBACK(&State::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(wire::kMessageHandler).c_str(), nullptr);
  // The context and the content manager can be set only while the view is being constructed, hence
  // `g_object_new` with properties.
  view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds it

  g_signal_connect(view, "decide-policy", G_CALLBACK(&State::on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(&State::on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&State::on_web_process_terminated), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(&State::on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(&State::on_destroy), this);
  g_signal_connect(window, "key-press-event", G_CALLBACK(&State::on_key_press), this);
  // The view keeps this callback, so it holds the state weakly. Drop events take the same outbox
  // as back-end events and thus keep their order among them.
  follow_file_drops(view, [weak = weak_from_this()](std::string_view event, const json& payload) {
    if (auto self = weak.lock(); self && self->outbox) self->outbox->event(event, payload);
  });

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));  // the window itself stays hidden until shown
  const std::string page = fmt::format("{}{}", kOwnOrigin, config.url);
  webkit_web_view_load_uri(view, page.c_str());
}

void GtkShell::State::show() {
  if (!window) {
    build_window();
    VLX_INFO("main window recreated after a real close (transfer kept the process alive)");
  }
  gtk_widget_show(window);
  // Showing a window does not restore a minimised one, so it is deiconified before it is raised
  // and focused.
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_window_present(GTK_WINDOW(window));
}

// Main thread only. Nullopt means there is no window or the operation is unknown, JSON null means
// it was carried out, and the `is_` queries give a boolean.
std::optional<json> GtkShell::State::window_op(std::string_view op) {
  if (!window) return std::nullopt;
  GtkWindow* w = GTK_WINDOW(window);
  GdkWindow* gdk = gtk_widget_get_window(window);
  // A window that was never realised has no GdkWindow yet; its state then reads as zero, which
  // makes it not minimised.
  const auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
  if (op == "window.show") gtk_widget_show(window);
  else if (op == "window.hide") gtk_widget_hide(window);
  else if (op == "window.close") gtk_window_close(w);  // the same path as the person closing it
  else if (op == "window.minimize") gtk_window_iconify(w);
  else if (op == "window.unminimize") gtk_window_deiconify(w);
  else if (op == "window.maximize") gtk_window_maximize(w);
  else if (op == "window.unmaximize") gtk_window_unmaximize(w);
  else if (op == "window.toggle_maximize" || op == "window.internal_toggle_maximize") {
    if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
    else gtk_window_maximize(w);
  } else if (op == "window.set_focus") gtk_window_present(w);
  else if (op == "window.start_dragging") {
    // The request comes as a page message, without the mouse event GTK would normally start a move
    // from. The pointer's present root position and button 1 stand in for it.
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
  } else if (op == "window.is_maximized") return json(static_cast<bool>(gtk_window_is_maximized(w)));
  else if (op == "window.is_minimized") return json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  else if (op == "window.is_visible") return json(static_cast<bool>(gtk_widget_get_visible(window)));
  else if (op == "window.is_focused") return json(static_cast<bool>(gtk_window_is_active(w)));
  else return std::nullopt;
  return json(nullptr);
}

namespace {

// One open file chooser: what it must answer once the person chose or cancelled.
struct PendingPick {
  ipc::AnswerSlot answer;
  bool multiple = false;
};

// Takes over the `PendingPick` made in `open_dialog` and gives up the dialog's reference, so it
// must run once per chooser. A response other than accept counts as a cancel.
void on_pick_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingPick> pending(static_cast<PendingPick*>(data));
  json paths = json::array();
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) {
      // Only files on this computer: a remote location has no path the back end could open.
      if (gchar* path = g_file_get_path(G_FILE(f->data))) {
        paths.push_back(std::string(path));
        g_free(path);
      }
    }
    g_slist_free_full(files, g_object_unref);
  }
  json answer = nullptr;
  // With `multiple`, one chosen file still gives a list, ["/a"]; without it the answer is the
  // plain path, "/a". A cancel, or a choice with no local path, gives null in both cases.
  if (!paths.empty()) answer = pending->multiple ? std::move(paths) : paths.front();
  pending->answer.resolve(std::move(answer));
  g_object_unref(dialog);
}

}  // namespace

// Returns as soon as the chooser is on screen; the answer comes later from `on_pick_response`.
// Arguments that cannot be read are rejected before a dialog is made.
void GtkShell::State::open_dialog(const json& args, ipc::AnswerSlot answer) {
  auto read = open_dialog_args(args);
  if (!read) return answer.reject(read.error().what());
  const GtkFileChooserAction action =
      read->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  // Modal to the main window when it exists, so the page cannot be used behind an open chooser.
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(read->title.c_str(), window ? GTK_WINDOW(window) : nullptr, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), read->multiple ? TRUE : FALSE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  auto* pending = new PendingPick{std::move(answer), read->multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(&on_pick_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// The outbox needs a weak pointer to a state already held by a shared one, so this wiring cannot
// sit in the constructor of `State`. The window comes last: building it starts the page load,
// which needs the context, the scheme and the page wire in place.
Result<std::unique_ptr<GtkShell>> GtkShell::create(ShellOptions options) {
  auto state = std::make_shared<State>(std::move(options));
  state->outbox = std::make_shared<State::Outbox>(state);
  state->page_wire = std::make_unique<PageWire>(state->outbox, state->options.package, state->options.identifier);
  {
    // The page wire belongs to the state, so a strong pointer in its callback would form a cycle.
    std::weak_ptr<State> weak = state;
    // Calls arrive on the main thread (the page's message handler), where the chooser must be made.
    state->page_wire->set_dialog_op([weak](std::string_view op, const json& args, ipc::AnswerSlot answer) {
      auto self = weak.lock();
      if (!self || op != "dialog.open") return answer.reject(fmt::format("Shell operation {} is not available", op));
      self->open_dialog(args, std::move(answer));
    });
  }

  state->context = webkit_web_context_new();
  // The page process runs confined (bubblewrap); it must be set before the first page starts one.
  webkit_web_context_set_sandbox_enabled(state->context, TRUE);
  webkit_web_context_register_uri_scheme(state->context, std::string(kScheme).c_str(), &State::on_scheme_request,
                                         state.get(), nullptr);
  state->build_window();
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(state)));
}

// Destroying the window calls `on_destroy`, which uses the state through a raw pointer. That works
// because `state_` is released only after this body has ended.
GtkShell::~GtkShell() {
  if (state_->window) gtk_widget_destroy(state_->window);
  if (state_->context) g_object_unref(state_->context);
}

void GtkShell::set_dispatcher(std::shared_ptr<ipc::Dispatcher> dispatcher) {
  state_->page_wire->set_dispatcher(std::move(dispatcher));
}

void GtkShell::set_close_handler(std::function<CloseAction()> handler) {
  state_->on_main([state = state_, handler = std::move(handler)]() mutable { state->close_handler = std::move(handler); });
}

void GtkShell::show_main_window() {
  state_->on_main([state = state_] { state->show(); });
}

void GtkShell::hide_main_window() {
  state_->on_main([state = state_] {
    if (state->window) gtk_widget_hide(state->window);
  });
}

void GtkShell::focus_main_window() {
  state_->on_main([state = state_] {
    if (state->window) gtk_window_present(GTK_WINDOW(state->window));
  });
}

Status GtkShell::set_zoom(double factor) {
  // Shared with the task, because after a timeout the task may still run and needs a promise to
  // set. On the thread that runs the loop the task is done inline, so the wait below ends at once.
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  state_->on_main([state = state_, factor, done] {
    if (!state->window || !state->view) {
      done->set_value(fail("the main window is gone"));
      return;
    }
    webkit_web_view_set_zoom_level(state->view, factor);
    done->set_value({});
  });
  // The main loop answers in a moment; a loop that is busy for seconds is reported rather than waited out.
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    return fail("the window did not answer the zoom request");
  }
  return result.get();
}

void GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) { state_->outbox->event(event, payload); }

std::shared_ptr<ipc::ChannelSink> GtkShell::channel_sink() { return state_->page_wire->channels_for({}); }

// Queues even when called on the main thread, unlike `on_main`, so the task never runs inside the
// caller.
void GtkShell::post(std::function<void()> task) { state_->main->post(std::move(task)); }

// A failing setup hook ends the run with its error: the loop is not entered and the deferred calls
// are not served.
Result<int> GtkShell::run(SetupHook setup) {
  if (setup) {
    if (auto ready = setup(*this); !ready) return tl::unexpected(std::move(ready.error()));
  }
  state_->serving = true;
  // The list is emptied before the calls are run, and `serving` is already true, so a call that
  // arrives during delivery is served directly and does not change the list being walked.
  for (auto& deliver : std::exchange(state_->deferred_calls, {})) deliver();
  gtk_main();
  return state_->exit_code;
}

void GtkShell::quit(int exit_code) {
  // Posted even from the main thread: a quit requested in the setup hook then waits until
  // `gtk_main` runs, since before that there is no loop to end. `run` reads the exit code after
  // the loop returns.
  state_->main->post([state = state_, exit_code] {
    state->exit_code = exit_code;
    gtk_main_quit();
  });
}

Result<std::shared_ptr<Tray>> GtkShell::build_tray(const TraySpec& spec) {
  auto recorded = Shell::build_tray(spec);
  if (!recorded) return recorded;
  // The tray may outlive the shell, so its callbacks hold the state weakly; once it is gone,
  // clicks and posted changes do nothing.
  std::weak_ptr<State> weak = state_;
  auto on_click = [weak](const std::string& id) {
    if (auto state = weak.lock(); state && state->menu_handler) state->menu_handler(id);
  };
  auto post = [weak](std::function<void()> task) {
    if (auto state = weak.lock()) state->on_main(std::move(task));
  };
  // The icon goes to a folder of this user's own: the indicator host reads it by path.
  const auto icon_dir = state_->options.data_dir.empty() ? std::filesystem::temp_directory_path() / "vlx-tray"
                                                          : state_->options.data_dir / "tray";
  return build_gtk_tray(spec, icon_dir, on_click, post, *recorded);
}

void GtkShell::set_menu_handler(std::function<void(const std::string& id)> handler) {
  Shell::set_menu_handler(handler);
  // This copy serves tray clicks and the window's accelerators, both on the main thread, so it is
  // replaced there too.
  state_->on_main([state = state_, handler = std::move(handler)]() mutable { state->menu_handler = std::move(handler); });
}

void GtkShell::set_badge(std::optional<std::uint64_t> count) {
  Shell::set_badge(count);
  // The launcher knows the application by its desktop file: an identifier of "org.example.app" is
  // sent as "org.example.app.desktop".
  send_launcher_count(std::string(state_->options.identifier) + ".desktop", count);
}

void GtkShell::show_message_dialog(MessageDialog dialog, std::function<void(DialogAnswer)> answer) {
  // Recorded before the dialog is moved into the task, which leaves the local one emptied.
  headless_desktop()->record_dialog(dialog);
  state_->on_main([dialog = std::move(dialog), answer = std::move(answer)]() mutable {
    show_gtk_dialog(dialog, std::move(answer));
  });
}

}  // namespace vlx::platform
