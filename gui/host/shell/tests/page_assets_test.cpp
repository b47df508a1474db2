/*
 * Compares the assets that PageAssets serves with the source files in OSTREL_PAGE_DIR, byte for
 * byte, and checks which paths it refuses. One test goes through a fixed table of paths and
 * content types; another walks the folder, so a newly added page file is checked without editing
 * the table.
 */
#include "page_assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ostrel::gui {
namespace {

// Binary mode keeps line endings as they are on disk. A file that cannot be opened gives an empty
// string, not an error, so callers that need the file must check for that.
std::string read_source(const std::string& name) {
  std::ifstream in(std::string(OSTREL_PAGE_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Copies by the reported size, not up to a terminator, so zero bytes take part in the comparison.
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
    // Without this, a source that could not be read would match an asset that is empty too.
    ASSERT_FALSE(source.empty()) << c.file;
    EXPECT_EQ(bytes_text(*asset), source) << c.path;
  }
}

// A page file left out of the manifest would load in no window: every script, style and document
// beside index.html is served as written.
TEST(PageAssets, ServesEveryPageFileOfTheSourceFolder) {
  auto page = PageAssets::load();
  ASSERT_TRUE(page.has_value()) << page.error();
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(OSTREL_PAGE_DIR)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".js" && ext != ".css" && ext != ".html")) continue;
    const std::string name = entry.path().filename().string();
    const PageAsset* asset = page->find("/" + name);
    ASSERT_NE(asset, nullptr) << name << " is not in the resource manifest";
    EXPECT_EQ(bytes_text(*asset), read_source(name)) << name;
    ++files;
  }
  // Keeps the test from passing on a folder where the loop found next to nothing to compare.
  EXPECT_GE(files, 3);
}

TEST(PageAssets, FindsNothingOutsideThePage) {
  auto page = PageAssets::load();
  ASSERT_TRUE(page.has_value()) << page.error();
  // Lookup is by exact path: parent steps, a trailing or doubled slash and different letter case
  // all miss, and an icon is not reachable as a page file.
  for (const char* path : {"/missing.html", "/../icons/varnet-32.png", "/varnet-32.png",
                           "/index.html/", "//index.html", "/INDEX.HTML"}) {
    EXPECT_EQ(page->find(path), nullptr) << path;
  }
}

}  // namespace
}  // namespace ostrel::gui
