/*
 * Connects the page's script messages to the host. An invoke arrives in on_invoke on the GTK
 * thread, is checked and goes to impl->handler, or waits in impl->waiting while there is no
 * handler. The host may answer from another thread: the answer is posted to the main thread, where
 * PendingReply returns it to the page's promise. Page faults take a second, one-way message
 * handler. Impl is held by raw pointer throughout, so it must outlive the manager's signals and
 * every reply still pending.
 */
#include "window_impl.hpp"

#include <memory>
#include <optional>
#include <string>

#include "bridge_script.hpp"

namespace ostrel::gui::window {
namespace {

// Holds a script message reply, and the script context its answer is made in, until it is
// answered on the GTK thread. One the host never answered is answered with an error, so no promise
// of the page is left hanging or resolved with undefined.
class PendingReply {
 public:
  // Takes its own references on both objects, since the reply is used after the signal handler has
  // returned.
  PendingReply(Impl* impl, WebKitScriptMessageReply* reply, JSCContext* js)
      : impl_(impl),
        reply_(webkit_script_message_reply_ref(reply)),
        js_(JSC_CONTEXT(g_object_ref(js))) {}
  // Runs on whichever thread drops the last copy of the callback, so the error is posted instead
  // of sent here. The posted work takes over both references.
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
    // Only the first answer counts. It clears reply_, which also tells the destructor that nothing
    // is left to do.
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

// Takes real strings only: a number under that name gives nullopt and is not converted.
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
  // A value with no JSON text, such as undefined, counts as a missing property.
  if (json == nullptr) return std::nullopt;
  return std::string(json.get());
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                   gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  auto pending = std::make_shared<PendingReply>(impl, reply, jsc_value_get_context(message));
  // The message handlers belong to the whole manager and are not bound by the script's allow list,
  // so the page is checked here, before the message is read.
  if (!showing_page(impl)) {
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
  // Owns its copies of the texts and a share of the reply, so it can run long after this signal.
  // It reads impl->handler only when run, so a handler must be set before the waiting commands are
  // released.
  auto dispatch = [impl, pending, command = std::move(*command), args = std::move(*args)] {
    impl->handler(command, args, [impl, pending](bool ok, std::string json_or_error) {
      // The posted work holds the reply as well, so a host that drops its callback right after
      // calling it does not set off the "not answered" error.
      impl->main_thread.post(
          [pending, ok, text = std::move(json_or_error)] { pending->answer(ok, text); });
    });
  };
  if (impl->handler) {
    dispatch();
  } else {
    impl->waiting.push_back(std::move(dispatch));
  }
  // TRUE tells WebKit the message is handled, even though the answer may come later.
  return TRUE;
}

void on_page_fault(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // Unlike commands, faults that come before a handler is set are dropped, not queued.
  if (!impl->fault_handler || !showing_page(impl)) {
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  OwnedText text(jsc_value_to_string(value));
  impl->fault_handler(text ? std::string(text.get()) : std::string());
}

}  // namespace

// The caller owns the reference returned.
WebKitUserContentManager* make_content_manager(Impl* impl) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandler,
                                                                         nullptr);
  // The signal's detail is the handler's name, so each callback gets only its own messages.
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

}  // namespace ostrel::gui::window
