#pragma once

#include <glib.h>

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel::gui {

// The page is served from memory under our own scheme; this is its one origin.
inline constexpr std::string_view kPageScheme = "ostrel";
inline constexpr std::string_view kPageHost = "app";
inline constexpr std::string_view kPageEntryUri = "ostrel://app/index.html";

// Sent with every page response, exactly so.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline';";

// The page's background (its --bg-primary): the window and the view are painted with it before
// the page draws, so the window never shows white.
inline constexpr const char* kPageBackground = "#0e0e0e";
// Its text colour (--text-primary), for what the window itself writes on that background.
inline constexpr const char* kPageText = "#ececec";

struct PageAsset {
  std::string content_type;
  std::shared_ptr<GBytes> bytes;
};

// The page files the resource manifest lists, compiled into the executable, decompressed once.
class PageAssets {
 public:
  // Fails with a text naming the first file it cannot serve, or the missing entry document.
  static std::expected<PageAssets, std::string> load();

  // The file a request path names ("/" means the entry document); nullptr for anything else.
  const PageAsset* find(std::string_view path) const;

 private:
  std::map<std::string, PageAsset, std::less<>> assets_;
};

}  // namespace ostrel::gui
