/*
 * Reads the page's files out of the compiled-in resources into a map keyed by file name, each with
 * its content type and a shared handle on its bytes. load() refuses the whole page on the first
 * problem, so a PageAssets it returns has an entry document and a type for each file. find() then
 * only looks things up.
 */
#include "page_assets.hpp"

#include <gio/gio.h>

#include <array>
#include <string>
#include <utility>

#include "product.hpp"

// Generated C without C++ guards.
extern "C" {
#include "ostrel_resources.h"
}

namespace ostrel::gui {

namespace {

const std::string kResourcePrefix = std::string(kResourceRoot) + "/page/";

// The page's files are whatever the resource manifest lists; a kind of file the window does not
// know how to serve is a build fault, not something to guess a type for.
struct FileType {
  std::string_view extension;
  std::string_view content_type;
};

constexpr std::array kFileTypes{
    FileType{".html", "text/html; charset=utf-8"},
    FileType{".js", "text/javascript; charset=utf-8"},
    FileType{".css", "text/css; charset=utf-8"},
};

const FileType* type_of(std::string_view name) {
  for (const auto& type : kFileTypes) {
    // The size test refuses a file named just ".js", which has an extension but no name.
    if (name.ends_with(type.extension) && name.size() > type.extension.size()) return &type;
  }
  return nullptr;
}

}  // namespace

std::expected<PageAssets, std::string> PageAssets::load() {
  GResource* resource = ostrel_resources_get_resource();
  if (resource == nullptr) return std::unexpected("the embedded page bundle is missing");
  GError* error = nullptr;
  // The list frees itself on each of the returns below; the GError has no such owner and is freed
  // by hand.
  std::unique_ptr<char*, decltype(&g_strfreev)> names(
      g_resource_enumerate_children(resource, std::string(kResourcePrefix).c_str(),
                                    G_RESOURCE_LOOKUP_FLAGS_NONE, &error),
      g_strfreev);
  if (!names) {
    std::string text = std::string("the embedded page: ") + error->message;
    g_error_free(error);
    return std::unexpected(std::move(text));
  }
  PageAssets page;
  for (char** name = names.get(); *name != nullptr; ++name) {
    const std::string_view file(*name);
    const FileType* type = type_of(file);
    // GLib lists a subfolder with a trailing slash, so it has no type either and fails the load:
    // the page has to be flat.
    if (type == nullptr) {
      return std::unexpected("embedded page file " + std::string(file) + ": no content type for it");
    }
    const std::string path = std::string(kResourcePrefix) + std::string(file);
    GBytes* bytes =
        g_resource_lookup_data(resource, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    if (bytes == nullptr) {
      std::string text = "embedded page file " + std::string(file) + ": " + error->message;
      g_error_free(error);
      return std::unexpected(std::move(text));
    }
    // The shared_ptr takes over the reference the lookup returned. The name is copied because the
    // list it points into is freed on return.
    page.assets_.emplace(
        std::string(file),
        PageAsset{std::string(type->content_type), std::shared_ptr<GBytes>(bytes, g_bytes_unref)});
  }
  if (page.find("/") == nullptr) return std::unexpected("the embedded page has no index.html");
  return page;
}

const PageAsset* PageAssets::find(std::string_view path) const {
  // One leading slash is dropped, so "/a.js" and "a.js" name the same file while "//a.js" finds
  // nothing. The pointer returned lasts as long as this object holds its map.
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  const auto it = assets_.find(path);
  return it == assets_.end() ? nullptr : &it->second;
}

}  // namespace ostrel::gui
