#pragma once

// The parts of the one window, shared by the rooms that serve it: the page's scheme
// (page_scheme.cpp), the bridge the page calls the host through (page_bridge.cpp), deliveries
// of events to the page (page_delivery.cpp), what happens when the page's web process ends
// (page_recovery.cpp), and the window itself (window_shell.cpp). GTK thread unless said otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "delivery_pacer.hpp"
#include "event_queue.hpp"
#include "main_thread.hpp"
#include "reload_budget.hpp"
#include "window_shell.hpp"

namespace ostrel::gui {

struct WindowShell::Impl {
  explicit Impl(EmbeddedBundle bundle) : bundle(std::move(bundle)) {}
  ~Impl() {
    *alive = false;
    if (web_context != nullptr) g_object_unref(web_context);
  }

  EmbeddedBundle bundle;
  MainThread main_thread;
  EventQueue events;
  DeliveryPacer pacer;
  // The pacer's timer, when one is armed.
  unsigned pacer_timer = 0;
  // Which document a delivery was sent to: one lost with its document is not waited for.
  std::uint64_t delivery_generation = 0;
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

namespace window {

using Impl = WindowShell::Impl;

struct GFree {
  void operator()(char* p) const { g_free(p); }
};
using OwnedText = std::unique_ptr<char, GFree>;

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

// page_scheme.cpp: the page's files come from our own scheme, and the window shows nothing else.
bool is_page_uri(const char* uri);
// The view shows a document of ours (not a blank or lost view).
bool showing_page(const Impl* impl);
void serve_page_scheme(Impl* impl);
void keep_to_the_page(Impl* impl);

// page_bridge.cpp: the page's commands and fault reports, and the script that carries them.
WebKitUserContentManager* make_content_manager(Impl* impl);

// page_delivery.cpp: any thread; the next turn of the GTK loop delivers what waits.
void wake_delivery(Impl* impl);
// A new document or web process: the delivery in flight will never finish.
void forget_delivery(Impl* impl);
void stop_deliveries(Impl* impl);

// page_recovery.cpp: reloads the page when its web process ends, within the reload budget.
void watch_web_process(Impl* impl);

// page_background.cpp: the page's background colour on the view and the window from the first
// frame, and the page's text colour for a label the window shows in the page's place.
void paint_page_background(GtkWidget* window, WebKitWebView* view);
void paint_page_text(GtkWidget* label);

}  // namespace window
}  // namespace ostrel::gui
