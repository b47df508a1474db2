#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "page_assets.hpp"

namespace ostrel::gui {

// What the window is built from, all of it compiled into the executable: the page and the
// window icons.
struct EmbeddedBundle {
  PageAssets page;
  std::vector<std::shared_ptr<GdkPixbuf>> icons;
};

// Loads and checks the embedded bundle; any thread. Fails with a text naming what is missing.
std::expected<EmbeddedBundle, std::string> load_embedded_bundle();

}  // namespace ostrel::gui
