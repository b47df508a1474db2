/*
 * Gathers what the windows need before they open: the page's assets and the icons decoded from
 * embedded resources. The first failure ends the work and returns its text, so a caller never gets
 * a partly filled context.
 */
#include "shell_context.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace ostrel::gui {

namespace {

constexpr std::array<std::string_view, 3> kIconResources{
    "/dev/ostrel/Varnet/icons/varnet-32.png",
    "/dev/ostrel/Varnet/icons/varnet-128.png",
    "/dev/ostrel/Varnet/icons/varnet-256.png",
};

}  // namespace

std::expected<ShellContext, std::string> build_shell_context() {
  auto page = PageAssets::load();
  if (!page) return std::unexpected(std::move(page.error()));
  ShellContext context{std::move(*page), {}};
  for (const auto resource : kIconResources) {
    GError* error = nullptr;
    GdkPixbuf* icon = gdk_pixbuf_new_from_resource(resource.data(), &error);
    if (icon == nullptr) {
      // The message belongs to error, so the text is built before error is freed.
      std::string text = "window icon " + std::string(resource) + ": " + error->message;
      g_error_free(error);
      return std::unexpected(std::move(text));
    }
    // The new pixbuf's one reference passes to this entry, whose deleter releases it.
    context.icons.emplace_back(icon, g_object_unref);
  }
  return context;
}

}  // namespace ostrel::gui
