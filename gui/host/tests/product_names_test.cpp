/*
 * Searches the page's HTML, the desktop entry, the metainfo and the resource description for the
 * product name, application id and resource root that are compiled into the test as constants. One
 * table pairs each file with the text it must contain.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "product.hpp"

// The files that cannot take the product's name and id from the build spell them out; they must
// spell what the build says.
namespace ostrel::gui {
namespace {

// A file that cannot be opened fails the test with its path but does not end it: the text comes
// back empty, so the searches in it fail too.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ProductNames, TheFilesThatWriteThemAgreeWithTheBuild) {
  const std::string name = kProductName;
  const std::string id = kApplicationId;
  const std::string data = OSTREL_DATA_DIR;
  // The desktop keys include the newlines around them, so GenericName= cannot pass for Name=, nor
  // a longer value for the right one.
  const struct {
    std::string file;
    std::string line;
  } expected[] = {
      {std::string(OSTREL_PAGE_DIR) + "/index.html", "<title>" + name + "</title>"},
      {data + "/" + id + ".desktop", "\nName=" + name + "\n"},
      {data + "/" + id + ".desktop", "\nIcon=" + id + "\n"},
      {data + "/" + id + ".desktop", "\nStartupWMClass=" + id + "\n"},
      {data + "/" + id + ".metainfo.xml", "<id>" + id + "</id>"},
      {data + "/" + id + ".metainfo.xml", "<name>" + name + "</name>"},
      {data + "/" + id + ".metainfo.xml", "<launchable type=\"desktop-id\">" + id + ".desktop<"},
      {data + "/ostrel.gresource.xml", std::string("prefix=\"") + kResourceRoot + "/page\""},
      {data + "/ostrel.gresource.xml", std::string("prefix=\"") + kResourceRoot + "/icons\""},
  };
  for (const auto& e : expected) {
    EXPECT_NE(read(e.file).find(e.line), std::string::npos) << e.file << " lacks " << e.line;
  }
}

}  // namespace
}  // namespace ostrel::gui
