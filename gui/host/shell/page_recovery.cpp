#include "window_impl.hpp"

#include <chrono>
#include <string>

#include "logging/logging.hpp"
#include "page_assets.hpp"
#include "product.hpp"

namespace ostrel::gui::window {
namespace {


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

// GTK thread. The view goes with its last reference, so nothing reaches the dead page any more.
void show_page_lost(Impl* impl) {
  if (impl->window == nullptr || impl->view == nullptr) return;
  GtkWidget* view = GTK_WIDGET(impl->view);
  impl->view = nullptr;
  gtk_container_remove(GTK_CONTAINER(impl->window), view);
  const std::string text = std::string("The page stopped working; restart ") + kProductName + ".";
  GtkWidget* label = gtk_label_new(text.c_str());
  // On the window's dark background, in the page's own text colour.
  paint_page_text(label);
  gtk_container_add(GTK_CONTAINER(impl->window), label);
  gtk_widget_show(label);
}

// A new document runs nothing of the old one: a script still counted as running there must not
// hold up every delivery to the new page.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* impl = static_cast<Impl*>(data);
  forget_delivery(impl);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* why = termination_reason(reason);
  forget_delivery(impl);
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

}  // namespace

void watch_web_process(Impl* impl) {
  g_signal_connect(impl->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   impl);
  g_signal_connect(impl->view, "load-changed", G_CALLBACK(on_load_changed), impl);
}

}  // namespace ostrel::gui::window
