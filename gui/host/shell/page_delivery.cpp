#include "window_impl.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "bridge_script.hpp"

namespace ostrel::gui::window {
namespace {

using Clock = DeliveryPacer::Clock;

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
  impl->pacer.finished();
  impl->main_thread.post([impl] { deliver_pending(impl); });
}

gboolean on_pacer_timer(gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->pacer_timer = 0;
  impl->pacer.timer_fired();
  deliver_pending(impl);
  return G_SOURCE_REMOVE;
}

// Carries out what the pacer asks for other than taking the queue.
void follow(Impl* impl, const DeliveryPacer::Step& step) {
  if (step.cancel_timer && impl->pacer_timer != 0) {
    g_source_remove(impl->pacer_timer);
    impl->pacer_timer = 0;
  }
  if (step.what != DeliveryPacer::Step::Do::Arm) return;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(step.wait).count();
  impl->pacer_timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms),
                                         on_pacer_timer, impl, nullptr);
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

// Everything waiting goes in one delivery, when the pacer allows; what comes meanwhile is
// coalesced by the queue.
void deliver_pending(Impl* impl) {
  const auto step = impl->pacer.wake(Clock::now());
  follow(impl, step);
  if (step.what != DeliveryPacer::Step::Do::Take) return;
  const auto now = Clock::now();
  Delivery delivery = impl->events.take(now);
  if (delivery.empty()) {
    // Prints held back come when they are due, even if nothing else wakes us by then.
    follow(impl, impl->pacer.taken(now, false, impl->events.prints_due()));
    return;
  }
  if (!showing_page(impl)) {
    follow(impl, impl->pacer.taken(now, false, std::nullopt));
    return;
  }
  follow(impl, impl->pacer.taken(now, true, std::nullopt));
  // The same small function every time with the batch as its argument: a script of its own per
  // delivery would be new source for the engine to compile and keep, sixty times a second.
  GVariant* arguments = batch_argument(delivery.batch());
  webkit_web_view_call_async_javascript_function(
      impl->view, kDeliverBatchBody.data(), static_cast<gssize>(kDeliverBatchBody.size()),
      arguments, nullptr, nullptr, nullptr, on_delivered,
      new DeliveryInFlight{impl, impl->alive, impl->delivery_generation});
  g_variant_unref(arguments);
}

}  // namespace

void wake_delivery(Impl* impl) {
  impl->main_thread.post([impl] { deliver_pending(impl); });
}

void forget_delivery(Impl* impl) {
  ++impl->delivery_generation;
  impl->pacer.finished();
  wake_delivery(impl);
}

void stop_deliveries(Impl* impl) {
  if (impl->pacer_timer != 0) g_source_remove(impl->pacer_timer);
  impl->pacer_timer = 0;
}

}  // namespace ostrel::gui::window
