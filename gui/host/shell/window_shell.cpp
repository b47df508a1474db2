#include "window_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge_script.hpp"
#include "config/logging.hpp"
#include "event_queue.hpp"
#include "main_thread.hpp"
#include "reload_budget.hpp"

namespace ostrel::gui {

namespace {

constexpr std::string_view kWindowLabel = "main";
constexpr const char* kWindowTitle = "Varnet";
constexpr int kWidth = 1100;
constexpr int kHeight = 600;
constexpr int kMinWidth = 700;
constexpr int kMinHeight = 300;
constexpr const char* kPageLostText = "The page stopped working; restart Varnet.";
// A page shows one picture a frame: deliveries closer together than that only add work for it.
constexpr gint64 kDeliveryIntervalUs = G_USEC_PER_SEC / 60;

bool is_page_uri(const char* uri) {
  if (uri == nullptr) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* host = g_uri_get_host(parsed);
  const bool ours = std::string_view(g_uri_get_scheme(parsed)) == kPageScheme && host != nullptr &&
                    std::string_view(host) == kPageHost;
  g_uri_unref(parsed);
  return ours;
}

// The one document the window shows; a fragment stays within it.
bool is_entry_uri(std::string_view uri) {
  if (!uri.starts_with(kPageEntryUri)) return false;
  const std::string_view rest = uri.substr(kPageEntryUri.size());
  return rest.empty() || rest.front() == '#';
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "terminated by API";
  }
  return "unknown reason";
}

struct GFree {
  void operator()(char* p) const { g_free(p); }
};
using OwnedText = std::unique_ptr<char, GFree>;

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

}  // namespace

struct WindowShell::Impl {
  explicit Impl(ShellContext shell_context) : context(std::move(shell_context)) {}
  ~Impl() {
    *alive = false;
    if (web_context != nullptr) g_object_unref(web_context);
  }

  ShellContext context;
  MainThread main_thread;
  EventQueue events;
  // GTK thread: a delivery the page has not finished running, and which one (a delivery lost
  // with its web process is not waited for).
  bool delivering = false;
  std::uint64_t delivery_generation = 0;
  gint64 last_delivery_us = 0;
  unsigned frame_wait_source = 0;
  // The wait above is only for prints held back: anything new may go at once.
  bool waiting_for_prints = false;
  // Seen by deliveries that finish after the window is gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  ReloadBudget reloads;
  CommandHandler handler;
  // Invokes that came before the handler; the page may start before the host exists.
  std::vector<std::function<void()>> waiting;
  FaultHandler fault_handler;
  std::function<void()> page_lost_handler;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  bool view_given_to_automation = false;
};

namespace {

using Impl = WindowShell::Impl;

void deliver_pending(Impl* impl);

struct DeliveryInFlight {
  Impl* impl;
  std::shared_ptr<bool> alive;
  std::uint64_t generation;
};

void on_delivered(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<DeliveryInFlight> delivery(static_cast<DeliveryInFlight*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
  if (!*delivery->alive) return;
  Impl* impl = delivery->impl;
  if (delivery->generation != impl->delivery_generation) return;
  impl->delivering = false;
  impl->main_thread.post([impl] { deliver_pending(impl); });
}

gboolean on_frame_waited(gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->frame_wait_source = 0;
  impl->waiting_for_prints = false;
  deliver_pending(impl);
  return G_SOURCE_REMOVE;
}

void deliver_after(Impl* impl, gint64 wait_us, bool for_prints) {
  impl->waiting_for_prints = for_prints;
  impl->frame_wait_source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>((std::max<gint64>(wait_us, 0) + 999) / 1000),
      on_frame_waited, impl, nullptr);
}

// {batch: text} as WebKit takes a function's arguments, owned by the caller: WebKit does not take
// a floating reference, so one left floating would leak every batch. A string there must be
// UTF-8, which the host's JSON always is; anything else is mended, not dropped.
GVariant* batch_argument(std::string text) {
  const char* end = nullptr;
  if (!g_utf8_validate_len(text.data(), static_cast<gssize>(text.size()), &end)) {
    char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    text = valid;
    g_free(valid);
  }
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, kDeliverBatchArgument,
                              g_variant_new_take_string(g_strndup(text.data(), text.size())));
  return g_variant_ref_sink(g_variant_dict_end(&arguments));
}

// One delivery per turn with everything waiting, at most one a frame, and none while the page still
// runs the last one: a busy page slows the deliveries down instead of piling up scripts in front
// of it, and what comes meanwhile is coalesced.
void deliver_pending(Impl* impl) {
  if (impl->delivering) return;  // it comes back for them
  if (impl->frame_wait_source != 0) {
    if (!impl->waiting_for_prints) return;  // so does the wait for the next frame
    g_source_remove(impl->frame_wait_source);
    impl->frame_wait_source = 0;
    impl->waiting_for_prints = false;
  }
  const gint64 now = g_get_monotonic_time();
  const gint64 wait_us = impl->last_delivery_us + kDeliveryIntervalUs - now;
  if (wait_us > 0) {
    deliver_after(impl, wait_us, false);
    return;
  }
  const auto taken_at = EventQueue::Clock::now();
  Delivery delivery = impl->events.take(taken_at);
  if (delivery.empty()) {
    // Prints held back come when they are due, even if nothing else wakes us by then.
    if (const auto due = impl->events.prints_due()) {
      deliver_after(impl,
                    std::chrono::duration_cast<std::chrono::microseconds>(*due - taken_at).count(),
                    true);
    }
    return;
  }
  if (impl->view == nullptr || !is_page_uri(webkit_web_view_get_uri(impl->view))) return;
  impl->delivering = true;
  impl->last_delivery_us = now;
  // The same small function every time with the batch as its argument: a script of its own per
  // delivery would be new source for the engine to compile and keep, sixty times a second.
  GVariant* arguments = batch_argument(delivery.batch());
  webkit_web_view_call_async_javascript_function(
      impl->view, kDeliverBatchBody.data(), static_cast<gssize>(kDeliverBatchBody.size()),
      arguments, nullptr, nullptr, nullptr, on_delivered,
      new DeliveryInFlight{impl, impl->alive, impl->delivery_generation});
  g_variant_unref(arguments);
}

void wake_delivery(Impl* impl) {
  impl->main_thread.post([impl] { deliver_pending(impl); });
}

// GTK thread. The view goes with its last reference, so nothing reaches the dead page any more.
void show_page_lost(Impl* impl) {
  if (impl->window == nullptr || impl->view == nullptr) return;
  GtkWidget* view = GTK_WIDGET(impl->view);
  impl->view = nullptr;
  gtk_container_remove(GTK_CONTAINER(impl->window), view);
  GtkWidget* label = gtk_label_new(kPageLostText);
  gtk_container_add(GTK_CONTAINER(impl->window), label);
  gtk_widget_show(label);
}

// A new document runs nothing of the old one: a script still counted as running there must not
// hold up every delivery to the new page.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* impl = static_cast<Impl*>(data);
  ++impl->delivery_generation;
  impl->delivering = false;
  wake_delivery(impl);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* why = termination_reason(reason);
  ++impl->delivery_generation;
  impl->delivering = false;
  wake_delivery(impl);
  if (impl->reloads.take(std::chrono::steady_clock::now())) {
    logging::gui().warn("Web process ended ({}); reloading the page", why);
    // The page asks for the state again when it starts.
    webkit_web_view_load_uri(view, std::string(kPageEntryUri).c_str());
    return;
  }
  logging::gui().error("Web process ended ({}) again; the page stopped working", why);
  // Not from within the view's own signal.
  impl->main_thread.post([impl] {
    show_page_lost(impl);
    if (impl->page_lost_handler) impl->page_lost_handler();
  });
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  return TRUE;  // no Reload or Back into a page that is not ours
}

// Holds a script message reply, and the script context its answer is made in, until it is
// answered on the GTK thread. One the host never answered is answered with an error, so no promise
// of the page is left hanging or resolved with undefined.
class PendingReply {
 public:
  PendingReply(Impl* impl, WebKitScriptMessageReply* reply, JSCContext* js)
      : impl_(impl),
        reply_(webkit_script_message_reply_ref(reply)),
        js_(JSC_CONTEXT(g_object_ref(js))) {}
  ~PendingReply() {
    if (reply_ != nullptr) {
      impl_->main_thread.post([reply = reply_, js = js_] {
        webkit_script_message_reply_return_error_message(reply, "the command was not answered");
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    }
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // GTK thread only. A result goes back as its JSON text, which the bridge parses: that keeps the
  // order of its keys.
  void answer(bool ok, const std::string& json_or_error) {
    if (reply_ == nullptr) return;
    if (ok) {
      JSCValue* value = jsc_value_new_string(js_, json_or_error.c_str());
      webkit_script_message_reply_return_value(reply_, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply_, json_or_error.c_str());
    }
    webkit_script_message_reply_unref(reply_);
    g_object_unref(js_);
    reply_ = nullptr;
    js_ = nullptr;
  }

 private:
  Impl* impl_;
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
};

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  std::unique_ptr<JSCValue, ObjectUnref> value(jsc_value_object_get_property(object, name));
  if (value == nullptr || !jsc_value_is_string(value.get())) return std::nullopt;
  OwnedText text(jsc_value_to_string(value.get()));
  return std::string(text.get());
}

std::optional<std::string> json_property(JSCValue* object, const char* name) {
  std::unique_ptr<JSCValue, ObjectUnref> value(jsc_value_object_get_property(object, name));
  if (value == nullptr) return std::nullopt;
  OwnedText json(jsc_value_to_json(value.get(), 0));
  if (json == nullptr) return std::nullopt;
  return std::string(json.get());
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                   gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  auto pending = std::make_shared<PendingReply>(impl, reply, jsc_value_get_context(message));
  if (impl->view == nullptr || !is_page_uri(webkit_web_view_get_uri(impl->view))) {
    pending->answer(false, "commands are taken only from the application's page");
    return TRUE;
  }
  std::optional<std::string> command;
  std::optional<std::string> args;
  if (jsc_value_is_object(message)) {
    command = string_property(message, "command");
    args = json_property(message, "args");
  }
  if (!command || !args) {
    pending->answer(false, "a command needs a name and a JSON object of arguments");
    return TRUE;
  }
  auto dispatch = [impl, pending, command = std::move(*command), args = std::move(*args)] {
    impl->handler(command, args, [impl, pending](bool ok, std::string json_or_error) {
      impl->main_thread.post(
          [pending, ok, text = std::move(json_or_error)] { pending->answer(ok, text); });
    });
  };
  if (impl->handler) {
    dispatch();
  } else {
    impl->waiting.push_back(std::move(dispatch));
  }
  return TRUE;
}

void on_page_fault(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (!impl->fault_handler || impl->view == nullptr ||
      !is_page_uri(webkit_web_view_get_uri(impl->view))) {
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  OwnedText text(jsc_value_to_string(value));
  impl->fault_handler(text ? std::string(text.get()) : std::string());
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const PageAsset* asset =
      is_page_uri(uri) ? impl->context.page.find(webkit_uri_scheme_request_get_path(request))
                       : nullptr;
  if (asset == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file at %s", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::unique_ptr<GInputStream, ObjectUnref> stream(
      g_memory_input_stream_new_from_bytes(asset->bytes.get()));
  std::unique_ptr<WebKitURISchemeResponse, ObjectUnref> response(webkit_uri_scheme_response_new(
      stream.get(), static_cast<gint64>(g_bytes_get_size(asset->bytes.get()))));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(kContentSecurityPolicy).c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), asset->content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Only the entry document is ever shown, and never in a second window: any other address, even
// of our own scheme, would leave the window blank. Sub-resources are not navigations and load
// through on_page_request.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr ||
      !is_entry_uri(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void on_zoom_changed(WebKitWebView* view, GParamSpec*, gpointer) {
  if (webkit_web_view_get_zoom_level(view) != 1.0) webkit_web_view_set_zoom_level(view, 1.0);
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->window != nullptr) gtk_widget_destroy(impl->window);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->window = nullptr;
  impl->view = nullptr;
  gtk_main_quit();
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->view == nullptr || impl->view_given_to_automation) return nullptr;
  impl->view_given_to_automation = true;
  return impl->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kWindowTitle);
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

WebKitUserContentManager* make_content_manager(Impl* impl) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandler,
                                                                         nullptr);
  const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_invoke), impl);
  webkit_user_content_manager_register_script_message_handler(manager, kFaultHandler);
  const std::string fault_signal = std::string("script-message-received::") + kFaultHandler;
  g_signal_connect(manager, fault_signal.c_str(), G_CALLBACK(on_page_fault), impl);
  const std::string script(bridge_script());
  const std::string allow = std::string(kPageScheme) + "://" + std::string(kPageHost) + "/*";
  const char* const allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
  return manager;
}

WebKitSettings* make_settings() {
  WebKitSettings* settings = webkit_settings_new();
  // Compositing off: the web process idles at a fraction of the CPU and memory under X.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Silent in an ephemeral session; the bridge also hands faults to the fault handler.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  return settings;
}

}  // namespace

WindowShell::WindowShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WindowShell::~WindowShell() {
  if (impl_->frame_wait_source != 0) g_source_remove(impl_->frame_wait_source);
  if (impl_->window != nullptr) {
    g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
    gtk_widget_destroy(impl_->window);
  }
}

std::expected<std::unique_ptr<WindowShell>, std::string> WindowShell::create(ShellContext context,
                                                                             bool automation) {
  // Nothing here draws with GL, yet GTK's visual probe and WebKit's EGL display would load the GL
  // driver at start, which costs a few hundred milliseconds under a software renderer. A value the
  // user set is kept.
  g_setenv("GDK_GL", "disable", FALSE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // GTK is given no arguments: the command line is ours alone.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  auto impl = std::make_unique<Impl>(std::move(context));
  Impl* raw = impl.get();

  raw->web_context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(raw->web_context, std::string(kPageScheme).c_str(),
                                         on_page_request, raw, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(raw->web_context), std::string(kPageScheme).c_str());
  if (automation) {
    webkit_web_context_set_automation_allowed(raw->web_context, TRUE);
    g_signal_connect(raw->web_context, "automation-started", G_CALLBACK(on_automation_started),
                     raw);
  }

  WebKitUserContentManager* manager = make_content_manager(raw);
  WebKitSettings* settings = make_settings();
  raw->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", raw->web_context, "user-content-manager", manager,
      "settings", settings, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(manager);
  g_object_unref(settings);
  g_signal_connect(raw->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(raw->view, "notify::zoom-level", G_CALLBACK(on_zoom_changed), raw);
  g_signal_connect(raw->view, "close", G_CALLBACK(on_view_close), raw);
  g_signal_connect(raw->view, "context-menu", G_CALLBACK(on_context_menu), raw);
  g_signal_connect(raw->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw);
  g_signal_connect(raw->view, "load-changed", G_CALLBACK(on_load_changed), raw);
  // The web process starts with the first load: start it now, so it comes up while the window is
  // being built.
  webkit_web_view_load_uri(raw->view, std::string(kPageEntryUri).c_str());

  raw->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(raw->window);
  gtk_window_set_title(window, kWindowTitle);
  gtk_window_set_default_size(window, kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_decorated(window, TRUE);
  gtk_window_set_deletable(window, TRUE);
  gtk_window_set_keep_above(window, FALSE);
  GList* icons = nullptr;
  for (const auto& icon : raw->context.icons) icons = g_list_append(icons, icon.get());
  gtk_window_set_icon_list(window, icons);
  gtk_window_set_default_icon_list(icons);
  g_list_free(icons);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(raw->view));
  g_signal_connect(raw->window, "destroy", G_CALLBACK(on_window_destroy), raw);

  return std::unique_ptr<WindowShell>(new WindowShell(std::move(impl)));
}

void WindowShell::set_command_handler(CommandHandler handler) {
  impl_->handler = std::move(handler);
  auto waiting = std::move(impl_->waiting);
  for (auto& dispatch : waiting) dispatch();
}

void WindowShell::set_fault_handler(FaultHandler handler) {
  impl_->fault_handler = std::move(handler);
}

void WindowShell::set_page_lost_handler(std::function<void()> handler) {
  impl_->page_lost_handler = std::move(handler);
}

void WindowShell::show() {
  if (impl_->window == nullptr) return;
  gtk_widget_show_all(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
  if (impl_->view != nullptr) gtk_widget_grab_focus(GTK_WIDGET(impl_->view));
}

void WindowShell::emit(std::string event, std::string payload_json) {
  if (impl_->events.emit(std::move(event), std::move(payload_json))) wake_delivery(impl_.get());
}

void WindowShell::begin_feed(std::uint64_t feed) {
  if (impl_->events.begin_feed(feed)) wake_delivery(impl_.get());
}

void WindowShell::emit_feed(std::uint64_t feed, std::string event, std::string payload_json) {
  if (impl_->events.emit_feed(feed, std::move(event), std::move(payload_json))) {
    wake_delivery(impl_.get());
  }
}

void WindowShell::set_title(std::string label, std::string title) {
  if (label != kWindowLabel) return;
  impl_->main_thread.post([impl = impl_.get(), title = std::move(title)] {
    if (impl->window != nullptr) gtk_window_set_title(GTK_WINDOW(impl->window), title.c_str());
  });
}

void WindowShell::set_always_on_top(bool enabled, Done done) {
  impl_->main_thread.post([impl = impl_.get(), enabled, done = std::move(done)] {
    if (impl->window == nullptr) {
      done("the window is closed");
      return;
    }
    gtk_window_set_keep_above(GTK_WINDOW(impl->window), enabled ? TRUE : FALSE);
    done(std::nullopt);
  });
}

void WindowShell::close_window(Done done) {
  impl_->main_thread.post([impl = impl_.get(), done = std::move(done)] {
    if (impl->window == nullptr) {
      done("the window is closed");
      return;
    }
    done(std::nullopt);
    gtk_window_close(GTK_WINDOW(impl->window));
  });
}

}  // namespace ostrel::gui
