/*
 * Builds the GTK window around a WebKit view and carries the shell's operations to the GTK thread.
 * create() opens the display, prepares the web context, the view and the window in that order, and
 * starts the page loading; the window stays hidden until show(). Events go into the queue in Impl,
 * which tells whether a delivery must be woken, while title, keep-above and close requests are
 * posted to its MainThread. Signal callbacks get the Impl as their data pointer, and
 * on_window_destroy nulls its window and view, which later calls test before touching a widget.
 */
#include "window_shell.hpp"

#include <string_view>
#include <utility>

#include "product.hpp"
#include "window_impl.hpp"

namespace ostrel::gui {

namespace {

using namespace window;

constexpr int kWidth = 1100;
constexpr int kHeight = 600;
constexpr int kMinWidth = 700;
constexpr int kMinHeight = 300;

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  return TRUE;  // no Reload or Back into a page that is not ours
}

// Pins the zoom at 1.0. Setting the level can notify again and re-enter this handler, where the
// comparison ends the recursion.
void on_zoom_changed(WebKitWebView* view, GParamSpec*, gpointer) {
  if (webkit_web_view_get_zoom_level(view) != 1.0) webkit_web_view_set_zoom_level(view, 1.0);
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->window != nullptr) gtk_widget_destroy(impl->window);
}

// Impl outlives the widgets: it stays until the WindowShell is destroyed, so the cleared pointers
// are how posted work and show() learn that the window is gone.
void on_window_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->window = nullptr;
  impl->view = nullptr;
  gtk_main_quit();
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // There is one view to hand out, so a second request, or one made after the window closed, gets
  // null.
  if (impl->view == nullptr || impl->view_given_to_automation) return nullptr;
  impl->view_given_to_automation = true;
  return impl->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kProductName);
  webkit_application_info_set_version(info, OSTREL_VERSION_MAJOR, OSTREL_VERSION_MINOR,
                                       OSTREL_VERSION_PATCH);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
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
  stop_deliveries(impl_.get());
  if (impl_->window != nullptr) {
    // Disconnected first, or destroying the window would call on_window_destroy and with it
    // gtk_main_quit from the destructor.
    g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
    gtk_widget_destroy(impl_->window);
  }
}

std::expected<std::unique_ptr<WindowShell>, std::string> WindowShell::create(EmbeddedBundle bundle,
                                                                             bool automation) {
  // Nothing here draws with GL, yet GTK's visual probe and WebKit's EGL display would load the GL
  // driver at start, which costs a few hundred milliseconds under a software renderer. A value the
  // user set is kept.
  g_setenv("GDK_GL", "disable", FALSE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // GTK is given no arguments: the command line is ours alone.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  auto impl = std::make_unique<Impl>(std::move(bundle));
  // Signal handlers keep this pointer. It stays valid when the unique_ptr is moved into the
  // WindowShell at the end, because the Impl itself does not move.
  Impl* raw = impl.get();

  raw->web_context = webkit_web_context_new_ephemeral();
  // Set up before the load further down, which asks for the page through this scheme.
  serve_page_scheme(raw);
  if (automation) {
    webkit_web_context_set_automation_allowed(raw->web_context, TRUE);
    g_signal_connect(raw->web_context, "automation-started", G_CALLBACK(on_automation_started),
                     raw);
  }

  WebKitUserContentManager* manager = make_content_manager(raw);
  WebKitSettings* settings = make_settings();
  // The context, the content manager and the automation flag can be set only while the view is
  // constructed, hence g_object_new with properties instead of setters afterwards.
  raw->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", raw->web_context, "user-content-manager", manager,
      "settings", settings, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  // The view holds its own references to the manager and the settings, so the ones from their
  // creation are dropped here.
  g_object_unref(manager);
  g_object_unref(settings);
  // From here to watch_web_process, everything is connected before the first load starts, so that
  // load is already covered.
  keep_to_the_page(raw);
  g_signal_connect(raw->view, "notify::zoom-level", G_CALLBACK(on_zoom_changed), raw);
  g_signal_connect(raw->view, "close", G_CALLBACK(on_view_close), raw);
  g_signal_connect(raw->view, "context-menu", G_CALLBACK(on_context_menu), raw);
  watch_web_process(raw);
  // The web process starts with the first load: start it now, so it comes up while the window is
  // being built.
  webkit_web_view_load_uri(raw->view, std::string(kPageEntryUri).c_str());

  raw->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(raw->window);
  gtk_window_set_title(window, kProductName);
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
  for (const auto& icon : raw->bundle.icons) icons = g_list_append(icons, icon.get());
  gtk_window_set_icon_list(window, icons);
  gtk_window_set_default_icon_list(icons);
  // Frees the list cells alone; the pixbufs still belong to the bundle.
  g_list_free(icons);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(raw->view));
  g_signal_connect(raw->window, "destroy", G_CALLBACK(on_window_destroy), raw);
  paint_page_background(raw->window, raw->view);

  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<WindowShell>(new WindowShell(std::move(impl)));
}

void WindowShell::set_command_handler(CommandHandler handler) {
  impl_->handler = std::move(handler);
  // The handler is stored and the list moved out before anything is dispatched, so an invoke
  // arriving during the loop cannot change the vector being walked.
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
  // The queue returns true when the consumer needs waking and false while a wake is already owed,
  // so a burst of events costs one wake. begin_feed and emit_feed follow the same rule.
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

void WindowShell::set_title(std::string title) {
  // The closure owns the title, since it runs after this call has returned. The raw Impl pointer
  // is enough because main_thread is a member of Impl and drops pending work when destroyed.
  impl_->main_thread.post([impl = impl_.get(), title = std::move(title)] {
    if (impl->window != nullptr) gtk_window_set_title(GTK_WINDOW(impl->window), title.c_str());
  });
}

void WindowShell::set_always_on_top(bool enabled, Done done) {
  // done runs on the GTK thread, not the caller's: with a message if the window has gone by then,
  // with nullopt on success.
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
    // Answered before the close is requested, because closing leads to on_window_destroy, which
    // quits the GTK loop.
    done(std::nullopt);
    gtk_window_close(GTK_WINDOW(impl->window));
  });
}

}  // namespace ostrel::gui
