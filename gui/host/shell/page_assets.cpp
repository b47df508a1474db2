#include "page_assets.hpp"

#include <gio/gio.h>

#include <array>
#include <utility>

// Generated C without C++ guards.
extern "C" {
#include "ostrel_resources.h"
}

namespace ostrel::gui {

namespace {

constexpr std::string_view kResourcePrefix = "/dev/ostrel/Varnet/page/";

struct PageFile {
  std::string_view name;
  std::string_view content_type;
};

constexpr std::array kPageFiles{
    PageFile{"index.html", "text/html; charset=utf-8"},
    PageFile{"main.js", "text/javascript; charset=utf-8"},
    PageFile{"styles.css", "text/css; charset=utf-8"},
};

}  // namespace

std::expected<PageAssets, std::string> PageAssets::load() {
  GResource* resource = ostrel_resources_get_resource();
  if (resource == nullptr) return std::unexpected("the embedded page bundle is missing");
  PageAssets page;
  for (const auto& file : kPageFiles) {
    const std::string path = std::string(kResourcePrefix) + std::string(file.name);
    GError* error = nullptr;
    GBytes* bytes =
        g_resource_lookup_data(resource, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    if (bytes == nullptr) {
      std::string text = "embedded page file " + std::string(file.name) + ": " + error->message;
      g_error_free(error);
      return std::unexpected(std::move(text));
    }
    page.assets_.emplace(
        std::string(file.name),
        PageAsset{std::string(file.content_type), std::shared_ptr<GBytes>(bytes, g_bytes_unref)});
  }
  return page;
}

const PageAsset* PageAssets::find(std::string_view path) const {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  const auto it = assets_.find(path);
  return it == assets_.end() ? nullptr : &it->second;
}

}  // namespace ostrel::gui
