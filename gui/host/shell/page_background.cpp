#include <string>

#include "page_assets.hpp"
#include "window_impl.hpp"

namespace ostrel::gui::window {

namespace {

void add_style(GtkWidget* widget, const std::string& rule) {
  GtkCssProvider* css = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(css);
}

}  // namespace

void paint_page_background(GtkWidget* window, WebKitWebView* view) {
  GdkRGBA colour{};
  if (!gdk_rgba_parse(&colour, kPageBackground)) return;
  // The view draws this until the page paints: no white frame while the web process starts.
  webkit_web_view_set_background_color(view, &colour);
  // The window behind the view, seen while it is resized or before the view is realised.
  add_style(window, std::string("window { background-color: ") + kPageBackground + "; }");
}

void paint_page_text(GtkWidget* label) {
  add_style(label, std::string("label { color: ") + kPageText + "; font-size: 14px; }");
}

}  // namespace ostrel::gui::window
