#include "page_assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace ostrel::gui {
namespace {

std::string read_source(const std::string& name) {
  std::ifstream in(std::string(OSTREL_PAGE_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string bytes_text(const PageAsset& asset) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(asset.bytes.get(), &size));
  return std::string(data, size);
}

TEST(PageAssets, ServesTheThreePageFilesAsWrittenWithTheirTypes) {
  auto page = PageAssets::load();
  ASSERT_TRUE(page.has_value()) << page.error();
  const struct {
    const char* path;
    const char* file;
    const char* type;
  } cases[] = {
      {"/index.html", "index.html", "text/html; charset=utf-8"},
      {"/", "index.html", "text/html; charset=utf-8"},
      {"", "index.html", "text/html; charset=utf-8"},
      {"/main.js", "main.js", "text/javascript; charset=utf-8"},
      {"/styles.css", "styles.css", "text/css; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const PageAsset* asset = page->find(c.path);
    ASSERT_NE(asset, nullptr) << c.path;
    EXPECT_EQ(asset->content_type, c.type) << c.path;
    const std::string source = read_source(c.file);
    ASSERT_FALSE(source.empty()) << c.file;
    EXPECT_EQ(bytes_text(*asset), source) << c.path;
  }
}

TEST(PageAssets, FindsNothingOutsideThePage) {
  auto page = PageAssets::load();
  ASSERT_TRUE(page.has_value()) << page.error();
  for (const char* path : {"/missing.html", "/../icons/varnet-32.png", "/varnet-32.png",
                           "/index.html/", "//index.html", "/INDEX.HTML"}) {
    EXPECT_EQ(page->find(path), nullptr) << path;
  }
}

}  // namespace
}  // namespace ostrel::gui
