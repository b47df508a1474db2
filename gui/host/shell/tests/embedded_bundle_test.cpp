/*
 * Loads the embedded bundle and checks that it holds the page's entry document and square window
 * icons with an alpha channel.
 */
#include "embedded_bundle.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ostrel::gui {
namespace {

TEST(LoadEmbeddedBundle, LoadsThePageAndTheWindowIconsAtTheirSizes) {
  auto context = load_embedded_bundle();
  ASSERT_TRUE(context.has_value()) << context.error();
  EXPECT_NE(context->page.find("/index.html"), nullptr);
  std::vector<int> sizes;
  for (const auto& icon : context->icons) {
    EXPECT_EQ(gdk_pixbuf_get_width(icon.get()), gdk_pixbuf_get_height(icon.get()));
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon.get()));
    sizes.push_back(gdk_pixbuf_get_width(icon.get()));
  }
  // Comparing whole vectors also fixes the count and the ascending order.
  EXPECT_EQ(sizes, (std::vector<int>{32, 128, 256}));
}

}  // namespace
}  // namespace ostrel::gui
