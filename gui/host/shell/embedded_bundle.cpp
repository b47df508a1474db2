/*
 * Builds the bundle in two steps, the page first and then the icons, and stops at the first
 * failure, so the caller gets either all of it or one error text. GLib hands out errors, name
 * lists and pixbufs as raw pointers, so every way out has to free what it holds.
 */
#include "embedded_bundle.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <string>
#include <utility>

#include "product.hpp"

namespace ostrel::gui {

std::expected<EmbeddedBundle, std::string> load_embedded_bundle() {
  auto page = PageAssets::load();
  if (!page) return std::unexpected(std::move(page.error()));
  EmbeddedBundle bundle{std::move(*page), {}};
  // The window icons are whatever the resource manifest lists under icons/.
  const std::string folder = std::string(kResourceRoot) + "/icons/";
  GError* error = nullptr;
  char** names =
      g_resources_enumerate_children(folder.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (names == nullptr) {
    std::string text = "window icons " + folder + ": " + error->message;
    g_error_free(error);
    return std::unexpected(std::move(text));
  }
  for (char** name = names; *name != nullptr; ++name) {
    const std::string resource = folder + *name;
    GdkPixbuf* icon = gdk_pixbuf_new_from_resource(resource.c_str(), &error);
    if (icon == nullptr) {
      std::string text = "window icon " + resource + ": " + error->message;
      g_error_free(error);
      g_strfreev(names);
      return std::unexpected(std::move(text));
    }
    // The new pixbuf's one reference passes to the shared_ptr; copies of the bundle share the same
    // image.
    bundle.icons.emplace_back(icon, g_object_unref);
  }
  g_strfreev(names);
  // In size order, whatever order the resources list them in.
  std::ranges::sort(bundle.icons, {},
                    [](const auto& icon) { return gdk_pixbuf_get_width(icon.get()); });
  return bundle;
}

}  // namespace ostrel::gui
